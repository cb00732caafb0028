// How virtual readers and their cards are named; personalisation makes the cards by these names.
#pragma once

#include <cstdint>
#include <string>

namespace orv::reader {

// "ORV Virtual Reader <index>".
inline std::string VirtualReaderName(uint32_t index) {
    return "ORV Virtual Reader " + std::to_string(index);
}
// The card's store file in the store directory: "card<index>.db".
inline std::string VirtualCardFile(uint32_t index) {
    return "card" + std::to_string(index) + ".db";
}

}  // namespace orv::reader
