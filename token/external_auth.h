// The library's own external authentication, run before the card lets the host change its file
// structure or keys: the card's challenge encrypted under a key the card already holds.
#pragma once

#include <cstdint>

#include "base/secure.h"
#include "frame/handles.h"

namespace orv::token {

// GetChallenge (8 bytes), single DES under the configured [token] external_auth_key, then
// ExternalAuthenticate with key number 0. 0 on success, -1 otherwise (also when the key is not
// configured; the configuration traces which setting is missing).
int32_t ExternalAuthDes(frame::DeviceHandle dev);

// GetChallenge (8 bytes), SM4 of challenge || 00 x 8 under a 16-byte key, folded to 8 bytes
// (byte i XOR byte i + 8), then ExternalAuthenticate. 0 or -1.
int32_t ExternalAuthSm4(frame::DeviceHandle dev, ByteView key);

// The fold that turns a 16-byte SM4 result, or an application's authentication data, into the
// 8-byte cryptogram: byte i XOR byte i + 8.
void FoldCryptogram(std::span<const uint8_t, 16> block, std::span<uint8_t, 8> out);

}  // namespace orv::token
