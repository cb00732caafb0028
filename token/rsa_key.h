// RSA keys as the host handles them between the interface's blobs, OpenSSL and the card: the
// working record, PKCS#1 v1.5 block formatting, the decoding of an imported DER private key, and
// the steps of the key-pair exports that write keys to the card.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/secure.h"
#include "frame/handles.h"
#include "orv/skf.h"
#include "token/key_files.h"

namespace orv::token {

inline constexpr size_t kRsaModulusField = MAX_RSA_MODULUS_LEN;     // 256
inline constexpr size_t kRsaExponentLength = MAX_RSA_EXPONENT_LEN;  // 4
inline constexpr size_t kRsaPrimeField = MAX_RSA_MODULUS_LEN / 2;   // 128

// The key sizes the card knows.
inline bool RsaBitsOk(uint32_t bits) {
    return bits == 1024 || bits == 2048;
}

// The host's working form of a key. Every number is most-significant byte first at the start of
// its field: n and d take k bytes (k = bits / 8), e 4 and the CRT parts k / 2. The record wipes
// itself when it goes.
struct RsaKey {
    uint32_t bits = 0;
    std::array<uint8_t, kRsaModulusField> n{};
    std::array<uint8_t, kRsaModulusField> e{};
    std::array<uint8_t, kRsaModulusField> d{};
    std::array<uint8_t, kRsaPrimeField> p{};
    std::array<uint8_t, kRsaPrimeField> q{};
    std::array<uint8_t, kRsaPrimeField> dP{};
    std::array<uint8_t, kRsaPrimeField> dQ{};
    std::array<uint8_t, kRsaPrimeField> qInv{};

    RsaKey() = default;
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;
    ~RsaKey();

    size_t k() const { return bits / 8; }
    ByteView modulus() const { return ByteView(n).first(k()); }
    ByteView exponent() const { return ByteView(e).first(kRsaExponentLength); }
    ByteView half(const std::array<uint8_t, kRsaPrimeField>& part) const {
        return ByteView(part).first(k() / 2);
    }
};

// The public part of a blob: the right-hand k bytes of Modulus and the 4 of PublicExponent.
// False, with the record untouched, when BitLen is neither 1024 nor 2048.
bool RsaPublicFromBlob(const RSAPUBLICKEYBLOB& blob, RsaKey& key);

// The block of a private-key signature (PKCS#1 v1.5 type 01): k bytes of data as they are, or
// 00 01, at least 8 bytes FF, 00 and the data for up to k - 11 bytes. Nothing for other lengths.
std::optional<Bytes> Pkcs1Type1Pad(ByteView data, size_t k);

// The data of a signature block, checked strictly: k bytes, 00 01, filler bytes that are all FF
// and at least 8 of them, 00, then the data (possibly none). Nothing for anything else.
std::optional<ByteView> Pkcs1Type1Unpad(ByteView block, size_t k);

// The session key in an encryption block (PKCS#1 v1.5 type 02): k bytes, byte 1 02, the first
// zero from index 2 on at index 10 or later; what follows it. Byte 0 and the filler (non-zero by
// that search) are not examined. Nothing when a test fails.
std::optional<ByteView> Pkcs1Type2Unpad(ByteView block, size_t k);

// AlgID, BitLen, Modulus and PublicExponent of a public or private blob from the record: whole
// fields for 2048 bits; for 1024 the right-hand 128 bytes of Modulus, the bytes before them left
// as the caller supplied them.
template <class Blob>
void FillRsaPublicPart(const RsaKey& key, Blob& blob) {
    blob.AlgID = SGD_RSA;
    blob.BitLen = key.bits;
    const ByteView n = key.modulus();
    std::copy(n.begin(), n.end(), blob.Modulus + kRsaModulusField - n.size());
    const ByteView e = key.exponent();
    std::copy(e.begin(), e.end(), blob.PublicExponent);
}

// Decodes a DER RSAPrivateKey (PKCS#1) with OpenSSL into `key`: bits from the length of n, every
// number right-aligned in its length. Bytes after the key (an unwrapped key's block filler) are
// not looked at. 0, or -1 when the bytes are no such key, the modulus is neither 1024 nor 2048
// bits, or a number does not fit its field (e above 4 bytes, a CRT part above k / 2).
int32_t DecodeRsaPrivateKeyDer(ByteView der, RsaKey& key);

// Writes the public key into the card's temporary key: e (80 D2 00 01), then n (component 02, or
// for 2048 bits 02 with its low half and 08 with its high half). True when every command gave
// 90 00.
bool LoadRsaPublicKey(frame::DeviceHandle dev, const RsaKey& key);

// The RSA key files 00 1A to 00 1D, made for a 2048-bit key unless the bits are 1024.
KeyFileSet RsaKeyFiles(uint32_t bits);

}  // namespace orv::token
