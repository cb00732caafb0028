// Encryption: SM2 with a public key through the card's external-key encryption, and SM4 with a
// session key on the card, in one call or in parts (ECB and CBC, raw or PKCS#7-padded).
#include <algorithm>

#include "pkcs11/functions.h"
#include "pkcs11/operation.h"
namespace orv::p11 {
namespace {

CK_RV Sm2Encrypt(Call& call, Op& op, ByteSpan plain, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (!op.result) {
        if (plain.empty() || plain.size() > kSm2MaxPlain) return CKR_DATA_LEN_RANGE;
        if (out == nullptr) {
            *outLen = Sm2CipherDerMaxLen(plain.size());
            return CKR_OK;
        }
        if (!call.token().device || call.token().device->dev == nullptr) return CKR_DEVICE_REMOVED;
        ECCPUBLICKEYBLOB pub = Sm2PointToBlob(op.point);
        // Room for all that one card answer can carry (256 bytes), whatever this ciphertext
        // should be: the token library writes what the card answers without knowing the
        // blob's size.
        Sm2CipherBlob blob(256);
        const ULONG sar = call.edge().ExtECCEncrypt(call.token().device->dev, &pub,
                                                    const_cast<BYTE*>(plain.data()),
                                                    static_cast<ULONG>(plain.size()), blob.get());
        if (sar != SAR_OK) return FromCard(sar);
        if (blob.get()->CipherLen != plain.size()) return CKR_DEVICE_ERROR;
        op.result = Sm2CipherToDer(blob);
    }
    return PutBytes(*op.result, out, outLen);
}

CK_RV Sm4Encrypt(Call& call, Op& op, ByteSpan in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (!op.mech.padded && in.size() % kSm4Block != 0) return CKR_DATA_LEN_RANGE;
    const size_t need = op.mech.padded ? (in.size() / kSm4Block + 1) * kSm4Block : in.size();
    CK_RV rv = CKR_OK;
    if (AnsweredLength(need, out, outLen, rv)) return rv;
    if (need == 0) {  // nothing to send the card
        *outLen = 0;
        return CKR_OK;
    }
    SecureBytes buf(std::max(need, kSm4Block));
    ULONG len = static_cast<ULONG>(buf.size());
    const ULONG sar = call.edge().Encrypt(op.symKey, Readable(const_cast<BYTE*>(in.data())),
                                          static_cast<ULONG>(in.size()), buf.data(), &len);
    rv = CardOutput(sar, len, need);
    if (rv != CKR_OK) return rv;
    return PutBytes(ByteSpan(buf.data(), need), out, outLen);
}

CK_RV Sm4EncryptUpdate(Call& call, Op& op, ByteSpan in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    const size_t total = op.pending + in.size();
    const size_t need = total - total % kSm4Block;
    CK_RV rv = CKR_OK;
    if (AnsweredLength(need, out, outLen, rv)) return rv;
    SecureBytes buf(std::max(need, kSm4Block));
    ULONG len = static_cast<ULONG>(buf.size());
    const ULONG sar = call.edge().EncryptUpdate(op.symKey, Readable(const_cast<BYTE*>(in.data())),
                                                static_cast<ULONG>(in.size()), buf.data(), &len);
    rv = CardOutput(sar, len, need);
    if (rv != CKR_OK) return rv;
    op.pending = total % kSm4Block;
    return PutBytes(ByteSpan(buf.data(), need), out, outLen);
}

CK_RV Sm4EncryptFinal(Call& call, Op& op, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (!op.mech.padded && op.pending != 0) return CKR_DATA_LEN_RANGE;
    const size_t need = op.mech.padded ? kSm4Block : 0;
    CK_RV rv = CKR_OK;
    if (AnsweredLength(need, out, outLen, rv)) return rv;
    if (need == 0) {
        *outLen = 0;
        return CKR_OK;
    }
    SecureBytes buf(kSm4Block);
    ULONG len = kSm4Block;
    const ULONG sar = call.edge().EncryptFinal(op.symKey, buf.data(), &len);
    rv = CardOutput(sar, len, need);
    if (rv != CKR_OK) return rv;
    return PutBytes(ByteSpan(buf.data(), need), out, outLen);
}

}  // namespace

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InitOp(session, mechanism, key, Kind::Encrypt);
}

CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
              CK_BYTE_PTR encrypted_data, CK_ULONG_PTR encrypted_data_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterSinglePart(call, session, Kind::Encrypt, data, data_len,
                                   encrypted_data_len != nullptr, op);
        rv != CKR_OK)
        return rv;
    if (!FitsUlong(data_len)) return Finish(call, CKR_DATA_LEN_RANGE);
    const ByteSpan in(data, data_len);
    CK_RV rv = op->mech.kind == MechKind::Sm2Encrypt
                   ? Sm2Encrypt(call, *op, in, encrypted_data, encrypted_data_len)
                   : Sm4Encrypt(call, *op, in, encrypted_data, encrypted_data_len);
    return Finish(call, rv, rv == CKR_OK && encrypted_data == nullptr);
}

CK_RV EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
                    CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Encrypt, op); rv != CKR_OK) return rv;
    if (!InputOk(part, part_len) || encrypted_part_len == nullptr)
        return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->mech.kind != MechKind::Sm4) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    if (!FitsUlong(part_len)) return Finish(call, CKR_DATA_LEN_RANGE);
    op->multipart = true;
    CK_RV rv =
        Sm4EncryptUpdate(call, *op, ByteSpan(part, part_len), encrypted_part, encrypted_part_len);
    return Finish(call, rv, rv == CKR_OK);
}

CK_RV EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_encrypted_part,
                   CK_ULONG_PTR last_encrypted_part_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Encrypt, op); rv != CKR_OK) return rv;
    if (last_encrypted_part_len == nullptr) return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->mech.kind != MechKind::Sm4) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    CK_RV rv = Sm4EncryptFinal(call, *op, last_encrypted_part, last_encrypted_part_len);
    return Finish(call, rv, rv == CKR_OK && last_encrypted_part == nullptr);
}
}  // namespace orv::p11::fn
