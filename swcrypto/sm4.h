// SM4 block cipher (GB/T 32907-2016) in electronic codebook mode, as PIN protection and the SM4
// external authentication use it: a fresh key schedule at every call, nothing kept afterwards.
#pragma once

#include <cstdint>
#include <span>

namespace orv::swcrypto {

inline constexpr int kSm4Encrypt = 0;
inline constexpr int kSm4Decrypt = 1;  // any other value encrypts

inline constexpr int32_t kSm4Ok = 0;
inline constexpr int32_t kSm4BadLength = -1;

// Encrypts (or, with direction kSm4Decrypt, decrypts) data in place as consecutive 16-byte blocks.
// A length that is not a multiple of 16 is refused with kSm4BadLength and the data stay untouched;
// an empty span is accepted and changes nothing.
int32_t Sm4Ecb(std::span<uint8_t> data, std::span<const uint8_t, 16> key, int direction);

}  // namespace orv::swcrypto
