// The name lists of the token interface ("a\0b\0\0": names one after another, each ending in a
// zero byte, a zero byte after the last) as separate names, for the programs on the interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace orv {

// The names in the first `size` bytes of `list` (never past its end), up to the empty name
// that closes the list.
inline std::vector<std::string> SplitNameList(std::span<const char> list, size_t size) {
    std::vector<std::string> names;
    const size_t end = std::min(size, list.size());
    size_t at = 0;
    while (at < end && list[at] != '\0') {
        size_t stop = at;
        while (stop < end && list[stop] != '\0')
            ++stop;
        names.emplace_back(list.data() + at, stop - at);
        at = stop + 1;
    }
    return names;
}

}  // namespace orv
