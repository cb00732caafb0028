// Device authentication with the application's cryptogram, and the change of the device key it
// unlocks.
#include <algorithm>
#include <array>

#include "cardcmd/access.h"
#include "cardcmd/filesystem.h"
#include "device/auth_state.h"
#include "token/external_auth.h"
#include "token/support.h"

namespace {

using orv::ScopedWipe;
using orv::SecureBytes;
using orv::frame::ToDevice;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
namespace cardcmd = orv::cardcmd;
namespace device = orv::device;
namespace token = orv::token;
namespace trace = orv::trace;

// The area authentication data are folded in; longer data are refused.
constexpr size_t kAuthDataArea = 128;
// The key record area: three zero bytes and the key; only its first 19 bytes travel.
constexpr size_t kKeyRecordArea = 128;
constexpr size_t kMaxKeyLength = kKeyRecordArea - 3;
constexpr uint8_t kKeyNumber = 0x00;

// Device authentication works from the parent of the current directory, where the device key
// sits; at the top of the tree the card stays where it is, so the outcome does not matter.
void SelectParent(DeviceHandle dev) {
    cardcmd::SelectParent(dev);
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    return Guard("ORV_DevAuth", SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = orv::token::OpenDevice(hDev);
        trace::Text("ORV_DevAuth begin, hDev=%x", ToDevice(hDev));
        if (pbAuthData != nullptr)
            trace::SecretData({pbAuthData, std::min<size_t>(ulLen, kAuthDataArea)});
        if (pbAuthData == nullptr) return Exit("ORV_DevAuth", "err0", SAR_INVALIDPARAMERR);
        if (ulLen > kAuthDataArea) return Exit("ORV_DevAuth", "err1", SAR_INVALIDPARAMERR);
        if (dev == 0) return SAR_INVALIDHANDLEERR;

        SelectParent(dev);
        std::array<uint8_t, kAuthDataArea> area{};
        std::array<uint8_t, 8> cryptogram{};
        ScopedWipe wipeArea(area.data(), area.size());
        ScopedWipe wipeCryptogram(cryptogram.data(), cryptogram.size());
        std::copy_n(pbAuthData, ulLen, area.begin());
        token::FoldCryptogram(std::span<const uint8_t, 16>(area.data(), 16), cryptogram);
        if (!cardcmd::ExternalAuthenticate(dev, kKeyNumber, cryptogram).ok()) {
            trace::Text("ORV_DevAuth end err2");
            device::AuthState().authenticated = false;
            return SAR_FAIL;
        }
        device::AuthState() = device::DeviceAuthState{true, ulLen};
        return Exit("ORV_DevAuth", "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    return Guard("ORV_ChangeDevAuthKey", SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = orv::token::OpenDevice(hDev);
        trace::Text("ORV_ChangeDevAuthKey begin, hDev=%x", ToDevice(hDev));
        if (pbKeyValue != nullptr)
            trace::SecretData({pbKeyValue, std::min<size_t>(ulKeyLen, kMaxKeyLength)});
        if (pbKeyValue == nullptr) return Exit("ORV_ChangeDevAuthKey", "err0", SAR_INVALIDPARAMERR);
        if (ulKeyLen > kMaxKeyLength)
            return Exit("ORV_ChangeDevAuthKey", "err10", SAR_INVALIDPARAMERR);
        const device::DeviceAuthState& state = device::AuthState();
        if (state.dataLength == 0 || !state.authenticated)
            return Exit("ORV_ChangeDevAuthKey", "err11", SAR_INVALIDPARAMERR);
        if (dev == 0) return Exit("ORV_ChangeDevAuthKey", "err1", SAR_INVALIDHANDLEERR);

        SelectParent(dev);
        // Bytes after the sixteenth are not sent; a shorter key goes out zero-padded.
        const SecureBytes record =
            cardcmd::WriteKeyRecord({pbKeyValue, std::min<size_t>(ulKeyLen, 16)});
        if (!cardcmd::WriteKey(dev, 0x80, 0x01, 0x00, record).ok())
            return Exit("ORV_ChangeDevAuthKey", "err4", SAR_FAIL);
        return Exit("ORV_ChangeDevAuthKey", "ok", SAR_OK);
    });
}

}  // extern "C"
