#include "token/support.h"

#include <cstring>

namespace orv::token {

bool SetRecordName(char (&field)[frame::kRecordNameSize], const char* name) {
    const size_t n = BoundedLength(name, frame::kRecordNameSize - 1);
    if (n >= frame::kRecordNameSize) return false;
    std::memset(field, 0, sizeof field);
    std::memcpy(field, name, n);
    return true;
}

}  // namespace orv::token
