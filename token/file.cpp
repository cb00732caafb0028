// The exports of an application's files: create, delete, list, describe, read and write.
//
// Every export selects the application's directory by name first and works inside it. A file
// is a transparent EF numbered EF01 and up, 64 bytes larger on the card than asked for; its data
// move in pieces of 240 bytes. Reads and writes first learn the file's size from its information
// record and stay inside it.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "cardcmd/filesystem.h"
#include "token/directory.h"
#include "token/external_auth.h"
#include "token/support.h"

using orv::ByteView;
using orv::frame::Resolve;
using orv::token::ApplicationRecord;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::Status;
namespace cardcmd = orv::cardcmd;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

// The card keeps names of 1 to 64 bytes; files that another program made with long names must
// stay reachable. Only FILEATTRIBUTE.FileName is shorter: 31 characters and the NUL.
constexpr size_t kFileNameMax = 64;
constexpr size_t kRecordNameMax = sizeof(FILEATTRIBUTE::FileName) - 1;
// Bytes the card keeps beyond the data of every file; never read, written or reported.
constexpr uint32_t kFileReserve = 64;
// The card's sizes and offsets are 16-bit.
constexpr uint32_t kFileSizeMax = 0xFFFF - kFileReserve;
constexpr uint64_t kFileSpace = 0x10000;
constexpr uint32_t kPiece = 240;
constexpr size_t kMaxEntries = 32;
constexpr uint16_t kFirstFileFid = 0xEF00;
// File information (80 A6, Le 54): size at 5-6, rights at 7 and 8, name length at 19, name at 20.
constexpr uint8_t kFileInfoLe = 0x54;
constexpr size_t kFileInfoSize = 0x54;
constexpr size_t kInfoRightsEnd = 9;
constexpr size_t kInfoNameLength = 19;
constexpr size_t kInfoName = 20;

// A file name the caller passed, already bounded.
struct FileName {
    const char* text;
    size_t length;
    ByteView bytes() const { return token::TextBytes(text, length); }
};

bool NameFits(const char* name) {
    return token::BoundedLength(name, kFileNameMax) <= kFileNameMax;
}

FileName Name(const char* name) {
    return {name, token::BoundedLength(name, kFileNameMax)};
}

// The application record behind a handle, when it is live and holds a device.
ApplicationRecord* LiveApplication(HAPPLICATION hApplication) {
    ApplicationRecord* app = Resolve<ApplicationRecord>(hApplication);
    return app != nullptr && app->device != 0 ? app : nullptr;
}

// The usual checks of this group: required pointers and ranges (SAR_INVALIDPARAMERR, "err0"),
// then the record and its device (SAR_INVALIDHANDLEERR, "err1").
struct Checked {
    Status status;
    const char* tag;
    ApplicationRecord* app;
};
Checked Check(HAPPLICATION hApplication, std::initializer_list<const void*> pointers,
              bool rangesOk) {
    if (!token::ArgCheck().pointers({hApplication}).pointers(pointers).range(rangesOk).ok())
        return {SAR_INVALIDPARAMERR, "err0", nullptr};
    ApplicationRecord* app = LiveApplication(hApplication);
    if (app == nullptr) return {SAR_INVALIDHANDLEERR, "err1", nullptr};
    return {SAR_OK, "", app};
}

bool SelectFileByName(orv::frame::DeviceHandle dev, const FileName& name) {
    return cardcmd::SelectByName(dev, name.bytes()).ok();
}

void SelectParent(orv::frame::DeviceHandle dev) {
    cardcmd::SelectParent(dev);  // where it leaves the card is all that matters
}

// Reads `length` bytes from `offset` of the selected file in pieces of 240. 0, or -1 at the
// first piece that fails or comes back with another length than asked for; `count` says how
// many bytes arrived before that.
int32_t ReadFileChunks(orv::frame::DeviceHandle dev, uint8_t cla, uint32_t offset, uint32_t length,
                       uint8_t* buffer, uint32_t* count) {
    *count = 0;
    while (*count < length) {
        const uint32_t piece = std::min(kPiece, length - *count);
        if (!cardcmd::ReadBinary(dev, cla, static_cast<uint16_t>(offset + *count),
                                 static_cast<uint8_t>(piece), {buffer + *count, piece})
                 .okWith(piece))
            return -1;
        *count += piece;
    }
    return 0;
}

// Writes `length` bytes at `offset` of the selected file in pieces of 240. 0 or -1, with the
// count of bytes written before the failing piece.
int32_t WriteFileChunks(orv::frame::DeviceHandle dev, uint8_t cla, uint32_t offset, uint32_t length,
                        const uint8_t* data, uint32_t* count) {
    *count = 0;
    while (*count < length) {
        const uint32_t piece = std::min(kPiece, length - *count);
        if (!cardcmd::UpdateBinary(dev, cla, static_cast<uint16_t>(offset + *count),
                                   {data + *count, piece})
                 .ok())
            return -1;
        *count += piece;
    }
    return 0;
}

bool TransferFits(ULONG offset, ULONG size) {
    return static_cast<uint64_t>(offset) + size <= kFileSpace;
}

// The file's information record by name, from the application's directory (current).
std::optional<std::array<uint8_t, kFileInfoSize>> FileInfoByName(orv::frame::DeviceHandle dev,
                                                                 const FileName& name) {
    std::array<uint8_t, kFileInfoSize> info{};
    const cardcmd::Response r =
        cardcmd::GetFileInfo(dev, cardcmd::kInfoByName, 0x00, name.bytes(), kFileInfoLe, info);
    if (!r.ok() || r.length() < kInfoRightsEnd) return std::nullopt;
    return info;
}

uint32_t StoredSize(const std::array<uint8_t, kFileInfoSize>& info) {
    return static_cast<uint32_t>(info[5]) << 8 | info[6];
}

// Where a read or write may go: the file's own size, never into the reserve behind it that the
// card keeps (and answers for) but these exports do not own.
enum class Span { kInside, kOutside, kNoFile };
Span CheckSpan(orv::frame::DeviceHandle dev, const FileName& name, ULONG offset, ULONG size) {
    const auto info = FileInfoByName(dev, name);
    if (!info) return Span::kNoFile;
    const uint32_t stored = StoredSize(*info);
    const uint64_t data = stored > kFileReserve ? stored - kFileReserve : 0;
    return static_cast<uint64_t>(offset) + size <= data ? Span::kInside : Span::kOutside;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                       ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights) {
    static constexpr const char* kExport = "ORV_CreateFile";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text(
            "ORV_CreateFile begin, hApplication=%x, szFileName=%s, ulFileSize=%x, "
            "ulReadRights=%x, ulWriteRights=%x",
            hApplication, szFileName, ulFileSize, ulReadRights, ulWriteRights);
        const Checked c =
            Check(hApplication, {szFileName},
                  szFileName != nullptr && NameFits(szFileName) && ulFileSize <= kFileSizeMax);
        if (c.status != SAR_OK) return Exit(kExport, c.tag, c.status);
        const auto dev = c.app->device;
        const FileName name = Name(szFileName);

        if (!token::SelectRecordDirectory(dev, c.app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        const token::Listing listing = token::ListCurrentDirectory(dev, kMaxEntries);
        if (listing.outcome == token::Listing::Outcome::Failed)
            return Exit(kExport, "err3", SAR_FAIL);
        const uint8_t n = token::NextNumber(listing.entries, token::kEntryFile);

        if (token::ExternalAuthDes(dev) != 0) return Exit(kExport, "err5", SAR_FILEERR);
        const orv::Bytes data =
            cardcmd::BinaryFileData(static_cast<uint16_t>(kFirstFileFid + n),
                                    static_cast<uint16_t>(ulFileSize + kFileReserve), name.bytes());
        if (!cardcmd::CreateFile(dev, cardcmd::kCreateBinaryFile, data).ok())
            return Exit(kExport, "err5", SAR_FILEERR);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    static constexpr const char* kExport = "ORV_DeleteFile";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_DeleteFile begin, hApplication=%x, szFileName=%s", hApplication,
                    szFileName);
        const Checked c =
            Check(hApplication, {szFileName}, szFileName != nullptr && NameFits(szFileName));
        if (c.status != SAR_OK) return Exit(kExport, c.tag, c.status);
        const auto dev = c.app->device;

        if (!token::SelectRecordDirectory(dev, c.app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        if (token::ExternalAuthDes(dev) != 0) return Exit(kExport, "err4", SAR_FILEERR);
        if (!cardcmd::DeleteFile(dev, cardcmd::kDeleteByName, 0x00, Name(szFileName).bytes()).ok())
            return Exit(kExport, "err3", SAR_FILEERR);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    static constexpr const char* kExport = "ORV_EnumFiles";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_EnumFiles begin, hApplication=%x", hApplication);
        const Checked c = Check(hApplication, {pulSize}, true);
        if (c.status != SAR_OK) return Exit(kExport, c.tag, c.status);
        const auto dev = c.app->device;

        if (!token::SelectRecordDirectory(dev, c.app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        const token::Listing listing = token::ListCurrentDirectory(dev, kMaxEntries);
        if (listing.outcome == token::Listing::Outcome::Failed) {
            SelectParent(dev);
            return Exit(kExport, "err3", SAR_FILEERR);
        }
        token::NameList names(kMaxEntries);
        for (const token::DirEntry& e : listing.entries) {
            if (e.kind != token::kEntryFile) continue;
            const auto name =
                token::ListedName(dev, e.fid, kFileInfoLe, kInfoNameLength, kInfoName);
            if (name) names.Append(*name);
        }
        const bool fits = names.CopyOut(szFileList, pulSize);
        SelectParent(dev);
        if (!fits) return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                        FILEATTRIBUTE* pFileInfo) {
    static constexpr const char* kExport = "ORV_GetFileInfo";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GetFileInfo begin, hApplication=%x, szFileName=%s", hApplication,
                    szFileName);
        const Checked c = Check(hApplication, {szFileName, pFileInfo},
                                szFileName != nullptr && NameFits(szFileName));
        if (c.status != SAR_OK) return Exit(kExport, c.tag, c.status);
        const auto dev = c.app->device;
        const FileName name = Name(szFileName);

        if (!token::SelectRecordDirectory(dev, c.app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        const auto info = FileInfoByName(dev, name);
        if (!info) return Exit(kExport, "err3", SAR_FILEERR);
        // The caller's name and its NUL, cut to what the field holds; the rest of the field
        // stays as the caller left it.
        const size_t copied = std::min(name.length, kRecordNameMax);
        std::memcpy(pFileInfo->FileName, name.text, copied);
        pFileInfo->FileName[copied] = '\0';
        // Unsigned arithmetic: a card that reports less than its own reserve wraps around.
        pFileInfo->FileSize = StoredSize(*info) - kFileReserve;
        pFileInfo->ReadRights = (*info)[7];
        pFileInfo->WriteRights = (*info)[8];
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                     ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen) {
    static constexpr const char* kExport = "ORV_ReadFile";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ReadFile begin, hApplication=%x, szFileName=%s, ulOffset=%x, ulSize=%x",
                    hApplication, szFileName, ulOffset, ulSize);
        const Checked c =
            Check(hApplication, {szFileName, pbOutData, pulOutLen},
                  szFileName != nullptr && NameFits(szFileName) && TransferFits(ulOffset, ulSize));
        if (c.status != SAR_OK) return Exit(kExport, c.tag, c.status);
        const auto dev = c.app->device;

        if (!token::SelectRecordDirectory(dev, c.app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        const FileName name = Name(szFileName);
        const Span span = CheckSpan(dev, name, ulOffset, ulSize);
        if (span == Span::kNoFile) return Exit(kExport, "err3", SAR_FILEERR);
        if (span == Span::kOutside) return Exit(kExport, "err4", SAR_INVALIDPARAMERR);
        if (!SelectFileByName(dev, name)) return Exit(kExport, "err3", SAR_FILEERR);
        uint32_t count = 0;
        const int32_t r = ReadFileChunks(dev, 0x00, ulOffset, ulSize, pbOutData, &count);
        *pulOutLen = count;
        if (r != 0) return Exit(kExport, "err6", SAR_READFILEERR);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                      BYTE* pbData, ULONG ulSize) {
    static constexpr const char* kExport = "ORV_WriteFile";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_WriteFile begin, hApplication=%x, szFileName=%s, ulOffset=%x, ulSize=%x",
                    hApplication, szFileName, ulOffset, ulSize);
        // This export looks at its record before its other arguments.
        ApplicationRecord* app = LiveApplication(hApplication);
        if (app == nullptr) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        if (!token::ArgCheck()
                 .pointers({szFileName, pbData})
                 .range(szFileName != nullptr && NameFits(szFileName) &&
                        TransferFits(ulOffset, ulSize))
                 .ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);
        const auto dev = app->device;

        if (!token::SelectRecordDirectory(dev, app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        const FileName name = Name(szFileName);
        const Span span = CheckSpan(dev, name, ulOffset, ulSize);
        if (span == Span::kNoFile) return Exit(kExport, "err3", SAR_FILEERR);
        if (span == Span::kOutside) return Exit(kExport, "err4", SAR_INVALIDPARAMERR);
        if (!SelectFileByName(dev, name)) return Exit(kExport, "err3", SAR_FILEERR);
        uint32_t count = 0;
        if (WriteFileChunks(dev, 0x00, ulOffset, ulSize, pbData, &count) != 0)
            return Exit(kExport, "err6", SAR_WRITEFILEERR);
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
