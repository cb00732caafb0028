// The exports of device discovery, presence, locking and connection.
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>

#include "base/secure.h"
#include "device/auth_state.h"
#include "device/connection.h"
#include "frame/export_guard.h"
#include "frame/trace.h"
#include "link/exchange.h"
#include "link/reader_table.h"
#include "orv/reader.h"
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
constexpr size_t kCommandHeader = 4;     // CLA INS P1 P2
constexpr size_t kStatusWordLength = 2;  // SW1 SW2 after a raw command's answer
// The most response data one raw command may bring, GET RESPONSE rounds included.
constexpr size_t kRawAnswerMax = 0x10000;

ULONG Exit(const char* exportName, const char* tag, ULONG status) {
    trace::Text("%s end %s", exportName, tag);
    return status;
}

// The device behind a handle when it is a connection this process opened and has not closed,
// else 0. A value wider than the driver's 32-bit handles is never cut down to an open one.
DeviceHandle OpenHandle(DEVHANDLE hDev) {
    const auto value = reinterpret_cast<uintptr_t>(hDev);
    if (value > std::numeric_limits<DeviceHandle>::max()) return 0;
    const auto handle = static_cast<DeviceHandle>(value);
    return orv::link::IsOpenDevice(handle) ? handle : 0;
}

ULONG Connect(const char* exportName, LPSTR szName, DEVHANDLE* phDev, ULONG openFailed,
              const device::OpenProfile* profile = &device::TokenOpenProfile()) {
    trace::Text("%s begin, szName=%s", exportName, szName);
    if (!ArgCheck().pointers({szName, phDev}).range(profile != nullptr).ok()) {
        trace::Text("%s end, parame err", exportName);
        return SAR_INVALIDPARAMERR;
    }
    orv::link::ListReadersIfNeverListed();
    DeviceHandle handle = device::QX_OpenByPath(szName, *profile);
    if (handle == 0) {
        trace::Text("%s end, err", exportName);
        return openFailed;
    }
    *phDev = ToDevHandle(handle);
    device::AuthState() = device::DeviceAuthState{};
    trace::Text("%s end, ok phDev=%x", exportName, handle);
    return SAR_OK;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize) {
    return Guard("ORV_EnumDev", SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_EnumDev begin, bPresent=%x", static_cast<uint32_t>(bPresent));
        if (!ArgCheck().pointers({pulSize}).ok()) {
            trace::Text("ORV_EnumDev end, parame err");
            return SAR_INVALIDPARAMERR;
        }
        orv::link::ReaderList& list = orv::link::Readers();
        list.count = orv::link::kReaderListCapacity;
        if (orv::link::BindAndListReaders(static_cast<uint32_t>(bPresent), list.records,
                                          &list.count) != 0)
            return SAR_FAIL;
        trace::Text("ORV_EnumDev, nCount = %d", list.count);

        std::string names;
        for (uint32_t i = 0; i < list.count; ++i) {
            std::string_view name = orv::link::RecordName(list.records[i]);
            if (name.empty()) continue;
            uint8_t atr[kEnumAtrArea] = {};
            uint32_t atrLen = kEnumAtrArea;
            const std::string text(name);
            if (orv::link::QX_ReaderStatus(text.c_str(), atr, &atrLen) != 0) continue;
            trace::Text("ORV_EnumDev, QX_ReaderStatus nAtrLen = %d", atrLen);
            trace::Data({atr, atrLen});
            if (orv::link::HasDeviceMarker({atr, atrLen})) {
                names.append(name);
                names.push_back('\0');
            }
        }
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

ORV_EXPORT ULONG DEVAPI ORV_GetDevState(LPSTR szDevName, ULONG* pulDevState) {
    return Guard("ORV_GetDevState", SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GetDevState begin, szDevName=%s", szDevName);
        if (!ArgCheck().pointers({szDevName, pulDevState}).ok()) {
            trace::Text("ORV_GetDevState end err");
            return SAR_INVALIDPARAMERR;
        }
        *pulDevState = DEV_ABSENT_STATE;
        orv::link::ListReadersIfNeverListed();
        uint8_t atr[kStateAtrArea] = {};
        uint32_t atrLen = kStateAtrArea;
        if (orv::link::QX_ReaderStatus(szDevName, atr, &atrLen) != 0) {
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

// A raw command from the application: the card's answer, data then SW1 SW2, whatever the status
// word. There is no length query: sending the command once for the length and again for the
// answer would run it twice on the card (a VERIFY would count a try twice), so a null pbData is
// refused before anything is sent and the caller sizes its area (kRawAnswerMax + 2 holds every
// answer passed on). An area too small for the answer gets nothing and is told the length
// needed; the card has run the command all the same. The command may carry a PIN or a key and
// the answer anything: both are traced by their length only.
ORV_EXPORT ULONG DEVAPI ORV_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                     BYTE* pbData, ULONG* pulDataLen) {
    static constexpr const char* kExport = "ORV_Transmit";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_Transmit begin, hDev=%x", ToDevice(hDev));
        if (!ArgCheck().pointers({pbCommand, pbData, pulDataLen}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        // A command has its four header bytes at least and fits the exchange's area; the answer
        // needs room for its status word at least.
        if (!ArgCheck()
                 .range(ulCommandLen >= kCommandHeader && ulCommandLen <= orv::link::kTransmitArea)
                 .range(*pulDataLen >= kStatusWordLength)
                 .ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);
        const DeviceHandle dev = OpenHandle(hDev);
        if (dev == 0) return Exit(kExport, "err2", SAR_INVALIDHANDLEERR);

        const std::span<const uint8_t> command(pbCommand, ulCommandLen);
        trace::SecretData(command);
        orv::SecureBytes answer(kRawAnswerMax);
        const orv::link::RawAnswer raw = orv::link::RawExchange(dev, command, answer.span());
        if (!raw.transported) {
            // A card taken out, or a connection the reader no longer holds, reads as a removed
            // device; any other transport failure as a failed command.
            const bool removed = raw.driverCode == ORV_READER_E_NO_CARD ||
                                 raw.driverCode == ORV_READER_E_NO_CONNECTION;
            return Exit(kExport, "err3", removed ? SAR_DEVICE_REMOVED : SAR_FAIL);
        }
        const size_t needed = raw.length + kStatusWordLength;
        if (*pulDataLen < needed) {
            *pulDataLen = static_cast<ULONG>(needed);
            return Exit(kExport, "err4", SAR_BUFFER_TOO_SMALL);
        }
        std::copy_n(answer.begin(), raw.length, pbData);
        pbData[raw.length] = static_cast<BYTE>(raw.sw >> 8);
        pbData[raw.length + 1] = static_cast<BYTE>(raw.sw & 0xFF);
        *pulDataLen = static_cast<ULONG>(needed);
        trace::SecretData({pbData, needed});
        return Exit(kExport, "ok", SAR_OK);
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
