// The few DER pieces the programs on the interface write themselves (SM2 signatures and
// ciphertexts): a length in its short or long form, and a tagged value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orv::der {

// Lengths up to 65,535 bytes, which is all an SM2 value on this token can take.
inline void AppendLength(std::vector<uint8_t>& out, size_t length) {
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
    } else if (length <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<uint8_t>(length));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(length >> 8));
        out.push_back(static_cast<uint8_t>(length));
    }
}

inline void Append(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> content) {
    out.push_back(tag);
    AppendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

}  // namespace orv::der
