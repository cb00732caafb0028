// RSA and SM2 commands. RSA numbers travel least-significant byte first while the host keeps them
// most-significant byte first, so the RSA builders reverse what they send and what they receive.
// SM2 values travel unchanged: X then Y, r then s, C1 C2 C3.
#pragma once

#include <cstdint>
#include <span>

#include "cardcmd/apdu.h"

namespace orv::cardcmd {

// Key files of a container.
inline constexpr uint16_t kRsaExchangePublicFile = 0x001A;
inline constexpr uint16_t kRsaExchangePrivateFile = 0x001B;
inline constexpr uint16_t kRsaSigningPublicFile = 0x001C;
inline constexpr uint16_t kRsaSigningPrivateFile = 0x001D;
inline constexpr uint16_t kSm2ExchangePublicFile = 0x000A;
inline constexpr uint16_t kSm2ExchangePrivateFile = 0x000B;
inline constexpr uint16_t kSm2SigningPublicFile = 0x000C;
inline constexpr uint16_t kSm2SigningPrivateFile = 0x000D;

// RSA component numbers.
enum RsaComponent : uint8_t {
    kRsaExponent = 0x01,
    kRsaModulus = 0x02,  // on writing a 2048-bit key only its low-order 128 bytes
    kRsaPrimeP = 0x03,
    kRsaPrimeQ = 0x04,
    kRsaCoefficient = 0x05,
    kRsaExponentP = 0x06,
    kRsaExponentQ = 0x07,
    kRsaModulusHigh = 0x08,  // the high-order 128 bytes of a 2048-bit modulus, written only
};

inline constexpr size_t kRsaHalf = 128;

// 80 D0 P1 P2 00. P1 1A/1C (+40 for 2048 bits) or 80/C0 for the temporary key; P2 1B/1D or 80.
Response RsaGenerateKeyPair(DeviceHandle dev, uint8_t p1, uint8_t p2);

// 80 D8 P1 P2 Le: P1 20 the selected file, 00 the temporary key; P2 the component; Le its
// length (00 for a 256-byte modulus). The component comes back reversed to most-significant
// byte first. A response longer than Le, or than `dest`, is refused.
Response RsaReadKeyComponent(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le,
                             std::span<uint8_t> dest);

// 80 D2 P1 P2 Lc component-reversed. P1 00/80 temporary public/private, 20/A0 selected file.
Response RsaWriteKeyComponent(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView component);
// Writes a modulus: a 128-byte one as component 02; a 256-byte one as component 02 with its bytes
// 128 to 255, then component 08 with bytes 0 to 127.
Response RsaWriteModulus(DeviceHandle dev, uint8_t p1, ByteView modulus);

// 80 F8 P1 P2 80 half-reversed: one 128-byte RSA private-key command. P1 40 the selected file,
// 00 the temporary key; P2 00 a whole 1024-bit block or the low-order half, 01 the high half.
// The response is reversed in place.
Response RsaPrivateKeyOperation(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView half,
                                std::span<uint8_t> dest);
// 80 F6 00 P2 80 half-reversed: the same with the temporary public key.
Response RsaPublicKeyOperation(DeviceHandle dev, uint8_t p2, ByteView half,
                               std::span<uint8_t> dest);
// A whole block: 128 bytes go out as one P2 00 command; 256 bytes as P2 00 with bytes 128 to 255,
// then P2 01 with bytes 0 to 127, the result being the second response. Other lengths are
// refused with kBadArgument.
Response RsaPrivateKeyBlock(DeviceHandle dev, uint8_t p1, ByteView block, std::span<uint8_t> dest);
Response RsaPublicKeyBlock(DeviceHandle dev, ByteView block, std::span<uint8_t> dest);

inline constexpr size_t kSm2PublicKeyLength = 64;
inline constexpr size_t kSm2PrivateKeyLength = 32;
inline constexpr size_t kSm2SignatureLength = 64;
inline constexpr size_t kSm2CipherOverhead = 96;  // C1 (64) and C3 (32)
inline constexpr size_t kEccEncryptMax = 159;
inline constexpr size_t kEccDecryptMax = 255;

// 80 32 P1 P2 00. P1 4A/4C or C0 (temporary key); P2 0B/0D or 80.
Response EccGenerateKeyPair(DeviceHandle dev, uint8_t p1, uint8_t p2);
// 80 34 P1 P2 Le: P1 20 the selected file, 00 the temporary key; P2 00 public (Le 40), 01
// private (Le 20). A response longer than Le, or than `dest`, is refused.
Response EccReadKey(DeviceHandle dev, uint8_t p1, uint8_t p2, uint8_t le, std::span<uint8_t> dest);
// 80 36 P1 P2 Lc key: P1 00/80 temporary key (public/private part), 20/A0 selected file; P2 00
// public (X then Y), 01 private.
Response EccWriteKey(DeviceHandle dev, uint8_t p1, uint8_t p2, ByteView key);
// 80 38 00 00 Lc plaintext Le(Lc + 60): at most 159 bytes, else kBadArgument unsent.
Response EccEncrypt(DeviceHandle dev, ByteView plaintext, std::span<uint8_t> dest);
// 80 3A P1 00 Lc ciphertext Le(Lc - 60, modulo 256): at most 255 bytes, else kBadArgument. P1 40
// the selected file's private key, 00 the temporary one.
Response EccDecrypt(DeviceHandle dev, uint8_t p1, ByteView ciphertext, std::span<uint8_t> dest);
// 80 3C P1 00 Lc data 40: r then s. P1 40 the selected file, 00 the temporary key.
Response EccSign(DeviceHandle dev, uint8_t p1, ByteView data, std::span<uint8_t> dest);
// 80 3E 00 00 Lc data r s: 90 00 means the signature is valid.
Response EccVerify(DeviceHandle dev, ByteView data, ByteView signature);

// The fields of the agreement command. The own temporary private key is a secret.
struct EccAgreementInput {
    uint8_t role;  // 00 the side that started, 01 the side that answers
    ByteView ownId;
    ByteView peerId;
    std::span<const uint8_t, kSm2PublicKeyLength> peerTempPublic;
    std::span<const uint8_t, kSm2PublicKeyLength> peerStaticPublic;
    std::span<const uint8_t, 32> ownTempPublicX;
    std::span<const uint8_t, kSm2PrivateKeyLength> ownTempPrivate;
};
inline constexpr uint8_t kAgreementInitiator = 0x00;
inline constexpr uint8_t kAgreementResponder = 0x01;
inline constexpr size_t kAgreedKeyLength = 16;
// 80 42 0C 0D 00 Lc(2 bytes) data, extended length: 01, L1, L2, role, 10, the identifiers, the
// peer's temporary and static public keys, the own temporary X and private key. The agreed key
// goes to `dest`.
Response EccKeyAgreement(DeviceHandle dev, const EccAgreementInput& in, std::span<uint8_t> dest);

}  // namespace orv::cardcmd
