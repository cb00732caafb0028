// Applications: directories DF01 and up under the token application, each with a user PIN
// (reference 1) and an administrator PIN (reference 2) installed when it is made.
#include <algorithm>
#include <array>
#include <memory>

#include "cardcmd/access.h"
#include "cardcmd/filesystem.h"
#include "frame/config.h"
#include "swcrypto/des_hex.h"
#include "token/directory.h"
#include "token/pin.h"
#include "token/support.h"

using orv::ByteView;
using orv::SecureBytes;
using orv::token::ApplicationRecord;
using orv::token::ArgCheck;
using orv::token::BoundedLength;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::TextBytes;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace trace = orv::trace;

namespace {

// One byte of the record's name field is left for the terminating zero. Opening and deleting
// refuse longer names, while creation checks against the command limit below.
constexpr size_t kMaxName = frame::kRecordNameSize - 1;
// CreateFile carries seven bytes before the name in its one-byte Lc.
constexpr size_t kMaxCreatedName = 255 - 7;
constexpr size_t kListEntries = 64;  // the token application is read for at most this many
// The number of the application is added to this base, so application 1 becomes DF01 and
// application 3 becomes DF03.
constexpr uint16_t kApplicationFidBase = 0xDF00;
// Directory information: the name field at 7..70, its length at 71.
constexpr uint8_t kDirectoryInfoLength = 0x48;
// The 0x48 (72) bytes asked for end exactly with the length byte at offset 71: 7 + 64 = 71. A
// shorter read would bring the name without its length.
constexpr size_t kInfoNameOffset = 7;
constexpr size_t kInfoNameLength = 71;

// PIN block of InstallPin: length, the PIN, 80, zero bytes up to a multiple of 8.
SecureBytes InstallBlock(ByteView pin) {
    // Two bytes come on top of the PIN, the length and the 80, and the sum is rounded up to 8. A
    // 6-byte PIN fills 8 bytes exactly, a 7-byte PIN needs 16 and a 16-byte PIN needs 24. The
    // bytes after the 80 are not written here, so the fresh block has to start out as zeros.
    SecureBytes block((pin.size() + 9) / 8 * 8);
    block[0] = static_cast<uint8_t>(pin.size());
    std::copy(pin.begin(), pin.end(), block.begin() + 1);
    block[pin.size() + 1] = 0x80;
    return block;
}

// Installs one PIN of the directory just made: the PIN block under two-key triple DES, then a
// retail MAC chained from an 8-byte challenge over the header and the encrypted block.
bool InstallPin(DeviceHandle dev, ByteView key, uint8_t reference, uint8_t retries, ByteView pin) {
    const SecureBytes block = InstallBlock(pin);
    std::array<uint8_t, 8> challenge{};
    if (!cardcmd::GetChallenge(dev, 8, challenge).okWith(8)) return false;

    const uint8_t lc = static_cast<uint8_t>(block.size() + 4);
    SecureBytes data(block.size() + 4);
    if (orv::swcrypto::DesEncryptBytes(block, data.span().first(block.size()), key, 0) !=
        orv::swcrypto::kHexOk)
        return false;

    SecureBytes macInput;
    macInput.append(challenge);
    macInput.append(std::array<uint8_t, 5>{0x84, 0x4C, reference, retries, lc});
    macInput.append(data.view().first(block.size()));
    macInput.append(std::array<uint8_t, 1>{0x80});
    macInput.resize((macInput.size() + 7) / 8 * 8);
    std::array<uint8_t, 8> mac{};
    orv::ScopedWipe wipeMac(mac.data(), mac.size());
    if (orv::swcrypto::DesMacBytes(macInput, mac, key, 0) != orv::swcrypto::kHexOk) return false;
    std::copy_n(mac.begin(), 4, data.begin() + static_cast<std::ptrdiff_t>(block.size()));

    return cardcmd::InstallPin(dev, reference, retries, data).ok();
}

// An application that is already there is kept apart from a failure, so that the export can answer
// with a status of its own.
enum class Made { Ok, Exists, Failed };

Made MakeApplication(DeviceHandle dev, uint16_t fid, ByteView name, ByteView key, ByteView adminPin,
                     uint8_t adminRetries, ByteView userPin, uint8_t userRetries) {
    if (cardcmd::SelectByName(dev, name).ok()) return Made::Exists;
    const orv::Bytes data = cardcmd::DirectoryData(fid, false, name);
    if (!cardcmd::CreateFile(dev, cardcmd::kCreateDirectory, data).ok()) return Made::Failed;
    if (!InstallPin(dev, key, cardcmd::kUserPin, userRetries, userPin)) return Made::Failed;
    if (!InstallPin(dev, key, cardcmd::kAdminPin, adminRetries, adminPin)) return Made::Failed;
    return Made::Ok;
}

void SelectParent(DeviceHandle dev) {
    cardcmd::SelectParent(dev);
}

size_t NameLength(const char* name) {
    return BoundedLength(name, kMaxName);
}

// The record belongs to the unique_ptr until Issue takes it over, so an exception before that
// frees it. From then on it is reached through the handle, which ORV_CloseApplication releases.
HAPPLICATION NewRecord(uint32_t fid, const char* name, DeviceHandle dev) {
    auto record = std::make_unique<ApplicationRecord>();
    record->fid = fid;
    orv::token::SetRecordName(record->name, name);
    record->device = dev;
    return frame::Issue(std::move(record));
}

}  // namespace

extern "C" {

// Arguments, install key and file number are settled before the card is changed. The handle is
// written last, so a failed call leaves *phApplication untouched.
ORV_EXPORT ULONG DEVAPI ORV_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                              DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                              DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                              HAPPLICATION* phApplication) {
    return Guard("ORV_CreateApplication", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_CreateApplication";
        const DeviceHandle dev = orv::token::OpenDevice(hDev);
        // Both PINs pass through trace::Secret, and any PIN added to a trace line needs the same
        // wrapper.
        trace::Text(
            "ORV_CreateApplication begin, hDev=%x, szAppName=%s, szAdminPin=%s, "
            "dwAdminPinRetryCount=%x, szUserPin=%s, dwUserPinRetryCount=%x, "
            "dwCreateFileRights=%x",
            frame::ToDevice(hDev), szAppName, trace::Secret(szAdminPin), dwAdminPinRetryCount,
            trace::Secret(szUserPin), dwUserPinRetryCount, dwCreateFileRights);
        if (szAppName == nullptr || szAppName[0] == '\0')
            return Exit(kName, "err01", SAR_APPLICATION_NAME_INVALID);
        ArgCheck check;
        check.pointers({phApplication, szAdminPin, szUserPin});
        // The range checks read the PIN strings, so they run only once the pointers have passed.
        // The device is tested after them, which means a bad argument is reported ahead of a bad
        // device handle.
        if (check.ok()) {
            // A PIN must fit the 16-byte block it is verified with later; the retry counts
            // travel in one byte each.
            check.range(NameLength(szAppName) <= kMaxCreatedName)
                .range(orv::token::PinLengthOk(szAdminPin))
                .range(orv::token::PinLengthOk(szUserPin))
                .range(dwAdminPinRetryCount <= 0xFF)
                .range(dwUserPinRetryCount <= 0xFF);
        }
        if (!check.ok()) return Exit(kName, "err1", check.status());
        if (!check.device(dev).ok()) return Exit(kName, "err2", check.status());

        // Without the key no PIN can be installed: fail before the card holds a directory
        // without PINs. GetKey traces the missing setting.
        const auto key = orv::config::GetKey(orv::config::Key::PinInstall);
        if (!key) return Exit(kName, "err7", SAR_FAIL);

        // No selection first: the token application is current since the device was opened.
        const orv::token::Listing list = orv::token::ListCurrentDirectory(dev, kListEntries);
        if (list.outcome == orv::token::Listing::Outcome::Failed)
            return Exit(kName, "err3", SAR_FAIL);
        // The number is derived from the listing just read, so the listing must come before the
        // creation and must not be reused for a second one.
        const uint16_t fid = static_cast<uint16_t>(
            kApplicationFidBase +
            orv::token::NextNumber(list.entries, orv::token::kEntryApplication));

        const size_t nameLength = NameLength(szAppName);
        const ByteView name = TextBytes(szAppName, nameLength);
        const ByteView adminPin = orv::token::PinBytes(szAdminPin);
        const ByteView userPin = orv::token::PinBytes(szUserPin);
        // The casts lose nothing because counts above 0xFF were refused earlier; 0x100 would
        // otherwise turn into 0.
        const Made made = MakeApplication(dev, fid, name, *key, adminPin,
                                          static_cast<uint8_t>(dwAdminPinRetryCount), userPin,
                                          static_cast<uint8_t>(dwUserPinRetryCount));
        // This comes before the outcome is examined because an existing application has just been
        // selected too. Later listings read whatever directory is current and need the token
        // application there.
        SelectParent(dev);
        if (made == Made::Exists) return Exit(kName, "err7", SAR_APPLICATION_EXISTS);
        if (made == Made::Failed) return Exit(kName, "err7", SAR_FAIL);

        *phApplication = NewRecord(fid, szAppName, dev);
        trace::Text("ORV_CreateApplication end ok, phApplication=%x", *phApplication);
        return SAR_OK;
    });
}

// Only pulSize is refused when null; the output area and its size are left to CopyOut, after all
// names have been collected.
ORV_EXPORT ULONG DEVAPI ORV_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    return Guard("ORV_EnumApplication", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_EnumApplication";
        const DeviceHandle dev = orv::token::OpenDevice(hDev);
        trace::Text("ORV_EnumApplication begin, hDev=%x", frame::ToDevice(hDev));
        if (pulSize == nullptr) return Exit(kName, "err0", SAR_INVALIDPARAMERR);
        if (dev == 0) return Exit(kName, "err1", SAR_INVALIDHANDLEERR);

        // This reads the current directory without selecting one, relying on creation and opening
        // to go back to the parent.
        const orv::token::Listing list = orv::token::ListCurrentDirectory(dev, kListEntries);
        if (list.outcome == orv::token::Listing::Outcome::Failed)
            return Exit(kName, "err3", SAR_FAIL);
        // Room for a 64-byte name of every entry the listing can hold: no name is cut.
        orv::token::NameList names(kListEntries);
        for (const orv::token::DirEntry& entry : list.entries) {
            if (entry.kind != orv::token::kEntryApplication) continue;
            // Unreadable entries are skipped.
            const auto name = orv::token::ListedName(dev, entry.fid, kDirectoryInfoLength,
                                                     kInfoNameLength, kInfoNameOffset);
            if (name) names.Append(*name);
        }
        if (!names.CopyOut(szAppName, pulSize)) return Exit(kName, "err30", SAR_BUFFER_TOO_SMALL);
        return Exit(kName, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    return Guard("ORV_DeleteApplication", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_DeleteApplication";
        const DeviceHandle dev = orv::token::OpenDevice(hDev);
        trace::Text("ORV_DeleteApplication begin, hDev=%x, szAppName=%s", frame::ToDevice(hDev),
                    szAppName);
        if (szAppName == nullptr || szAppName[0] == '\0')
            return Exit(kName, "err10", SAR_APPLICATION_NAME_INVALID);
        if (NameLength(szAppName) > kMaxName) return Exit(kName, "err10", SAR_INVALIDPARAMERR);
        if (dev == 0) return Exit(kName, "err1", SAR_INVALIDHANDLEERR);
        // No authentication first: the card decides whether the deletion is allowed.
        if (!cardcmd::DeleteFile(dev, cardcmd::kDeleteByName, 0x00,
                                 TextBytes(szAppName, NameLength(szAppName)))
                 .ok())
            return Exit(kName, "err3", SAR_FAIL);
        return Exit(kName, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                            HAPPLICATION* phApplication) {
    return Guard("ORV_OpenApplication", SAR_FAIL, [&]() -> ULONG {
        constexpr const char* kName = "ORV_OpenApplication";
        const DeviceHandle dev = orv::token::OpenDevice(hDev);
        trace::Text("ORV_OpenApplication begin, hDev=%x, szAppName=%s", frame::ToDevice(hDev),
                    szAppName);
        // The device handle is tested first here.
        if (dev == 0) return Exit(kName, "err1", SAR_INVALIDHANDLEERR);
        ArgCheck check;
        check.pointers({szAppName, phApplication});
        if (check.ok()) check.range(szAppName[0] != '\0' && NameLength(szAppName) <= kMaxName);
        if (!check.ok()) return Exit(kName, "err0", check.status());

        if (!cardcmd::SelectByName(dev, TextBytes(szAppName, NameLength(szAppName))).ok())
            return Exit(kName, "err3", SAR_APPLICATION_NOT_EXISTS);
        *phApplication = NewRecord(0, szAppName, dev);
        SelectParent(dev);
        trace::Text("ORV_OpenApplication end ok, phApplication=%x", *phApplication);
        return SAR_OK;
    });
}

// Closing sends no card command of its own, as opening leaves no application selected, and its
// body answers SAR_OK even for a null handle.
ORV_EXPORT ULONG DEVAPI ORV_CloseApplication(HAPPLICATION hApplication) {
    return Guard("ORV_CloseApplication", SAR_OK, [&]() -> ULONG {
        trace::Text("ORV_CloseApplication begin, hApplication=%x", hApplication);
        // A handle that is not a live application record is left alone.
        if (hApplication != nullptr) frame::Release(hApplication, {frame::HandleKind::Application});
        return Exit("ORV_CloseApplication", "ok", SAR_OK);
    });
}

}  // extern "C"
