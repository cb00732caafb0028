// SymUnwrap: the decryption of the private key that a key-pair import delivers encrypted under a
// session key. DES and triple DES run on the host, every other algorithm on the card's ECB
// cipher, one block per command either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/secure.h"
#include "frame/handles.h"

namespace orv::token {

// The most key bytes an import hands over; the card's ciphers use the first 16 of them.
inline constexpr size_t kUnwrapKeyMax = 64;

// Decrypts `input` into `output` (at least as large) and sets *outLen to the bytes written:
//   SGD_DES_ECB   single DES on the host, the first 8 key bytes; whole 8-byte blocks;
//   SGD_3DES_ECB  triple DES on the host: two-key (EDE) for a 16-byte key, three-key (EDE3) with
//                 the first 24 bytes of any other; whole 8-byte blocks;
//   anything else the card (80 F3 01 P2, P2 01 for SM1, 02 for SM4, 00 for SSF33 and the rest)
//                 with the first 16 key bytes; whole 16-byte blocks.
// No padding is removed. 0, or -1 for a length that is not whole blocks, a key too short for its
// cipher or longer than kUnwrapKeyMax, an output area too small, or a block that fails (on the
// card: transport, status word or a block not answered in full). Output written before a failure
// stays; nothing is traced.
int32_t SymUnwrap(frame::DeviceHandle dev, uint32_t algId, ByteView key, ByteView input,
                  std::span<uint8_t> output, size_t* outLen);

}  // namespace orv::token
