#include "swcrypto/sm4.h"

#include <array>
#include <bit>
#include <utility>

#include "base/secure.h"

namespace orv::swcrypto {
namespace {

constexpr std::array<uint8_t, 256> kSbox = {
    0xD6, 0x90, 0xE9, 0xFE, 0xCC, 0xE1, 0x3D, 0xB7, 0x16, 0xB6, 0x14, 0xC2, 0x28, 0xFB, 0x2C, 0x05,
    0x2B, 0x67, 0x9A, 0x76, 0x2A, 0xBE, 0x04, 0xC3, 0xAA, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9C, 0x42, 0x50, 0xF4, 0x91, 0xEF, 0x98, 0x7A, 0x33, 0x54, 0x0B, 0x43, 0xED, 0xCF, 0xAC, 0x62,
    0xE4, 0xB3, 0x1C, 0xA9, 0xC9, 0x08, 0xE8, 0x95, 0x80, 0xDF, 0x94, 0xFA, 0x75, 0x8F, 0x3F, 0xA6,
    0x47, 0x07, 0xA7, 0xFC, 0xF3, 0x73, 0x17, 0xBA, 0x83, 0x59, 0x3C, 0x19, 0xE6, 0x85, 0x4F, 0xA8,
    0x68, 0x6B, 0x81, 0xB2, 0x71, 0x64, 0xDA, 0x8B, 0xF8, 0xEB, 0x0F, 0x4B, 0x70, 0x56, 0x9D, 0x35,
    0x1E, 0x24, 0x0E, 0x5E, 0x63, 0x58, 0xD1, 0xA2, 0x25, 0x22, 0x7C, 0x3B, 0x01, 0x21, 0x78, 0x87,
    0xD4, 0x00, 0x46, 0x57, 0x9F, 0xD3, 0x27, 0x52, 0x4C, 0x36, 0x02, 0xE7, 0xA0, 0xC4, 0xC8, 0x9E,
    0xEA, 0xBF, 0x8A, 0xD2, 0x40, 0xC7, 0x38, 0xB5, 0xA3, 0xF7, 0xF2, 0xCE, 0xF9, 0x61, 0x15, 0xA1,
    0xE0, 0xAE, 0x5D, 0xA4, 0x9B, 0x34, 0x1A, 0x55, 0xAD, 0x93, 0x32, 0x30, 0xF5, 0x8C, 0xB1, 0xE3,
    0x1D, 0xF6, 0xE2, 0x2E, 0x82, 0x66, 0xCA, 0x60, 0xC0, 0x29, 0x23, 0xAB, 0x0D, 0x53, 0x4E, 0x6F,
    0xD5, 0xDB, 0x37, 0x45, 0xDE, 0xFD, 0x8E, 0x2F, 0x03, 0xFF, 0x6A, 0x72, 0x6D, 0x6C, 0x5B, 0x51,
    0x8D, 0x1B, 0xAF, 0x92, 0xBB, 0xDD, 0xBC, 0x7F, 0x11, 0xD9, 0x5C, 0x41, 0x1F, 0x10, 0x5A, 0xD8,
    0x0A, 0xC1, 0x31, 0x88, 0xA5, 0xCD, 0x7B, 0xBD, 0x2D, 0x74, 0xD0, 0x12, 0xB8, 0xE5, 0xB4, 0xB0,
    0x89, 0x69, 0x97, 0x4A, 0x0C, 0x96, 0x77, 0x7E, 0x65, 0xB9, 0xF1, 0x09, 0xC5, 0x6E, 0xC6, 0x84,
    0x18, 0xF0, 0x7D, 0xEC, 0x3A, 0xDC, 0x4D, 0x20, 0x79, 0xEE, 0x5F, 0x3E, 0xD7, 0xCB, 0x39, 0x48,
};

constexpr std::array<uint32_t, 4> kFk = {0xA3B1BAC6, 0x56AA3350, 0x677D9197, 0xB27022DC};

// CK(i) holds the bytes (4i + j) * 7 mod 256, j = 0..3, high byte first.
constexpr std::array<uint32_t, 32> MakeCk() {
    std::array<uint32_t, 32> ck{};
    for (uint32_t i = 0; i < 32; ++i) {
        uint32_t word = 0;
        for (uint32_t j = 0; j < 4; ++j) {
            // For i = 0 the bytes are 0, 7, 14 and 21, giving 0x00070E15; for i = 1 they are 28,
            // 35, 42 and 49, giving 0x1C232A31.
            word = (word << 8) | (((4 * i + j) * 7) & 0xFF);
        }
        ck[i] = word;
    }
    return ck;
}
constexpr std::array<uint32_t, 32> kCk = MakeCk();

// The round transform T = L(tau(x)) is linear over the bytes of tau's output, so one table of
// L(S(b)) for the low byte, rotated by 8, 16 and 24 for the others, replaces four S-box lookups and
// the five-way rotation.
constexpr std::array<uint32_t, 256> MakeRoundTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t b = 0; b < 256; ++b) {
        const uint32_t s = kSbox[b];
        table[b] = s ^ std::rotl(s, 2) ^ std::rotl(s, 10) ^ std::rotl(s, 18) ^ std::rotl(s, 24);
    }
    return table;
}
constexpr std::array<uint32_t, 256> kRoundTable = MakeRoundTable();

// Serves the key schedule, whose linear step uses rotations by 13 and 23. kRoundTable has the data
// rounds' rotations built in and cannot be used there.
inline uint32_t Tau(uint32_t x) {
    return (uint32_t{kSbox[x >> 24]} << 24) | (uint32_t{kSbox[(x >> 16) & 0xFF]} << 16) |
           (uint32_t{kSbox[(x >> 8) & 0xFF]} << 8) | uint32_t{kSbox[x & 0xFF]};
}

// L consists of rotations and XORs, so rotating a table entry by 8 gives the same result as
// applying L to that S-box byte one position higher.
inline uint32_t RoundT(uint32_t x) {
    return std::rotl(kRoundTable[x >> 24], 24) ^ std::rotl(kRoundTable[(x >> 16) & 0xFF], 16) ^
           std::rotl(kRoundTable[(x >> 8) & 0xFF], 8) ^ kRoundTable[x & 0xFF];
}

inline uint32_t LoadBe(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void StoreBe(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

struct Sm4Work {
    uint32_t rk[32];
    uint32_t k[4];
    uint32_t x[4];
};

// Fills all 32 round keys in encryption order. w.k is a sliding window of the last four key words,
// and each new word is both a round key and the window's newest entry.
void ExpandKey(const uint8_t* key, Sm4Work& w) {
    for (int i = 0; i < 4; ++i) {
        w.k[i] = LoadBe(key + 4 * i) ^ kFk[i];
    }
    for (int i = 0; i < 32; ++i) {
        const uint32_t t = Tau(w.k[1] ^ w.k[2] ^ w.k[3] ^ kCk[i]);
        const uint32_t next = w.k[0] ^ t ^ std::rotl(t, 13) ^ std::rotl(t, 23);
        w.rk[i] = next;
        w.k[0] = w.k[1];
        w.k[1] = w.k[2];
        w.k[2] = w.k[3];
        w.k[3] = next;
    }
}

// Loads the whole block before storing anything, so input and output can share the same 16 bytes.
// The round keys are read in ascending order, whatever the direction.
void CryptBlock(uint8_t* block, Sm4Work& w) {
    for (int i = 0; i < 4; ++i) {
        w.x[i] = LoadBe(block + 4 * i);
    }
    // Each line overwrites the oldest word instead of shifting the other three. The first pass
    // turns X0..X3 into X4..X7, and after the eighth x[0..3] hold X32..X35. The lines must stay in
    // order, since each uses the results above it.
    for (int i = 0; i < 32; i += 4) {
        w.x[0] ^= RoundT(w.x[1] ^ w.x[2] ^ w.x[3] ^ w.rk[i]);
        w.x[1] ^= RoundT(w.x[2] ^ w.x[3] ^ w.x[0] ^ w.rk[i + 1]);
        w.x[2] ^= RoundT(w.x[3] ^ w.x[0] ^ w.x[1] ^ w.rk[i + 2]);
        w.x[3] ^= RoundT(w.x[0] ^ w.x[1] ^ w.x[2] ^ w.rk[i + 3]);
    }
    // The output is X35, X34, X33, X32: the last four words in reverse order.
    StoreBe(block, w.x[3]);
    StoreBe(block + 4, w.x[2]);
    StoreBe(block + 8, w.x[1]);
    StoreBe(block + 12, w.x[0]);
}

}  // namespace

int32_t Sm4Ecb(std::span<uint8_t> data, std::span<const uint8_t, 16> key, int direction) {
    // Rounding the block count up would run the last block past the data.
    if (data.size() % 16 != 0) return kSm4BadLength;

    Sm4Work work;
    ExpandKey(key.data(), work);
    // Any direction other than kSm4Decrypt encrypts.
    if (direction == kSm4Decrypt) {
        // Sixteen swaps reverse the 32 keys, from rk[0] with rk[31] to rk[15] with rk[16]. Running
        // to 32 would swap every pair back.
        for (int i = 0; i < 16; ++i) {
            std::swap(work.rk[i], work.rk[31 - i]);
        }
    }
    for (size_t offset = 0; offset < data.size(); offset += 16) {
        CryptBlock(data.data() + offset, work);
    }
    // The round keys and the last block's state would otherwise remain on the stack.
    Wipe(&work, sizeof(work));
    return kSm4Ok;
}

}  // namespace orv::swcrypto
