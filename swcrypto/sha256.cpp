#include "swcrypto/sha256.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "base/secure.h"

namespace orv::swcrypto {
namespace {

constexpr std::array<uint32_t, 64> kK = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

constexpr std::array<uint32_t, 8> kInitial = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                              0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The process-wide working state. It holds a digest only while Sha256Digest runs.
struct Sha256State {
    uint32_t h[8];
    uint32_t bitsLow;
    uint32_t bitsHigh;
    uint8_t block[64];
    uint32_t w[16];  // message schedule window, used cyclically
};
Sha256State g_state;

inline uint32_t LoadBe(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void StoreBe(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Runs the 64 rounds on local copies of the eight chaining words, then adds the results back into
// s.h. All 64 bytes of s.block must be filled beforehand.
void Compress(Sha256State& s) {
    uint32_t a = s.h[0], b = s.h[1], c = s.h[2], d = s.h[3];
    uint32_t e = s.h[4], f = s.h[5], g = s.h[6], h = s.h[7];
    for (int t = 0; t < 64; ++t) {
        uint32_t wt;
        if (t < 16) {
            wt = LoadBe(s.block + 4 * t);
            s.w[t] = wt;
        } else {
            // Sixteen slots suffice because nothing older than W(t - 16) is needed. At t = 16 the
            // sum reads slots 1, 14, 0 and 9, and slot 0 gives up W(0) for W(16) only after it has
            // been read.
            const uint32_t w15 = s.w[(t - 15) & 15];
            const uint32_t w2 = s.w[(t - 2) & 15];
            const uint32_t sigma0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
            const uint32_t sigma1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
            wt = s.w[t & 15] + sigma0 + s.w[(t - 7) & 15] + sigma1;
            s.w[t & 15] = wt;
        }
        const uint32_t sum1 = std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = h + sum1 + ch + kK[t] + wt;
        const uint32_t sum0 = std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = sum0 + maj;
        // The order matters: each variable is copied onward before it is overwritten, and d goes
        // into e before it receives c.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s.h[0] += a;
    s.h[1] += b;
    s.h[2] += c;
    s.h[3] += d;
    s.h[4] += e;
    s.h[5] += f;
    s.h[6] += g;
    s.h[7] += h;
}

// Appends bytes to the block buffer, compressing every block that fills up. The number of bytes
// waiting is the bit count's low word / 8 modulo 64, so the count is advanced after the copy.
void Absorb(Sha256State& s, const uint8_t* data, size_t size) {
    while (size > 0) {
        const size_t used = (s.bitsLow >> 3) & 63;
        const size_t take = std::min(size, 64 - used);
        std::memcpy(s.block + used, data, take);
        const uint32_t bits = static_cast<uint32_t>(take * 8);
        s.bitsLow += bits;
        // An unsigned sum smaller than its addend has wrapped, so a carry is due.
        if (s.bitsLow < bits) ++s.bitsHigh;
        data += take;
        size -= take;
        if (used + take == 64) Compress(s);
    }
}

}  // namespace

int32_t Sha256Digest(std::span<uint8_t> buffer, uint8_t length) {
    if (buffer.size() < kSha256DigestSize || buffer.size() < length) return kSha256BadBuffer;

    Sha256State& s = g_state;
    std::memcpy(s.h, kInitial.data(), sizeof(s.h));
    s.bitsLow = 0;
    s.bitsHigh = 0;
    Absorb(s, buffer.data(), length);

    // The length is encoded before padding starts, since Absorb counts padding bytes too.
    uint8_t encodedBits[8];
    StoreBe(encodedBits, s.bitsHigh);
    StoreBe(encodedBits + 4, s.bitsLow);
    const size_t used = (s.bitsLow >> 3) & 63;
    static constexpr uint8_t kPad[64] = {0x80};
    // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. A 3-byte message takes 53
    // and ends in one block; a 60-byte one takes 60 and spills into a second.
    Absorb(s, kPad, used < 56 ? 56 - used : 120 - used);
    Absorb(s, encodedBits, sizeof(encodedBits));

    for (int i = 0; i < 8; ++i) {
        StoreBe(buffer.data() + 4 * i, s.h[i]);
    }
    Wipe(&s, sizeof(s));
    Wipe(encodedBits, sizeof(encodedBits));
    return kSha256Ok;
}

}  // namespace orv::swcrypto
