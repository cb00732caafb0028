// SM2 key agreement between two containers, giving both sides the same 16-byte session key. The
// side that starts makes a temporary pair and keeps it in an agreement record until the answer
// comes; the side that answers makes its own temporary pair and agrees in one call. The card
// computes the agreement with the container's signing pair (00 0C, 00 0D); the host supplies the
// identifiers, the peer's keys and the own temporary pair.
//
// The temporary private key lives in host memory only inside the agreement record (wiped when the
// handle closes) or for the span of the answering call; agreed keys reach no trace.
#include <algorithm>
#include <array>
#include <memory>

#include "cardcmd/asymmetric.h"
#include "token/ecc_key.h"
#include "token/fresh_key.h"
#include "token/key_files.h"
#include "token/support.h"

using orv::ByteView;
using orv::token::ArgCheck;
using orv::token::ContainerRecord;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::LiveRecord;
using orv::token::SelectedContainer;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

// The own identifier the starting side keeps, and the identifiers a call passes on.
constexpr size_t kKeptIdMax = 32;
constexpr size_t kPassedIdMax = 64;
// Room for whatever the card answers to the agreement; the first 16 bytes are the key.
constexpr size_t kAgreementAnswerMax = 256;

using PrivateKey = std::array<uint8_t, cardcmd::kSm2PrivateKeyLength>;

// Behind an agreement handle from the first step until ORV_CloseHandle; never changed.
struct AgreementRecord {
    static constexpr frame::HandleKind kKind = frame::HandleKind::Agreement;
    uint32_t algId = 0;
    uint32_t idLen = 0;
    uint8_t id[kKeptIdMax] = {};
    token::Sm2PublicKey tempPublic{};
    PrivateKey tempPrivate{};
    char containerName[frame::kRecordNameSize] = {};
    DeviceHandle device = 0;

    AgreementRecord() = default;
    AgreementRecord(const AgreementRecord&) = delete;
    AgreementRecord& operator=(const AgreementRecord&) = delete;
    ~AgreementRecord() { orv::Wipe(this, sizeof(*this)); }
};

// 80 42 0C 0D with the fields; the first 16 bytes of the card's answer, or nothing when the
// command fails or the answer is shorter.
std::optional<token::FreshKey> Agree(DeviceHandle dev, uint8_t role, ByteView ownId,
                                     ByteView peerId, const ECCPUBLICKEYBLOB& peerTemp,
                                     const ECCPUBLICKEYBLOB& peerStatic,
                                     const token::Sm2PublicKey& ownTemp,
                                     const PrivateKey& ownPrivate) {
    const token::Sm2PublicKey peerTempKey = token::PublicKeyBytes(peerTemp);
    const token::Sm2PublicKey peerStaticKey = token::PublicKeyBytes(peerStatic);
    const cardcmd::EccAgreementInput in{
        role,        ownId,         peerId,
        peerTempKey, peerStaticKey, std::span<const uint8_t, 32>(ownTemp.data(), 32),
        ownPrivate,
    };
    std::array<uint8_t, kAgreementAnswerMax> answer{};
    const orv::ScopedWipe wipeAnswer(answer.data(), answer.size());
    const cardcmd::Response r = cardcmd::EccKeyAgreement(dev, in, answer);
    if (!r.ok() || r.length() < token::kFreshKeyLength) return std::nullopt;
    token::FreshKey key{};
    std::copy_n(answer.begin(), key.size(), key.begin());
    return key;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                         BYTE* pbID, ULONG ulIDLen,
                                                         HANDLE* phAgreementHandle) {
    static constexpr const char* kExport = "ORV_GenerateAgreementDataWithECC";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text(
            "ORV_GenerateAgreementDataWithECC begin, hContainer=%x, ulAlgId=%x, "
            "ulIDLen=%x",
            hContainer, ulAlgId, ulIDLen);
        // The record keeps the identifier in 32 bytes.
        if (!ArgCheck()
                 .pointers({hContainer, pTempECCPubKeyBlob, pbID, phAgreementHandle})
                 .range(ulIDLen <= kKeptIdMax)
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* container = LiveRecord<ContainerRecord>(hContainer);
        if (container == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);

        auto record = std::make_unique<AgreementRecord>();
        if (!token::EccTempKeyPair(container->device, record->tempPublic, record->tempPrivate))
            return Exit(kExport, "err2", SAR_FAIL);
        record->algId = ulAlgId;
        record->idLen = ulIDLen;
        std::copy_n(pbID, ulIDLen, record->id);
        std::copy(std::begin(container->name), std::end(container->name), record->containerName);
        record->device = container->device;

        token::FillPublicKeyBlob(record->tempPublic, *pTempECCPubKeyBlob);
        *phAgreementHandle = frame::Issue(std::move(record));
        trace::Text("ORV_GenerateAgreementDataWithECC end ok, phAgreementHandle=%x",
                    *phAgreementHandle);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                               ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                               ULONG ulIDLen, HANDLE* phKeyHandle) {
    static constexpr const char* kExport = "ORV_GenerateKeyWithECC";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GenerateKeyWithECC begin, hAgreementHandle=%x, ulIDLen=%x",
                    hAgreementHandle, ulIDLen);
        if (!ArgCheck()
                 .pointers(
                     {hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, phKeyHandle})
                 .range(ulIDLen <= kPassedIdMax)
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const AgreementRecord* record = LiveRecord<AgreementRecord>(hAgreementHandle);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);

        // The container named in the record, selected by name as the open export left it.
        ContainerRecord named;
        std::copy(std::begin(record->containerName), std::end(record->containerName), named.name);
        named.device = record->device;
        const SelectedContainer container(record->device, named);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        auto key =
            Agree(record->device, cardcmd::kAgreementInitiator, ByteView(record->id, record->idLen),
                  ByteView(pbID, ulIDLen), *pTempECCPubKeyBlob, *pECCPubKeyBlob, record->tempPublic,
                  record->tempPrivate);
        if (!key) return Exit(kExport, "err3", SAR_FAIL);
        const orv::ScopedWipe wipeKey(key->data(), key->size());

        *phKeyHandle = token::IssueSessionKey(record->algId, *key, record->device);
        trace::Text("ORV_GenerateKeyWithECC end ok, phKeyHandle=%x", *phKeyHandle);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    static constexpr const char* kExport = "ORV_GenerateAgreementDataAndKeyWithECC";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text(
            "ORV_GenerateAgreementDataAndKeyWithECC begin, hContainer=%x, ulAlgId=%x, "
            "ulIDLen=%x, ulSponsorIDLen=%x",
            hContainer, ulAlgId, ulIDLen, ulSponsorIDLen);
        if (!ArgCheck()
                 .pointers({hContainer, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob,
                            pTempECCPubKeyBlob, pbID, pbSponsorID, phKeyHandle})
                 .range(ulIDLen <= kPassedIdMax && ulSponsorIDLen <= kPassedIdMax)
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);

        const DeviceHandle dev = record->device;
        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        token::Sm2PublicKey tempPublic{};
        PrivateKey tempPrivate{};
        const orv::ScopedWipe wipePrivate(tempPrivate.data(), tempPrivate.size());
        if (!token::EccTempKeyPair(dev, tempPublic, tempPrivate))
            return Exit(kExport, "err3", SAR_FAIL);
        auto key = Agree(dev, cardcmd::kAgreementResponder, ByteView(pbID, ulIDLen),
                         ByteView(pbSponsorID, ulSponsorIDLen), *pSponsorTempECCPubKeyBlob,
                         *pSponsorECCPubKeyBlob, tempPublic, tempPrivate);
        if (!key) return Exit(kExport, "err4", SAR_FAIL);
        const orv::ScopedWipe wipeKey(key->data(), key->size());

        token::FillPublicKeyBlob(tempPublic, *pTempECCPubKeyBlob);
        *phKeyHandle = token::IssueSessionKey(ulAlgId, *key, dev);
        trace::Text("ORV_GenerateAgreementDataAndKeyWithECC end ok, phKeyHandle=%x", *phKeyHandle);
        return SAR_OK;
    });
}

}  // extern "C"
