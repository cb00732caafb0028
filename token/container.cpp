// The exports of containers and their certificates: create, delete, open, close, list, the key
// type, and the import and export of the two certificates.
//
// A container is a directory AF01 and up inside an application. Its handle's record holds its
// name and device only; every operation on it selects the container by name alone. The
// certificates are stored objects in EF01 (exchange) and EF02 (signing) inside it.
//
// A certificate is replaced so that an import cut off at any point (a killed program, a card
// pulled) leaves the old certificate or the new one readable, never a mix: the new one is first
// written whole into a copy file (EF11, EF12), then into the certificate file, then the copy is
// deleted. Each is written with its real length last (FF FF until then), so a file cut off
// part-way reads as incomplete, and the export then takes the copy. A card without room for
// the copy still gets the certificate; cut off there, the export refuses rather than returning a
// part of it.
#include <array>
#include <cstring>
#include <memory>

#include "cardcmd/filesystem.h"
#include "cardcmd/stored_object.h"
#include "token/directory.h"
#include "token/external_auth.h"
#include "token/support.h"

using orv::ByteView;
using orv::frame::DeviceHandle;
using orv::frame::Resolve;
using orv::token::ApplicationRecord;
using orv::token::ContainerRecord;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::Status;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

constexpr size_t kContainerNameMax = frame::kRecordNameSize - 1;
constexpr size_t kMaxEntries = 32;
constexpr uint16_t kFirstContainerFid = 0xAF00;
// Directory information (80 A6 01 00, Le 48): the name at 7, its length at 71.
constexpr uint8_t kDirInfoLe = 0x48;
constexpr size_t kDirInfoName = 7;
constexpr size_t kDirInfoNameLength = 71;
// Key-file information (Le 50): byte 3 is non-zero for a 2048-bit RSA key file.
constexpr uint8_t kKeyInfoLe = 0x50;
constexpr size_t kKeyInfoSize = 0x50;
constexpr size_t kKeyInfoRsaSize = 3;
constexpr uint16_t kRsaExchangePublicFid = 0x001A;
constexpr uint16_t kSm2ExchangePublicFid = 0x000A;
constexpr uint16_t kExchangeCertFid = 0xEF01;
constexpr uint16_t kSignCertFid = 0xEF02;
// The copy of a certificate while it replaces the one in EF01 or EF02.
constexpr uint16_t kCertCopyOffset = 0x0010;
// The certificate file is 16 bytes larger than the certificate.
constexpr size_t kCertFileReserve = 16;
// File information of a binary file (Le 54): its size at bytes 5 and 6.
constexpr uint8_t kFileInfoLe = 0x54;
constexpr size_t kFileInfoSize = 0x54;
constexpr size_t kFileInfoFileSize = 5;
// What ORV_ExportCertificate can take back from the card; a larger certificate is refused at
// import, since it could never be read again.
constexpr size_t kCertArea = 6500;

// CreateFile carries six bytes before the name in its one-byte Lc.
constexpr size_t kCreatedNameMax = 255 - 6;

// Null is refused before the length is looked at, so this may run on an unchecked argument. An
// empty name passes. Opening and deleting use the default limit, while creation passes its own,
// which comes from the command's length byte.
bool NameFits(const char* name, size_t max = kContainerNameMax) {
    return name != nullptr && token::BoundedLength(name, max) <= max;
}

// Needs a non-null name: the exports run NameFits in their argument checks before they come here.
ByteView NameBytes(const char* name) {
    return token::TextBytes(name, token::BoundedLength(name, kContainerNameMax));
}

// Record behind a handle, when it is live and holds a device.
template <class Record>
Record* LiveRecord(HANDLE handle) {
    // A record with device 0 counts as dead, just like a handle that does not resolve, and the
    // exports answer both with SAR_INVALIDHANDLEERR. The pointer is borrowed: the caller must not
    // delete it.
    Record* record = Resolve<Record>(handle);
    return record != nullptr && record->device != 0 ? record : nullptr;
}

bool SelectByName(DeviceHandle dev, ByteView name) {
    return cardcmd::SelectByName(dev, name).ok();
}

bool SelectChildEf(DeviceHandle dev, uint16_t fid) {
    return cardcmd::SelectChildEf(dev, fid).ok();
}

void SelectParent(DeviceHandle dev) {
    cardcmd::SelectParent(dev);  // where it leaves the card is all that matters
}

// The key type from the key files present: the RSA exchange public key file first (its size
// from its information), then the SM2 one. A container with both reports its RSA pair.
uint32_t DetectKeyType(DeviceHandle dev) {
    if (SelectChildEf(dev, kRsaExchangePublicFid)) {
        std::array<uint8_t, kKeyInfoSize> info{};
        const cardcmd::Response r =
            cardcmd::GetFileInfo(dev, cardcmd::kInfoByFid, 0x00,
                                 cardcmd::FidBytes(kRsaExchangePublicFid), kKeyInfoLe, info);
        if (!r.ok() || r.length() <= kKeyInfoRsaSize) return frame::kNoKeyPair;
        return info[kKeyInfoRsaSize] != 0 ? frame::kRsa2048 : frame::kRsa1024;
    }
    return SelectChildEf(dev, kSm2ExchangePublicFid) ? frame::kSm2 : frame::kNoKeyPair;
}

// The caller owns the record until it passes it to frame::Issue, which turns it into the handle
// given to the application.
std::unique_ptr<ContainerRecord> MakeRecord(uint32_t fid, const char* name, DeviceHandle dev,
                                            uint32_t keyType) {
    auto record = std::make_unique<ContainerRecord>();
    record->fid = fid;
    token::SetRecordName(record->name, name);  // bounded by the argument checks
    record->device = dev;
    record->keyType = keyType;
    return record;
}

// Any non-zero flag means signing, not just 1: 0 gives EF01, while 1 and 0xFF both give EF02.
uint16_t CertFid(BOOL bSignFlag) {
    return bSignFlag != 0 ? kSignCertFid : kExchangeCertFid;
}

uint16_t CopyFid(uint16_t certFid) {
    return static_cast<uint16_t>(certFid + kCertCopyOffset);
}

bool DeleteChild(DeviceHandle dev, uint16_t fid) {
    return cardcmd::DeleteFile(dev, cardcmd::kDeleteByFid, 0x00, cardcmd::FidBytes(fid)).ok();
}

// The file deleted if there is one, then made anew for a certificate of the length given
// (16 bytes more) and left selected.
bool RemakeCertFile(DeviceHandle dev, uint16_t fid, size_t certLength) {
    if (SelectChildEf(dev, fid) && !DeleteChild(dev, fid)) return false;
    const orv::Bytes data =
        cardcmd::BinaryFileData(fid, static_cast<uint16_t>(certLength + kCertFileReserve), {});
    return cardcmd::CreateFile(dev, cardcmd::kCreateBinaryFile, data).ok();
}

// The copy of the new certificate, written whole before the certificate file is touched. False
// when it could not be made (no room on the card, say): the import goes on without it.
bool WriteCertCopy(DeviceHandle dev, uint16_t copyFid, orv::ByteView cert) {
    if (!RemakeCertFile(dev, copyFid, cert.size())) return false;
    return cardcmd::WriteStoredObjectLengthLast(dev, cert) == 0;
}

// What a certificate file holds.
enum class CertRead { kRead, kMissing, kIncomplete, kFailed };

// Reads the certificate file into `area`. A new file reads as zeros, so a length of 0 in a file
// made for a longer certificate is a file made and not yet written.
CertRead ReadCertFile(DeviceHandle dev, uint16_t fid, std::span<uint8_t> area, size_t* length) {
    if (!SelectChildEf(dev, fid)) return CertRead::kMissing;
    const int32_t r = cardcmd::ReadStoredObject(dev, area, length);
    if (r == cardcmd::kIncomplete) return CertRead::kIncomplete;
    if (r != 0) return CertRead::kFailed;
    if (*length != 0) return CertRead::kRead;
    std::array<uint8_t, kFileInfoSize> info{};
    const cardcmd::Response got = cardcmd::GetFileInfo(dev, cardcmd::kInfoByFid, 0x00,
                                                       cardcmd::FidBytes(fid), kFileInfoLe, info);
    if (!got.ok() || got.length() < kFileInfoFileSize + 2) return CertRead::kFailed;
    const size_t size =
        static_cast<size_t>(info[kFileInfoFileSize]) << 8 | info[kFileInfoFileSize + 1];
    return size > kCertFileReserve ? CertRead::kIncomplete : CertRead::kRead;
}

// Shared by the three type exports. It answers from the record behind the handle, whose keyType
// was first set by MakeRecord when the container was created or opened, and selects nothing on the
// card itself.
Status GetContainerTypeBody(HCONTAINER hContainer, ULONG* pulContainerType) {
    static constexpr const char* kExport = "ORV_GetContianerType";
    // The name is fixed here and in kExport, so calls through the other two exports also log their
    // outcome under this one.
    trace::Text("ORV_GetContianerType begin, hContainer=%x", hContainer);
    if (!token::ArgCheck().pointers({hContainer, pulContainerType}).ok())
        return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
    const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
    if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
    *pulContainerType = token::ContainerTypeOf(*record);
    trace::Text("ORV_GetContianerType end ok, pulContainerType=%x", *pulContainerType);
    return SAR_OK;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                            HCONTAINER* phContainer) {
    static constexpr const char* kExport = "ORV_CreateContainer";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_CreateContainer begin, hApplication=%x, szContainerName=%s", hApplication,
                    szContainerName);
        if (!token::ArgCheck()
                 .pointers({hApplication, szContainerName, phContainer})
                 .range(NameFits(szContainerName, kCreatedNameMax))
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ApplicationRecord* app = LiveRecord<ApplicationRecord>(hApplication);
        if (app == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = app->device;
        const ByteView name = NameBytes(szContainerName);

        if (!token::SelectRecordDirectory(dev, app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        const token::Listing listing = token::ListCurrentDirectory(dev, kMaxEntries);
        if (listing.outcome == token::Listing::Outcome::Failed)
            return Exit(kExport, "err3", SAR_FAIL);
        const uint16_t fid = static_cast<uint16_t>(
            kFirstContainerFid + token::NextNumber(listing.entries, token::kEntryContainer));

        bool exists = false;
        bool created = false;
        if (token::ExternalAuthDes(dev) == 0) {
            exists = SelectByName(dev, name);
            if (!exists) {
                created = cardcmd::CreateFile(dev, cardcmd::kCreateContainer,
                                              cardcmd::ContainerData(fid, name))
                              .ok();
            }
        }
        SelectParent(dev);
        if (!created) return Exit(kExport, "err6", exists ? SAR_APPLICATION_EXISTS : SAR_FAIL);

        void* handle = frame::Issue(MakeRecord(fid, szContainerName, dev, frame::kNoKeyPair));
        *phContainer = handle;
        trace::Text("ORV_CreateContainer end ok, phContainer=%x", handle);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    static constexpr const char* kExport = "ORV_DeleteContainer";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_DeleteContainer begin, hApplication=%x, szContainerName=%s", hApplication,
                    szContainerName);
        if (!token::ArgCheck()
                 .pointers({hApplication, szContainerName})
                 .range(NameFits(szContainerName))
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ApplicationRecord* app = LiveRecord<ApplicationRecord>(hApplication);
        if (app == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = app->device;

        if (!token::SelectRecordDirectory(dev, app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        bool deleted = false;
        if (token::ExternalAuthDes(dev) == 0) {
            deleted =
                cardcmd::DeleteFile(dev, cardcmd::kDeleteByName, 0x00, NameBytes(szContainerName))
                    .ok();
        }
        SelectParent(dev);
        if (!deleted) return Exit(kExport, "err3", SAR_FAIL);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          HCONTAINER* phContainer) {
    static constexpr const char* kExport = "ORV_OpenContainer";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_OpenContainer begin, hApplication=%x, szContainerName=%s", hApplication,
                    szContainerName);
        // A null application handle is tested apart from the other arguments because it returns
        // SAR_FAIL, where a null name or output pointer returns SAR_INVALIDPARAMERR.
        if (hApplication == nullptr) return Exit(kExport, "err0", SAR_FAIL);
        if (!token::ArgCheck()
                 .pointers({szContainerName, phContainer})
                 .range(NameFits(szContainerName))
                 .ok())
            return Exit(kExport, "err01", SAR_INVALIDPARAMERR);
        const ApplicationRecord* app = LiveRecord<ApplicationRecord>(hApplication);
        if (app == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = app->device;

        if (!token::SelectRecordDirectory(dev, app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        // The application's directory must already be current, since the name is looked up from
        // there.
        if (!SelectByName(dev, NameBytes(szContainerName)))
            return Exit(kExport, "err3", SAR_FILEERR);
        // Must stay between the selection above and SelectParent below: the key files can only be
        // found while the container is current. The result is kept in the record, so the type
        // exports need not repeat the search.
        const uint32_t keyType = DetectKeyType(dev);
        SelectParent(dev);

        // The identifier is recorded as 0 because a selection by name does not return it. The
        // operations here work from the record's name and device, so they do not need it.
        void* handle = frame::Issue(MakeRecord(0, szContainerName, dev, keyType));
        *phContainer = handle;
        trace::Text("ORV_OpenContainer end ok, phContainer=%x", handle);
        return SAR_OK;
    });
}

// Ends the handle that creating or opening issued. The container on the card is neither selected
// nor changed.
ORV_EXPORT ULONG DEVAPI ORV_CloseContainer(HCONTAINER hContainer) {
    static constexpr const char* kExport = "ORV_CloseContainer";
    // Closing always succeeds, as closing an application does, whatever the guard catches.
    return Guard(kExport, SAR_OK, [&]() -> ULONG {
        trace::Text("ORV_CloseContainer begin, hContainer=%x", hContainer);
        // Anything but a live container record (null, closed twice, another kind) is left alone.
        if (hContainer != nullptr) frame::Release(hContainer, {frame::HandleKind::Container});
        return Exit(kExport, "ok", SAR_OK);
    });
}

// Lists the application's directory, asks the card for the name of each container found, and hands
// the collected names to the caller in one go at the end.
ORV_EXPORT ULONG DEVAPI ORV_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          ULONG* pulSize) {
    static constexpr const char* kExport = "ORV_EnumContainer";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_EnumContainer begin, hApplication=%x", hApplication);
        if (hApplication == nullptr) return Exit(kExport, "err0", SAR_FAIL);
        if (pulSize == nullptr) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ApplicationRecord* app = LiveRecord<ApplicationRecord>(hApplication);
        if (app == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = app->device;

        if (!token::SelectRecordDirectory(dev, app->name))
            return Exit(kExport, "err2", SAR_APPLICATION_NOT_EXISTS);
        const token::Listing listing = token::ListCurrentDirectory(dev, kMaxEntries);
        if (listing.outcome == token::Listing::Outcome::Failed)
            return Exit(kExport, "err3", SAR_FAIL);
        token::NameList names(kMaxEntries);
        for (const token::DirEntry& e : listing.entries) {
            // The directory can hold entries of other kinds; without this test their names would
            // be returned as containers.
            if (e.kind != token::kEntryContainer) continue;
            // The listing gives only a kind and an identifier, so each name takes a further
            // request to the card. The offset of the length is passed before the offset of the
            // name.
            const auto name =
                token::ListedName(dev, e.fid, kDirInfoLe, kDirInfoNameLength, kDirInfoName);
            // An entry whose name cannot be obtained is left out, and the call can still end in
            // SAR_OK with the remaining names.
            if (name) names.Append(*name);
        }
        // szContainerName has not been checked for null at this point; CopyOut receives it
        // together with pulSize and decides. Its refusal is reported as a buffer that is too
        // small.
        if (!names.CopyOut(szContainerName, pulSize))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);
        return Exit(kExport, "ok", SAR_OK);
    });
}

// Writes no begin line of its own, since the shared body already logs one under this name.
ORV_EXPORT ULONG DEVAPI ORV_GetContianerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return Guard("ORV_GetContianerType", SAR_FAIL,
                 [&]() -> ULONG { return GetContainerTypeBody(hContainer, pulContainerType); });
}

// Logs its own begin line before the body logs another, so one call leaves two begin lines in the
// trace.
ORV_EXPORT ULONG DEVAPI ORV_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    return Guard("ORV_GetContainerType", SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GetContainerType begin, hContainer=%x", hContainer);
        return GetContainerTypeBody(hContainer, pulContainerType);
    });
}

// Returns the container type only, through the same body; no other property is read.
ORV_EXPORT ULONG DEVAPI ORV_GetContianerProperty(HCONTAINER hContainer, ULONG* pulContainerType) {
    return Guard("ORV_GetContianerProperty", SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GetContianerProperty begin, hContainer=%x", hContainer);
        return GetContainerTypeBody(hContainer, pulContainerType);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                              ULONG ulCertLen) {
    static constexpr const char* kExport = "ORV_ImportCertificate";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ImportCertificate begin, hContainer=%x, bSignFlag=%x, ulCertLen=%x",
                    hContainer, static_cast<uint32_t>(bSignFlag), ulCertLen);
        const bool fits = ulCertLen <= kCertArea;
        // Only a length the library accepts is read from the caller's buffer.
        if (pbCert != nullptr && fits) trace::Data({pbCert, ulCertLen});
        if (!token::ArgCheck().pointers({hContainer, pbCert}).range(fits).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;
        const uint16_t fid = CertFid(bSignFlag);

        const uint16_t copyFid = CopyFid(fid);
        const orv::ByteView cert(pbCert, ulCertLen);

        if (!token::SelectRecordDirectory(dev, record->name))
            return Exit(kExport, "err2", SAR_FILEERR);
        if (token::ExternalAuthDes(dev) != 0) {
            SelectParent(dev);
            return Exit(kExport, "err6", SAR_WRITEFILEERR);
        }
        const bool copied = WriteCertCopy(dev, copyFid, cert);
        if (!RemakeCertFile(dev, fid, ulCertLen)) {
            SelectParent(dev);
            return Exit(kExport, "err6", SAR_WRITEFILEERR);
        }
        if (cardcmd::WriteStoredObjectLengthLast(dev, cert) != 0) {
            SelectParent(dev);
            return Exit(kExport, "err7", SAR_WRITEFILEERR);
        }
        // The copy's work is done; one left behind is removed by the next import.
        if (copied) DeleteChild(dev, copyFid);
        SelectParent(dev);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                              ULONG* pulCertLen) {
    static constexpr const char* kExport = "ORV_ExportCertificate";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ExportCertificate begin, hContainer=%x, bSignFlag=%x", hContainer,
                    static_cast<uint32_t>(bSignFlag));
        if (hContainer == nullptr || pulCertLen == nullptr) return Exit(kExport, "err0", SAR_FAIL);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;

        if (!token::SelectRecordDirectory(dev, record->name))
            return Exit(kExport, "err2", SAR_FILEERR);
        const uint16_t fid = CertFid(bSignFlag);
        // The card's length header is its word only: the reader refuses one above this area.
        orv::Bytes area(kCertArea, 0);
        size_t length = 0;
        CertRead read = ReadCertFile(dev, fid, area, &length);
        // An import cut off while it rewrote the certificate file left its copy whole.
        if (read == CertRead::kMissing || read == CertRead::kIncomplete) {
            const CertRead copy = ReadCertFile(dev, CopyFid(fid), area, &length);
            if (copy == CertRead::kRead || copy == CertRead::kFailed) read = copy;
        }
        if (read == CertRead::kMissing) {
            SelectParent(dev);
            return Exit(kExport, "err8", SAR_READFILEERR);
        }
        if (read == CertRead::kIncomplete) {
            SelectParent(dev);
            return Exit(kExport, "err10", SAR_READFILEERR);
        }
        if (read == CertRead::kFailed) {
            SelectParent(dev);
            return Exit(kExport, "err9", SAR_READFILEERR);
        }
        // The card may hold a longer certificate than it gave the size query.
        if (!token::OutputFits(pbCert, pulCertLen, length)) {
            SelectParent(dev);
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);
        }
        if (pbCert != nullptr) {
            std::memcpy(pbCert, area.data(), length);
            trace::Data({area.data(), length});
        }
        *pulCertLen = static_cast<ULONG>(length);
        SelectParent(dev);
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
