// Signatures with a container's private key on the card: PKCS#1 v1.5 over the caller's
// DigestInfo or over a host digest, RSA-PSS over the caller's digest or a host digest (the token
// library lays out the PSS block), SM2 over e or over SM3(Z | M); and the block to be signed,
// which verification computes the same way.
#include <cstring>
#include <optional>

#include "pkcs11/functions.h"
#include "pkcs11/operation.h"
namespace orv::p11 {

bool SingleShotOnly(const Mechanism& m) {
    return m.kind == MechKind::RsaPkcs || m.kind == MechKind::RsaPss || m.kind == MechKind::Sm2;
}

bool IsPss(const Mechanism& m) {
    return m.kind == MechKind::RsaPss || m.kind == MechKind::RsaHashPss;
}

namespace {

// The PSS hashes: the PKCS#11 digest mechanism, its MGF1 and the token library's identifier.
struct PssHash {
    CK_MECHANISM_TYPE mech;
    CK_RSA_PKCS_MGF_TYPE mgf;
    HashAlg alg;
    ULONG sgd;
};
constexpr PssHash kPssHashes[] = {
    {CKM_SHA_1, CKG_MGF1_SHA1, HashAlg::kSha1, SGD_SHA1},
    {CKM_SHA224, CKG_MGF1_SHA224, HashAlg::kSha224, ORV_SGD_SHA224},
    {CKM_SHA256, CKG_MGF1_SHA256, HashAlg::kSha256, SGD_SHA256},
    {CKM_SHA384, CKG_MGF1_SHA384, HashAlg::kSha384, ORV_SGD_SHA384},
    {CKM_SHA512, CKG_MGF1_SHA512, HashAlg::kSha512, ORV_SGD_SHA512},
};

ULONG SgdHash(HashAlg alg) {
    for (const PssHash& h : kPssHashes)
        if (h.alg == alg) return h.sgd;
    return 0;
}

}  // namespace

CK_RV PssParameter(const CK_MECHANISM& m, const Mechanism& mech, HashAlg& hash, size_t& salt) {
    if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_RSA_PKCS_PSS_PARAMS p;
    std::memcpy(&p, m.pParameter, sizeof p);
    for (const PssHash& h : kPssHashes) {
        if (h.mech != p.hashAlg) continue;
        if (p.mgf != h.mgf) return CKR_MECHANISM_PARAM_INVALID;
        if (mech.kind == MechKind::RsaHashPss && mech.hash != h.alg)
            return CKR_MECHANISM_PARAM_INVALID;
        hash = h.alg;
        salt = p.sLen;
        return CKR_OK;
    }
    return CKR_MECHANISM_PARAM_INVALID;
}

CK_RV HashUpdate(CK_SESSION_HANDLE session, Kind kind, CK_BYTE_PTR part, CK_ULONG part_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, kind, op); rv != CKR_OK) return rv;
    if (!InputOk(part, part_len)) return Finish(call, CKR_ARGUMENTS_BAD);
    if (SingleShotOnly(op->mech)) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    op->multipart = true;
    if (!op->digest.Update(ByteSpan(part, part_len))) return Finish(call, CKR_GENERAL_ERROR);
    return CKR_OK;
}

size_t SignatureLen(const Op& op) {
    return op.mech.keyType == CKK_RSA ? op.modulusLen : 64;
}

CK_RV ToBeSigned(Op& op, std::optional<ByteSpan> data, Bytes& tbs) {
    switch (op.mech.kind) {
        case MechKind::RsaPkcs:
            tbs.assign(data->begin(), data->end());
            return tbs.size() + 11 <= op.modulusLen ? CKR_OK : CKR_DATA_LEN_RANGE;
        case MechKind::Sm2:
            tbs.assign(data->begin(), data->end());
            return tbs.size() == 32 ? CKR_OK : CKR_DATA_LEN_RANGE;
        case MechKind::RsaPss:
            tbs.assign(data->begin(), data->end());
            return tbs.size() == HashSize(op.pssHash) ? CKR_OK : CKR_DATA_LEN_RANGE;
        case MechKind::RsaHash:
        case MechKind::RsaHashPss:
        case MechKind::Sm2Sm3: {
            Bytes digest(op.digest.size());
            if ((data && !op.digest.Update(*data)) || !op.digest.Final(digest.data()))
                return CKR_GENERAL_ERROR;
            tbs = op.mech.kind == MechKind::RsaHash ? DigestInfo(op.mech.hash, digest) : digest;
            return CKR_OK;
        }
        default:
            return CKR_MECHANISM_INVALID;
    }
}

namespace {

CK_RV CardSign(Call& call, Op& op, const Bytes& tbs, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (!call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;
    Bytes sig;
    if (IsPss(op.mech)) {
        // A token library without the export has no PSS to offer.
        if (call.edge().ExtRSASignPSS == nullptr) return CKR_FUNCTION_FAILED;
        BYTE buf[MAX_RSA_MODULUS_LEN] = {};
        ULONG len = sizeof buf;
        const ULONG sar = call.edge().ExtRSASignPSS(
            op.con, SgdHash(op.pssHash), static_cast<ULONG>(op.pssSalt),
            const_cast<BYTE*>(tbs.data()), static_cast<ULONG>(tbs.size()), buf, &len);
        if (sar != SAR_OK) return FromCard(sar);
        if (len != op.modulusLen) return CKR_DEVICE_ERROR;
        sig.assign(buf, buf + len);
    } else if (op.mech.keyType == CKK_RSA) {
        BYTE buf[MAX_RSA_MODULUS_LEN] = {};
        ULONG len = sizeof buf;
        const ULONG sar = call.edge().RSASignData(op.con, const_cast<BYTE*>(tbs.data()),
                                                  static_cast<ULONG>(tbs.size()), buf, &len);
        if (sar != SAR_OK) return FromCard(sar);
        if (len != op.modulusLen) return CKR_DEVICE_ERROR;
        sig.assign(buf, buf + len);
    } else {
        ECCSIGNATUREBLOB blob{};
        const ULONG sar = call.edge().ECCSignData(op.con, const_cast<BYTE*>(tbs.data()),
                                                  static_cast<ULONG>(tbs.size()), &blob);
        if (sar != SAR_OK) return FromCard(sar);
        sig = Sm2SignatureFromBlob(blob);
    }
    return PutBytes(sig, out, outLen);
}

}  // namespace

}  // namespace orv::p11

namespace orv::p11::fn {

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return InitOp(session, mechanism, key, Kind::Sign);
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterSinglePart(call, session, Kind::Sign, data, data_len,
                                   signature_len != nullptr, op);
        rv != CKR_OK)
        return rv;
    if (!FitsUlong(data_len)) return Finish(call, CKR_DATA_LEN_RANGE);
    // Data the mechanism cannot sign is refused before a length is given.
    if (op->mech.kind == MechKind::RsaPkcs && data_len + 11 > op->modulusLen)
        return Finish(call, CKR_DATA_LEN_RANGE);
    if (op->mech.kind == MechKind::Sm2 && data_len != 32) return Finish(call, CKR_DATA_LEN_RANGE);
    if (op->mech.kind == MechKind::RsaPss && data_len != HashSize(op->pssHash))
        return Finish(call, CKR_DATA_LEN_RANGE);
    CK_RV rv = CKR_OK;
    if (AnsweredLength(SignatureLen(*op), signature, signature_len, rv))
        return Finish(call, rv, rv == CKR_OK);
    Bytes tbs;
    if (rv = ToBeSigned(*op, ByteSpan(data, data_len), tbs); rv != CKR_OK) return Finish(call, rv);
    return Finish(call, CardSign(call, *op, tbs, signature, signature_len));
}

CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
    return HashUpdate(session, Kind::Sign, part, part_len);
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Sign, op); rv != CKR_OK) return rv;
    if (signature_len == nullptr) return Finish(call, CKR_ARGUMENTS_BAD);
    if (SingleShotOnly(op->mech)) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    CK_RV rv = CKR_OK;
    if (AnsweredLength(SignatureLen(*op), signature, signature_len, rv))
        return Finish(call, rv, rv == CKR_OK);
    Bytes tbs;
    if (rv = ToBeSigned(*op, std::nullopt, tbs); rv != CKR_OK) return Finish(call, rv);
    return Finish(call, CardSign(call, *op, tbs, signature, signature_len));
}

CK_RV SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR /*mechanism*/,
                      CK_OBJECT_HANDLE /*key*/) {
    return NotOffered(session);
}

CK_RV SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR /*data*/, CK_ULONG /*data_len*/,
                  CK_BYTE_PTR /*signature*/, CK_ULONG_PTR /*signature_len*/) {
    return NotOffered(session);
}
}  // namespace orv::p11::fn
