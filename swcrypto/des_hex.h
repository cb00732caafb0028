// DES-based routines on hexadecimal text, and the byte wrappers that application creation uses to
// encrypt the PIN-install block and to MAC the install command.
//
// Text is two characters per byte, high nibble first; results are upper case, input may be either
// case. No routine pads: callers supply whole 8-byte blocks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv::swcrypto {

// Result codes of the text routines (16-bit; as signed numbers -30, -34, -35, -36, -37).
inline constexpr uint16_t kHexOk = 0x0000;
inline constexpr uint16_t kHexNotHexText = 0xFFE2;      // input or key is not hex text
inline constexpr uint16_t kHexBadMode = 0xFFDE;         // mode neither ECB nor CBC
inline constexpr uint16_t kHexBadKeyLength = 0xFFDD;    // key text not 32 (triple) / 16 digits
inline constexpr uint16_t kHexNotWholeBlocks = 0xFFDC;  // input bytes not a multiple of 8
inline constexpr uint16_t kHexTooShort = 0xFFDB;        // no block after the chaining value
// The byte wrappers only: the input, key or output area does not have the size the call needs.
inline constexpr uint16_t kHexNoRoom = 0xFFDA;

inline constexpr int kDesModeEcb = 0;
inline constexpr int kDesModeCbc = 1;

// Two-key triple DES (K1, K2, K1; key text of 32 digits) in ECB or CBC mode. In CBC mode the first
// input block is the chaining value and is not copied to the output. Checks, in order: mode, key
// length, whole blocks, short input; the text itself is not checked for hex digits (a character
// that is none counts as 16, see HexByteAt). On failure output is empty.
uint16_t TripleDesCipherHex(std::string_view input, std::string_view key, int mode,
                            std::string& output);

// ISO/IEC 9797-1 MAC algorithm 3 (retail MAC) with a 32-digit key; the first input block is the
// initial value. Checks: hex text, key length, whole blocks, short input. 16 digits out.
uint16_t TripleDesMacHex(std::string_view input, std::string_view key, std::string& output);

// Single DES (key text of 16 digits) in ECB or CBC mode. Checks: hex text, mode, key length, whole
// blocks, short input.
uint16_t DesCipherHex(std::string_view input, std::string_view key, int mode, std::string& output);

// Single-DES CBC-MAC with a 16-digit key; the first input block is the initial value. Checks: hex
// text, key length, whole blocks, short input. 16 digits out.
uint16_t DesMacHex(std::string_view input, std::string_view key, std::string& output);

// Writes the upper-case text of bytes (at most 256) into text, zero-terminated, and returns the
// number of characters. Returns -1 and writes nothing when there are more than 256 bytes or text
// cannot hold 2 * n + 1 characters.
int BytesToHex(std::span<const uint8_t> bytes, std::span<char> text);

// Converts each pair of characters with HexByteAt (an odd last character is ignored) and returns
// the number of bytes. Returns -1 and writes nothing when bytes cannot hold them all.
int HexToBytes(std::string_view text, std::span<uint8_t> bytes);

// Value of the 1-based n-th character pair: 16 * high + low, where a character that is no hex
// digit counts as 16; 0 when n is 0 or exceeds half the text length.
unsigned HexByteAt(std::string_view text, size_t n);

// True when the text has an even length and only the digits 0-9, A-F, a-f; the empty text is valid.
bool IsHexText(std::string_view text);

// The wrappers hold their texts in areas of 128 characters, so an input takes at most 56 bytes.
inline constexpr size_t kDesWrapperMaxInput = 56;

// ECB encryption of input into output (at least as long as input). The flag is read as two tests:
// its lowest bit chooses the key length (set: 8 bytes, clear: 16), a non-zero low byte chooses
// single DES over two-key triple DES; callers use 0 (triple) and 1 (single). Returns kHexOk, the
// code of the text routine underneath, or kHexNoRoom when input exceeds 56 bytes or output or key
// is too short; on any failure output is left untouched.
uint16_t DesEncryptBytes(std::span<const uint8_t> input, std::span<uint8_t> output,
                         std::span<const uint8_t> key, uint32_t flag);

// MAC over input after its first 8 bytes (the initial value): the retail MAC with a 16-byte key
// (flag 0) or the single-DES CBC-MAC with an 8-byte key (flag 1), flag read as above. Results and
// failures as DesEncryptBytes; on failure mac is left untouched.
uint16_t DesMacBytes(std::span<const uint8_t> input, std::span<uint8_t, 8> mac,
                     std::span<const uint8_t> key, uint32_t flag);

}  // namespace orv::swcrypto
