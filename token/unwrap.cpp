#include "token/unwrap.h"

#include <openssl/provider.h>

#include "base/openssl.h"
#include "cardcmd/symmetric.h"
#include "orv/skf.h"

namespace orv::token {
namespace {

constexpr size_t kDesBlock = 8;
constexpr size_t kDesKey = 8;
constexpr size_t kTwoKeyTripleDes = 16;
constexpr size_t kThreeKeyTripleDes = 24;

// Single DES lives in OpenSSL's legacy provider. The library loads it into a context of its own
// beside the default provider, so the application's default context keeps its own providers.
// Null when the legacy provider cannot be loaded.
const EVP_CIPHER* SingleDesCipher() {
    // The lambda runs once, on the first call, and concurrent first callers wait for it. Its
    // result is kept for the life of the process, null included, so a failed load is not tried
    // again.
    static const EVP_CIPHER* const cipher = []() -> const EVP_CIPHER* {
        OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
        if (ctx == nullptr) return nullptr;
        if (OSSL_PROVIDER_load(ctx, "legacy") == nullptr ||
            OSSL_PROVIDER_load(ctx, "default") == nullptr)
            return nullptr;
        return EVP_CIPHER_fetch(ctx, "DES-ECB", nullptr);
    }();
    return cipher;
}

// One 8-byte block decrypted by itself, with a fresh cipher context and no padding.
bool DecryptDesBlock(const EVP_CIPHER* cipher, ByteView key, ByteView in, std::span<uint8_t> out) {
    const openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    int n = 0;
    int last = 0;
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &last) != 1)
        return false;
    return static_cast<size_t>(n + last) == kDesBlock;
}

int32_t HostUnwrap(uint32_t algId, ByteView key, ByteView input, std::span<uint8_t> output,
                   size_t* outLen) {
    if (input.size() % kDesBlock != 0) return -1;
    const EVP_CIPHER* cipher = nullptr;
    SecureBytes cipherKey;
    if (algId == SGD_DES_ECB) {
        if (key.size() < kDesKey) return -1;
        cipher = SingleDesCipher();
        cipherKey = SecureBytes(key.first(kDesKey));
        if (cipher == nullptr) {
            // Without the legacy provider: two-key triple DES with K1 = K2 is single DES.
            cipher = EVP_des_ede_ecb();
            // The key becomes K1 followed by K1. EDE decryption then decrypts, encrypts and
            // decrypts with the same key; the first two steps cancel out and one DES decryption
            // remains.
            cipherKey.append(key.first(kDesKey));
        }
    } else if (key.size() == kTwoKeyTripleDes) {
        cipher = EVP_des_ede_ecb();
        cipherKey = SecureBytes(key);
    } else {
        // Key lengths below 24 other than 16 end here, so 20 bytes are refused; of a 32-byte key
        // the last 8 are ignored.
        if (key.size() < kThreeKeyTripleDes) return -1;
        cipher = EVP_des_ede3_ecb();
        cipherKey = SecureBytes(key.first(kThreeKeyTripleDes));
    }
    if (cipher == nullptr) return -1;
    size_t done = 0;
    // A 24-byte input runs at offsets 0, 8 and 16 and reports 24. Empty input skips the loop and
    // succeeds with 0.
    for (; done < input.size(); done += kDesBlock)
        if (!DecryptDesBlock(cipher, cipherKey, input.subspan(done, kDesBlock),
                             output.subspan(done, kDesBlock)))
            return -1;
    *outLen = done;
    return 0;
}

uint8_t CardSelector(uint32_t algId) {
    switch (algId) {
        case SGD_SM1_ECB:
            return 0x01;
        case SGD_SM4_ECB:
            return 0x02;
        default:  // SSF33 and every identifier the card is not told apart
            return 0x00;
    }
}

int32_t CardUnwrap(frame::DeviceHandle dev, uint32_t algId, ByteView key, ByteView input,
                   std::span<uint8_t> output, size_t* outLen) {
    if (input.size() % cardcmd::kSymBlock != 0 || key.size() < cardcmd::kSymKeyLength) return -1;
    const cardcmd::SymKey cardKey(key.data(), cardcmd::kSymKeyLength);
    const uint8_t p2 = CardSelector(algId);
    size_t done = 0;
    for (; done < input.size(); done += cardcmd::kSymBlock) {
        if (!cardcmd::SymCipherEcb(dev, cardcmd::kSymDecrypt, p2, cardKey,
                                   input.subspan(done, cardcmd::kSymBlock),
                                   output.subspan(done, cardcmd::kSymBlock))
                 .okWith(cardcmd::kSymBlock))
            return -1;
    }
    *outLen = done;
    return 0;
}

}  // namespace

int32_t SymUnwrap(frame::DeviceHandle dev, uint32_t algId, ByteView key, ByteView input,
                  std::span<uint8_t> output, size_t* outLen) {
    // The output check keeps each later output.subspan call within range.
    if (outLen == nullptr || key.size() > kUnwrapKeyMax || output.size() < input.size()) return -1;
    if (algId == SGD_DES_ECB || algId == SGD_3DES_ECB)
        return HostUnwrap(algId, key, input, output, outLen);
    return CardUnwrap(dev, algId, key, input, output, outLen);
}

}  // namespace orv::token
