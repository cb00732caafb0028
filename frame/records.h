// The records behind application and container handles. Both begin with the same three fields,
// so code that only needs the directory's name and device can take either.
#pragma once

#include <cstdint>

#include "frame/handles.h"

namespace orv::frame {

constexpr size_t kRecordNameSize = 256;  // the name and its terminating NUL

struct ApplicationRecord {
    static constexpr HandleKind kKind = HandleKind::Application;
    uint32_t fid = 0;  // DF01 and up when made by create; 0 when made by open
    char name[kRecordNameSize] = {};
    DeviceHandle device = 0;
};

// Key types a container can hold.
enum ContainerKeyType : uint32_t {
    kNoKeyPair = 0,
    kRsa1024 = 1,
    kRsa2048 = 2,
    kSm2 = 3,
};

struct ContainerRecord {
    static constexpr HandleKind kKind = HandleKind::Container;
    uint32_t fid = 0;  // AF01 and up when made by create; 0 when made by open
    char name[kRecordNameSize] = {};
    DeviceHandle device = 0;  // copied from the application record; no link to the application
    uint32_t keyType = kNoKeyPair;
};

}  // namespace orv::frame
