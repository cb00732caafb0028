// What the exports that make session keys share: 16 key bytes from the card's random-number
// generator and a new session-key record by the creators' rules (all zero but the algorithm, the
// key and the device), the record the cipher calls take.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/secure.h"
#include "cardcmd/access.h"
#include "frame/handles.h"
#include "frame/records.h"

namespace orv::token {

inline constexpr size_t kFreshKeyLength = 16;
using FreshKey = std::array<uint8_t, kFreshKeyLength>;

// Two GetChallenge commands of 8 bytes (00 84 00 00 08) fill bytes 0 to 7 and 8 to 15; their
// answers reach no trace. False when
// either fails or answers anything but 8 bytes.
inline bool CardRandomKey(frame::DeviceHandle dev, FreshKey& key) {
    constexpr uint8_t kHalf = kFreshKeyLength / 2;
    for (size_t at = 0; at < kFreshKeyLength; at += kHalf) {
        if (!cardcmd::GetSecretChallenge(dev, kHalf, std::span(key).subspan(at, kHalf))
                 .okWith(kHalf))
            return false;
    }
    return true;
}

// The record keeps at most its key area's worth of bytes, whatever the caller hands over.
inline void* IssueSessionKey(uint32_t algId, ByteView key, frame::DeviceHandle dev) {
    auto record = std::make_unique<frame::SessionKeyRecord>();
    record->algId = algId;
    const size_t kept = std::min(key.size(), sizeof record->key);
    std::copy_n(key.begin(), kept, record->key);
    record->keyLen = static_cast<uint32_t>(kept);
    record->device = dev;
    return frame::Issue(std::move(record));
}

}  // namespace orv::token
