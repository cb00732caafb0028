#include "swcrypto/sm3.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "base/secure.h"
#include "swcrypto/sm3_blocks.h"

namespace orv::swcrypto {
namespace {

using sm3::kRotatedT;
using sm3::kT0;
using sm3::kT1;

constexpr uint32_t kIv[8] = {0x7380166F, 0x4914B2B9, 0x172442D7, 0xDA8A0600,
                             0xA96F30BC, 0x163138AA, 0xE38DEE4D, 0xB0FB0E4E};

// Forced inlining puts the helpers inside CompressBlocks, so that each clone of it compiles them
// for its own instruction set.
#define SM3_INLINE inline __attribute__((always_inline))

// Where the loader can choose between versions, a second one uses BMI2 (rorx rotates into a new
// register without a move); the default version runs on every x86-64.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__) && !defined(__clang__)
#define SM3_MULTIVERSION __attribute__((target_clones("default", "arch=x86-64-v3")))
#else
#define SM3_MULTIVERSION
#endif

SM3_INLINE uint32_t LoadBe(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

SM3_INLINE void StoreBe(uint8_t* p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

SM3_INLINE uint32_t P0(uint32_t x) {
    return x ^ std::rotl(x, 9) ^ std::rotl(x, 17);
}
SM3_INLINE uint32_t P1(uint32_t x) {
    return x ^ std::rotl(x, 15) ^ std::rotl(x, 23);
}

SM3_INLINE uint32_t FF0(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
SM3_INLINE uint32_t FF1(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | ((x | y) & z);
}
SM3_INLINE uint32_t GG0(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}
// Picks y where x has a 1 bit and z where it has a 0: with x = 1 the result is (y ^ z) ^ z = y.
// This gives (x & y) | (~x & z) without a negation.
SM3_INLINE uint32_t GG1(uint32_t x, uint32_t y, uint32_t z) {
    return ((y ^ z) & x) ^ z;
}

// One round j. Instead of shifting A..H along, the caller renames them: the new A goes into D's
// place, the new E into H's, and the rotated B and F stay where they are.
template <int j>
SM3_INLINE void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t& d, uint32_t e, uint32_t& f,
                      uint32_t g, uint32_t& h, uint32_t w, uint32_t w4) {
    constexpr bool kLate = j >= 16;
    const uint32_t a12 = std::rotl(a, 12);
    const uint32_t ss1 = std::rotl(a12 + e + kRotatedT[j], 7);
    const uint32_t ss2 = ss1 ^ a12;
    // Both sums are formed before b, d, f and h are assigned, because they need the old values. w
    // ^ w4 is the expanded word W'(j).
    const uint32_t tt1 = (kLate ? FF1(a, b, c) : FF0(a, b, c)) + d + ss2 + (w ^ w4);
    const uint32_t tt2 = (kLate ? GG1(e, f, g) : GG0(e, f, g)) + h + ss1 + w;
    b = std::rotl(b, 9);
    d = tt1;
    f = std::rotl(f, 19);
    h = P0(tt2);
}

// The message words live in a ring of sixteen: W(j) sits in w[j % 16] until round j has used it,
// then W(j + 16) takes its place. Every index is a constant, so the ring stays in registers as far
// as they reach.
template <int j>
SM3_INLINE void Step(uint32_t* w, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                     uint32_t& f, uint32_t& g, uint32_t& h) {
    const uint32_t wj = w[j % 16];
    // From round 12 on this slot has already been refilled: step 12 reads w[0], which step 0
    // replaced with W(16).
    const uint32_t wj4 = w[(j + 4) % 16];
    // The names move by one position per round and are back in place after four. As 64 is a
    // multiple of four, a..h end up matching v[0..7] without any final shuffle.
    if constexpr (j % 4 == 0) Round<j>(a, b, c, d, e, f, g, h, wj, wj4);
    if constexpr (j % 4 == 1) Round<j>(d, a, b, c, h, e, f, g, wj, wj4);
    if constexpr (j % 4 == 2) Round<j>(c, d, a, b, g, h, e, f, wj, wj4);
    if constexpr (j % 4 == 3) Round<j>(b, c, d, a, f, g, h, e, wj, wj4);
    // Round 63 reads up to W(67), which step 51 produces, so later steps have nothing to expand.
    if constexpr (j < 52) {
        // The ring holds W(j) to W(j + 15) here, so the offsets 7, 13, 3 and 10 are the standard's
        // j - 9, j - 3, j - 13 and j - 6 seen from word j + 16.
        w[j % 16] = P1(wj ^ w[(j + 7) % 16] ^ std::rotl(w[(j + 13) % 16], 15)) ^
                    std::rotl(w[(j + 3) % 16], 7) ^ w[(j + 10) % 16];
    }
}

// The comma fold evaluates left to right, which keeps the steps in round order; each depends on
// the one before.
template <int... j>
SM3_INLINE void Rounds(std::integer_sequence<int, j...>, uint32_t* w, uint32_t& a, uint32_t& b,
                       uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g,
                       uint32_t& h) {
    (Step<j>(w, a, b, c, d, e, f, g, h), ...);
}

SM3_MULTIVERSION void CompressBlocks(uint32_t* v, const uint8_t* data, size_t blocks) {
    uint32_t w[16];  // the message-word ring
    for (; blocks > 0; --blocks, data += kSm3BlockSize) {
        for (int j = 0; j < 16; ++j) {
            w[j] = LoadBe(data + 4 * j);
        }
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        Rounds(std::make_integer_sequence<int, 64>{}, w, a, b, c, d, e, f, g, h);
        // SM3 combines the old chaining value by XOR, where SHA-256 adds. The result is the input
        // of the next block, so blocks must be processed in sequence.
        v[0] ^= a;
        v[1] ^= b;
        v[2] ^= c;
        v[3] ^= d;
        v[4] ^= e;
        v[5] ^= f;
        v[6] ^= g;
        v[7] ^= h;
    }
    Wipe(w, sizeof(w));
}

bool AlwaysUsable() {
    return true;
}

constexpr sm3::Implementation kImplementations[] = {
#ifdef ORV_SM3_HAVE_AVX512
    {"avx512", sm3::Avx512Usable, sm3::Avx512Blocks},
#endif
    {"portable", AlwaysUsable, sm3::PortableBlocks},
};

// SM2 recommended curve (GM/T 0003.5): a, b, xG, yG, 32 bytes each, big-endian.
constexpr uint8_t kCurveParams[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

}  // namespace

namespace sm3 {

void PortableBlocks(uint32_t* v, const uint8_t* data, size_t blocks) {
    CompressBlocks(v, data, blocks);
}

std::span<const Implementation> Implementations() {
    return kImplementations;
}

const Implementation& Chosen() {
    // The static is initialised once, even with concurrent first calls, and refers to a table
    // entry that lives as long as the program. The return after the loop is a formality, as the
    // last entry's check returns true.
    static const Implementation& chosen = [&]() -> const Implementation& {
        for (const Implementation& i : kImplementations) {
            if (i.usable()) return i;
        }
        return kImplementations[std::size(kImplementations) - 1];
    }();
    return chosen;
}

void UpdateWith(BlockFunction compress, Sm3Context& context, std::span<const uint8_t> data) {
    const uint8_t* p = data.data();
    size_t size = data.size();
    // Read before the count advances, since it must describe the bytes already waiting.
    const size_t used = (context.BitCount[0] >> 3) & 63;

    // The bit length is split over two words: the low 32 bits of size * 8 go here, and size >> 29
    // supplies the rest. An update of 2^29 bytes adds 0 to the low word and 1 to the high one.
    const uint32_t bits = static_cast<uint32_t>(size << 3);
    context.BitCount[0] += bits;
    if (context.BitCount[0] < bits) ++context.BitCount[1];
    context.BitCount[1] += static_cast<uint32_t>(size >> 29);

    if (used + size < kSm3BlockSize) {
        // An empty span may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (size > 0) std::memcpy(context.Block + used, p, size);
        return;
    }
    if (used > 0) {
        const size_t fill = kSm3BlockSize - used;
        std::memcpy(context.Block + used, p, fill);
        compress(context.V, context.Block, 1);
        p += fill;
        size -= fill;
    }
    // With 10 bytes waiting and 200 arriving, 54 complete the old block, two blocks are compressed
    // directly from the input and 18 bytes stay behind. At most 63 bytes ever remain buffered.
    const size_t blocks = size / kSm3BlockSize;
    if (blocks > 0) compress(context.V, p, blocks);
    p += blocks * kSm3BlockSize;
    size -= blocks * kSm3BlockSize;
    if (size > 0) std::memcpy(context.Block, p, size);
}

void FinalWith(BlockFunction compress, Sm3Context& context,
               std::span<uint8_t, kSm3DigestSize> digest) {
    uint8_t length[8];
    // The length is saved first, because the padding goes through UpdateWith and changes BitCount.
    StoreBe(length, context.BitCount[1]);
    StoreBe(length + 4, context.BitCount[0]);
    const size_t used = (context.BitCount[0] >> 3) & 63;
    static constexpr uint8_t kPad[kSm3BlockSize] = {0x80};
    // Between 1 and 64 bytes are taken, so the 0x80 marker is always included and kPad is long
    // enough. With 55 bytes waiting one byte suffices; with 56 a full 64 are needed.
    UpdateWith(compress, context, std::span(kPad).first(used < 56 ? 56 - used : 120 - used));
    UpdateWith(compress, context, length);
    for (int i = 0; i < 8; ++i) {
        StoreBe(digest.data() + 4 * i, context.V[i]);
    }
    Wipe(&context, sizeof(context));
    Wipe(length, sizeof(length));
}

}  // namespace sm3

// Block is not cleared: a zero BitCount already marks it as empty.
void Sm3Init(Sm3Context& context) {
    std::memcpy(context.V, kIv, sizeof(context.V));
    context.BitCount[0] = 0;
    context.BitCount[1] = 0;
    for (int j = 0; j < 64; ++j) {
        context.T[j] = j < 16 ? kT0 : kT1;
    }
}

void Sm3Update(Sm3Context& context, std::span<const uint8_t> data) {
    sm3::UpdateWith(sm3::Chosen().blocks, context, data);
}

void Sm3Final(Sm3Context& context, std::span<uint8_t, kSm3DigestSize> digest) {
    sm3::FinalWith(sm3::Chosen().blocks, context, digest);
}

// Bypasses the buffering: BitCount and Block stay as they are, so a block given here does not
// count towards the length that Sm3Final encodes.
void Sm3Compress(Sm3Context& context, std::span<const uint8_t, kSm3BlockSize> block) {
    sm3::Chosen().blocks(context.V, block.data(), 1);
}

int32_t ComputeSignerZ(std::span<const uint8_t> id, std::span<const uint8_t, 32> x,
                       std::span<const uint8_t, 32> y, std::span<uint8_t, kSm3DigestSize> z) {
    if (id.size() > kSignerIdMaxSize) return kSm3IdTooLong;
    // The size limit keeps this within 16 bits: 8191 bytes give 65528, while 8192 would give 65536
    // and encode as zero. A 16-byte ID gives 128, encoded as 00 80.
    const size_t idBits = id.size() * 8;
    const uint8_t entl[2] = {static_cast<uint8_t>(idBits >> 8), static_cast<uint8_t>(idBits)};
    Sm3Context context;
    Sm3Init(context);
    Sm3Update(context, entl);
    Sm3Update(context, id);
    Sm3Update(context, kCurveParams);
    Sm3Update(context, x);
    Sm3Update(context, y);
    Sm3Final(context, z);
    return kSm3Ok;
}

}  // namespace orv::swcrypto
