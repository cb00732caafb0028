#include "swcrypto/des_hex.h"

#include <cstring>

#include "base/secure.h"
#include "swcrypto/des.h"

namespace orv::swcrypto {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";
// Holds the longest wrapper input with its terminator: 56 bytes give 112 digits, plus 1 makes 113.
// A 16-byte key needs only 33.
constexpr size_t kWrapperTextSize = 128;

// Returns 0 to 15 for a hex digit and 16 for anything else, which IsHexText relies on as its mark
// for a bad character.
unsigned DigitValue(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The length of 16 leaves out the terminating zero of kDigits, so a zero character is not
    // taken for a digit.
    const void* hit = std::memchr(kDigits, c, 16);
    return hit == nullptr ? 16u : static_cast<unsigned>(static_cast<const char*>(hit) - kDigits);
}

// Block i (0-based) of a text, each byte as HexByteAt gives it.
void ReadBlock(std::string_view text, size_t block, uint8_t* out) {
    for (size_t j = 0; j < kDesBlockSize; ++j) {
        // HexByteAt counts pairs from 1, hence the + 1: block 1 starts at pair 9. The cast keeps
        // the low 8 bits, so in text not checked for hex, "GG" gives 16 * 16 + 16 = 272 and is
        // stored as 16.
        out[j] = static_cast<uint8_t>(HexByteAt(text, block * kDesBlockSize + j + 1));
    }
}

void AppendHex(std::string& output, const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        output.push_back(kDigits[bytes[i] >> 4]);
        output.push_back(kDigits[bytes[i] & 0xF]);
    }
}

void XorBlock(uint8_t* target, const uint8_t* other) {
    for (size_t i = 0; i < kDesBlockSize; ++i) {
        target[i] ^= other[i];
    }
}

// Keys and blocks of one call; wiped before the call returns.
struct Work {
    uint8_t k1[kDesBlockSize];
    // Loaded only by the triple DES routines; the single DES paths leave it unset and must not
    // read it.
    uint8_t k2[kDesBlockSize];
    uint8_t block[kDesBlockSize];
    // The previous cipher block in CBC mode, or the running value of a MAC.
    uint8_t chain[kDesBlockSize];
    ~Work() { Wipe(this, sizeof(*this)); }
};

// Encrypt, decrypt, encrypt in place on w.block. With equal halves K1 and K2 the first two steps
// cancel out and the result is that of single DES.
void TripleEncrypt(Work& w) {
    DesEncryptBlock(w.block, w.k1);
    DesDecryptBlock(w.block, w.k2);
    DesEncryptBlock(w.block, w.k1);
}

// The order of the tests decides which code a caller sees when several things are wrong. Empty
// input passes when no chaining value is needed, and gives empty output.
uint16_t CheckShape(std::string_view input, std::string_view key, size_t keyDigits,
                    bool needsChain) {
    if (key.size() != keyDigits) return kHexBadKeyLength;
    // The division drops an odd last digit: 17 digits count as 8 bytes and pass, unless the caller
    // has tested IsHexText before.
    const size_t bytes = input.size() / 2;
    if (bytes % kDesBlockSize != 0) return kHexNotWholeBlocks;
    if (needsChain && bytes < 2 * kDesBlockSize) return kHexTooShort;
    return kHexOk;
}

bool ValidMode(int mode) {
    return mode == kDesModeEcb || mode == kDesModeCbc;
}

// The cipher loop shared by both ciphers, once the checks have passed.
void CipherBlocks(std::string_view input, int mode, bool triple, Work& w, std::string& output) {
    const size_t blocks = input.size() / 2 / kDesBlockSize;
    size_t first = 0;
    if (mode == kDesModeCbc) {
        ReadBlock(input, 0, w.chain);
        first = 1;
    }
    // In CBC mode 48 digits are 3 blocks; the first only seeds the chain, so 2 blocks or 32 digits
    // come out.
    output.reserve((blocks - first) * 2 * kDesBlockSize);
    for (size_t i = first; i < blocks; ++i) {
        ReadBlock(input, i, w.block);
        if (mode == kDesModeCbc) XorBlock(w.block, w.chain);
        if (triple) {
            TripleEncrypt(w);
        } else {
            DesEncryptBlock(w.block, w.k1);
        }
        // Saved before the next round overwrites w.block, because the next plain block is XORed
        // with this cipher block.
        if (mode == kDesModeCbc) std::memcpy(w.chain, w.block, kDesBlockSize);
        AppendHex(output, w.block, kDesBlockSize);
    }
}

// CBC-MAC with K1 over the blocks after the initial value; the retail MAC adds D_K2, E_K1.
void MacBlocks(std::string_view input, bool retail, Work& w, std::string& output) {
    const size_t blocks = input.size() / 2 / kDesBlockSize;
    // CheckShape has made sure of at least two blocks, so there is an initial value and at least
    // one block to authenticate.
    ReadBlock(input, 0, w.chain);
    for (size_t i = 1; i < blocks; ++i) {
        ReadBlock(input, i, w.block);
        XorBlock(w.chain, w.block);
        DesEncryptBlock(w.chain, w.k1);
    }
    // Applied once, to the final chain value only; the loop above uses K1 alone for both kinds of
    // MAC.
    if (retail) {
        DesDecryptBlock(w.chain, w.k2);
        DesEncryptBlock(w.chain, w.k1);
    }
    output.reserve(2 * kDesBlockSize);
    AppendHex(output, w.chain, kDesBlockSize);
}

}  // namespace

uint16_t TripleDesCipherHex(std::string_view input, std::string_view key, int mode,
                            std::string& output) {
    output.clear();
    if (!ValidMode(mode)) return kHexBadMode;
    // The chaining value is demanded only in CBC mode, so a single block is enough for ECB.
    if (uint16_t code = CheckShape(input, key, 32, mode == kDesModeCbc); code != kHexOk) {
        return code;
    }
    Work w;
    ReadBlock(key, 0, w.k1);
    ReadBlock(key, 1, w.k2);
    CipherBlocks(input, mode, true, w, output);
    return kHexOk;
}

uint16_t TripleDesMacHex(std::string_view input, std::string_view key, std::string& output) {
    output.clear();
    if (!IsHexText(input) || !IsHexText(key)) return kHexNotHexText;
    if (uint16_t code = CheckShape(input, key, 32, true); code != kHexOk) return code;
    Work w;
    ReadBlock(key, 0, w.k1);
    ReadBlock(key, 1, w.k2);
    MacBlocks(input, true, w, output);
    return kHexOk;
}

uint16_t DesCipherHex(std::string_view input, std::string_view key, int mode, std::string& output) {
    output.clear();
    if (!IsHexText(input) || !IsHexText(key)) return kHexNotHexText;
    if (!ValidMode(mode)) return kHexBadMode;
    if (uint16_t code = CheckShape(input, key, 16, mode == kDesModeCbc); code != kHexOk) {
        return code;
    }
    Work w;
    ReadBlock(key, 0, w.k1);
    CipherBlocks(input, mode, false, w, output);
    return kHexOk;
}

uint16_t DesMacHex(std::string_view input, std::string_view key, std::string& output) {
    output.clear();
    if (!IsHexText(input) || !IsHexText(key)) return kHexNotHexText;
    if (uint16_t code = CheckShape(input, key, 16, true); code != kHexOk) return code;
    Work w;
    ReadBlock(key, 0, w.k1);
    MacBlocks(input, false, w, output);
    return kHexOk;
}

int BytesToHex(std::span<const uint8_t> bytes, std::span<char> text) {
    // Room for the terminator is part of the test: 16 bytes need 33 characters. Testing before the
    // loop keeps a failed call from writing anything.
    if (bytes.size() > 256 || text.size() < 2 * bytes.size() + 1) return -1;
    for (size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
    text[2 * bytes.size()] = '\0';
    return static_cast<int>(2 * bytes.size());
}

int HexToBytes(std::string_view text, std::span<uint8_t> bytes) {
    const size_t count = text.size() / 2;
    if (bytes.size() < count) return -1;
    for (size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>(HexByteAt(text, i + 1));
    }
    return static_cast<int>(count);
}

unsigned HexByteAt(std::string_view text, size_t n) {
    // Besides guarding the subtraction below against n = 0, this bound ensures both characters of
    // the pair exist. For "3F" and n = 1 the result is 16 * 3 + 15 = 63.
    if (n == 0 || n > text.size() / 2) return 0;
    return 16 * DigitValue(text[2 * n - 2]) + DigitValue(text[2 * n - 1]);
}

bool IsHexText(std::string_view text) {
    if (text.size() % 2 != 0) return false;
    for (char c : text) {
        if (DigitValue(c) == 16) return false;
    }
    return true;
}

namespace {

// Texts of one wrapper call: they hold the key and the plain data, so they are wiped on return.
struct WrapperTexts {
    char input[kWrapperTextSize];
    char key[kWrapperTextSize];
    std::string result;
    // Reserving up front keeps the result, at most 112 digits, in one buffer; growth would leave
    // an unwiped copy in the released one.
    WrapperTexts() { result.reserve(kWrapperTextSize); }
    ~WrapperTexts() {
        Wipe(input, sizeof(input));
        Wipe(key, sizeof(key));
        // Stretches the string over its whole buffer without reallocating, so the wipe also covers
        // bytes beyond the current length.
        result.resize(result.capacity());
        Wipe(result.data(), result.size());
    }
    std::string_view Input(int size) const { return {input, static_cast<size_t>(size)}; }
    std::string_view Key(int size) const { return {key, static_cast<size_t>(size)}; }
};

size_t WrapperKeySize(uint32_t flag) {
    return (flag & 1) != 0 ? 8 : 16;
}
// Looks at the whole low byte, while WrapperKeySize looks at its lowest bit. A flag of 2 therefore
// picks single DES with a 16-byte key, and DesCipherHex rejects the 32 digits with
// kHexBadKeyLength.
bool WrapperSingleDes(uint32_t flag) {
    return (flag & 0xFF) != 0;
}

}  // namespace

uint16_t DesEncryptBytes(std::span<const uint8_t> input, std::span<uint8_t> output,
                         std::span<const uint8_t> key, uint32_t flag) {
    const size_t keySize = WrapperKeySize(flag);
    // These limits also keep BytesToHex from returning -1, which the size_t cast in Input and Key
    // would turn into a huge length.
    if (input.size() > kDesWrapperMaxInput || output.size() < input.size() ||
        key.size() < keySize) {
        return kHexNoRoom;
    }
    WrapperTexts t;
    const int inputChars = BytesToHex(input, t.input);
    const int keyChars = BytesToHex(key.first(keySize), t.key);
    const uint16_t code =
        WrapperSingleDes(flag)
            ? DesCipherHex(t.Input(inputChars), t.Key(keyChars), kDesModeEcb, t.result)
            : TripleDesCipherHex(t.Input(inputChars), t.Key(keyChars), kDesModeEcb, t.result);
    // The result is complete in t before output is touched, so input and output may overlap. Only
    // as many bytes as the input had are written; a longer output keeps its tail.
    if (code == kHexOk) HexToBytes(t.result, output);
    return code;
}

uint16_t DesMacBytes(std::span<const uint8_t> input, std::span<uint8_t, 8> mac,
                     std::span<const uint8_t> key, uint32_t flag) {
    const size_t keySize = WrapperKeySize(flag);
    if (input.size() > kDesWrapperMaxInput || key.size() < keySize) return kHexNoRoom;
    WrapperTexts t;
    const int inputChars = BytesToHex(input, t.input);
    const int keyChars = BytesToHex(key.first(keySize), t.key);
    const uint16_t code = WrapperSingleDes(flag)
                              ? DesMacHex(t.Input(inputChars), t.Key(keyChars), t.result)
                              : TripleDesMacHex(t.Input(inputChars), t.Key(keyChars), t.result);
    // A successful MAC is always 16 digits, which exactly fill the 8 bytes of mac.
    if (code == kHexOk) HexToBytes(t.result, mac);
    return code;
}

}  // namespace orv::swcrypto
