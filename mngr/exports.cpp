// The ten exports of libJV_ICC_MNGR. Each runs inside a guard: whatever is thrown inside ends as
// ORV_ICC_FAIL at the edge.
#include "frame/export_guard.h"
#include "mngr/management.h"
#include "orv/mngr.h"

using orv::frame::Guard;
using orv::frame::ToDevice;
namespace m = orv::mngr;

namespace {
// Every command of this library goes through its own exchange from the moment it is loaded.
[[maybe_unused]] const bool kExchangeInstalled = (m::UseManagementExchange(), true);
}  // namespace

// The key buffers are copied by the function behind this export and not written to, although the
// parameters are not const. Device numbers other than 1 and 2 are refused before a command is
// sent.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_ChangeLogicDeviceMK(DEVHANDLE hCard, ULONG ulDevNo,
                                                               BYTE* pbOldKey, ULONG ulOldKeyLen,
                                                               BYTE* pbNewKey, ULONG ulNewKeyLen) {
    return Guard("ORV_ICC_ChangeLogicDeviceMK", ORV_ICC_FAIL, [&]() -> ULONG {
        return m::ChangeLogicDeviceMK(ToDevice(hCard), ulDevNo, pbOldKey, ulOldKeyLen, pbNewKey,
                                      ulNewKeyLen);
    });
}

// The old key has to be the one the card holds: the session key that checks the card's cryptogram
// is derived from it, and on a mismatch the new key is not sent.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_ChangeMK(DEVHANDLE hCard, BYTE* pbOldKey,
                                                    ULONG ulOldKeyLen, BYTE* pbNewKey,
                                                    ULONG ulNewKeyLen) {
    return Guard("ORV_ICC_ChangeMK", ORV_ICC_FAIL, [&]() -> ULONG {
        return m::ChangeMK(ToDevice(hCard), pbOldKey, ulOldKeyLen, pbNewKey, ulNewKeyLen);
    });
}

// The session is opened into a local handle and converted to the caller's type afterwards, so a
// failed call leaves *phDev unchanged.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
    return Guard("ORV_ICC_ConnectDev", ORV_ICC_FAIL, [&]() -> ULONG {
        orv::frame::DeviceHandle handle = 0;
        // A null phDev is passed on as null, so ConnectDev decides the result. The assignment
        // below depends on that result not being ORV_ICC_OK.
        const ULONG r = m::ConnectDev(szName, phDev == nullptr ? nullptr : &handle);
        if (r == ORV_ICC_OK) *phDev = orv::frame::ToDevHandle(handle);
        return r;
    });
}

// The issuer key opens the channel for the installation, and the device key becomes the key of the
// new logical device. Both must be accepted before the card is addressed.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_CreateLogicDevice(DEVHANDLE hCard, ULONG ulDevNo,
                                                             BYTE* pbIssuerKey,
                                                             ULONG ulIssuerKeyLen, BYTE* pbDevKey,
                                                             ULONG ulDevKeyLen) {
    return Guard("ORV_ICC_CreateLogicDevice", ORV_ICC_FAIL, [&]() -> ULONG {
        return m::CreateLogicDevice(ToDevice(hCard), ulDevNo, pbIssuerKey, ulIssuerKeyLen, pbDevKey,
                                    ulDevKeyLen);
    });
}

// Takes device numbers 1 to 4, a wider range than the creating export, and needs the issuer key
// but not the device's own.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_DeleteLogicDevice(DEVHANDLE hCard, ULONG ulDevNo,
                                                             BYTE* pbIssuerKey,
                                                             ULONG ulIssuerKeyLen) {
    return Guard("ORV_ICC_DeleteLogicDevice", ORV_ICC_FAIL, [&]() -> ULONG {
        return m::DeleteLogicDevice(ToDevice(hCard), ulDevNo, pbIssuerKey, ulIssuerKeyLen);
    });
}

// The guard's fallback covers exceptions alone; a failure code returned by DisConnectDev still
// reaches the caller.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_DisConnectDev(DEVHANDLE hDev) {
    // A fault while closing is not the caller's concern: the session ends either way.
    return Guard("ORV_ICC_DisConnectDev", ORV_ICC_OK,
                 [&]() -> ULONG { return m::DisConnectDev(ToDevice(hDev)); });
}

extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_EnumDev(BOOL bICCPresent, LPSTR szNameList,
                                                   ULONG* pulSize) {
    return Guard("ORV_ICC_EnumDev", ORV_ICC_FAIL,
                 [&]() -> ULONG { return m::EnumDev(bICCPresent, szNameList, pulSize); });
}

// A null pInfo ends as ORV_ICC_FAIL before the card is addressed.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_GetInfo(DEVHANDLE hCard, CardManagementInfo* pInfo) {
    return Guard("ORV_ICC_GetInfo", ORV_ICC_FAIL,
                 [&]() -> ULONG { return m::GetInfo(ToDevice(hCard), pInfo); });
}

// pulLen is required, while pbData may be null if the stored length turns out to be 0.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_ReadConfigInfo(DEVHANDLE hCard, BYTE* pbData,
                                                          ULONG* pulLen) {
    return Guard("ORV_ICC_ReadConfigInfo", ORV_ICC_FAIL,
                 [&]() -> ULONG { return m::ReadConfigInfo(ToDevice(hCard), pbData, pulLen); });
}

// A length above 2046 is refused before the card is touched, so the stored object stays as it was.
extern "C" ORV_EXPORT ULONG DEVAPI ORV_ICC_WriteConfigInfo(DEVHANDLE hCard, BYTE* pbData,
                                                           ULONG ulLen) {
    return Guard("ORV_ICC_WriteConfigInfo", ORV_ICC_FAIL,
                 [&]() -> ULONG { return m::WriteConfigInfo(ToDevice(hCard), pbData, ulLen); });
}
