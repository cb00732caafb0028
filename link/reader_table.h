// The bound reader driver (ReaderTable) and the readers the last listing found (ReaderList).
// Both are process-wide, one copy per shared library that links this layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "orv/reader.h"

#include "frame/handles.h"

namespace orv::link {

using frame::DeviceHandle;

// Reader or transport failure: the driver cannot be bound, a listing or power-on failed, the
// transport gave up, or a response did not fit.
inline constexpr int32_t kTransportFailure = -300;

// The ten driver functions, in the order they are bound.
struct ReaderFunctions {
    PFN_ORV_ICC_Reader_ListReaders listReaders = nullptr;
    PFN_ORV_ICC_Reader_GetInfo getInfo = nullptr;
    PFN_ORV_ICC_Reader_CardPowerOn cardPowerOn = nullptr;
    PFN_ORV_ICC_Reader_CardPowerOff cardPowerOff = nullptr;
    PFN_ORV_ICC_Reader_GetStatus getStatus = nullptr;
    PFN_ORV_ICC_Reader_Connect connect = nullptr;
    PFN_ORV_ICC_Reader_DisConnect disConnect = nullptr;
    PFN_ORV_ICC_Reader_Transmit transmit = nullptr;
    PFN_ORV_ICC_Reader_ESAM_ComputeAuthenticateData computeAuthenticateData = nullptr;
    PFN_ORV_ICC_Reader_ESAM_ExportCert exportCert = nullptr;
};

// The exported names, in binding order.
inline constexpr const char* kReaderFunctionNames[10] = {
    "ORV_ICC_Reader_ListReaders",
    "ORV_ICC_Reader_GetInfo",
    "ORV_ICC_Reader_CardPowerOn",
    "ORV_ICC_Reader_CardPowerOff",
    "ORV_ICC_Reader_GetStatus",
    "ORV_ICC_Reader_Connect",
    "ORV_ICC_Reader_DisConnect",
    "ORV_ICC_Reader_Transmit",
    "ORV_ICC_Reader_ESAM_ComputeAuthenticateData",
    "ORV_ICC_Reader_ESAM_ExportCert",
};

// How the driver library is loaded. The default is the platform's dynamic loader with the
// driver's file name; tests put an in-process driver behind the same binding steps.
struct DriverLoader {
    void* (*load)(const char* name);
    void* (*resolve)(void* library, const char* name);
    void (*unload)(void* library);
};
// Null restores the platform loader. Unloads a driver that is bound at the time.
void SetDriverLoader(const DriverLoader* loader);

// The bound functions, or null when no driver is loaded.
const ReaderFunctions* BoundDriver();
bool DriverLoaded();

// Loads the driver and binds the ten functions when no driver is loaded yet. 0, or -300 when
// the library cannot be loaded or lacks a function (it is then unloaded again).
int32_t BindDriver();

// Unloads the driver unless a device opened through it is still connected; the table is empty
// afterwards only in that case. Returns whether it unloaded.
bool UnloadDriverIfIdle();

// Devices opened through the bound driver and not yet closed. A failed listing keeps the driver
// loaded while any is left, so that their handles never call into an unloaded library.
void NoteDeviceOpened(DeviceHandle handle);
// Forgets one open device with that handle; returns whether there was one.
bool NoteDeviceClosed(DeviceHandle handle);
size_t OpenDeviceCount();
// Whether `handle` is a device this process opened and has not closed.
bool IsOpenDevice(DeviceHandle handle);

inline constexpr uint32_t kReaderListCapacity = 6;

struct ReaderList {
    ReaderRecord records[kReaderListCapacity];
    uint32_t count = 0;
    bool made = false;  // a listing has succeeded in this process
};
ReaderList& Readers();

// Lists every reader into the ReaderList (present or not) when this process has not made a
// listing yet, so that a name learnt elsewhere (another process, an earlier run) can be opened
// without an ORV_EnumDev first. A list that exists, even a stale one, stays as it is.
void ListReadersIfNeverListed();

// Binds the driver if needed and lists readers into `records`. *count: in, capacity in records;
// out, records written, never more than the capacity. 0, or -300 when the driver cannot be bound
// or the listing fails.
int32_t BindAndListReaders(uint32_t present, ReaderRecord* records, uint32_t* count);

// A record's name, or an empty view when the record holds no NUL-terminated name.
std::string_view RecordName(const ReaderRecord& record);

// The first record in the ReaderList whose name equals `name` exactly, or null.
ReaderRecord* FindReader(std::string_view name);

// Powers the named reader's card and reads its answer-to-reset into `atr`. *atrLen: in,
// capacity; out, length written. 0 when the card answered; -300 when the name is not in the
// ReaderList, the power-on fails or the driver reports more than the area holds.
// `traced` false: the same steps without traces (the management library's listing).
int32_t QX_ReaderStatus(const char* name, uint8_t* atr, uint32_t* atrLen, bool traced = true);

// Whether an answer-to-reset carries the device marker: "QPORV" followed by 02, judged at the
// first place the five letters start at least eleven bytes before the end.
bool HasDeviceMarker(std::span<const uint8_t> atr);

// Empties the table, the list and the open-device set, and restores the platform loader
// (between tests).
void ResetDeviceState();

}  // namespace orv::link
