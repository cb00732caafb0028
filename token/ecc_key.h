// SM2 values between the interface's blobs, whose fields are 64 bytes wide with the value in
// their last 32, and the card's 32-byte values; and the card steps the SM2 exports share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secure.h"
#include "cardcmd/asymmetric.h"
#include "frame/handles.h"
#include "orv/skf.h"
#include "token/key_files.h"

namespace orv::token {

inline constexpr size_t kSm2Value = 32;
inline constexpr size_t kSm2FieldOffset = 32;  // where a value sits in a 64-byte blob field
inline constexpr uint32_t kSm2Bits = 256;
// The longest C2 one EccDecrypt (or EccEncrypt) carries: C1, C2 and C3 in one length byte.
inline constexpr size_t kSm2CipherMax = cardcmd::kEccEncryptMax;  // 159
// Signature data shares EccSign's length byte with nothing, verification data EccVerify's with
// r and s.
inline constexpr size_t kSm2SignDataMax = 255;
inline constexpr size_t kSm2VerifyDataMax = 255 - cardcmd::kSm2SignatureLength;  // 191

using Sm2PublicKey = std::array<uint8_t, cardcmd::kSm2PublicKeyLength>;

// X then Y from bytes 32 to 63 of the blob's coordinate fields.
Sm2PublicKey PublicKeyBytes(const ECCPUBLICKEYBLOB& blob);
// BitLen 256, X and Y into bytes 32 to 63 of their fields; the rest of the blob as it was.
void FillPublicKeyBlob(std::span<const uint8_t, cardcmd::kSm2PublicKeyLength> xy,
                       ECCPUBLICKEYBLOB& blob);
// r then s from bytes 32 to 63 of their fields.
std::array<uint8_t, cardcmd::kSm2SignatureLength> SignatureBytes(const ECCSIGNATUREBLOB& blob);
void FillSignatureBlob(std::span<const uint8_t, cardcmd::kSm2SignatureLength> rs,
                       ECCSIGNATUREBLOB& blob);
// The private key in bytes 32 to 63 of PrivateKey.
ByteView PrivateKeyBytes(const ECCPRIVATEKEYBLOB& blob);

// The card's ciphertext of a blob: X, Y (32 bytes each), Cipher (CipherLen bytes), HASH.
// Nothing when CipherLen is above kSm2CipherMax; Cipher is read only then.
std::optional<SecureBytes> CardCiphertext(const ECCCIPHERBLOB& blob);
// The reverse: a card ciphertext of 96 + n bytes (n at most kSm2CipherMax) into the blob, which
// has room for n Cipher bytes.
void FillCipherBlob(ByteView card, ECCCIPHERBLOB& blob);

// 80 36 00 00 40 X Y: the public key into the card's temporary key.
bool LoadEccPublicKey(frame::DeviceHandle dev, const ECCPUBLICKEYBLOB& blob);

// A new pair in the temporary key, both halves read out: 80 32 C0 80 00, 80 34 00 00 40,
// 80 34 00 01 20. False when a command fails or an answer is not of its key's length.
bool EccTempKeyPair(frame::DeviceHandle dev, std::span<uint8_t, cardcmd::kSm2PublicKeyLength> pub,
                    std::span<uint8_t, cardcmd::kSm2PrivateKeyLength> priv);

// Decrypts a card ciphertext (96 to 255 bytes) with 80 3A P1 00: P1 40 the selected key file's
// private key, 00 the temporary one. The plaintext, exactly as long as C2, goes to `plain` (at
// least that large); its length, or -1 (also for a ciphertext out of range, unsent).
int32_t EccDecryptPlain(frame::DeviceHandle dev, uint8_t p1, ByteView ciphertext,
                        std::span<uint8_t> plain);

// Selects the key file (00 0B or 00 0D) and decrypts a card ciphertext (96 to 255 bytes) with
// its private key, 80 3A 40 00. The plaintext, exactly as long as C2, goes to `plain` (at least
// that large); its length, or -1.
int32_t EccContainerDecrypt(frame::DeviceHandle dev, uint16_t keyFile, ByteView ciphertext,
                            std::span<uint8_t> plain);

// The SM2 key files 00 0A to 00 0D.
KeyFileSet EccKeyFiles();

}  // namespace orv::token
