// SHA-256 (FIPS 180-4) over a short message held in the caller's buffer, as PIN protection uses it:
// the digest replaces the start of that same buffer.
#pragma once

#include <cstdint>
#include <span>

namespace orv::swcrypto {

inline constexpr size_t kSha256DigestSize = 32;

inline constexpr int32_t kSha256Ok = 0;
inline constexpr int32_t kSha256BadBuffer = -1;

// Replaces the first 32 bytes of buffer with the SHA-256 digest of its first length bytes. The
// buffer must hold at least 32 bytes and at least length bytes, otherwise kSha256BadBuffer is
// returned and the buffer is left as it was.
//
// The working state is one process-wide record, set up at the start and wiped at the end of every
// call: the routine is not re-entrant, and callers serialise their calls.
int32_t Sha256Digest(std::span<uint8_t> buffer, uint8_t length);

}  // namespace orv::swcrypto
