// Numbers as the token's blobs hold them, moved to and from OpenSSL: an SM2 value fills the last
// 32 bytes of a 64-byte field, an RSA modulus the last bytes of a 256-byte one.
#pragma once

#include <openssl/bn.h>
#include <openssl/err.h>

#include <cstddef>
#include <cstdint>

namespace orv::tool {

namespace blob {
inline constexpr size_t kField = 32;    // SM2 values; they sit in bytes 32 to 63 of a blob's field
inline constexpr size_t kFieldAt = 32;  // where in a 64-byte field
inline constexpr size_t kModulusMax = 256;
inline constexpr size_t kExponent = 4;
inline constexpr uint8_t kUncompressed = 0x04;

// A number into exactly `size` bytes, most significant first; false when it does not fit.
inline bool PutNumber(const BIGNUM* bn, uint8_t* out, size_t size) {
    return bn != nullptr && !BN_is_negative(bn) &&
           BN_bn2binpad(bn, out, static_cast<int>(size)) == static_cast<int>(size);
}

}  // namespace blob

// OpenSSL keeps the reasons of what failed; orvtool says its own, so they go.
template <class T>
T Quiet(T value) {
    ERR_clear_error();
    return value;
}

}  // namespace orv::tool
