// Session keys wrapped for a public key the caller names: a new key from the card's random
// generator (with its handle) or the key of an existing handle, RSA-encrypted in a PKCS#1 v1.5
// type 02 block or SM2-encrypted on the card. The container of the two creating exports only has
// to hold a key pair of the kind and be selectable; its own keys are not used.
//
// Key bytes reach no trace; the wrapped forms are no secret.
#include <algorithm>
#include <array>

#include "cardcmd/asymmetric.h"
#include "token/ecc_key.h"
#include "token/fresh_key.h"
#include "token/key_files.h"
#include "token/rsa_transform.h"
#include "token/support.h"

using orv::ByteView;
using orv::SecureBytes;
using orv::frame::SessionKeyRecord;
using orv::token::ArgCheck;
using orv::token::ContainerRecord;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::LiveRecord;
using orv::token::RsaKey;
using orv::token::SelectedContainer;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

constexpr size_t kEccWrappedLength = token::kFreshKeyLength + cardcmd::kSm2CipherOverhead;  // 112

// The card's SM2 ciphertext of the 16 key bytes for the public key: 80 36 00 00 40 X Y, then
// 80 38 00 00 10 with Le 70. Nothing unless the card answers all 112 bytes.
std::optional<orv::Bytes> EccWrap(DeviceHandle dev, const ECCPUBLICKEYBLOB& blob, ByteView key) {
    if (!token::LoadEccPublicKey(dev, blob)) return std::nullopt;
    orv::Bytes card(kEccWrappedLength);
    if (!cardcmd::EccEncrypt(dev, key, card).okWith(kEccWrappedLength)) return std::nullopt;
    return card;
}

// The first 16 bytes of a session key: what every cipher command carries.
ByteView KeyOf(const SessionKeyRecord& record) {
    return ByteView(record.key, token::kFreshKeyLength);
}

// The opening both exports of a handle's key share: the arguments and the live session key
// behind the handle. The record, or null with the status to end the export with in `status`.
const SessionKeyRecord* ExOpening(const char* exportName, HANDLE hSessionKey, const void* pPubKey,
                                  const ULONG* pulDataLen, ULONG* status) {
    trace::Text("%s begin, pSessionKey=%x", exportName, hSessionKey);
    if (!ArgCheck().pointers({hSessionKey, pPubKey, pulDataLen}).ok()) {
        *status = Exit(exportName, "err0", SAR_INVALIDPARAMERR);
        return nullptr;
    }
    const SessionKeyRecord* record = LiveRecord<SessionKeyRecord>(hSessionKey);
    if (record == nullptr) *status = Exit(exportName, "err1", SAR_INVALIDHANDLEERR);
    return record;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                ULONG* pulDataLen, HANDLE* phSessionKey) {
    static constexpr const char* kExport = "ORV_RSAExportSessionKey";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_RSAExportSessionKey begin, hContainer=%x, ulAlgId=%x", hContainer,
                    ulAlgId);
        if (!ArgCheck().pointers({hContainer, pPubKey, pulDataLen, phSessionKey}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (record->keyType != frame::kRsa1024 && record->keyType != frame::kRsa2048)
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        // A key the card cannot take, or an area too small for its block, sends nothing.
        RsaKey key;
        if (!token::RsaPublicFromBlob(*pPubKey, key)) return Exit(kExport, "err4", SAR_RSAENCERR);
        if (!token::OutputFits(pbData, pulDataLen, key.k()))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);

        const DeviceHandle dev = record->device;
        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        token::FreshKey fresh{};
        const orv::ScopedWipe wipeKey(fresh.data(), fresh.size());
        if (!token::CardRandomKey(dev, fresh)) return Exit(kExport, "err3", SAR_GENRANDERR);
        const auto wrapped = token::RsaPublicTransform(dev, key, fresh);
        if (!wrapped) return Exit(kExport, "err4", SAR_RSAENCERR);

        token::CopyOut(wrapped->view(), pbData, pulDataLen);
        trace::Data(wrapped->view());
        *phSessionKey = token::IssueSessionKey(ulAlgId, fresh, dev);
        trace::Text("ORV_RSAExportSessionKey end ok, phSessionKey=%x", *phSessionKey);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_RSAExportSessionKeyEx(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey,
                                                  BYTE* pbData, ULONG* pulDataLen) {
    static constexpr const char* kExport = "ORV_RSAExportSessionKeyEx";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        ULONG status = SAR_OK;
        const SessionKeyRecord* record =
            ExOpening(kExport, hSessionKey, pPubKey, pulDataLen, &status);
        if (record == nullptr) return status;
        RsaKey key;
        if (!token::RsaPublicFromBlob(*pPubKey, key)) return Exit(kExport, "err2", SAR_RSAENCERR);
        if (!token::OutputFits(pbData, pulDataLen, key.k()))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);

        const auto wrapped = token::RsaPublicTransform(record->device, key, KeyOf(*record));
        if (!wrapped) return Exit(kExport, "err2", SAR_RSAENCERR);
        token::CopyOut(wrapped->view(), pbData, pulDataLen);
        trace::Data(wrapped->view());
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                                HANDLE* phSessionKey) {
    static constexpr const char* kExport = "ORV_ECCExportSessionKey";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ECCExportSessionKey begin, hContainer=%x, ulAlgId=%x", hContainer,
                    ulAlgId);
        if (!ArgCheck().pointers({hContainer, pPubKey, pData, phSessionKey}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (record->keyType != frame::kSm2) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);

        const DeviceHandle dev = record->device;
        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        token::FreshKey fresh{};
        const orv::ScopedWipe wipeKey(fresh.data(), fresh.size());
        if (!token::CardRandomKey(dev, fresh)) return Exit(kExport, "err3", SAR_GENRANDERR);
        const auto card = EccWrap(dev, *pPubKey, fresh);
        if (!card) return Exit(kExport, "err4", SAR_FAIL);

        token::FillCipherBlob(*card, *pData);
        *phSessionKey = token::IssueSessionKey(ulAlgId, fresh, dev);
        trace::Text("ORV_ECCExportSessionKey end ok, phSessionKey=%x", *phSessionKey);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ECCExportSessionKeyEx(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                                  BYTE* pbData, ULONG* pulDataLen) {
    static constexpr const char* kExport = "ORV_ECCExportSessionKeyEx";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        ULONG status = SAR_OK;
        const SessionKeyRecord* record =
            ExOpening(kExport, hSessionKey, pPubKey, pulDataLen, &status);
        if (record == nullptr) return status;
        if (!token::OutputFits(pbData, pulDataLen, kEccWrappedLength))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);

        // The card's ciphertext goes out as it came: C1, C2, C3.
        const auto card = EccWrap(record->device, *pPubKey, KeyOf(*record));
        if (!card) return Exit(kExport, "err2", SAR_FAIL);
        token::CopyOut(*card, pbData, pulDataLen);
        trace::Data(*card);
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
