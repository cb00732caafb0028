// Digests on the host (SHA-1, SHA-256, SM3), in one call or in parts.
#include "pkcs11/functions.h"
#include "pkcs11/operation.h"
namespace orv::p11::fn {

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    return InitOp(session, mechanism, CK_INVALID_HANDLE, Kind::Digest);
}

CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
             CK_ULONG_PTR digest_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv =
            EnterSinglePart(call, session, Kind::Digest, data, data_len, digest_len != nullptr, op);
        rv != CKR_OK)
        return rv;
    CK_RV rv = CKR_OK;
    if (AnsweredLength(op->digest.size(), digest, digest_len, rv))
        return Finish(call, rv, rv == CKR_OK);
    if (!op->digest.Update(ByteSpan(data, data_len)) || !op->digest.Final(digest))
        return Finish(call, CKR_GENERAL_ERROR);
    *digest_len = op->digest.size();
    return Finish(call, CKR_OK);
}

CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Digest, op); rv != CKR_OK) return rv;
    if (!InputOk(part, part_len)) return Finish(call, CKR_ARGUMENTS_BAD);
    op->multipart = true;
    if (!op->digest.Update(ByteSpan(part, part_len))) return Finish(call, CKR_GENERAL_ERROR);
    return CKR_OK;
}

// No key's value may be digested: the private keys never leave the card and the SM4 keys are
// sensitive.
CK_RV DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    if (ActiveOp(call, Kind::Digest) == nullptr) return CKR_OPERATION_NOT_INITIALIZED;
    Object* obj = nullptr;
    if (CK_RV rv = FindKey(call, key, obj); rv != CKR_OK) return Finish(call, rv);
    return Finish(call, CKR_KEY_INDIGESTIBLE);
}

CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Digest, op); rv != CKR_OK) return rv;
    CK_RV rv = CKR_OK;
    if (AnsweredLength(op->digest.size(), digest, digest_len, rv))
        return Finish(call, rv, rv == CKR_OK);
    if (!op->digest.Final(digest)) return Finish(call, CKR_GENERAL_ERROR);
    *digest_len = op->digest.size();
    return Finish(call, CKR_OK);
}
}  // namespace orv::p11::fn
