// Digests: SM3 on the card in one call, or on the host in parts (with the signer's identity value
// Z in front when an ID and an SM2 public key are given), and SHA-1 on the host through the
// platform layer, in one call or with a running state across the updates. The MACs are in
// mac.cpp.
#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

#include "cardcmd/digest.h"
#include "link/platform.h"
#include "swcrypto/sm3.h"
#include "token/support.h"

using orv::ByteView;
using orv::frame::ToDevice;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
namespace cardcmd = orv::cardcmd;
namespace frame = orv::frame;
namespace swcrypto = orv::swcrypto;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

constexpr uint32_t kSm3 = SGD_SM3;
constexpr uint32_t kSha1 = SGD_SHA1;
constexpr size_t kIdArea = cardcmd::kHashIdMax;  // 32
constexpr size_t kSm3Length = swcrypto::kSm3DigestSize;
constexpr size_t kSm2Coordinate = 32;
constexpr size_t kBlobFieldOffset = 32;  // where a coordinate sits in a blob's 64-byte field

// The record behind a hash handle.
struct HashRecord {
    static constexpr frame::HandleKind kKind = frame::HandleKind::Hash;
    uint32_t algId = 0;
    uint32_t idLen = 0;             // SM3: the signer ID's length
    uint8_t id[kIdArea] = {};       // SM3: the signer ID
    uint8_t pubKey[128] = {};       // SM3: X then Y of the signer's public key
    swcrypto::Sm3Context sm3 = {};  // SM3: the running digest, Z already in it with an ID
    std::unique_ptr<orv::platform::Sha1Stream> sha1;  // SHA-1: the running digest
    DeviceHandle device = 0;
    bool ended = false;  // DigestFinal ended the running digest

    HashRecord() = default;
    HashRecord(const HashRecord&) = delete;
    HashRecord& operator=(const HashRecord&) = delete;
    // The SHA-1 stream wipes its own state as it goes.
    ~HashRecord() {
        orv::Wipe(id, sizeof id);
        orv::Wipe(pubKey, sizeof pubKey);
        orv::Wipe(&sm3, sizeof sm3);
    }

    std::span<const uint8_t, 64> PublicKey() const {
        return std::span<const uint8_t, 64>(pubKey, 64);
    }
};

HashRecord* Hash(HANDLE hHash) {
    return token::LiveRecord<HashRecord>(hHash);
}

// SM3 (Z || M) on the card: the card computes Z from the ID and public key when there is an ID,
// then the message goes out in updates of at most 240 bytes (an empty one as one empty update).
// Every command needs 90 00. 0 with the digest in `out`, or -1.
int32_t CardSm3Digest(DeviceHandle dev, const HashRecord& record, ByteView message,
                      std::span<uint8_t, kSm3Length> out) {
    std::array<uint8_t, kSm3Length> z{};
    size_t zLength = 0;
    if (record.idLen > 0) {
        const cardcmd::Response r =
            cardcmd::HashIdentity(dev, ByteView(record.id, record.idLen), record.PublicKey(), z);
        if (!r.ok()) return -1;
        zLength = r.length();
    }
    // Each result is taken before its status word is looked at.
    cardcmd::Response r = cardcmd::HashInit(dev);
    if (!r.ok()) return -1;
    if (zLength > 0) {
        r = cardcmd::HashUpdate(dev, ByteView(z).first(zLength));
        if (!r.ok()) return -1;
    }
    size_t done = 0;
    do {
        const size_t n = std::min(cardcmd::kHashUpdateMax, message.size() - done);
        r = cardcmd::HashUpdate(dev, message.subspan(done, n));
        if (!r.ok()) return -1;
        done += n;
    } while (done < message.size());
    r = cardcmd::HashFinal(dev, out);
    if (!r.okWith(kSm3Length)) return -1;
    return 0;
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                       BYTE* pucID, ULONG ulIDLen, HANDLE* phHash) {
    static constexpr const char* kExport = "ORV_DigestInit";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_DigestInit begin, hDev=%x, ulAlgID=%x, ulIDLen=%x", ToDevice(hDev),
                    ulAlgID, ulIDLen);
        auto record = std::make_unique<HashRecord>();
        record->algId = ulAlgID;
        record->device = token::OpenDevice(hDev);
        if (record->device == 0) return Exit(kExport, "err00", SAR_INVALIDHANDLEERR);
        if (phHash == nullptr) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        // An ID needs its public key, and it must fit the record's area (and the card's command).
        if (ulIDLen != 0 && (pPubKey == nullptr || pucID == nullptr || ulIDLen > kIdArea))
            return Exit(kExport, "err01", SAR_INVALIDPARAMERR);
        if (ulAlgID == kSm3) {
            record->idLen = ulIDLen;
            if (ulIDLen != 0) std::copy_n(pucID, ulIDLen, record->id);
            if (pPubKey != nullptr) {
                std::copy_n(pPubKey->XCoordinate + kBlobFieldOffset, kSm2Coordinate,
                            record->pubKey);
                std::copy_n(pPubKey->YCoordinate + kBlobFieldOffset, kSm2Coordinate,
                            record->pubKey + kSm2Coordinate);
            }
            swcrypto::Sm3Init(record->sm3);
            if (ulIDLen != 0) {
                std::array<uint8_t, kSm3Length> z{};
                const std::span<const uint8_t, 32> x(record->pubKey, kSm2Coordinate);
                const std::span<const uint8_t, 32> y(record->pubKey + kSm2Coordinate,
                                                     kSm2Coordinate);
                if (swcrypto::ComputeSignerZ(ByteView(record->id, ulIDLen), x, y, z) !=
                    swcrypto::kSm3Ok)
                    return Exit(kExport, "err01", SAR_INVALIDPARAMERR);
                swcrypto::Sm3Update(record->sm3, z);
            }
        } else if (ulAlgID == kSha1) {
            record->sha1 = std::make_unique<orv::platform::Sha1Stream>();
            if (!record->sha1->ok()) return Exit(kExport, "err02", SAR_FAIL);
        }
        *phHash = frame::Issue(std::move(record));
        trace::Text("ORV_DigestInit end ok, phHash=%x", *phHash);
        return SAR_OK;
    });
}

ORV_EXPORT ULONG DEVAPI ORV_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                   ULONG* pulHashLen) {
    static constexpr const char* kExport = "ORV_Digest";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_Digest begin, hHash=%x, ulDataLen=%x", hHash, ulDataLen);
        if (!token::ArgCheck().pointers({hHash, pbData, pulHashLen}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ByteView message(pbData, ulDataLen);
        trace::Data(message);
        const HashRecord* record = Hash(hHash);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        std::array<uint8_t, 256> value{};
        size_t length = 0;
        if (record->algId == kSm3) {
            length = kSm3Length;
            if (pbHashData != nullptr) {
                if (!token::OutputFits(pbHashData, pulHashLen, length))
                    return Exit(kExport, "err5", SAR_BUFFER_TOO_SMALL);
                if (CardSm3Digest(record->device, *record, message,
                                  std::span<uint8_t, kSm3Length>(value.data(), kSm3Length)) != 0)
                    return Exit(kExport, "err2", SAR_HASHERR);
            }
        } else if (record->algId == kSha1) {
            uint32_t got = 0;
            if (orv::platform::HostSha1(message, value, &got) != 0)
                return Exit(kExport, "err3", SAR_HASHERR);
            length = got;
            if (!token::OutputFits(pbHashData, pulHashLen, length))
                return Exit(kExport, "err5", SAR_BUFFER_TOO_SMALL);
        } else {
            return Exit(kExport, "err4", SAR_HASHOBJERR);
        }
        *pulHashLen = static_cast<ULONG>(length);
        if (pbHashData != nullptr) {
            std::copy_n(value.begin(), length, pbHashData);
            trace::Data(ByteView(pbHashData, length));
        }
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    static constexpr const char* kExport = "ORV_DigestUpdate";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_DigestUpdate begin, hHash=%x", hHash);
        if (!token::ArgCheck().pointers({hHash, pbData}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ByteView data(pbData, ulDataLen);
        trace::Data(data);
        HashRecord* record = Hash(hHash);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (record->algId != kSm3 && record->algId != kSha1) return Exit(kExport, "err4", SAR_FAIL);
        // A digest that DigestFinal ended has no state left to extend.
        if (record->ended) return Exit(kExport, "err5", SAR_FAIL);
        if (record->algId == kSm3) {
            swcrypto::Sm3Update(record->sm3, data);
        } else if (!record->sha1->Update(data)) {
            return Exit(kExport, "err3", SAR_FAIL);
        }
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    static constexpr const char* kExport = "ORV_DigestFinal";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_DigestFinal begin, hHash=%x", hHash);
        if (hHash == nullptr) return Exit(kExport, "err0", SAR_HASHOBJERR);
        if (pulHashLen == nullptr) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        HashRecord* record = Hash(hHash);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (record->algId != kSm3 && record->algId != kSha1) return SAR_HASHOBJERR;
        std::array<uint8_t, kSm3Length> result{};
        const size_t length = record->algId == kSm3 ? kSm3Length : orv::platform::kSha1Length;
        // A length query leaves the running digest as it is; a final with an area ends it.
        if (pHashData != nullptr) {
            if (record->ended) return Exit(kExport, "err5", SAR_HASHOBJERR);
            if (!token::OutputFits(pHashData, pulHashLen, length))
                return Exit(kExport, "err6", SAR_BUFFER_TOO_SMALL);
            record->ended = true;
            if (record->algId == kSm3) {
                swcrypto::Sm3Final(record->sm3, result);
            } else if (!record->sha1->Final(
                           std::span<uint8_t, orv::platform::kSha1Length>(result.data(), length))) {
                return Exit(kExport, "err7", SAR_HASHERR);
            }
        }
        *pulHashLen = static_cast<ULONG>(length);
        if (pHashData != nullptr) std::copy_n(result.begin(), length, pHashData);
        trace::Text("ORV_DigestFinal end ok *pulHashLen = %d", static_cast<int>(length));
        trace::Data(result);
        return SAR_OK;
    });
}

}  // extern "C"
