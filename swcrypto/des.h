// DES (FIPS 46-3) on single 8-byte blocks. Bit 1 of a block is the most significant bit of byte 0;
// the parity bits of a key are ignored.
#pragma once

#include <cstdint>
#include <span>

namespace orv::swcrypto {

inline constexpr size_t kDesBlockSize = 8;

using DesBlockView = std::span<const uint8_t, kDesBlockSize>;
using DesBlockSpan = std::span<uint8_t, kDesBlockSize>;

// Writes the DES encryption of input under key to output (external authentication's core).
// input and output may be the same area.
void BitDesEncrypt(DesBlockView input, DesBlockView key, DesBlockSpan output);

// Replace block by its DES encryption or decryption under key.
void DesEncryptBlock(DesBlockSpan block, DesBlockView key);
void DesDecryptBlock(DesBlockSpan block, DesBlockView key);

}  // namespace orv::swcrypto
