// The host SHA-1 on every platform: OpenSSL's EVP, which each library that hashes links anyway
// (statically into the Windows DLLs). Kept apart from the rest of the platform layer, so that
// only a library that hashes links OpenSSL.
#include <openssl/evp.h>

#include "link/platform.h"

namespace orv::platform {
namespace {

EVP_MD_CTX* State(void* state) {
    return static_cast<EVP_MD_CTX*>(state);
}

}  // namespace

int32_t HostSha1(std::span<const uint8_t> data, std::span<uint8_t> out, uint32_t* outLen) {
    if (out.size() < kSha1Length) return -1;
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 ||
        len != kSha1Length)
        return -1;
    if (outLen != nullptr) *outLen = len;
    return 0;
}

Sha1Stream::Sha1Stream() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
    state_ = ctx;
}

// Freeing the context cleanses the digest state.
Sha1Stream::~Sha1Stream() {
    EVP_MD_CTX_free(State(state_));
}

bool Sha1Stream::Update(std::span<const uint8_t> data) {
    if (state_ == nullptr) return false;
    return data.empty() || EVP_DigestUpdate(State(state_), data.data(), data.size()) == 1;
}

bool Sha1Stream::Final(std::span<uint8_t, kSha1Length> out) {
    if (state_ == nullptr) return false;
    unsigned int len = 0;
    const bool ok = EVP_DigestFinal_ex(State(state_), out.data(), &len) == 1 && len == kSha1Length;
    EVP_MD_CTX_free(State(state_));
    state_ = nullptr;
    return ok;
}

}  // namespace orv::platform
