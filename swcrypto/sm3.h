// SM3 hash (GB/T 32905-2016) with a context that lives between calls (the multi-part digest of
// the token interface embeds it in its hash record), and the signer identity value Z of GM/T 0003.
#pragma once

#include <cstdint>
#include <span>

namespace orv::swcrypto {

inline constexpr size_t kSm3DigestSize = 32;
inline constexpr size_t kSm3BlockSize = 64;

// Field order and widths are fixed: the record is embedded by value elsewhere.
struct Sm3Context {
    uint32_t V[8];         // chaining value
    uint32_t BitCount[2];  // message bits absorbed so far, low word first
    uint32_t T[64];        // round constants T(j), unrotated (the rounds use a rotated copy)
    uint8_t Block[64];     // the incomplete block; (BitCount[0] / 8) % 64 bytes wait in it
};
static_assert(sizeof(Sm3Context) == 360);

// Sets V to the initial value, BitCount to 0 and fills T.
void Sm3Init(Sm3Context& context);

// Absorbs data. Whole blocks are compressed straight from data.
void Sm3Update(Sm3Context& context, std::span<const uint8_t> data);

// Pads, writes the digest and fills the whole context with zeros; the context needs Sm3Init before
// it is used again.
void Sm3Final(Sm3Context& context, std::span<uint8_t, kSm3DigestSize> digest);

// One application of the compression function to V.
void Sm3Compress(Sm3Context& context, std::span<const uint8_t, kSm3BlockSize> block);

inline constexpr int32_t kSm3Ok = 0;
inline constexpr int32_t kSm3IdTooLong = -1;
// The ID's length in bits is carried in two bytes.
inline constexpr size_t kSignerIdMaxSize = 8191;

// Z = SM3(ENTL || ID || a || b || xG || yG || x || y) over the SM2 recommended curve, with x and y
// the signer's public key coordinates (32 bytes each, big-endian). An ID longer than
// kSignerIdMaxSize bytes gives kSm3IdTooLong and leaves z untouched.
int32_t ComputeSignerZ(std::span<const uint8_t> id, std::span<const uint8_t, 32> x,
                       std::span<const uint8_t, 32> y, std::span<uint8_t, kSm3DigestSize> z);

}  // namespace orv::swcrypto
