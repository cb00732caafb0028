// The exports of device discovery, presence, locking and connection.
#include <cstring>
#include <string>

#include "device/auth_state.h"
#include "device/connection.h"
#include "device/exchange.h"
#include "device/reader_table.h"
#include "frame/export_guard.h"
#include "frame/trace.h"
#include "orv/skf.h"

using orv::device::DeviceHandle;
namespace trace = orv::trace;
namespace device = orv::device;
using orv::frame::ArgCheck;
using orv::frame::Guard;
using orv::frame::ToDevHandle;
using orv::frame::ToDevice;

namespace {

constexpr uint32_t kEnumAtrArea = 32;
constexpr uint32_t kStateAtrArea = 64;

// The shared body of the connect exports. `exportName` only labels the traces, `openFailed` is the
// code for a failed open, and `*phDev` is written on success alone.
ULONG Connect(const char* exportName, LPSTR szName, DEVHANDLE* phDev, ULONG openFailed,
              const device::OpenProfile* profile = &device::TokenOpenProfile()) {
    trace::Text("%s begin, szName=%s", exportName, szName);
    // A null profile means that the logical device number was out of range; it is refused here,
    // before `*profile` is used below.
    if (!ArgCheck().pointers({szName, phDev}).range(profile != nullptr).ok()) {
        trace::Text("%s end, parame err", exportName);
        return SAR_INVALIDPARAMERR;
    }
    // The open finds readers by name in the list, so an application that connects without
    // enumerating first needs the list filled here.
    device::ListReadersIfNeverListed();
    DeviceHandle handle = device::QX_OpenByPath(szName, *profile);
    if (handle == 0) {
        trace::Text("%s end, err", exportName);
        return openFailed;
    }
    *phDev = ToDevHandle(handle);
    // The state is shared by the process, so an earlier success on another device is forgotten
    // too. A failed open has returned above and leaves it alone.
    device::AuthState() = device::DeviceAuthState{};
    trace::Text("%s end, ok phDev=%x", exportName, handle);
    return SAR_OK;
}

}  // namespace

extern "C" {

// Lists the readers that answer a status query and whose ATR carries the device marker. `bPresent`
// only goes to BindAndListReaders; the status and marker tests apply for either value. A null
// `szNameList` asks for the size alone.
ORV_EXPORT ULONG DEVAPI ORV_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return Guard("ORV_EnumDev", SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_EnumDev begin, bPresent=%x", static_cast<uint32_t>(bPresent));
        if (!ArgCheck().pointers({pulSize}).ok()) {
            trace::Text("ORV_EnumDev end, parame err");
            return SAR_INVALIDPARAMERR;
        }
        device::ReaderList& list = device::Readers();
        // `count` goes in as the capacity of the records and comes back as the number found. The
        // list is the shared one, so this call also refreshes what a later open searches.
        list.count = device::kReaderListCapacity;
        if (device::BindAndListReaders(static_cast<uint32_t>(bPresent), list.records,
                                       &list.count) != 0)
            return SAR_FAIL;
        trace::Text("ORV_EnumDev, nCount = %d", list.count);

        std::string names;
        for (uint32_t i = 0; i < list.count; ++i) {
            std::string_view name = device::RecordName(list.records[i]);
            if (name.empty()) continue;
            uint8_t atr[kEnumAtrArea] = {};
            uint32_t atrLen = kEnumAtrArea;
            // RecordName gives a view, which need not end in a zero byte; the status call takes a
            // C string, so the name is copied. A reader whose status call fails is skipped without
            // failing the enumeration.
            const std::string text(name);
            if (device::QX_ReaderStatus(text.c_str(), atr, &atrLen) != 0) continue;
            trace::Text("ORV_EnumDev, QX_ReaderStatus nAtrLen = %d", atrLen);
            trace::Data({atr, atrLen});
            if (device::HasDeviceMarker({atr, atrLen})) {
                // Each name ends in its own zero byte and the list in one more: readers "AB" and
                // "C" give AB 00 C 00 00, a size of 6.
                names.append(name);
                names.push_back('\0');
            }
        }
        // With no device found only the size is set to 0; `szNameList` is not touched, not even
        // with a closing zero byte.
        if (names.empty()) {
            *pulSize = 0;
        } else {
            names.push_back('\0');
            // A reader may appear between the size query and the listing: the caller's area,
            // as a non-zero *pulSize says it, is never overrun (0: the old convention of an
            // untested area).
            if (szNameList != nullptr && *pulSize != 0 && *pulSize < names.size()) {
                *pulSize = static_cast<ULONG>(names.size());
                trace::Text("ORV_EnumDev end, buffer too small");
                return SAR_BUFFER_TOO_SMALL;
            }
            if (szNameList != nullptr) std::memcpy(szNameList, names.data(), names.size());
            *pulSize = static_cast<ULONG>(names.size());
        }
        trace::Text("ORV_EnumDev end, ok");
        return SAR_OK;
    });
}

// The state is set to absent before the query, so a failed query returns SAR_FAIL with absent in
// `*pulDevState`; a null argument is refused before that write.
ORV_EXPORT ULONG DEVAPI ORV_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return Guard("ORV_GetDevState", SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GetDevState begin, szDevName=%s", szDevName);
        if (!ArgCheck().pointers({szDevName, pulDevState}).ok()) {
            trace::Text("ORV_GetDevState end err");
            return SAR_INVALIDPARAMERR;
        }
        *pulDevState = DEV_ABSENT_STATE;
        device::ListReadersIfNeverListed();
        uint8_t atr[kStateAtrArea] = {};
        uint32_t atrLen = kStateAtrArea;
        if (device::QX_ReaderStatus(szDevName, atr, &atrLen) != 0) {
            trace::Text("ORV_GetDevState end err1");
            return SAR_FAIL;
        }
        *pulDevState = DEV_PRESENT_STATE;
        trace::Text("ORV_GetDevState end ok, pulDevState=%x", DEV_PRESENT_STATE);
        return SAR_OK;
    });
}

// The exports below do nothing but trace; the guard still keeps a failing trace from unwinding
// into the caller.
ORV_EXPORT ULONG DEVAPI ORV_WaitForDevEvent(LPSTR, ULONG*, ULONG*) {
    // Device events are not reported: the call returns at once.
    return Guard("ORV_WaitForDevEvent", SAR_OK, []() -> ULONG {
        // Nothing is stored through the three pointers, so SAR_OK here does not mean that an event
        // arrived.
        trace::Text("ORV_WaitForDevEvent begin");
        trace::Text("ORV_WaitForDevEvent end, ok");
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_CancelWaitForDevEvent(void) {
    return Guard("ORV_CancelWaitForDevEvent", SAR_OK, []() -> ULONG {
        trace::Text("ORV_CancelWaitForDevEvent begin");
        trace::Text("ORV_CancelWaitForDevEvent end, ok");
        return SAR_OK;
    });
}

// SAR_OK gives no exclusive access: no lock is taken, and `ulTimeOut` is only traced.
ORV_EXPORT ULONG DEVAPI ORV_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    return Guard("ORV_LockDev", SAR_OK, [&]() -> ULONG {
        trace::Text("ORV_LockDev begin, hDev=%x, ulTimeOut=%x", ToDevice(hDev), ulTimeOut);
        trace::Text("ORV_LockDev end ok");
        return SAR_OK;
    });
}

// With no lock taken there is nothing to release, so calls need not be paired with ORV_LockDev.
ORV_EXPORT ULONG DEVAPI ORV_UnlockDev(DEVHANDLE hDev) {
    return Guard("ORV_UnlockDev", SAR_OK, [&]() -> ULONG {
        trace::Text("ORV_UnlockDev begin, hDev=%x", ToDevice(hDev));
        trace::Text("ORV_UnlockDev end ok");
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_Transmit(DEVHANDLE hDev, BYTE*, ULONG, BYTE*, ULONG*) {
    // Sends nothing and writes nothing; applications reach the card through the other exports.
    return Guard("ORV_Transmit", SAR_OK, [&]() -> ULONG {
        trace::Text("ORV_Transmit begin, hDev=%x", ToDevice(hDev));
        trace::Text("ORV_Transmit end ok");
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return Guard("ORV_ConnectDev", SAR_FAIL,
                 [&]() -> ULONG { return Connect("ORV_ConnectDev", szName, phDev, SAR_FAIL); });
}

ORV_EXPORT ULONG DEVAPI ORV_ConnectDev_Ext(LPSTR szName, ULONG /*ulReserved*/, DEVHANDLE* phDev) {
    // Same trace texts as ORV_ConnectDev; a failed open reads as a removed device.
    return Guard("ORV_ConnectDev_Ext", SAR_DEVICE_REMOVED, [&]() -> ULONG {
        // Only a failed open gives SAR_DEVICE_REMOVED; bad arguments still give
        // SAR_INVALIDPARAMERR.
        return Connect("ORV_ConnectDev", szName, phDev, SAR_DEVICE_REMOVED);
    });
}

// Devices 1 to 4 select the applications ending in 02 to 05. Another `ulDevice` yields a null
// profile, which Connect answers with SAR_INVALIDPARAMERR before a reader is touched.
ORV_EXPORT ULONG DEVAPI ORV_ExtConnectLogicalDev(LPSTR szName, ULONG ulDevice, DEVHANDLE* phDev) {
    return Guard("ORV_ExtConnectLogicalDev", SAR_FAIL, [&]() -> ULONG {
        return Connect("ORV_ExtConnectLogicalDev", szName, phDev, SAR_FAIL,
                       device::LogicalDeviceOpenProfile(ulDevice));
    });
}

ORV_EXPORT ULONG DEVAPI ORV_DisConnectDev(DEVHANDLE hDev) {
    return Guard("ORV_DisConnectDev", SAR_OK, [&]() -> ULONG {
        const DeviceHandle handle = ToDevice(hDev);
        trace::Text("ORV_DisConnectDev begin, hDev=%x", handle);
        // No null test: the handle is the driver's, and the driver decides what it means.
        device::QX_Close(handle);
        // Clears the flag for the whole process, whichever device was closed; `dataLength` is left
        // as it is here.
        device::AuthState().authenticated = false;
        trace::Text("ORV_DisConnectDev end ok");
        return SAR_OK;
    });
}

}  // extern "C"
