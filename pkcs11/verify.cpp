// Signature checks with public values on the host: a public key's own attributes, the public
// key of a private key's pair, or the key read from the card.
#include <optional>

#include "pkcs11/functions.h"
#include "pkcs11/operation.h"
namespace orv::p11 {
namespace {

bool SignatureValid(const Op& op, const Bytes& tbs, ByteSpan sig) {
    if (IsPss(op.mech)) return RsaVerifyPss(op.n, op.e, op.pssHash, op.pssSalt, tbs, sig);
    if (op.mech.keyType == CKK_RSA) return RsaVerifyPkcs1(op.n, op.e, tbs, sig);
    return Sm2VerifyDigest(op.point, tbs, sig);
}

}  // namespace

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InitOp(session, mechanism, key, Kind::Verify);
}

namespace {

CK_RV CheckSignature(Op& op, std::optional<ByteSpan> data, CK_BYTE_PTR signature,
                     CK_ULONG signature_len) {
    if (signature == nullptr) return CKR_ARGUMENTS_BAD;
    if (signature_len != SignatureLen(op)) return CKR_SIGNATURE_LEN_RANGE;
    Bytes tbs;
    if (CK_RV rv = ToBeSigned(op, data, tbs); rv != CKR_OK) return rv;
    return SignatureValid(op, tbs, ByteSpan(signature, signature_len)) ? CKR_OK
                                                                       : CKR_SIGNATURE_INVALID;
}

}  // namespace

CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG signature_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterSinglePart(call, session, Kind::Verify, data, data_len, true, op);
        rv != CKR_OK)
        return rv;
    return Finish(call, CheckSignature(*op, ByteSpan(data, data_len), signature, signature_len));
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
    return HashUpdate(session, Kind::Verify, part, part_len);
}

CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Verify, op); rv != CKR_OK) return rv;
    if (SingleShotOnly(op->mech)) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    return Finish(call, CheckSignature(*op, std::nullopt, signature, signature_len));
}

CK_RV VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR /*mechanism*/,
                        CK_OBJECT_HANDLE /*key*/) {
    return NotOffered(session);
}

CK_RV VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR /*signature*/,
                    CK_ULONG /*signature_len*/, CK_BYTE_PTR /*data*/, CK_ULONG_PTR /*data_len*/) {
    return NotOffered(session);
}
}  // namespace orv::p11::fn
