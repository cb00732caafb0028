// What the token exports share: their exit traces, bounded text lengths and the copy-out
// convention of the interface.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/secure.h"
#include "frame/export_guard.h"
#include "frame/handles.h"
#include "frame/records.h"
#include "frame/trace.h"
#include "orv/skf.h"

namespace orv::token {

using frame::ApplicationRecord;
using frame::ArgCheck;
using frame::ContainerRecord;
using frame::DeviceHandle;
using frame::Guard;
using frame::Status;

// Traces "<export> end <tag>" ("end ok", "end err2") and hands the status back, so that every
// exit of an export is one line: `return Exit("ORV_SetLabel", "err2", SAR_INVALIDPARAMERR);`
inline Status Exit(const char* exportName, const char* tag, Status status) {
    trace::Text("%s end %s", exportName, tag);
    return status;
}

// Length of a NUL-terminated text, looking at no more than max + 1 bytes: a result above max
// means the text is longer than any area of the library can take.
inline size_t BoundedLength(const char* text, size_t max) {
    size_t n = 0;
    while (n <= max && text[n] != '\0')
        ++n;
    return n;
}

// The bytes of a NUL-terminated text that BoundedLength found acceptable.
inline ByteView TextBytes(const char* text, size_t length) {
    return {reinterpret_cast<const uint8_t*>(text), length};
}

// The interface's two-call output convention, checked before anything is produced. A null area
// asks for the length: it fits, and the export then reports the length. A non-zero *length
// smaller than `needed` does not fit, and *length says what is needed. 0 keeps the interface's
// old convention of an area the caller sized from a query: it is not checked.
inline bool OutputFits(const void* area, ULONG* length, size_t needed) {
    if (area == nullptr || *length == 0 || *length >= needed) return true;
    *length = static_cast<ULONG>(needed);
    return false;
}

// Hands a result out: into the area unless the call only asks for the length, and its length
// always.
inline void CopyOut(ByteView result, BYTE* area, ULONG* length) {
    if (area != nullptr) std::copy(result.begin(), result.end(), area);
    *length = static_cast<ULONG>(result.size());
}

// The device behind a device handle when it is a connection this process opened and has not
// closed, else 0 (which every export refuses with SAR_INVALIDHANDLEERR before any command). A
// value wider than the driver's 32-bit handles is never cut down to one that happens to be open.
DeviceHandle OpenDevice(DEVHANDLE hDev);

// Copies a name into a record's 256-byte name field; false when it does not fit with its NUL.
bool SetRecordName(char (&field)[frame::kRecordNameSize], const char* name);

// The record behind a handle when it is a live record of that kind and holds a device, else
// null (a stale, closed or other-kind handle, or a record made without a device).
template <class Record>
Record* LiveRecord(const void* handle) {
    Record* record = frame::Resolve<Record>(handle);
    return record != nullptr && record->device != 0 ? record : nullptr;
}

// The kind of key pair a container holds (CONTAINER_TYPE_*), not its length.
inline ULONG ContainerTypeOf(const ContainerRecord& record) {
    switch (record.keyType) {
        case frame::kNoKeyPair:
            return CONTAINER_TYPE_EMPTY;
        case frame::kRsa1024:
        case frame::kRsa2048:
            return CONTAINER_TYPE_RSA;
        default:
            return CONTAINER_TYPE_SM2;
    }
}

}  // namespace orv::token
