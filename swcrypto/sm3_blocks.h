// The SM3 compression loops behind Sm3Update, one per instruction set, and the choice between
// them. Private to swcrypto and its tests: the tests run every version the CPU can execute.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "swcrypto/sm3.h"

namespace orv::swcrypto::sm3 {

inline constexpr uint32_t kT0 = 0x79CC4519;  // rounds 0 to 15
inline constexpr uint32_t kT1 = 0x7A879D8A;  // rounds 16 to 63

// T(j) <<< (j mod 32), so that the rounds need no rotation of their own.
inline constexpr std::array<uint32_t, 64> kRotatedT = [] {
    std::array<uint32_t, 64> t{};
    for (int j = 0; j < 64; ++j) {
        t[j] = std::rotl(j < 16 ? kT0 : kT1, j % 32);
    }
    return t;
}();

// Compresses `blocks` whole 64-byte blocks from `data` into the chaining value v[0..7].
using BlockFunction = void (*)(uint32_t* v, const uint8_t* data, size_t blocks);

struct Implementation {
    const char* name;
    bool (*usable)();  // whether this CPU (and its operating system) can run it
    BlockFunction blocks;
};

// Every version built in, the fastest first; the portable one, usable everywhere, comes last.
std::span<const Implementation> Implementations();

// The first usable entry of Implementations(), chosen once; Sm3Update and Sm3Final use it.
const Implementation& Chosen();

// Sm3Update and Sm3Final with a given compression loop.
void UpdateWith(BlockFunction blocks, Sm3Context& context, std::span<const uint8_t> data);
void FinalWith(BlockFunction blocks, Sm3Context& context,
               std::span<uint8_t, kSm3DigestSize> digest);

// The versions themselves (sm3.cpp, sm3_avx512.cpp).
void PortableBlocks(uint32_t* v, const uint8_t* data, size_t blocks);
#if defined(__x86_64__) && defined(__GNUC__)
#define ORV_SM3_HAVE_AVX512 1
bool Avx512Usable();
void Avx512Blocks(uint32_t* v, const uint8_t* data, size_t blocks);
#endif

}  // namespace orv::swcrypto::sm3
