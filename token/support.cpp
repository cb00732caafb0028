#include "token/support.h"

#include <cstring>
#include <limits>

#include "link/reader_table.h"

namespace orv::token {

DeviceHandle OpenDevice(DEVHANDLE hDev) {
    const auto value = reinterpret_cast<uintptr_t>(hDev);
    if (value > std::numeric_limits<DeviceHandle>::max()) return 0;
    const auto handle = static_cast<DeviceHandle>(value);
    return link::IsOpenDevice(handle) ? handle : 0;
}

bool SetRecordName(char (&field)[frame::kRecordNameSize], const char* name) {
    const size_t n = BoundedLength(name, frame::kRecordNameSize - 1);
    if (n >= frame::kRecordNameSize) return false;
    // Clearing the field first supplies the terminating NUL and removes leftovers of a longer
    // earlier name.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name, n);
    return true;
}

}  // namespace orv::token
