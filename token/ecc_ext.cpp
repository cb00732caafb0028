// SM2 with keys the caller supplies: verification, encryption, decryption and signature, each
// with the key written into the card's temporary key first, and a new pair generated in the
// temporary key and handed out whole.
//
// The signature and verification data go to the card unchanged: callers pass the digest e that
// the digest exports computed over Z and the message. Decrypted plaintext never reaches a trace.
#include <algorithm>
#include <array>

#include "cardcmd/asymmetric.h"
#include "token/ecc_key.h"
#include "token/support.h"

using orv::ByteView;
using orv::SecureBytes;
using orv::frame::ToDevice;
using orv::token::ArgCheck;
using orv::token::DeviceHandle;
using orv::token::Exit;
using orv::token::Guard;
using orv::token::Status;
namespace cardcmd = orv::cardcmd;
namespace token = orv::token;
namespace trace = orv::trace;

namespace {

constexpr uint8_t kTemporaryKey = 0x00;      // P1 of 80 3A and 80 3C: the temporary key
constexpr uint8_t kTemporaryPrivate = 0x80;  // P1 of 80 36: the temporary key's private part
constexpr uint8_t kPrivatePart = 0x01;       // P2 of 80 36

// 80 36 80 01 20 with the private key of the blob.
bool LoadPrivateKey(DeviceHandle dev, const ECCPRIVATEKEYBLOB& blob) {
    return cardcmd::EccWriteKey(dev, kTemporaryPrivate, kPrivatePart, token::PrivateKeyBytes(blob))
        .ok();
}

// ORV_ECCVerify and ORV_ExtECCVerify are one function under two names.
Status VerifyBody(const char* exportName, DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                  BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    const DeviceHandle dev = token::OpenDevice(hDev);
    trace::Text("%s begin, hDev=%x, ulDataLen=%x", exportName, ToDevice(hDev), ulDataLen);
    // These exports test their device handle before their pointers.
    if (dev == 0) return Exit(exportName, "err0", SAR_INVALIDHANDLEERR);
    // The data share one length byte with r and s.
    if (!ArgCheck()
             .pointers({pECCPubKeyBlob, pbData, pSignature})
             .range(ulDataLen <= token::kSm2VerifyDataMax)
             .ok())
        return Exit(exportName, "err1", SAR_INVALIDPARAMERR);

    if (!token::LoadEccPublicKey(dev, *pECCPubKeyBlob)) return Exit(exportName, "err2", SAR_FAIL);
    const auto rs = token::SignatureBytes(*pSignature);
    // An invalid signature and a card error are not told apart.
    if (!cardcmd::EccVerify(dev, ByteView(pbData, ulDataLen), rs).ok())
        return Exit(exportName, "err3", SAR_FAIL);
    return Exit(exportName, "ok", SAR_OK);
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                      BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    return Guard("ORV_ECCVerify", SAR_FAIL, [&]() -> ULONG {
        return VerifyBody("ORV_ECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                         BYTE* pbData, ULONG ulDataLen,
                                         PECCSIGNATUREBLOB pSignature) {
    return Guard("ORV_ExtECCVerify", SAR_FAIL, [&]() -> ULONG {
        return VerifyBody("ORV_ExtECCVerify", hDev, pECCPubKeyBlob, pbData, ulDataLen, pSignature);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                          BYTE* pbPlainText, ULONG ulPlainTextLen,
                                          PECCCIPHERBLOB pCipherText) {
    static constexpr const char* kExport = "ORV_ExtECCEncrypt";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = token::OpenDevice(hDev);
        trace::Text("ORV_ExtECCEncrypt begin, hDev=%x, ulPlainTextLen=%x", ToDevice(hDev),
                    ulPlainTextLen);
        if (dev == 0) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        // The ciphertext (the plaintext and 96 bytes) comes back in one length byte.
        if (!ArgCheck()
                 .pointers({pECCPubKeyBlob, pbPlainText, pCipherText})
                 .range(ulPlainTextLen <= token::kSm2CipherMax)
                 .ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);

        if (!token::LoadEccPublicKey(dev, *pECCPubKeyBlob)) return Exit(kExport, "err2", SAR_FAIL);
        const size_t expected = ulPlainTextLen + cardcmd::kSm2CipherOverhead;
        orv::Bytes card(expected);
        if (!cardcmd::EccEncrypt(dev, ByteView(pbPlainText, ulPlainTextLen), card).okWith(expected))
            return Exit(kExport, "err3", SAR_FAIL);

        token::FillCipherBlob(card, *pCipherText);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                          PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                          ULONG* pulPlainTextLen) {
    static constexpr const char* kExport = "ORV_ExtECCDecrypt";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = token::OpenDevice(hDev);
        trace::Text("ORV_ExtECCDecrypt begin, hDev=%x", ToDevice(hDev));
        if (dev == 0) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        if (!ArgCheck().pointers({pECCPriKeyBlob, pCipherText, pulPlainTextLen}).ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);
        // The ciphertext must fit one decryption command.
        const auto ciphertext = token::CardCiphertext(*pCipherText);
        if (!ciphertext) return Exit(kExport, "err1", SAR_INVALIDPARAMERR);
        const size_t length = pCipherText->CipherLen;
        if (!token::OutputFits(pbPlainText, pulPlainTextLen, length))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);

        if (!LoadPrivateKey(dev, *pECCPriKeyBlob)) return Exit(kExport, "err2", SAR_FAIL);
        SecureBytes plain(std::max<size_t>(length, 1));
        if (token::EccDecryptPlain(dev, kTemporaryKey, *ciphertext, plain.span()) < 0)
            return Exit(kExport, "err3", SAR_FAIL);

        if (pbPlainText != nullptr) std::copy_n(plain.begin(), length, pbPlainText);
        *pulPlainTextLen = static_cast<ULONG>(length);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                       BYTE* pbData, ULONG ulDataLen,
                                       PECCSIGNATUREBLOB pSignature) {
    static constexpr const char* kExport = "ORV_ExtECCSign";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = token::OpenDevice(hDev);
        trace::Text("ORV_ExtECCSign begin, hDev=%x, ulDataLen=%x", ToDevice(hDev), ulDataLen);
        if (dev == 0) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        // The data travel in one length byte.
        if (!ArgCheck()
                 .pointers({pECCPriKeyBlob, pbData, pSignature})
                 .range(ulDataLen <= token::kSm2SignDataMax)
                 .ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);

        if (!LoadPrivateKey(dev, *pECCPriKeyBlob)) return Exit(kExport, "err2", SAR_FAIL);
        std::array<uint8_t, cardcmd::kSm2SignatureLength> rs{};
        if (!cardcmd::EccSign(dev, kTemporaryKey, ByteView(pbData, ulDataLen), rs)
                 .okWith(rs.size()))
            return Exit(kExport, "err3", SAR_FAIL);

        token::FillSignatureBlob(rs, *pSignature);
        trace::Data(rs);
        return Exit(kExport, "ok", SAR_OK);
    });
}

// The texts of this export are its exits only.
ORV_EXPORT ULONG DEVAPI ORV_GenExtEccKey(DEVHANDLE hDev, BYTE* pbPubKey, ULONG* pulPubKeyLen,
                                         BYTE* pbPriKey, ULONG* pulPriKeyLen) {
    static constexpr const char* kExport = "ORV_GenExtEccKey";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = token::OpenDevice(hDev);
        if (dev == 0) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        if (!ArgCheck().pointers({pbPubKey, pulPubKeyLen, pbPriKey, pulPriKeyLen}).ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);
        // The areas are fixed: 64 bytes (X then Y) and 32 bytes. The two lengths only report
        // what was written, so whatever the caller left in them is not read.

        token::Sm2PublicKey pub{};
        std::array<uint8_t, cardcmd::kSm2PrivateKeyLength> priv{};
        orv::ScopedWipe wipe(priv.data(), priv.size());
        if (!token::EccTempKeyPair(dev, pub, priv)) return Exit(kExport, "err2", SAR_FAIL);

        std::copy(pub.begin(), pub.end(), pbPubKey);
        *pulPubKeyLen = static_cast<ULONG>(pub.size());
        std::copy(priv.begin(), priv.end(), pbPriKey);
        *pulPriKeyLen = static_cast<ULONG>(priv.size());
        return Exit(kExport, "ok", SAR_OK);
    });
}

}  // extern "C"
