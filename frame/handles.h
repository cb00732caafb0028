// The records behind the interface's handles, and the table of the ones that are live.
//
// Every handle but the device handle is the address of a record the library allocated. The
// table remembers each record it handed out with its kind, so that a stale, double-closed or
// wrong-kind handle is refused (SAR_INVALIDHANDLEERR) instead of being dereferenced.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

namespace orv::frame {

enum class HandleKind : uint8_t { Application, Container, SessionKey, Hash, Agreement, Mac };

// The device handle is the reader driver's 32-bit connection handle, carried in a HANDLE.
using DeviceHandle = uint32_t;

inline DeviceHandle ToDevice(const void* hDev) {
    return static_cast<DeviceHandle>(reinterpret_cast<uintptr_t>(hDev));
}
inline void* ToDevHandle(DeviceHandle dev) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(dev));
}

namespace detail {
void Register(void* record, HandleKind kind, void (*destroy)(void*));
void* Find(const void* handle, HandleKind kind);
bool IsLive(const void* handle);
// Removes the record when it is live and of one of the kinds; returns whether it did.
bool Unregister(void* handle, std::initializer_list<HandleKind> kinds, void (**destroy)(void*));
}  // namespace detail

// Takes ownership of a record and returns its handle. The record type names its kind in
// `static constexpr HandleKind kKind`.
template <class Record>
void* Issue(std::unique_ptr<Record> record) {
    Record* raw = record.release();
    detail::Register(raw, Record::kKind, [](void* p) { delete static_cast<Record*>(p); });
    return raw;
}

// The record behind a handle, or null when the handle is not a live record of that kind.
template <class Record>
Record* Resolve(const void* handle) {
    return static_cast<Record*>(detail::Find(handle, Record::kKind));
}

// Frees the record behind a live handle of one of the kinds; returns false (and frees nothing)
// for anything else.
bool Release(void* handle, std::initializer_list<HandleKind> kinds);

// How many records are live (for tests and leak checks).
size_t LiveCount();

}  // namespace orv::frame
