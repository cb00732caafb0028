// The card's block ciphers (SSF33, SM1, SM4). The card keeps no key between commands: every
// command carries the 16-byte key, in CBC mode also the IV, and at most 208 input bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "cardcmd/apdu.h"

namespace orv::cardcmd {

inline constexpr size_t kSymKeyLength = 16;
inline constexpr size_t kSymBlock = 16;
inline constexpr size_t kSymChunk = 208;

inline constexpr uint8_t kSymEncrypt = 0x00;
inline constexpr uint8_t kSymDecrypt = 0x01;

using SymKey = std::span<const uint8_t, kSymKeyLength>;
using SymIv = std::span<const uint8_t, kSymBlock>;

// P2 for an algorithm identifier: 0x201 00, 0x101 01, 0x401 02 (SymCipherEcb); 0x102 81, 0x402 82
// and every other identifier 80 (SymCipherCbc). Bit 7 marks CBC.
uint8_t SymSelector(uint32_t algId);
inline bool IsCbcSelector(uint8_t p2) {
    return (p2 & 0x80) != 0;
}

// 80 F3 P1 P2 Lc(16 + n) key input Le(n), 1 <= n <= 208. The output (exactly n bytes) goes to
// `dest`.
Response SymCipherEcb(DeviceHandle dev, uint8_t p1, uint8_t p2, SymKey key, ByteView input,
                      std::span<uint8_t> dest);
// 80 F1 P1 P2 Lc(32 + n) key IV input Le(n), 1 <= n <= 208.
Response SymCipherCbc(DeviceHandle dev, uint8_t p1, uint8_t p2, SymKey key, SymIv iv,
                      ByteView input, std::span<uint8_t> dest);

// The chunk loops: 208 input bytes per command, the remainder in a last one. 0 with the output
// length, or kFailed at the first command that fails (earlier output stays in `output`, the
// length is not reported). `output` holds at least as many bytes as the input. The decryption
// loops refuse an input that is not whole 16-byte blocks before sending anything. CBC encryption
// chains: each further command's IV is the last cipher block of the response before it.
int32_t EcbEncrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                   size_t* outLen, uint8_t p2);
int32_t EcbDecrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                   size_t* outLen, uint8_t p2);
int32_t CbcEncrypt(DeviceHandle dev, SymKey key, SymIv iv, ByteView input,
                   std::span<uint8_t> output, size_t* outLen, uint8_t p2);
// Decrypts with one IV for every command; callers hand it at most one chunk and carry the IV
// from chunk to chunk themselves.
int32_t CbcDecrypt(DeviceHandle dev, SymKey key, SymIv iv, ByteView input,
                   std::span<uint8_t> output, size_t* outLen, uint8_t p2);

// CBC decryption of any number of chunks: each further command's IV is the last cipher block
// of the piece before it, so the whole input decrypts as one CBC message.
int32_t CbcDecryptChained(DeviceHandle dev, SymKey key, SymIv iv, ByteView input,
                          std::span<uint8_t> output, size_t* outLen, uint8_t p2);

// The ECB decryption loop of the one-shot decryption path; traces its input length first.
int32_t QXEX_SM1Decrypt(DeviceHandle dev, SymKey key, ByteView input, std::span<uint8_t> output,
                        size_t* outLen, uint8_t p2);

}  // namespace orv::cardcmd
