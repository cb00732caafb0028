// The device as a whole: its label, its device information and the formatting of a blank card.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "cardcmd/access.h"
#include "cardcmd/filesystem.h"
#include "cardcmd/stored_object.h"
#include "device/connection.h"
#include "link/reader_table.h"
#include "token/external_auth.h"
#include "token/serial_number.h"
#include "token/support.h"

namespace {

using orv::ByteView;
using orv::SecureBytes;
using orv::frame::ToDevice;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
namespace cardcmd = orv::cardcmd;
namespace device = orv::device;
namespace token = orv::token;
namespace trace = orv::trace;

// What the device reports as its manufacturer and issuer, and formatting's first label.
constexpr char kMaker[] = "VARN";
constexpr size_t kMaxLabel = 32;
// The area the stored label is read into: formatting stores 64 bytes.
constexpr size_t kLabelArea = 64;
constexpr uint16_t kLabelFile = 0xEF01;
constexpr uint16_t kMasterFile = 0x3F00;
constexpr uint16_t kDirectories[] = {0xDDF1, 0xDDF2};
constexpr uint16_t kLabelFileSize = 0x50;
constexpr size_t kDeviceKeyLength = 16;

constexpr ULONG kAlgSymCap =
    SGD_SM1_ECB | SGD_SM1_CBC | SGD_SSF33_ECB | SGD_SSF33_CBC | SGD_SM4_ECB | SGD_SM4_CBC;
constexpr ULONG kAlgAsymCap = SGD_RSA | SGD_SM2_1;
constexpr ULONG kAlgHashCap = SGD_SM3;
constexpr ULONG kDevAuthAlgId = SGD_SM4_ECB;
static_assert(kAlgSymCap == 0x00000703 && kAlgAsymCap == 0x00030100);

// The label file lives in the parent of the current directory: select it, then EF01 under it.
// The parent's selection may fail at the top of the tree; only EF01's counts.
bool SelectLabelFile(DeviceHandle dev) {
    cardcmd::SelectParent(dev);
    return cardcmd::SelectChildEf(dev, kLabelFile).ok();
}

// Text into a fixed field: the text and its NUL when both fit, else the text filling the field.
// Bytes after the NUL keep what the caller put there.
template <size_t N>
void PutText(CHAR (&field)[N], const char* text, size_t length) {
    const size_t n = std::min(length, N);
    std::memcpy(field, text, n);
    if (n < N) field[n] = '\0';
}

// The card's formatting: host authentication, the master file, then DDF1 and DDF2, each with the
// device key, the label file and the first label. -1 at the first step that fails.
int32_t FormatDevice(DeviceHandle dev, ByteView key) {
    if (token::ExternalAuthDes(dev) != 0 && token::ExternalAuthSm4(dev, key) != 0) return -1;
    if (!cardcmd::CreateFile(dev, cardcmd::kCreateMasterFile, cardcmd::MasterFileData()).ok())
        return -1;
    std::array<uint8_t, kLabelArea> label{};
    std::copy_n(kMaker, sizeof kMaker - 1, label.begin());
    const SecureBytes keyRecord = cardcmd::WriteKeyRecord(key);
    for (uint16_t fid : kDirectories) {
        // The directory just made stays current for the key, the label file and the label.
        const bool made =
            cardcmd::SelectByFid(dev, kMasterFile).ok() &&
            cardcmd::CreateFile(dev, cardcmd::kCreateDirectory,
                                cardcmd::DirectoryData(fid, true, {}))
                .ok() &&
            cardcmd::WriteKey(dev, 0x80, 0x01, 0x00, keyRecord).ok() &&
            cardcmd::CreateFile(dev, cardcmd::kCreateBinaryFile,
                                cardcmd::BinaryFileData(kLabelFile, kLabelFileSize, {}))
                .ok() &&
            cardcmd::WriteStoredObject(dev, label) == 0;
        if (!made) return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    return Guard("ORV_SetLabel", SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = token::OpenDevice(hDev);
        // Never looks further into the caller's text than one byte past the longest label.
        const size_t length = szLabel != nullptr ? token::BoundedLength(szLabel, kMaxLabel) : 0;
        const std::string shown = szLabel != nullptr ? std::string(szLabel, length) : "(null)";
        trace::Text("ORV_SetLabel begin, hDev=%x, szLabel=%s", ToDevice(hDev), shown.c_str());
        if (szLabel == nullptr) return Exit("ORV_SetLabel", "err1", SAR_INVALIDPARAMERR);
        if (length == 0 || length > kMaxLabel)
            return Exit("ORV_SetLabel", "err2", SAR_INVALIDPARAMERR);
        if (dev == 0) return Exit("ORV_SetLabel", "err4", SAR_INVALIDHANDLEERR);
        if (!SelectLabelFile(dev)) return Exit("ORV_SetLabel", "err5", SAR_FILEERR);
        if (cardcmd::WriteStoredObject(dev, token::TextBytes(szLabel, length)) != 0)
            return Exit("ORV_SetLabel", "err7", SAR_WRITEFILEERR);
        return Exit("ORV_SetLabel", "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo) {
    return Guard("ORV_GetDevInfo", SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = token::OpenDevice(hDev);
        trace::Text("ORV_GetDevInfo begin, hDev=%x", ToDevice(hDev));
        if (pDevInfo == nullptr) return Exit("ORV_GetDevInfo", "err0", SAR_INVALIDPARAMERR);
        if (dev == 0) return Exit("ORV_GetDevInfo", "err1", SAR_INVALIDHANDLEERR);

        std::array<uint8_t, token::kPackedSerialLength> serial{};
        if (token::ReadSerialNumber(dev, serial) != 0)
            return Exit("ORV_GetDevInfo", "err3", SAR_FAIL);
        const auto serialText = token::SerialText(serial);

        std::array<uint8_t, cardcmd::kCardInfoLength> info{};
        const cardcmd::Response r = cardcmd::GetCardInfo(dev, info);
        // Both counters sit at the end: a shorter answer carries neither.
        if (!r.okWith(info.size())) return Exit("ORV_GetDevInfo", "err4", SAR_FAIL);
        const ULONG total = static_cast<ULONG>(info[11]) << 8 | info[12];
        const ULONG freeSpace = static_cast<ULONG>(info[13]) << 8 | info[14];

        if (!SelectLabelFile(dev)) return Exit("ORV_GetDevInfo", "err5", SAR_FILEERR);
        // A stored object longer than the area is refused by the read: nothing is copied.
        std::array<char, kLabelArea> label{};
        size_t stored = 0;
        if (cardcmd::ReadStoredObject(dev, {reinterpret_cast<uint8_t*>(label.data()), label.size()},
                                      &stored) != 0)
            return Exit("ORV_GetDevInfo", "err6", SAR_READFILEERR);
        const size_t labelLength =
            static_cast<size_t>(std::find(label.begin(), label.end(), '\0') - label.begin());

        pDevInfo->Version = {1, 0};
        PutText(pDevInfo->Manufacturer, kMaker, sizeof kMaker - 1);
        PutText(pDevInfo->Issuer, kMaker, sizeof kMaker - 1);
        PutText(pDevInfo->Label, label.data(), labelLength);
        PutText(pDevInfo->SerialNumber, serialText.data(), serialText.size());
        pDevInfo->HWVersion = {1, 0};
        pDevInfo->FirmwareVersion = {1, 0};
        pDevInfo->AlgSymCap = kAlgSymCap;
        pDevInfo->AlgAsymCap = kAlgAsymCap;
        pDevInfo->AlgHashCap = kAlgHashCap;
        pDevInfo->DevAuthAlgId = kDevAuthAlgId;
        pDevInfo->TotalSpace = total;
        pDevInfo->FreeSpace = freeSpace;
        return Exit("ORV_GetDevInfo", "ok", SAR_OK);
    });
}

// Traces nothing: formatting runs on its own connection to the first listed reader.
ORV_EXPORT ULONG DEVAPI ORV_FormatCard(LPSTR szDevAuthKey) {
    return Guard("ORV_FormatCard", SAR_FAIL, [&]() -> ULONG {
        // An empty text would install an all-zero device key.
        if (szDevAuthKey == nullptr || szDevAuthKey[0] == '\0') return SAR_INVALIDPARAMERR;
        // Only the first 16 bytes of the text reach the card, zero-padded when it is shorter.
        SecureBytes key(kDeviceKeyLength);
        std::copy_n(
            szDevAuthKey,
            std::min(token::BoundedLength(szDevAuthKey, kDeviceKeyLength), kDeviceKeyLength),
            key.begin());

        ReaderRecord reader{};
        uint32_t count = 1;
        if (orv::link::BindAndListReaders(1, &reader, &count) != 0 || count == 0) return SAR_FAIL;
        const std::string name(orv::link::RecordName(reader));
        const DeviceHandle dev = device::QX_OpenByPath(name.c_str());
        if (dev == 0) return SAR_FAIL;
        // The SM4 fallback has no key of its own: it proves the key being installed.
        const int32_t formatted = FormatDevice(dev, key);
        device::QX_Close(dev);
        return formatted == 0 ? SAR_OK : SAR_FAIL;
    });
}

}  // extern "C"
