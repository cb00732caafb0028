#include "device/connection.h"

#include <algorithm>
#include <array>

#include "base/secure.h"
#include "cardcmd/access.h"
#include "cardcmd/filesystem.h"
#include "frame/trace.h"

namespace orv::device {

namespace {

constexpr std::array<uint8_t, 6> kTokenApplication = {0xA0, 0x00, 0x00, 0x00, 0x30, 0x01};
constexpr uint32_t kAtrArea = 32;
constexpr uint32_t kCertArea = 256;
// The largest certificate area a profile may ask for.
constexpr uint32_t kMaxCertArea = 512;
constexpr uint32_t kAuthDataArea = 256;
constexpr uint32_t kAuthDataLength = 64;
constexpr uint8_t kChallengeLength = 0x10;
// A list longer than this is not one the driver could have written.
constexpr uint32_t kMaxListCount = 8;

// Lets a step record its reason and return the "no handle" value in one statement; `failure` may
// be null.
DeviceHandle Fail(OpenFailure* failure, OpenFailure why) {
    if (failure != nullptr) *failure = why;
    return 0;
}

}  // namespace

const OpenProfile& TokenOpenProfile() {
    static const OpenProfile profile{kTokenApplication, kCertArea, false};
    return profile;
}

// The profiles hold spans into `aids`, so both tables are static and `aids` is built first. Device
// 1 is entry 0 and its identifier ends in 02, device 4 is entry 3 and ends in 05; 01 is the token
// application. Numbers such as 0 and 5 give null.
const OpenProfile* LogicalDeviceOpenProfile(uint32_t n) {
    static constexpr uint32_t kLogicalDevices = 4;
    static const auto aids = [] {
        std::array<std::array<uint8_t, 6>, kLogicalDevices> all{};
        for (uint32_t i = 0; i < kLogicalDevices; ++i) {
            all[i] = {0xA0, 0x00, 0x00, 0x00, 0x30, static_cast<uint8_t>(i + 2)};
        }
        return all;
    }();
    static const auto profiles = [] {
        std::array<OpenProfile, kLogicalDevices> all{};
        for (uint32_t i = 0; i < kLogicalDevices; ++i)
            all[i] = {aids[i], kCertArea, false};
        return all;
    }();
    if (n < 1 || n > kLogicalDevices) return nullptr;
    return &profiles[n - 1];
}

DeviceHandle QX_OpenByPath(const char* name, OpenFailure* failure) {
    return QX_OpenByPath(name, TokenOpenProfile(), failure);
}

DeviceHandle QX_OpenByPath(const char* name, const OpenProfile& profile, OpenFailure* failure) {
    if (failure != nullptr) *failure = OpenFailure::None;
    trace::Text("QX_OpenByPath begin1, devPath=%s", name);
    trace::Text("QX_OpenByPath begin2, devPath=%s", name);
    if (name == nullptr || link::Readers().count > kMaxListCount)
        return Fail(failure, OpenFailure::NotListed);
    ReaderRecord* reader = link::FindReader(name);
    const link::ReaderFunctions* driver = link::BoundDriver();
    if (reader == nullptr || driver == nullptr) return Fail(failure, OpenFailure::NotListed);

    std::array<uint8_t, kAtrArea> atr{};
    uint32_t atrLen = kAtrArea;
    if (driver->cardPowerOn(reader, atr.data(), &atrLen) != 0) {
        trace::Text("QX_OpenByPath end err3");
        trace::Text("QX_OpenByPath end err4");
        return Fail(failure, OpenFailure::PowerOn);
    }

    uint32_t handle = 0;
    if (driver->connect(reader, &handle) != 0) {
        trace::Text("QX_OpenByPath end err1");
        trace::Text("QX_OpenByPath end err2");
        return Fail(failure, OpenFailure::Connect);
    }

    if (!cardcmd::SelectByName(handle, profile.application).ok())
        return Fail(failure, OpenFailure::SelectApplication);
    if (!cardcmd::GetCardDataProbe(handle).ok()) return Fail(failure, OpenFailure::GetCardData);

    SecureBytes challenge(kChallengeLength);
    if (!cardcmd::GetChallenge(handle, kChallengeLength, challenge.span()).ok())
        return Fail(failure, OpenFailure::GetChallenge);
    if (profile.stepTraces) trace::Text("QX_OpenByPath Get_Challenge");

    std::array<uint8_t, kMaxCertArea> certArea{};
    const uint32_t certCapacity = std::min(profile.certArea, kMaxCertArea);
    uint32_t certLen = certCapacity;
    if (profile.stepTraces) trace::Text("ICC_Reader_ESAM_ExportCert nCertLen = %d", certLen);
    const int32_t exported = driver->exportCert(reader, certArea.data(), &certLen);
    if (exported != 0) {
        if (profile.stepTraces)
            trace::Text("QX_OpenByPath ICC_Reader_ESAM_ExportCert nCertLen = %d, status = %d",
                        certLen, exported);
        return Fail(failure, OpenFailure::ExportCert);
    }
    if (profile.stepTraces) trace::Text("QX_OpenByPath ICC_Reader_ESAM_ExportCert");
    ByteView cert = ByteView(certArea).first(certCapacity);

    SecureBytes authData(kAuthDataArea);
    uint32_t authLen = kAuthDataLength;
    const int32_t computed = driver->computeAuthenticateData(
        reader, challenge.data(), static_cast<uint32_t>(challenge.size()), authData.data(),
        &authLen);
    if (computed != 0) {
        if (profile.stepTraces)
            trace::Text("QX_OpenByPath ICC_Reader_ESAM_ComputeAuthenticateData status = %d",
                        computed);
        return Fail(failure, OpenFailure::ComputeAuthData);
    }
    if (profile.stepTraces) trace::Text("QX_OpenByPath ICC_Reader_ESAM_ComputeAuthenticateData");
    // The module promises at most 64 bytes; more than the area is never read, and more than 64
    // is refused by ReaderAuthenticate rather than written past its data field.
    ByteView auth = authData.view().first(std::min<size_t>(authLen, authData.size()));

    if (!cardcmd::ReaderAuthenticate(handle, cert, auth).ok())
        return Fail(failure, OpenFailure::ReaderAuth);  // -126

    // A connection handle of 0 reads as a failed open: nobody can close it, so it must not keep
    // the driver loaded.
    if (handle != 0) link::NoteDeviceOpened(handle);
    trace::Text("QX_OpenByPath end ok");
    return handle;
}

int32_t QX_Close(DeviceHandle handle) {
    trace::Text("QX_Close begin, hHandle=%x", handle);
    if (const link::ReaderFunctions* driver = link::BoundDriver()) {
        cardcmd::GetCardDataProbe(handle);
        driver->disConnect(handle);
        // Sent after the disconnect; whether it still reaches the card is the driver's business.
        cardcmd::CloseNotify(handle);
    }
    link::NoteDeviceClosed(handle);
    trace::Text("QX_Close end ok1");
    trace::Text("QX_Close end ok2");
    return 0;
}

}  // namespace orv::device
