#include "token/rsa_transform.h"

#include <openssl/rand.h>

#include <algorithm>

#include "cardcmd/asymmetric.h"

namespace orv::token {

namespace {

constexpr size_t kPadOverhead = 11;          // 00 02, at least 8 filler bytes, 00
constexpr uint8_t kTemporaryKey = 0x00;      // P1 of 80 F8: the temporary key
constexpr uint8_t kTemporaryPrivate = 0x80;  // P1 of 80 D2: the temporary key's private part

// Fills `out` with random non-zero bytes: zeros are drawn again.
bool NonZeroRandom(std::span<uint8_t> out) {
    uint8_t pool[64];
    const ScopedWipe wipePool(pool, sizeof pool);
    size_t filled = 0;
    // One pool is rarely enough: a 16-byte key in a 256-byte block needs 237 filler bytes, so at
    // least four draws. On failure the output stays partly filled and the caller must drop it.
    while (filled < out.size()) {
        if (RAND_bytes(pool, static_cast<int>(sizeof pool)) != 1) return false;
        for (uint8_t b : pool)
            if (b != 0 && filled < out.size()) out[filled++] = b;
    }
    return true;
}

template <size_t N>
void FromField(const BYTE (&field)[N], size_t length, std::span<uint8_t> dest) {
    // Blob numbers are right-aligned: a 1024-bit modulus is read from index 128 of its 256-byte
    // field. The length must not exceed N or the destination.
    std::copy_n(field + N - length, length, dest.begin());
}

}  // namespace

std::optional<SecureBytes> Pkcs1Type2Pad(ByteView data, size_t k) {
    // The first test keeps the unsigned subtraction from wrapping. For k = 128 the data may have
    // up to 117 bytes.
    if (k < kPadOverhead || data.size() > k - kPadOverhead) return std::nullopt;
    SecureBytes block(k);
    block[0] = 0x00;
    block[1] = 0x02;
    // With k = 128 and 16 data bytes, the filler is 109 bytes at indexes 2 to 110, the zero sits
    // at 111 and the data starts at 112.
    const size_t filler = k - data.size() - 3;
    if (!NonZeroRandom(block.span().subspan(2, filler))) return std::nullopt;
    block[k - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.data() + (k - data.size()));
    return block;
}

bool RsaPrivateFromBlob(const RSAPRIVATEKEYBLOB& blob, RsaKey& key) {
    if (!RsaBitsOk(blob.BitLen)) return false;
    key.bits = blob.BitLen;
    const size_t k = key.k();
    FromField(blob.Modulus, k, key.n);
    FromField(blob.PublicExponent, kRsaExponentLength, key.e);
    FromField(blob.PrivateExponent, k, key.d);
    FromField(blob.Prime1, k / 2, key.p);
    FromField(blob.Prime2, k / 2, key.q);
    FromField(blob.Prime1Exponent, k / 2, key.dP);
    FromField(blob.Prime2Exponent, k / 2, key.dQ);
    FromField(blob.Coefficient, k / 2, key.qInv);
    return true;
}

std::optional<SecureBytes> RsaPublicTransform(frame::DeviceHandle dev, const RsaKey& key,
                                              ByteView input) {
    if (!LoadRsaPublicKey(dev, key)) return std::nullopt;
    const size_t k = key.k();
    std::optional<SecureBytes> block;
    if (input.size() == k)
        block = SecureBytes(input);
    else
        block = Pkcs1Type2Pad(input, k);
    if (!block) return std::nullopt;
    SecureBytes result(k);
    if (!cardcmd::RsaPublicKeyBlock(dev, block->view(), result.span()).okWith(k))
        return std::nullopt;
    return result;
}

std::optional<SecureBytes> RsaPrivateTransform(frame::DeviceHandle dev, const RsaKey& key,
                                               ByteView input) {
    const std::pair<uint8_t, const std::array<uint8_t, kRsaPrimeField>*> parts[] = {
        {cardcmd::kRsaPrimeP, &key.p},         {cardcmd::kRsaPrimeQ, &key.q},
        {cardcmd::kRsaCoefficient, &key.qInv}, {cardcmd::kRsaExponentP, &key.dP},
        {cardcmd::kRsaExponentQ, &key.dQ},
    };
    for (const auto& [number, part] : parts) {
        if (!cardcmd::RsaWriteKeyComponent(dev, kTemporaryPrivate, number, key.half(*part)).ok())
            return std::nullopt;
    }
    const size_t k = key.k();
    if (input.size() != k) return std::nullopt;
    SecureBytes block(k);
    if (!cardcmd::RsaPrivateKeyBlock(dev, kTemporaryKey, input, block.span()).okWith(k))
        return std::nullopt;
    const auto data = Pkcs1Type2Unpad(block.view(), k);
    if (!data) return std::nullopt;
    return SecureBytes(*data);
}

}  // namespace orv::token
