// RSA key pairs and PKCS#1 v1.5 signatures: a signing pair generated in a container, a pair
// generated in the card's temporary key and handed out whole, an exchange pair imported under a
// wrapped session key, signatures with the container's signing key, verification with a caller's
// public key, and the kind of key pair a container holds.
//
// The card keeps RSA numbers least-significant byte first; the command builders reverse them, so
// everything here is most-significant byte first. A 2048-bit block or modulus travels as two
// 128-byte halves, the low-order half first.
#include <algorithm>
#include <array>
#include <cstring>

#include "cardcmd/asymmetric.h"
#include "token/key_files.h"
#include "token/rsa_key.h"
#include "token/support.h"
#include "token/unwrap.h"

using orv::ByteView;
using orv::SecureBytes;
using orv::frame::ToDevice;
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

constexpr uint8_t kTemporaryKey = 0x00;  // P1 of 80 D8 and 80 D2: the temporary key
constexpr uint8_t kSelectedFile = 0x20;  // P1 of 80 D8 and 80 D2: the selected file's public part
constexpr uint8_t kSelectedPrivate = 0xA0;  // P1 of 80 D2: the selected file's private part
constexpr uint8_t kFilePrivateKey = 0x40;   // P1 of 80 F8: the selected file's private key
// The most encrypted key material an import takes: a DER 2048-bit private key is about 1.2 KB.
constexpr size_t kEncryptedKeyMax = 2048;

// One component read with 80 D8 into the first `length` bytes of its record field; the card must
// answer exactly that many bytes.
bool ReadComponent(DeviceHandle dev, uint8_t p1, uint8_t number, std::span<uint8_t> field,
                   size_t length) {
    const auto le = static_cast<uint8_t>(length & 0xFF);  // 00 asks for 256 bytes
    return cardcmd::RsaReadKeyComponent(dev, p1, number, le, field.first(length)).okWith(length);
}

// The public key of the selected file or the temporary key: n, then e.
bool ReadPublicKey(DeviceHandle dev, uint8_t p1, RsaKey& key) {
    return ReadComponent(dev, p1, cardcmd::kRsaModulus, key.n, key.k()) &&
           ReadComponent(dev, p1, cardcmd::kRsaExponent, key.e, token::kRsaExponentLength);
}

bool WriteComponent(DeviceHandle dev, uint8_t p1, uint8_t number, ByteView value) {
    return cardcmd::RsaWriteKeyComponent(dev, p1, number, value).ok();
}

// The exchange pair of an import: e and n into 00 1A, the CRT parts into 00 1B.
bool WriteExchangePair(DeviceHandle dev, const RsaKey& key) {
    if (!token::SelectKeyFile(dev, cardcmd::kRsaExchangePublicFile)) return false;
    if (!WriteComponent(dev, kSelectedFile, cardcmd::kRsaExponent, key.exponent())) return false;
    if (!cardcmd::RsaWriteModulus(dev, kSelectedFile, key.modulus()).ok()) return false;
    if (!token::SelectKeyFile(dev, cardcmd::kRsaExchangePrivateFile)) return false;
    return WriteComponent(dev, kSelectedPrivate, cardcmd::kRsaPrimeP, key.half(key.p)) &&
           WriteComponent(dev, kSelectedPrivate, cardcmd::kRsaPrimeQ, key.half(key.q)) &&
           WriteComponent(dev, kSelectedPrivate, cardcmd::kRsaCoefficient, key.half(key.qInv)) &&
           WriteComponent(dev, kSelectedPrivate, cardcmd::kRsaExponentP, key.half(key.dP)) &&
           WriteComponent(dev, kSelectedPrivate, cardcmd::kRsaExponentQ, key.half(key.dQ));
}

// A record part into the right-hand end of a blob field.
template <size_t N>
void ToField(ByteView value, BYTE (&field)[N]) {
    std::copy(value.begin(), value.end(), field + N - value.size());
}

// The private key with the signing key of the selected file on a k-byte block; the card's answer
// must be k bytes.
bool PrivateKeyBlock(DeviceHandle dev, ByteView block, std::span<uint8_t> result) {
    return cardcmd::RsaPrivateKeyBlock(dev, kFilePrivateKey, block, result).okWith(block.size());
}

}  // namespace

extern "C" {

ORV_EXPORT ULONG DEVAPI ORV_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen,
                                         RSAPRIVATEKEYBLOB* pBlob) {
    static constexpr const char* kExport = "ORV_GenExtRSAKey";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = token::OpenDevice(hDev);
        trace::Text("ORV_GenExtRSAKey begin, hDev=%x, ulBitsLen=%x", ToDevice(hDev), ulBitsLen);
        // This export tests its device handle before its blob.
        if (dev == 0) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        if (pBlob == nullptr || !token::RsaBitsOk(ulBitsLen))
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);

        const uint8_t p1 = ulBitsLen == 1024 ? 0x80 : 0xC0;
        if (!cardcmd::RsaGenerateKeyPair(dev, p1, 0x80).ok())
            return Exit(kExport, "err2", SAR_GENRSAKEYERR);
        RsaKey key;
        key.bits = ulBitsLen;
        const size_t half = key.k() / 2;
        if (!ReadPublicKey(dev, kTemporaryKey, key) ||
            !ReadComponent(dev, kTemporaryKey, cardcmd::kRsaExponentP, key.dP, half) ||
            !ReadComponent(dev, kTemporaryKey, cardcmd::kRsaExponentQ, key.dQ, half) ||
            !ReadComponent(dev, kTemporaryKey, cardcmd::kRsaPrimeP, key.p, half) ||
            !ReadComponent(dev, kTemporaryKey, cardcmd::kRsaPrimeQ, key.q, half) ||
            !ReadComponent(dev, kTemporaryKey, cardcmd::kRsaCoefficient, key.qInv, half))
            return Exit(kExport, "err3", SAR_GENRSAKEYERR);

        // The blob changes only once the whole pair has been read. The card gives no d: its
        // part of the field is zero.
        token::FillRsaPublicPart(key, *pBlob);
        std::fill(pBlob->PrivateExponent + token::kRsaModulusField - key.k(),
                  std::end(pBlob->PrivateExponent), BYTE{0});
        ToField(key.half(key.p), pBlob->Prime1);
        ToField(key.half(key.q), pBlob->Prime2);
        ToField(key.half(key.dP), pBlob->Prime1Exponent);
        ToField(key.half(key.dQ), pBlob->Prime2Exponent);
        ToField(key.half(key.qInv), pBlob->Coefficient);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                          RSAPUBLICKEYBLOB* pBlob) {
    static constexpr const char* kExport = "ORV_GenRSAKeyPair";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GenRSAKeyPair begin, hContainer=%x, ulBitsLen=%x", hContainer, ulBitsLen);
        if (!ArgCheck().pointers({hContainer, pBlob}).range(token::RsaBitsOk(ulBitsLen)).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);
        if (token::EnsureKeyFiles(dev, token::RsaKeyFiles(ulBitsLen)) != 0)
            return Exit(kExport, "err3", SAR_GENRSAKEYERR);
        const uint8_t p1 = ulBitsLen == 1024 ? 0x1C : 0x5C;
        if (!cardcmd::RsaGenerateKeyPair(dev, p1, 0x1D).ok())
            return Exit(kExport, "err4", SAR_GENRSAKEYERR);
        RsaKey key;
        key.bits = ulBitsLen;
        if (!token::SelectKeyFile(dev, cardcmd::kRsaSigningPublicFile) ||
            !ReadPublicKey(dev, kSelectedFile, key))
            return Exit(kExport, "err5", SAR_GENRSAKEYERR);

        token::FillRsaPublicPart(key, *pBlob);
        record->keyType = ulBitsLen == 2048 ? frame::kRsa2048 : frame::kRsa1024;
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                             BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                             BYTE* pbEncryptedData, ULONG ulEncryptedDataLen) {
    static constexpr const char* kExport = "ORV_ImportRSAKeyPair";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text(
            "ORV_ImportRSAKeyPair begin, hContainer=%x, ulSymAlgId=%x, ulWrappedKeyLen=%x, "
            "ulEncryptedDataLen=%x",
            hContainer, ulSymAlgId, ulWrappedKeyLen, ulEncryptedDataLen);
        // The wrapped key is one block of a key size the card knows.
        if (!ArgCheck()
                 .pointers({hContainer, pbWrappedKey, pbEncryptedData})
                 .range(ulWrappedKeyLen == 128 || ulWrappedKeyLen == 256)
                 .range(ulEncryptedDataLen <= kEncryptedKeyMax)
                 .ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        const DeviceHandle dev = record->device;

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err2", SAR_FILEERR);

        // The session key, unwrapped with the signing key.
        const ByteView wrapped(pbWrappedKey, ulWrappedKeyLen);
        SecureBytes block(wrapped.size());
        if (!token::SelectKeyFile(dev, cardcmd::kRsaSigningPrivateFile) ||
            !PrivateKeyBlock(dev, wrapped, block.span()))
            return Exit(kExport, "err3", SAR_RSADECERR);
        const auto unpadded = token::Pkcs1Type2Unpad(block, block.size());
        if (!unpadded) return Exit(kExport, "err4", SAR_RSADECERR);
        const SecureBytes sessionKey(*unpadded);

        // The private key, decrypted with it and decoded; nothing is written before it decodes.
        SecureBytes der(ulEncryptedDataLen);
        size_t derLength = 0;
        if (token::SymUnwrap(dev, ulSymAlgId, sessionKey, ByteView(pbEncryptedData, der.size()),
                             der.span(), &derLength) != 0)
            return Exit(kExport, "err5", SAR_RSADECERR);
        RsaKey key;
        if (token::DecodeRsaPrivateKeyDer(der.view().first(derLength), key) != 0)
            return Exit(kExport, "err6", SAR_RSADECERR);

        if (!WriteExchangePair(dev, key)) return Exit(kExport, "err7", SAR_FAIL);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                        BYTE* pbSignature, ULONG* pulSignLen) {
    static constexpr const char* kExport = "ORV_RSASignData";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_RSASignData begin, hContainer=%x, ulDataLen=%x", hContainer, ulDataLen);
        if (!ArgCheck().pointers({hContainer, pbData, pulSignLen}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        if (record->keyType != frame::kRsa1024 && record->keyType != frame::kRsa2048)
            return Exit(kExport, "err2", SAR_INVALIDPARAMERR);
        const DeviceHandle dev = record->device;
        const size_t k = 128 * size_t{record->keyType};
        if (!token::OutputFits(pbSignature, pulSignLen, k))
            return Exit(kExport, "err30", SAR_BUFFER_TOO_SMALL);

        const SelectedContainer container(dev, *record);
        if (!container.ok()) return Exit(kExport, "err3", SAR_FILEERR);
        // No DigestInfo is added: the caller hands in exactly what is formatted and signed.
        const auto block = token::Pkcs1Type1Pad(ByteView(pbData, ulDataLen), k);
        if (!block) return Exit(kExport, "err4", SAR_RSADECERR);
        orv::Bytes signature(k);
        if (!token::SelectKeyFile(dev, cardcmd::kRsaSigningPrivateFile) ||
            !PrivateKeyBlock(dev, *block, signature))
            return Exit(kExport, "err5", SAR_RSADECERR);

        if (pbSignature != nullptr) {
            std::copy(signature.begin(), signature.end(), pbSignature);
            trace::Data(signature);
        }
        *pulSignLen = static_cast<ULONG>(k);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                      BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                      ULONG ulSignLen) {
    static constexpr const char* kExport = "ORV_RSAVerify";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        const DeviceHandle dev = token::OpenDevice(hDev);
        trace::Text("ORV_RSAVerify begin, hDev=%x, ulDataLen=%x, ulSignLen=%x", ToDevice(hDev),
                    ulDataLen, ulSignLen);
        // This export tests its device handle before its pointers.
        if (dev == 0) return Exit(kExport, "err0", SAR_INVALIDHANDLEERR);
        if (!ArgCheck().pointers({pRSAPubKeyBlob, pbData, pbSignature}).ok())
            return Exit(kExport, "err1", SAR_INVALIDPARAMERR);
        RsaKey key;
        if (!token::RsaPublicFromBlob(*pRSAPubKeyBlob, key))
            return Exit(kExport, "err7", SAR_INVALIDPARAMERR);

        if (!token::LoadRsaPublicKey(dev, key)) return Exit(kExport, "err2", SAR_RSAENCERR);
        if (ulSignLen != key.k()) return Exit(kExport, "err3", SAR_RSAENCERR);
        orv::Bytes block(key.k());
        if (!cardcmd::RsaPublicKeyBlock(dev, ByteView(pbSignature, ulSignLen), block)
                 .okWith(key.k()))
            return Exit(kExport, "err4", SAR_RSAENCERR);
        const auto signedData = token::Pkcs1Type1Unpad(block, key.k());
        if (!signedData) return Exit(kExport, "err5", SAR_RSAENCERR);
        if (signedData->size() != ulDataLen ||
            !std::equal(signedData->begin(), signedData->end(), pbData))
            return Exit(kExport, "err6", SAR_RSAENCERR);
        return Exit(kExport, "ok", SAR_OK);
    });
}

ORV_EXPORT ULONG DEVAPI ORV_GetRsaType(HCONTAINER hContainer, ULONG* pulType) {
    static constexpr const char* kExport = "ORV_GetRsaType";
    return Guard(kExport, SAR_FAIL, [&]() -> ULONG {
        trace::Text("ORV_GetRsaType begin, hContainer=%x", hContainer);
        if (!ArgCheck().pointers({hContainer, pulType}).ok())
            return Exit(kExport, "err0", SAR_INVALIDPARAMERR);
        const ContainerRecord* record = LiveRecord<ContainerRecord>(hContainer);
        if (record == nullptr) return Exit(kExport, "err1", SAR_INVALIDHANDLEERR);
        *pulType = token::ContainerTypeOf(*record);
        trace::Text("ORV_GetRsaType end ok, pulType=%x", *pulType);
        return SAR_OK;
    });
}

}  // extern "C"
