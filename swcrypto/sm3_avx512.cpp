// SM3 blocks for x86-64 CPUs with AVX-512VL. One message is one chain of dependent rounds, so the
// rounds stay in general-purpose registers, where a rotation or an add takes one cycle (vector
// integer operations take two on some of these CPUs). What moves to the vector unit is the
// message expansion, which runs off that chain: all 68 words W and 64 words W' of a block are
// computed four at a time before the rounds and stored, so that the rounds spend their integer
// units on the chain alone and take W and W' as memory operands.
#include "swcrypto/sm3_blocks.h"

#ifdef ORV_SM3_HAVE_AVX512

#include <immintrin.h>

#include <cstring>
#include <utility>

#include "base/secure.h"

namespace orv::swcrypto::sm3 {
namespace {

#define SM3X_TARGET __attribute__((target("avx512f,avx512vl,bmi2")))
#define SM3X_INLINE inline __attribute__((always_inline, target("avx512f,avx512vl,bmi2")))

// An empty asm the value passes through: the compiler can no longer regroup the sums and Boolean
// terms around it. The rounds below choose their grouping for the length of the chain from one
// round's E to the next; the compiler's own grouping, which puts constants last and factors out
// common terms, makes that chain longer.
SM3X_INLINE uint32_t Pinned(uint32_t x) {
    asm("" : "+r"(x));
    return x;
}

// Truth table of _mm_ternarylogic_epi32 for x ^ y ^ z.
constexpr int kXor3 = 0x96;

SM3X_INLINE __m128i Xor3(__m128i x, __m128i y, __m128i z) {
    return _mm_ternarylogic_epi32(x, y, z, kXor3);
}

template <int n>
SM3X_INLINE __m128i Rotl(__m128i x) {
    return _mm_rol_epi32(x, n);
}

// The message expansion, four words to a register: x[k] holds W(4k .. 4k + 3); w gets W(0..67) and
// wp gets W'(0..63) = W(j) ^ W(j + 4), for the rounds to read back. The four words W(j..j+3) of
// group k are computed together with W(j) taken as 0 where W(j + 3) needs it; as P1 is linear over
// XOR, W(j + 3) is then corrected by P1(W(j) <<< 15) = (W(j) <<< 15) ^ (W(j) <<< 30) ^ (W(j) <<<
// 6). The groups are spread over the rounds (one every four), so that each is ready well before its
// words are read and none holds the rounds up behind its own chain of vector operations.
SM3X_INLINE void LoadMessage(const uint8_t* block, __m128i* x, uint32_t* w, uint32_t* wp) {
    const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    for (int k = 0; k < 4; ++k) {
        x[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block) + k),
                                byteSwap);
        _mm_store_si128(reinterpret_cast<__m128i*>(w) + k, x[k]);
    }
    for (int k = 0; k < 3; ++k) {
        _mm_store_si128(reinterpret_cast<__m128i*>(wp) + k, _mm_xor_si128(x[k], x[k + 1]));
    }
}

template <int k>
SM3X_INLINE void ExpandGroup(__m128i* x, uint32_t* w, uint32_t* wp) {
    const __m128i w16 = x[k - 4];                                 // W(j - 16 .. j - 13)
    const __m128i w13 = _mm_alignr_epi32(x[k - 3], x[k - 4], 3);  // W(j - 13 .. j - 10)
    const __m128i w9 = _mm_alignr_epi32(x[k - 2], x[k - 3], 3);   // W(j - 9 .. j - 6)
    const __m128i w6 = _mm_alignr_epi32(x[k - 1], x[k - 2], 2);   // W(j - 6 .. j - 3)
    const __m128i w3 = _mm_srli_si128(x[k - 1], 4);               // W(j - 3 .. j - 1), 0
    __m128i t = Xor3(w16, w9, Rotl<15>(w3));
    t = Xor3(t, Rotl<15>(t), Rotl<23>(t));
    const __m128i r = Xor3(t, Rotl<7>(w13), w6);
    const __m128i s = _mm_slli_si128(r, 12);  // W(j) alone, in the lane of W(j + 3)
    x[k] = _mm_xor_si128(Xor3(r, Rotl<15>(s), Rotl<30>(s)), Rotl<6>(s));
    _mm_store_si128(reinterpret_cast<__m128i*>(w) + k, x[k]);
    _mm_store_si128(reinterpret_cast<__m128i*>(wp) + k - 1, _mm_xor_si128(x[k - 1], x[k]));
}

// One round j, renamed as in the portable version: the new A goes into D's place, the new E into
// H's, and the rotated B and F stay where they are. E also comes in two parts, eu ^ ev, as the
// previous round's P0 had them one step before E itself; GG1 takes them apart
// (((F ^ G) & eu) ^ ((F ^ G) & ev) ^ G), which puts it one step after E instead of two.
template <int j>
SM3X_INLINE void Round(uint32_t a, uint32_t& b, uint32_t c, uint32_t& d, uint32_t e, uint32_t& f,
                       uint32_t g, uint32_t& h, uint32_t& eu, uint32_t& ev, const uint32_t* w,
                       const uint32_t* wp) {
    const uint32_t a12 = std::rotl(a, 12);
    const uint32_t ss1 = std::rotl(Pinned(a12 + kRotatedT[j]) + e, 7);
    const uint32_t ss2 = ss1 ^ a12;
    uint32_t ff, gg;
    if constexpr (j < 16) {
        ff = a ^ Pinned(b ^ c);
        gg = e ^ Pinned(f ^ g);
    } else {
        ff = (a & Pinned(b | c)) | (b & c);
        const uint32_t k = f ^ g;
        gg = Pinned(Pinned(k & ev) ^ g) ^ (k & eu);
    }
    const uint32_t tt1 = Pinned(ff + Pinned(d + wp[j])) + ss2;
    const uint32_t tt2 = Pinned(gg + Pinned(h + w[j])) + ss1;
    b = std::rotl(b, 9);
    d = tt1;
    f = std::rotl(f, 19);
    ev = std::rotl(tt2, 17);
    eu = tt2 ^ std::rotl(tt2, 9);
    h = eu ^ ev;
}

template <int j>
SM3X_INLINE void Step(__m128i* x, uint32_t* w, uint32_t* wp, uint32_t& a, uint32_t& b, uint32_t& c,
                      uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g, uint32_t& h, uint32_t& eu,
                      uint32_t& ev) {
    if constexpr (j % 4 == 0 && j / 4 + 4 <= 16) {
        ExpandGroup<j / 4 + 4>(x, w, wp);
        // The rounds read W and W' back from memory, where a load costs no ALU time; without
        // this the compiler takes each word out of its vector register instead (vpextrd).
        asm("" : : "r"(w), "r"(wp) : "memory");
    }
    if constexpr (j % 4 == 0) Round<j>(a, b, c, d, e, f, g, h, eu, ev, w, wp);
    if constexpr (j % 4 == 1) Round<j>(d, a, b, c, h, e, f, g, eu, ev, w, wp);
    if constexpr (j % 4 == 2) Round<j>(c, d, a, b, g, h, e, f, eu, ev, w, wp);
    if constexpr (j % 4 == 3) Round<j>(b, c, d, a, f, g, h, e, eu, ev, w, wp);
}

template <int... j>
SM3X_INLINE void Rounds(std::integer_sequence<int, j...>, __m128i* x, uint32_t* w, uint32_t* wp,
                        uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                        uint32_t& f, uint32_t& g, uint32_t& h) {
    uint32_t eu = 0, ev = 0;  // the first rounds that read them come after a round that set them
    (Step<j>(x, w, wp, a, b, c, d, e, f, g, h, eu, ev), ...);
}

}  // namespace

bool Avx512Usable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("bmi2");
}

SM3X_TARGET void Avx512Blocks(uint32_t* v, const uint8_t* data, size_t blocks) {
    alignas(16) uint32_t w[68];
    alignas(16) uint32_t wp[64];
    // The chaining value stays in registers from block to block.
    uint32_t va = v[0], vb = v[1], vc = v[2], vd = v[3], ve = v[4], vf = v[5], vg = v[6], vh = v[7];
    for (; blocks > 0; --blocks, data += kSm3BlockSize) {
        __m128i x[17];
        LoadMessage(data, x, w, wp);
        asm("" : : "r"(w), "r"(wp) : "memory");
        uint32_t a = va, b = vb, c = vc, d = vd, e = ve, f = vf, g = vg, h = vh;
        Rounds(std::make_integer_sequence<int, 64>{}, x, w, wp, a, b, c, d, e, f, g, h);
        va ^= a;
        vb ^= b;
        vc ^= c;
        vd ^= d;
        ve ^= e;
        vf ^= f;
        vg ^= g;
        vh ^= h;
    }
    v[0] = va;
    v[1] = vb;
    v[2] = vc;
    v[3] = vd;
    v[4] = ve;
    v[5] = vf;
    v[6] = vg;
    v[7] = vh;
    Wipe(w, sizeof(w));
    Wipe(wp, sizeof(wp));
}

}  // namespace orv::swcrypto::sm3

#endif  // ORV_SM3_HAVE_AVX512
