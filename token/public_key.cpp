// The public key of a container's signing or exchange pair, as an ECC blob for an SM2 container
// and as an RSA blob for every other key type. Unlike the generating exports, this one writes
// every byte of the blob, the leading parts that carry no value as zeros.
#include <algorithm>
#include <array>
#include <cstring>

#include "cardcmd/asymmetric.h"
#include "token/ecc_key.h"
#include "token/key_files.h"
#include "token/rsa_key.h"
#include "token/support.h"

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

constexpr uint8_t kSelectedFile = 0x20;  // P1 of 80 34 and 80 D8: the selected file

bool ReadEccBlob(DeviceHandle dev, BOOL bSignFlag, ECCPUBLICKEYBLOB& blob) {
    const uint16_t fid =
        bSignFlag != 0 ? cardcmd::kSm2SigningPublicFile : cardcmd::kSm2ExchangePublicFile;
    if (!token::SelectKeyFile(dev, fid)) return false;
    token::Sm2PublicKey xy{};
    const cardcmd::Response r =
        cardcmd::EccReadKey(dev, kSelectedFile, 0x00, cardcmd::kSm2PublicKeyLength, xy);
    if (!r.okWith(xy.size())) return false;
    token::FillPublicKeyBlob(xy, blob);
    return true;
}

// Key type 1 is a 1024-bit key; 2, and a container without a key pair, are read as 2048 bits.
bool ReadRsaBlob(DeviceHandle dev, BOOL bSignFlag, uint32_t keyType, RSAPUBLICKEYBLOB& blob) {
    const uint16_t fid =
        bSignFlag != 0 ? cardcmd::kRsaSigningPublicFile : cardcmd::kRsaExchangePublicFile;
    if (!token::SelectKeyFile(dev, fid)) return false;
    token::RsaKey key;
    key.bits = keyType == frame::kRsa1024 ? 1024 : 2048;
    const auto le = static_cast<uint8_t>(key.k() & 0xFF);  // 00 asks for 256 bytes
    cardcmd::Response r = cardcmd::RsaReadKeyComponent(dev, kSelectedFile, cardcmd::kRsaModulus, le,
                                                       std::span(key.n).first(key.k()));
    if (!r.okWith(key.k())) return false;
    r = cardcmd::RsaReadKeyComponent(dev, kSelectedFile, cardcmd::kRsaExponent,
                                     static_cast<uint8_t>(token::kRsaExponentLength),
                                     std::span(key.e).first(token::kRsaExponentLength));
    if (!r.okWith(token::kRsaExponentLength)) return false;
    token::FillRsaPublicPart(key, blob);
    return true;
}

}  // namespace

extern "C" ORV_EXPORT ULONG DEVAPI ORV_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag,
                                                       BYTE* pbBlob, ULONG* pulBlobLen) {
    static constexpr const char* kExport = "ORV_ExportPublicKey";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ExportPublicKey begin, hContainer=%x, bSignFlag=%x", hContainer,
                    static_cast<uint32_t>(bSignFlag));
        // This export answers a missing argument with SAR_FAIL.
        if (hContainer == nullptr || pulBlobLen == nullptr) return Exit(kExport, "err0", SAR_FAIL);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;
        const bool sm2 = record->keyType == frame::kSm2;
        const size_t length = sm2 ? sizeof(ECCPUBLICKEYBLOB) : sizeof(RSAPUBLICKEYBLOB);

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        if (pbBlob == nullptr) {
            *pulBlobLen = static_cast<ULONG>(length);
            return Exit(kExport, "ok", SAR_OK);
        }
        if (!token::OutputFits(pbBlob, pulBlobLen, length))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);
        if (sm2) {
            ECCPUBLICKEYBLOB blob{};
            if (!ReadEccBlob(dev, bSignFlag, blob)) return Exit(kExport, "err3", SAR_FAIL);
            std::memcpy(pbBlob, &blob, sizeof blob);
        } else {
            RSAPUBLICKEYBLOB blob{};
            if (!ReadRsaBlob(dev, bSignFlag, record->keyType, blob))
                return Exit(kExport, "err4", SAR_FAIL);
            std::memcpy(pbBlob, &blob, sizeof blob);
        }
        *pulBlobLen = static_cast<ULONG>(length);
        return Exit(kExport, "ok", SAR_OK);
    });
}
