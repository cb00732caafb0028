// Starting, finding and ending the operation a session runs: the Init calls' checks of the
// mechanism and the key (its container opened and kept with it, its public values read), and
// the calls this module does not offer.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <string>

#include "pkcs11/functions.h"
#include "pkcs11/operation.h"
namespace orv::p11 {
namespace {

// DER of the SM2 curve's object identifier 1.2.156.10197.1.301, CKA_EC_PARAMS of SM2 keys.
constexpr uint8_t kSm2CurveOid[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

// A container kept open for a private key's operations, so that each signature costs the
// signature alone and not the search for the container as well.
struct ContainerPayload final : ObjectPayload {
    ContainerPayload(const Edge& e, HAPPLICATION a, HCONTAINER c) : edge(e), app(a), con(c) {}
    ~ContainerPayload() override {
        if (con != nullptr && !ModuleExiting()) edge.CloseContainer(con);
    }
    const Edge& edge;
    HAPPLICATION app;
    HCONTAINER con;
};

}  // namespace

Op* ActiveOp(Call& call, Kind kind) {
    CryptoOp* op = call.session().op.get();
    if (op == nullptr || op->kind != kind) return nullptr;
    return static_cast<Op*>(op);
}

CK_RV EnterOp(Call& call, CK_SESSION_HANDLE session, Kind kind, Op*& op) {
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    op = ActiveOp(call, kind);
    return op == nullptr ? CKR_OPERATION_NOT_INITIALIZED : CKR_OK;
}

CK_RV EnterSinglePart(Call& call, CK_SESSION_HANDLE session, Kind kind, const void* data,
                      CK_ULONG len, bool outLenGiven, Op*& op) {
    if (CK_RV rv = EnterOp(call, session, kind, op); rv != CKR_OK) return rv;
    if (!InputOk(data, len) || !outLenGiven) return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->multipart) return Finish(call, CKR_OPERATION_ACTIVE);
    return CKR_OK;
}

CK_RV Finish(Call& call, CK_RV rv, bool keep) {
    if (!keep && rv != CKR_BUFFER_TOO_SMALL) call.session().op.reset();
    return rv;
}

bool AnsweredLength(size_t need, CK_BYTE_PTR out, CK_ULONG_PTR outLen, CK_RV& rv) {
    if (outLen == nullptr) {
        rv = CKR_ARGUMENTS_BAD;
        return true;
    }
    if (out == nullptr) {
        *outLen = need;
        rv = CKR_OK;
        return true;
    }
    if (*outLen < need) {
        *outLen = need;
        rv = CKR_BUFFER_TOO_SMALL;
        return true;
    }
    return false;
}

bool InputOk(const void* data, CK_ULONG len) {
    return data != nullptr || len == 0;
}

bool FitsUlong(CK_ULONG len) {
    return len <= std::numeric_limits<ULONG>::max() - 2 * 16;
}

BYTE* Readable(CK_BYTE_PTR data) {
    static BYTE none = 0;
    return data != nullptr ? data : &none;
}

CK_RV FromCard(ULONG sar) {
    return sar == SAR_BUFFER_TOO_SMALL ? CKR_DEVICE_ERROR : FromSar(sar);
}

CK_RV CardOutput(ULONG sar, ULONG got, size_t expect) {
    if (sar != SAR_OK) return FromCard(sar);
    return got == expect ? CKR_OK : CKR_DEVICE_ERROR;
}

// ---- Keys ----------------------------------------------------------------------------------

CK_RV FindKey(Call& call, CK_OBJECT_HANDLE handle, Object*& key) {
    key = FindObject(call, handle);
    if (key != nullptr) return CKR_OK;
    Token& token = call.token();
    auto it = token.objects.find(handle);
    if (it != token.objects.end() && it->second->isPrivate && !token.UserIn())
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_KEY_HANDLE_INVALID;
}

namespace {

bool IsSm2Key(const Object& key) {
    auto it = key.attrs.find(CKA_EC_PARAMS);
    if (it != key.attrs.end())
        return std::equal(it->second.begin(), it->second.end(), std::begin(kSm2CurveOid),
                          std::end(kSm2CurveOid));
    return key.containerType == CONTAINER_TYPE_SM2;
}

Bytes StripZeros(ByteSpan v) {
    size_t skip = 0;
    while (skip < v.size() && v[skip] == 0)
        ++skip;
    return Bytes(v.begin() + static_cast<ptrdiff_t>(skip), v.end());
}

// The uncompressed point of CKA_EC_POINT: the DER OCTET STRING around 04 | X | Y, or the bare
// 65 bytes as some applications give them.
bool PointFromEcPoint(ByteSpan v, Sm2Point& p) {
    if (v.size() == 67 && v[0] == 0x04 && v[1] == 65) v = v.subspan(2);
    if (v.size() != 65 || v[0] != 0x04) return false;
    std::memcpy(p.x, v.data() + 1, 32);
    std::memcpy(p.y, v.data() + 33, 32);
    return true;
}

// The other objects of a key pair: the public key that goes with a private key.
const Object* PublicKeyOfPair(Token& token, const Object& key) {
    for (auto& [h, o] : token.objects)
        if (o->source == Source::PublicKey && o->container == key.container && o->use == key.use)
            return o.get();
    return nullptr;
}

// The container of a key, open: kept with the key object between operations.
CK_RV OpenContainerOf(Call& call, Object& key, Op& op) {
    Token& token = call.token();
    if (auto* kept = dynamic_cast<ContainerPayload*>(key.payload.get());
        kept != nullptr && kept->app == token.happ && kept->con != nullptr) {
        op.con = kept->con;
        op.keepContainer = key.payload;
        return CKR_OK;
    }
    if (token.happ == nullptr || key.container.empty()) return CKR_KEY_HANDLE_INVALID;
    std::string name = key.container;
    HCONTAINER con = nullptr;
    const ULONG sar = call.edge().OpenContainer(token.happ, name.data(), &con);
    if (sar != SAR_OK || con == nullptr)
        return sar == SAR_FILEERR ? CKR_KEY_HANDLE_INVALID : FromCard(sar);
    auto payload = std::make_shared<ContainerPayload>(call.edge(), token.happ, con);
    key.payload = payload;
    op.con = con;
    op.keepContainer = std::move(payload);
    return CKR_OK;
}

// The public values of a key (RSA n and e, or the SM2 point): from its own attributes, from the
// public key of its pair, or read from the card.
CK_RV LoadPublicValues(Call& call, const Object& key, Op& op) {
    const bool rsa = op.mech.keyType == CKK_RSA;
    auto fromAttrs = [&](const Object& o) -> bool {
        if (rsa) {
            auto n = o.attrs.find(CKA_MODULUS);
            auto e = o.attrs.find(CKA_PUBLIC_EXPONENT);
            if (n == o.attrs.end() || e == o.attrs.end()) return false;
            op.n = StripZeros(n->second);
            op.e = StripZeros(e->second);
            return !op.n.empty() && !op.e.empty();
        }
        auto p = o.attrs.find(CKA_EC_POINT);
        return p != o.attrs.end() && PointFromEcPoint(p->second, op.point);
    };
    if (fromAttrs(key)) return CKR_OK;
    if (key.source == Source::PrivateKey)
        if (const Object* pub = PublicKeyOfPair(call.token(), key); pub && fromAttrs(*pub))
            return CKR_OK;
    if (key.container.empty()) return CKR_KEY_HANDLE_INVALID;

    OpenedContainer con(call.edge(), call.token().happ, key.container);
    if (con.status() != SAR_OK) return CKR_KEY_HANDLE_INVALID;
    BYTE blob[sizeof(RSAPUBLICKEYBLOB)] = {};
    ULONG len = sizeof blob;
    const ULONG sar =
        call.edge().ExportPublicKey(con.handle(), key.use == KeyUse::Signature, blob, &len);
    if (sar != SAR_OK) return FromCard(sar);
    if (rsa) {
        RSAPUBLICKEYBLOB pub{};
        if (len != sizeof pub) return CKR_DEVICE_ERROR;
        std::memcpy(&pub, blob, sizeof pub);
        if (pub.BitLen != 1024 && pub.BitLen != 2048) return CKR_DEVICE_ERROR;
        const size_t k = pub.BitLen / 8;
        op.n = StripZeros(ByteSpan(pub.Modulus + sizeof pub.Modulus - k, k));
        op.e = StripZeros(ByteSpan(pub.PublicExponent, sizeof pub.PublicExponent));
        return op.n.empty() || op.e.empty() ? CKR_DEVICE_ERROR : CKR_OK;
    }
    ECCPUBLICKEYBLOB pub{};
    if (len != sizeof pub) return CKR_DEVICE_ERROR;
    std::memcpy(&pub, blob, sizeof pub);
    op.point = Sm2PointFromBlob(pub);
    return CKR_OK;
}

// What an operation asks of its key.
struct KeyNeed {
    CK_OBJECT_CLASS cls;
    CK_ATTRIBUTE_TYPE permission;
};

KeyNeed NeedOf(Kind kind, const Mechanism& m) {
    const bool secret = m.keyType == CKK_ORV_SM4;
    switch (kind) {
        case Kind::Sign:
            return {CKO_PRIVATE_KEY, CKA_SIGN};
        case Kind::Verify:
            return {CKO_PUBLIC_KEY, CKA_VERIFY};
        case Kind::Encrypt:
            return {secret ? CKO_SECRET_KEY : CKO_PUBLIC_KEY, CKA_ENCRYPT};
        case Kind::Decrypt:
            return {secret ? CKO_SECRET_KEY : CKO_PRIVATE_KEY, CKA_DECRYPT};
        case Kind::Digest:
            break;
    }
    return {CKO_DATA, CKA_VALUE};
}

CK_RV CheckKey(Call& call, const Object& key, Kind kind, const Mechanism& m) {
    const KeyNeed need = NeedOf(kind, m);
    if (key.Ulong(CKA_CLASS, CKO_DATA) != need.cls) return CKR_KEY_TYPE_INCONSISTENT;
    if (key.Ulong(CKA_KEY_TYPE, CKK_VENDOR_DEFINED) != m.keyType) return CKR_KEY_TYPE_INCONSISTENT;
    if (m.keyType == CKK_EC && !IsSm2Key(key)) return CKR_KEY_TYPE_INCONSISTENT;
    if (!key.Bool(need.permission)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    if (need.cls == CKO_PRIVATE_KEY && !call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;
    return CKR_OK;
}

// ---- Mechanism parameters -------------------------------------------------------------------

bool NoParameter(const CK_MECHANISM& m) {
    return m.ulParameterLen == 0;
}

// The signer's identity of CKM_ORV_SM2_SM3: the default without a parameter.
CK_RV Sm2Identity(const CK_MECHANISM& m, Bytes& id) {
    if (NoParameter(m)) {
        id.assign(ORV_SM2_DEFAULT_ID, ORV_SM2_DEFAULT_ID + ORV_SM2_DEFAULT_ID_LEN);
        return CKR_OK;
    }
    if (m.pParameter == nullptr || m.ulParameterLen != sizeof(CK_ORV_SM2_PARAMS))
        return CKR_MECHANISM_PARAM_INVALID;
    CK_ORV_SM2_PARAMS p;
    std::memcpy(&p, m.pParameter, sizeof p);
    if (p.ulIDLen > kSm2MaxIdLen || (p.pID == nullptr && p.ulIDLen != 0))
        return CKR_MECHANISM_PARAM_INVALID;
    id.assign(p.pID, p.pID + p.ulIDLen);
    return CKR_OK;
}

}  // namespace

CK_RV CheckMechanism(CK_MECHANISM_PTR m, CK_FLAGS flag, const Mechanism*& out) {
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    out = FindMechanism(m->mechanism);
    if (out == nullptr || (out->info.flags & flag) == 0) return CKR_MECHANISM_INVALID;
    if (m->pParameter == nullptr && m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    switch (out->kind) {
        case MechKind::Sm2Sm3:
            return CKR_OK;  // read by Sm2Identity
        case MechKind::RsaPss:
        case MechKind::RsaHashPss: {
            HashAlg hash{};
            size_t salt = 0;
            return PssParameter(*m, *out, hash, salt);
        }
        case MechKind::Sm4:
            if (out->sm4Alg == SGD_SM4_CBC)
                return m->ulParameterLen == kSm4Block ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
            [[fallthrough]];
        default:
            return NoParameter(*m) ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    }
}

namespace {

// ---- Init -----------------------------------------------------------------------------------

CK_RV StartSm4(Call& call, const Object& key, const CK_MECHANISM& m, Op& op) {
    auto* value = dynamic_cast<const SecretKeyPayload*>(key.payload.get());
    if (value == nullptr || value->value.size() != kSm4KeyLen) return CKR_KEY_HANDLE_INVALID;
    if (!call.token().device || call.token().device->dev == nullptr) return CKR_DEVICE_REMOVED;
    SecureBytes bytes(value->value);
    ULONG sar =
        call.edge().SetSymmKey(call.token().device->dev, bytes.data(), op.mech.sm4Alg, &op.symKey);
    if (sar != SAR_OK || op.symKey == nullptr) {
        op.symKey = nullptr;
        return FromCard(sar == SAR_OK ? SAR_FAIL : sar);
    }
    BLOCKCIPHERPARAM param{};
    if (op.mech.sm4Alg == SGD_SM4_CBC) {
        std::memcpy(param.IV, m.pParameter, kSm4Block);
        param.IVLen = kSm4Block;
    }
    // The token pads when it encrypts; on the way back the module checks and removes the
    // padding itself, since the token's own removal looks only at the last byte.
    param.PaddingType = op.kind == Kind::Encrypt && op.mech.padded ? 1 : 0;
    sar = op.kind == Kind::Encrypt ? call.edge().EncryptInit(op.symKey, param)
                                   : call.edge().DecryptInit(op.symKey, param);
    return FromCard(sar);
}

}  // namespace

CK_RV InitOp(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE handle,
             Kind kind) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    Session& s = call.session();
    if (s.op != nullptr) {
        // A null mechanism cancels the operation of this kind that is running.
        if (mechanism == nullptr && s.op->kind == kind) {
            s.op.reset();
            return CKR_OK;
        }
        return CKR_OPERATION_ACTIVE;
    }
    const CK_FLAGS flag = kind == Kind::Sign      ? CKF_SIGN
                          : kind == Kind::Verify  ? CKF_VERIFY
                          : kind == Kind::Encrypt ? CKF_ENCRYPT
                          : kind == Kind::Decrypt ? CKF_DECRYPT
                                                  : CKF_DIGEST;
    const Mechanism* mech = nullptr;
    if (CK_RV rv = CheckMechanism(mechanism, flag, mech); rv != CKR_OK) return rv;
    auto op = std::make_unique<Op>(kind, *mech, call.edge());

    if (kind == Kind::Digest) {
        if (!op->digest.Init(mech->hash)) return CKR_GENERAL_ERROR;
        s.op = std::move(op);
        return CKR_OK;
    }

    Object* key = nullptr;
    if (CK_RV rv = FindKey(call, handle, key); rv != CKR_OK) return rv;
    if (CK_RV rv = CheckKey(call, *key, kind, *mech); rv != CKR_OK) return rv;

    Bytes id;
    if (mech->kind == MechKind::Sm2Sm3)
        if (CK_RV rv = Sm2Identity(*mechanism, id); rv != CKR_OK) return rv;

    if (mech->kind == MechKind::Sm4) {
        if (CK_RV rv = StartSm4(call, *key, *mechanism, *op); rv != CKR_OK) return rv;
        s.op = std::move(op);
        return CKR_OK;
    }

    const bool privateOp = kind == Kind::Sign || kind == Kind::Decrypt;
    if (privateOp) {
        op->use = key->use;
        if (CK_RV rv = OpenContainerOf(call, *key, *op); rv != CKR_OK) return rv;
    }
    // Checks and encryption need the public values; so do RSA signatures (for k) and SM2
    // signatures with an identity (for Z).
    const bool needPublic =
        !privateOp || mech->keyType == CKK_RSA || mech->kind == MechKind::Sm2Sm3;
    if (needPublic)
        if (CK_RV rv = LoadPublicValues(call, *key, *op); rv != CKR_OK) return rv;
    if (mech->keyType == CKK_RSA) {
        op->modulusLen = op->n.size();
        if (op->modulusLen != 128 && op->modulusLen != 256) return CKR_KEY_SIZE_RANGE;
    }
    if (IsPss(*mech)) {
        if (CK_RV rv = PssParameter(*mechanism, *mech, op->pssHash, op->pssSalt); rv != CKR_OK)
            return rv;
        // The block holds the digest, the salt, a separator byte and the trailer.
        if (op->pssSalt > op->modulusLen ||
            HashSize(op->pssHash) + op->pssSalt + 2 > op->modulusLen)
            return CKR_MECHANISM_PARAM_INVALID;
    }
    if ((mech->kind == MechKind::RsaHash || mech->kind == MechKind::RsaHashPss) &&
        !op->digest.Init(mech->hash))
        return CKR_GENERAL_ERROR;
    if (mech->kind == MechKind::Sm2Sm3) {
        const Bytes z = Sm2SignerZ(id, op->point.x, op->point.y);
        if (z.empty() || !op->digest.Init(HashAlg::kSm3) || !op->digest.Update(z))
            return CKR_GENERAL_ERROR;
    }
    s.op = std::move(op);
    return CKR_OK;
}

CK_RV NotOffered(CK_SESSION_HANDLE session) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
}
}  // namespace orv::p11

namespace orv::p11::fn {

// ---- Dual-function calls: one operation at a time per session, so none of them ---------------

CK_RV DigestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR /*part*/, CK_ULONG /*part_len*/,
                          CK_BYTE_PTR /*encrypted_part*/, CK_ULONG_PTR /*encrypted_part_len*/) {
    return NotOffered(session);
}

CK_RV DecryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR /*encrypted_part*/,
                          CK_ULONG /*encrypted_part_len*/, CK_BYTE_PTR /*part*/,
                          CK_ULONG_PTR /*part_len*/) {
    return NotOffered(session);
}

CK_RV SignEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR /*part*/, CK_ULONG /*part_len*/,
                        CK_BYTE_PTR /*encrypted_part*/, CK_ULONG_PTR /*encrypted_part_len*/) {
    return NotOffered(session);
}

CK_RV DecryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR /*encrypted_part*/,
                          CK_ULONG /*encrypted_part_len*/, CK_BYTE_PTR /*part*/,
                          CK_ULONG_PTR /*part_len*/) {
    return NotOffered(session);
}
}  // namespace orv::p11::fn
