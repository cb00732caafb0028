// SM2 key pairs of a container: generation of the signing or exchange pair, the import of an
// exchange pair from an enveloped key blob, signatures with the signing key and decryption with
// either private key.
//
// The signing pair lives in 00 0C / 00 0D, the exchange pair in 00 0A / 00 0B. All SM2 arithmetic
// is the card's; the host moves the 32-byte values in and out of the blobs' 64-byte fields.
#include <algorithm>
#include <array>

#include "cardcmd/asymmetric.h"
#include "token/ecc_key.h"
#include "token/key_files.h"
#include "token/support.h"
#include "token/unwrap.h"

using orv::ByteView;
using orv::SecureBytes;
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

constexpr uint8_t kSelectedFile = 0x20;     // P1 of 80 34 and 80 36: the selected file
constexpr uint8_t kSelectedPrivate = 0xA0;  // P1 of 80 36: the selected file's private part
constexpr uint8_t kFilePrivateKey = 0x40;   // P1 of 80 3C: the selected file's private key
constexpr uint8_t kPublicPart = 0x00;       // P2 of 80 34 and 80 36
constexpr uint8_t kPrivatePart = 0x01;
constexpr DWORD kSigningKeySpec = 2;

// The exchange pair of an import: X and Y into 00 0A, the private key into 00 0B.
bool WriteExchangePair(DeviceHandle dev, const token::Sm2PublicKey& xy, ByteView priv) {
    if (!token::SelectKeyFile(dev, cardcmd::kSm2ExchangePublicFile)) return false;
    cardcmd::Response r = cardcmd::EccWriteKey(dev, kSelectedFile, kPublicPart, xy);
    if (!r.ok() || !token::SelectKeyFile(dev, cardcmd::kSm2ExchangePrivateFile)) return false;
    r = cardcmd::EccWriteKey(dev, kSelectedPrivate, kPrivatePart, priv);
    return r.ok();
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                          ECCPUBLICKEYBLOB* pBlob) {
    static constexpr const char* kExport = "ORV_GenECCKeyPair";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GenECCKeyPair begin, hContainer=%x, ulAlgId=%x", hContainer, ulAlgId);
        // This export answers a missing argument with SAR_FAIL.
        if (hContainer == nullptr || pBlob == nullptr) return Exit(kExport, "err0", SAR_FAIL);
        ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        // The host authenticates and the key files are made before the algorithm is looked at.
        if (token::EnsureKeyFiles(dev, token::EccKeyFiles()) != 0)
            return Exit(kExport, "err3", SAR_FILEERR);
        uint8_t p1 = 0;
        uint8_t p2 = 0;
        uint16_t publicFile = 0;
        if (ulAlgId == SGD_SM2_1) {
            p1 = 0x4C;
            p2 = 0x0D;
            publicFile = cardcmd::kSm2SigningPublicFile;
        } else if (ulAlgId == SGD_SM2_3) {
            p1 = 0x4A;
            p2 = 0x0B;
            publicFile = cardcmd::kSm2ExchangePublicFile;
        } else {
            return Exit(kExport, "err4", SAR_KEYUSAGEERR);
        }

        cardcmd::Response r = cardcmd::EccGenerateKeyPair(dev, p1, p2);
        if (!r.ok()) return Exit(kExport, "err5", SAR_FAIL);
        token::Sm2PublicKey xy{};
        if (!token::SelectKeyFile(dev, publicFile)) return Exit(kExport, "err6", SAR_FAIL);
        r = cardcmd::EccReadKey(dev, kSelectedFile, kPublicPart, cardcmd::kSm2PublicKeyLength, xy);
        if (!r.okWith(xy.size())) return Exit(kExport, "err6", SAR_FAIL);

        token::FillPublicKeyBlob(xy, *pBlob);
        record->keyType = frame::kSm2;
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ImportECCKeyPair(HCONTAINER hContainer,
                                             PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    static constexpr const char* kExport = "ORV_ImportECCKeyPair";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ImportECCKeyPair begin, hContainer=%x", hContainer);
        if (!ArgCheck().pointers({hContainer, pEnvelopedKeyBlob}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        // The session key's ciphertext must fit one decryption command; a longer CipherLen
        // would also point past what the blob holds.
        const auto ciphertext = token::CardCiphertext(pEnvelopedKeyBlob->ECCCipherBlob);
        if (!ciphertext) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);

        // The session key, decrypted with the signing key.
        SecureBytes sessionKey(
            std::max<size_t>(ciphertext->size() - cardcmd::kSm2CipherOverhead, 1));
        const int32_t keyLength = token::EccContainerDecrypt(dev, cardcmd::kSm2SigningPrivateFile,
                                                             *ciphertext, sessionKey.span());
        if (keyLength < 0) return Exit(kExport, "err3", SAR_FAIL);
        sessionKey.resize(static_cast<size_t>(keyLength));

        // The private key, decrypted with the session key.
        const ByteView encrypted(pEnvelopedKeyBlob->cbEncryptedPriKey + token::kSm2FieldOffset,
                                 token::kSm2Value);
        SecureBytes priv(encrypted.size());
        size_t privLength = 0;
        if (token::SymUnwrap(dev, pEnvelopedKeyBlob->ulSymmAlgID, sessionKey, encrypted,
                             priv.span(), &privLength) != 0 ||
            privLength != cardcmd::kSm2PrivateKeyLength)
            return Exit(kExport, "err4", SAR_FAIL);

        if (!WriteExchangePair(dev, token::PublicKeyBytes(pEnvelopedKeyBlob->PubKey), priv))
            return Exit(kExport, "err5", SAR_FAIL);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                        PECCSIGNATUREBLOB pSignature) {
    static constexpr const char* kExport = "ORV_ECCSignData";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_ECCSignData begin, hContainer=%x, ulDataLen=%x", hContainer, ulDataLen);
        // The data travel in one length byte.
        if (!ArgCheck()
                 .pointers({hContainer, pbData, pSignature})
                 .range(ulDataLen <= token::kSm2SignDataMax)
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (record->keyType != frame::kSm2) return Exit(kExport, "err2", SAR_INVALIDPARAMERR);
        const DeviceHandle dev = record->device;

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err3", SAR_FILEERR);
        std::array<uint8_t, cardcmd::kSm2SignatureLength> rs{};
        if (!token::SelectKeyFile(dev, cardcmd::kSm2SigningPrivateFile))
            return Exit(kExport, "err4", SAR_FAIL);
        if (!cardcmd::EccSign(dev, kFilePrivateKey, ByteView(pbData, ulDataLen), rs)
                 .okWith(rs.size()))
            return Exit(kExport, "err4", SAR_FAIL);

        token::FillSignatureBlob(rs, *pSignature);
        trace::Data(rs);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_PrvKeyDecrypt(HCONTAINER hContainer, DWORD dwKeySpec,
                                          PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                          ULONG* pulPlainTextLen) {
    static constexpr const char* kExport = "ORV_PrvKeyDecrypt";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_PrvKeyDecrypt begin, hContainer=%x, dwKeySpec=%x", hContainer, dwKeySpec);
        const uint16_t keyFile = dwKeySpec == kSigningKeySpec ? cardcmd::kSm2SigningPrivateFile
                                                              : cardcmd::kSm2ExchangePrivateFile;
        if (!ArgCheck().pointers({hContainer, pCipherText, pulPlainTextLen}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        // The ciphertext must fit one decryption command.
        const auto ciphertext = token::CardCiphertext(*pCipherText);
        if (!ciphertext) return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;
        const size_t length = pCipherText->CipherLen;
        if (!token::OutputFits(pbPlainText, pulPlainTextLen, length))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        if (record->keyType != frame::kSm2) return Exit(kExport, "err3", SAR_FAIL);
        SecureBytes plain(std::max<size_t>(length, 1));
        if (token::EccContainerDecrypt(dev, keyFile, *ciphertext, plain.span()) < 0)
            return Exit(kExport, "err4", SAR_FAIL);

        if (pbPlainText != nullptr) std::copy_n(plain.begin(), length, pbPlainText);
        *pulPlainTextLen = static_cast<ULONG>(length);
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
