// POSIX side of the host SHA-1: OpenSSL's EVP. Kept apart from the rest of the platform layer,
// so that only a library that hashes links OpenSSL.
#include <openssl/evp.h>

#include "device/platform.h"

namespace orv::platform {

int32_t HostSha1(std::span<const uint8_t> data, std::span<uint8_t> out, uint32_t* outLen) {
    if (out.size() < kSha1Length) return -1;
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 ||
        len != kSha1Length)
        return -1;
    if (outLen != nullptr) *outLen = len;
    return 0;
}

}  // namespace orv::platform
