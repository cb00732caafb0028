#include "token/rsa_key.h"

#include <openssl/core_names.h>

#include <algorithm>

#include "base/openssl.h"
#include "cardcmd/asymmetric.h"
#include "cardcmd/filesystem.h"

namespace orv::token {

namespace {

constexpr size_t kMinFiller = 8;
// With k = 128 this leaves room for at most 117 data bytes.
constexpr size_t kPadOverhead = 3 + kMinFiller;  // 00, type, the filler, 00

// The data after the formatting of a block of `type`; `strict` also wants byte 0 to be 00 and
// every filler byte FF.
std::optional<ByteView> Unpad(ByteView block, size_t k, uint8_t type, bool strict) {
    // The size tests come first so that reading block[1] and starting the search at byte 2 stay
    // inside the block.
    if (block.size() != k || k <= 2 || block[1] != type) return std::nullopt;
    if (strict && block[0] != 0x00) return std::nullopt;
    const auto zero = std::find(block.begin() + 2, block.end(), uint8_t{0});
    if (zero == block.end()) return std::nullopt;
    const auto at = static_cast<size_t>(zero - block.begin());
    // The filler starts at byte 2, so a separator at index 10 or later means at least 8 filler
    // bytes.
    if (at < 2 + kMinFiller) return std::nullopt;
    if (strict && !std::all_of(block.begin() + 2, zero, [](uint8_t b) { return b == 0xFF; }))
        return std::nullopt;
    // The result is a view into the caller's block and lives no longer than it; a separator in the
    // last byte gives empty data, which is still a success.
    return block.subspan(at + 1);
}

// One number of the key, most-significant byte first, right-aligned in the first `length`
// bytes of `field`. False when the key has no such number or it is longer than `length`.
bool StoreNumber(const EVP_PKEY* pkey, const char* name, std::span<uint8_t> field, size_t length) {
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) return false;
    const openssl::SecretBignum bn(raw);
    return length <= field.size() &&
           BN_bn2binpad(bn.get(), field.data(), static_cast<int>(length)) ==
               static_cast<int>(length);
}

}  // namespace

// Runs on every way out of a caller's scope, so private parts don't outlive a failed import or
// export.
RsaKey::~RsaKey() {
    Wipe(n);
    Wipe(e);
    Wipe(d);
    Wipe(p);
    Wipe(q);
    Wipe(dP);
    Wipe(dQ);
    Wipe(qInv);
}

bool RsaPublicFromBlob(const RSAPUBLICKEYBLOB& blob, RsaKey& key) {
    if (!RsaBitsOk(blob.BitLen)) return false;
    key.bits = blob.BitLen;
    const size_t k = key.k();
    // The modulus is right-aligned in its blob field, so a 1024-bit key takes the last 128 bytes.
    std::copy_n(blob.Modulus + kRsaModulusField - k, k, key.n.begin());
    std::copy_n(blob.PublicExponent, kRsaExponentLength, key.e.begin());
    return true;
}

std::optional<Bytes> Pkcs1Type1Pad(ByteView data, size_t k) {
    // Data of exactly k bytes counts as an already formatted block and passes unchanged.
    if (data.size() == k) return Bytes(data.begin(), data.end());
    if (k < kPadOverhead || data.size() > k - kPadOverhead) return std::nullopt;
    Bytes block(k, 0xFF);
    block[0] = 0x00;
    block[1] = 0x01;
    // For k = 128 and 20 data bytes the separator lands at 107, after filler in bytes 2 to 106.
    block[k - data.size() - 1] = 0x00;
    std::copy(data.begin(), data.end(), block.end() - static_cast<std::ptrdiff_t>(data.size()));
    return block;
}

std::optional<ByteView> Pkcs1Type1Unpad(ByteView block, size_t k) {
    return Unpad(block, k, 0x01, true);
}

std::optional<ByteView> Pkcs1Type2Unpad(ByteView block, size_t k) {
    return Unpad(block, k, 0x02, false);
}

int32_t DecodeRsaPrivateKeyDer(ByteView der, RsaKey& key) {
    EVP_PKEY* raw = nullptr;
    const openssl::DecoderCtx decoder(OSSL_DECODER_CTX_new_for_pkey(
        &raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr));
    if (!decoder) return -1;
    const unsigned char* in = der.data();
    size_t left = der.size();
    const int decoded = OSSL_DECODER_from_data(decoder.get(), &in, &left);
    const openssl::Pkey pkey(raw);
    if (decoded != 1 || !pkey) return -1;

    const int bits = EVP_PKEY_get_bits(pkey.get());
    const auto k = static_cast<size_t>((bits + 7) / 8);
    if (bits <= 0 || !RsaBitsOk(static_cast<uint32_t>(8 * k))) return -1;
    key.bits = static_cast<uint32_t>(8 * k);
    const bool stored = StoreNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_N, key.n, k) &&
                        StoreNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_E, key.e, kRsaExponentLength) &&
                        StoreNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_D, key.d, k) &&
                        StoreNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, key.p, k / 2) &&
                        StoreNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, key.q, k / 2) &&
                        StoreNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, key.dP, k / 2) &&
                        StoreNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, key.dQ, k / 2) &&
                        StoreNumber(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.qInv, k / 2);
    return stored ? 0 : -1;
}

bool LoadRsaPublicKey(frame::DeviceHandle dev, const RsaKey& key) {
    cardcmd::Response r =
        cardcmd::RsaWriteKeyComponent(dev, 0x00, cardcmd::kRsaExponent, key.exponent());
    if (!r.ok()) return false;
    r = cardcmd::RsaWriteModulus(dev, 0x00, key.modulus());
    return r.ok();
}

KeyFileSet RsaKeyFiles(uint32_t bits) {
    return {{cardcmd::kRsaExchangePublicFile, cardcmd::kRsaExchangePrivateFile,
             cardcmd::kRsaSigningPublicFile, cardcmd::kRsaSigningPrivateFile},
            cardcmd::kCreateRsaPublicKeyFile,
            cardcmd::kCreateRsaPrivateKeyFile,
            static_cast<uint8_t>(bits == 1024 ? 0x00 : 0x01)};
}

}  // namespace orv::token
