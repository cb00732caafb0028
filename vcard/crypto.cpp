#include "vcard/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/openssl.h"
#include "vcard/apdu.h"

namespace orv::vcard::crypto {
namespace {

// Fetching a cipher costs about as much as enciphering a whole command's data: each one is
// fetched once and kept until this library is unloaded (the token library may unload the driver
// and load it again) or the process ends. OpenSSL shares fetched ciphers between threads.
class CipherCache {
  public:
    const EVP_CIPHER* Get(const char* name) {
        std::lock_guard<std::mutex> hold(lock_);
        if (auto it = ciphers_.find(std::string_view(name)); it != ciphers_.end())
            return it->second.get();
        openssl::Cipher cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
        const EVP_CIPHER* fetched = cipher.get();
        if (cipher != nullptr) ciphers_.emplace(name, std::move(cipher));
        return fetched;
    }

  private:
    std::mutex lock_;
    std::map<std::string, openssl::Cipher, std::less<>> ciphers_;
};

const EVP_CIPHER* FetchedCipher(const char* name) {
    // OpenSSL is set up first, so that its own clean-up at exit comes after this cache's.
    static CipherCache* cache = [] {
        OPENSSL_init_crypto(0, nullptr);
        static CipherCache instance;
        return &instance;
    }();
    return cache->Get(name);
}

// One ECB or CBC pass without padding; data must be whole blocks.
std::optional<SecureBytes> Run(const char* cipher_name, ByteView key, ByteView iv, ByteView data,
                               bool encrypt) {
    const EVP_CIPHER* cipher = FetchedCipher(cipher_name);
    if (cipher == nullptr) return std::nullopt;
    const int block = EVP_CIPHER_get_block_size(cipher);
    if (block <= 0 || data.size() % static_cast<size_t>(block) != 0) return std::nullopt;
    if (key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) return std::nullopt;
    const int iv_len = EVP_CIPHER_get_iv_length(cipher);
    if (iv_len > 0 && iv.size() != static_cast<size_t>(iv_len)) return std::nullopt;
    openssl::CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv_len > 0 ? iv.data() : nullptr,
                           encrypt ? 1 : 0, nullptr) != 1)
        return std::nullopt;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    SecureBytes out(data.size() + static_cast<size_t>(block));
    int n = 0;
    int tail = 0;
    if (!data.empty() && EVP_CipherUpdate(ctx.get(), out.data(), &n, data.data(),
                                          static_cast<int>(data.size())) != 1)
        return std::nullopt;
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) return std::nullopt;
    out.resize(static_cast<size_t>(n + tail));
    return out;
}

// With both halves equal, the middle decryption of encrypt-decrypt-encrypt undoes the first step
// and a single DES encryption remains.
SecureBytes DoubledKey(ByteView key8) {
    SecureBytes k(key8);
    k.append(key8);
    return k;
}

}  // namespace

SecureBytes Random(size_t count) {
    SecureBytes out(count);
    if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) Refuse(sw::kNoDiagnosis);
    return out;
}

std::optional<SecureBytes> DesEncrypt(ByteView key8, ByteView data) {
    if (key8.size() != 8) return std::nullopt;
    return Run("DES-EDE-ECB", DoubledKey(key8), {}, data, true);
}

std::optional<SecureBytes> TdesDecrypt(ByteView key16, ByteView data) {
    return Run("DES-EDE-ECB", key16, {}, data, false);
}

std::optional<SecureBytes> TdesEncrypt(ByteView key16, ByteView data) {
    return Run("DES-EDE-ECB", key16, {}, data, true);
}

std::optional<SecureBytes> RetailMac(ByteView key16, ByteView iv8, ByteView data) {
    // Checked before Run because the key is split below, which needs all 16 bytes, and because
    // empty data would leave no last block to take.
    if (key16.size() != 16 || iv8.size() != 8 || data.empty() || data.size() % 8 != 0)
        return std::nullopt;
    const SecureBytes k1 = DoubledKey(key16.first(8));
    const SecureBytes k2 = DoubledKey(key16.subspan(8, 8));
    auto chained = Run("DES-EDE-CBC", k1, iv8, data, true);
    if (!chained) return std::nullopt;
    // A view into chained, which must therefore stay alive until the next step; for 24 bytes of
    // data it covers bytes 16 to 23.
    const ByteView last = chained->view().last(8);
    auto step = Run("DES-EDE-ECB", k2, {}, last, false);
    if (!step) return std::nullopt;
    return Run("DES-EDE-ECB", k1, {}, *step, true);
}

std::optional<SecureBytes> Sm4Encrypt(ByteView key16, ByteView data) {
    return Run("SM4-ECB", key16, {}, data, true);
}

std::optional<SecureBytes> Sm4Decrypt(ByteView key16, ByteView data) {
    return Run("SM4-ECB", key16, {}, data, false);
}

std::optional<SecureBytes> Sm4CbcEncrypt(ByteView key16, ByteView iv16, ByteView data) {
    return Run("SM4-CBC", key16, iv16, data, true);
}

std::optional<SecureBytes> Sm4CbcDecrypt(ByteView key16, ByteView iv16, ByteView data) {
    return Run("SM4-CBC", key16, iv16, data, false);
}

Sm4Session::~Sm4Session() {
    Clear();
}

Sm4Session& Sm4Session::operator=(const Sm4Session& other) {
    if (this != &other) Clear();
    return *this;
}

Sm4Session::Sm4Session(Sm4Session&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      tag_(std::move(other.tag_)),
      cbc_(other.cbc_),
      encrypt_(other.encrypt_),
      chained_(std::exchange(other.chained_, false)),
      chain_(other.chain_) {
    other.tag_.clear();
}

Sm4Session& Sm4Session::operator=(Sm4Session&& other) noexcept {
    if (this != &other) {
        Clear();
        ctx_ = std::exchange(other.ctx_, nullptr);
        tag_ = std::move(other.tag_);
        other.tag_.clear();
        cbc_ = other.cbc_;
        encrypt_ = other.encrypt_;
        chained_ = std::exchange(other.chained_, false);
        chain_ = other.chain_;
    }
    return *this;
}

void Sm4Session::Clear() {
    // Freeing the context cleanses its key schedule.
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
    ctx_ = nullptr;
    tag_.clear();
    chained_ = false;
    Wipe(chain_.data(), chain_.size());
}

bool Sm4Session::Holds(ByteView tag, bool cbc, bool encrypt) const {
    return ctx_ != nullptr && cbc == cbc_ && encrypt == encrypt_ && Equal(tag, tag_);
}

bool Sm4Session::Start(ByteView tag, ByteView key16, bool cbc, bool encrypt) {
    Clear();
    const EVP_CIPHER* cipher = FetchedCipher(cbc ? "SM4-CBC" : "SM4-ECB");
    if (cipher == nullptr || key16.size() != 16) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    static const uint8_t kZeroIv[16] = {};
    if (EVP_CipherInit_ex2(ctx, cipher, key16.data(), cbc ? kZeroIv : nullptr, encrypt ? 1 : 0,
                           nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    ctx_ = ctx;
    tag_ = SecureBytes(tag);
    cbc_ = cbc;
    encrypt_ = encrypt;
    return true;
}

bool Sm4Session::Run(ByteView iv16, ByteView data, Bytes& out) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
    if (ctx == nullptr || data.empty() || data.size() % 16 != 0 ||
        data.size() > static_cast<size_t>(INT32_MAX))
        return false;
    if (cbc_) {
        if (iv16.size() != 16) return false;
        // After whole blocks without padding the context's chaining value is the last cipher
        // block; any other IV is set on the kept key, nothing else of the context touched. ECB
        // holds nothing between whole-block passes.
        const bool goesOn = chained_ && CRYPTO_memcmp(iv16.data(), chain_.data(), 16) == 0;
        chained_ = false;
        if (!goesOn && EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv16.data(), -1) != 1)
            return false;
    }
    out.resize(data.size());
    int n = 0;
    if (EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) != 1 ||
        static_cast<size_t>(n) != data.size())
        return false;
    if (cbc_) {
        const ByteView cipherText = encrypt_ ? ByteView(out) : data;
        std::copy(cipherText.end() - 16, cipherText.end(), chain_.begin());
        chained_ = true;
    }
    return true;
}

SecureBytes Sha256(ByteView data) {
    SecureBytes out(32);
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32)
        Refuse(sw::kNoDiagnosis);
    return out;
}

bool Equal(ByteView a, ByteView b) {
    // The size test must come first, or the comparison could read past the end of the shorter
    // string.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace orv::vcard::crypto
