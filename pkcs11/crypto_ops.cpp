// The cryptographic operations: encryption, decryption, digests, signatures and verification
// over the token's keys, and the secret-key functions. Each Init call checks the mechanism and
// the key and leaves an operation in the session; the later calls run it.
//
// Private-key work (signatures, SM2 decryption) and SM4 run on the card through the token
// library; digests and signature checks use only public values and run on the host. Output
// follows the two-call convention: a null buffer asks for the length and a short one gives
// CKR_BUFFER_TOO_SMALL with the length, both leaving the operation active; every other outcome
// of a single-part or final call ends it, as does any failure.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "pkcs11/functions.h"
#include "pkcs11/host_crypto.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/module.h"

namespace orv::p11 {
namespace {

// DER of the SM2 curve's object identifier 1.2.156.10197.1.301, CKA_EC_PARAMS of SM2 keys.
constexpr uint8_t kSm2CurveOid[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};

constexpr size_t kSm4KeyLen = 16;
constexpr size_t kSm4Block = 16;
// The card's SM2 decryption and encryption carry at most this much plaintext.
constexpr size_t kSm2MaxPlain = 159;

// Bytes that are wiped when they go: plaintexts and key values.
class SecretBytes {
  public:
    explicit SecretBytes(size_t n = 0) : bytes_(n) {}
    SecretBytes(const uint8_t* data, size_t n) : bytes_(data, data + n) {}
    ~SecretBytes() { Wipe(bytes_.data(), bytes_.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

  private:
    Bytes bytes_;
};

// An SM4 key's value, kept with its session object.
struct SecretKeyPayload final : ObjectPayload {
    SecretKeyPayload(const uint8_t* data, size_t n) : value(data, n) {}
    SecretBytes value;
};

// A container kept open for a private key's operations, so that each signature costs the
// signature alone and not the search for the container as well.
struct ContainerPayload final : ObjectPayload {
    ContainerPayload(const Edge& e, HAPPLICATION a, HCONTAINER c) : edge(e), app(a), con(c) {}
    ~ContainerPayload() override {
        if (con != nullptr) edge.CloseContainer(con);
    }
    const Edge& edge;
    HAPPLICATION app;
    HCONTAINER con;
};

using Kind = CryptoOp::Kind;

// The operation a session runs between its Init call and its last call.
struct Op final : CryptoOp {
    Op(Kind k, const Mechanism& m, const Edge& library) : CryptoOp(k), mech(m), edge(library) {}
    ~Op() override {
        if (symKey != nullptr) edge.CloseHandle(symKey);
    }
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;

    const Mechanism& mech;
    const Edge& edge;
    bool multipart = false;  // an Update call came: the single-part call is no longer open

    // Signatures and decryption with a container's private key.
    HCONTAINER con = nullptr;  // owned by the key object's ContainerPayload
    std::shared_ptr<ObjectPayload> keepContainer;
    KeyUse use = KeyUse::Signature;
    size_t modulusLen = 0;  // RSA: k

    // Public values: signature checks and SM2 encryption.
    Bytes n, e;
    Sm2Point point;

    // Digests: the hash-and-sign mechanisms, SM3 with Z, and C_Digest.
    HostDigest digest;

    // SM4: the token's session key for this operation alone (a key handle of the token library
    // carries one stream at a time), and the bytes the token holds back between updates.
    HANDLE symKey = nullptr;
    size_t pending = 0;

    // SM2 encryption is randomised: a result the caller had no room for is kept for its retry.
    std::optional<Bytes> result;
};

Op* ActiveOp(Call& call, Kind kind) {
    CryptoOp* op = call.session().op.get();
    if (op == nullptr || op->kind != kind) return nullptr;
    return static_cast<Op*>(op);
}

// The start of every call on a running operation: the session, and its operation of that kind.
CK_RV EnterOp(Call& call, CK_SESSION_HANDLE session, Kind kind, Op*& op) {
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    op = ActiveOp(call, kind);
    return op == nullptr ? CKR_OPERATION_NOT_INITIALIZED : CKR_OK;
}

// Ends the session's operation unless the outcome keeps it.
CK_RV Finish(Call& call, CK_RV rv, bool keep = false) {
    if (!keep && rv != CKR_BUFFER_TOO_SMALL) call.session().op.reset();
    return rv;
}

// The two-call convention before any work: `need` bytes are to come. Returns true when the
// call ends here (a length query or a short buffer), with `rv` its result.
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

// The token library counts in 32 bits, and the output of a cipher may be two blocks longer
// than its input.
bool FitsUlong(CK_ULONG len) {
    return len <= std::numeric_limits<ULONG>::max() - 2 * 16;
}

// A pointer the token library may read zero bytes from: it refuses null ones.
BYTE* Readable(CK_BYTE_PTR data) {
    static BYTE none = 0;
    return data != nullptr ? data : &none;
}

// A status of the token library for a call whose output buffers are the module's own: that
// the token finds one too small is the token's fault, never the caller's short buffer.
CK_RV FromCard(ULONG sar) {
    return sar == SAR_BUFFER_TOO_SMALL ? CKR_DEVICE_ERROR : FromSar(sar);
}

// ---- Keys -----------------------------------------------------------------------------------

// The key object behind a handle, or why there is none: a private object is there but hidden
// until the user logs in.
CK_RV FindKey(Call& call, CK_OBJECT_HANDLE handle, Object*& key) {
    key = FindObject(call, handle);
    if (key != nullptr) return CKR_OK;
    Token& token = call.token();
    auto it = token.objects.find(handle);
    if (it != token.objects.end() && it->second->isPrivate && !token.UserIn())
        return CKR_USER_NOT_LOGGED_IN;
    return CKR_KEY_HANDLE_INVALID;
}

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

// Finds the mechanism and checks that it does `flag` and that its parameter is well formed.
CK_RV CheckMechanism(CK_MECHANISM_PTR m, CK_FLAGS flag, const Mechanism*& out) {
    if (m == nullptr) return CKR_ARGUMENTS_BAD;
    out = FindMechanism(m->mechanism);
    if (out == nullptr || (out->info.flags & flag) == 0) return CKR_MECHANISM_INVALID;
    if (m->pParameter == nullptr && m->ulParameterLen != 0) return CKR_MECHANISM_PARAM_INVALID;
    switch (out->kind) {
        case MechKind::Sm2Sm3:
            return CKR_OK;  // read by Sm2Identity
        case MechKind::Sm4:
            if (out->sm4Alg == SGD_SM4_CBC)
                return m->ulParameterLen == kSm4Block ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
            [[fallthrough]];
        default:
            return NoParameter(*m) ? CKR_OK : CKR_MECHANISM_PARAM_INVALID;
    }
}

// ---- Init -----------------------------------------------------------------------------------

CK_RV StartSm4(Call& call, const Object& key, const CK_MECHANISM& m, Op& op) {
    auto* value = dynamic_cast<const SecretKeyPayload*>(key.payload.get());
    if (value == nullptr || value->value.size() != kSm4KeyLen) return CKR_KEY_HANDLE_INVALID;
    if (!call.token().device || call.token().device->dev == nullptr) return CKR_DEVICE_REMOVED;
    SecretBytes bytes(value->value.data(), value->value.size());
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

CK_RV Init(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE handle,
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
    if (mech->kind == MechKind::RsaHash && !op->digest.Init(mech->hash)) return CKR_GENERAL_ERROR;
    if (mech->kind == MechKind::Sm2Sm3) {
        const Bytes z = Sm2SignerZ(id, op->point.x, op->point.y);
        if (z.empty() || !op->digest.Init(HashAlg::kSm3) || !op->digest.Update(z))
            return CKR_GENERAL_ERROR;
    }
    s.op = std::move(op);
    return CKR_OK;
}

// ---- Signatures -----------------------------------------------------------------------------

// The calls this module does not offer still tell a caller whose session is no session so.
CK_RV NotOffered(CK_SESSION_HANDLE session) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

bool SingleShotOnly(const Mechanism& m) {
    return m.kind == MechKind::RsaPkcs || m.kind == MechKind::Sm2;
}

// Sign and verify updates feed the host digest that the final call signs or checks.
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

// The block the card formats and signs (RSA) or the value e (SM2) of the data given to a
// single-part call, or of the digest running in the operation.
CK_RV ToBeSigned(Op& op, std::optional<ByteSpan> data, Bytes& tbs) {
    switch (op.mech.kind) {
        case MechKind::RsaPkcs:
            tbs.assign(data->begin(), data->end());
            return tbs.size() + 11 <= op.modulusLen ? CKR_OK : CKR_DATA_LEN_RANGE;
        case MechKind::Sm2:
            tbs.assign(data->begin(), data->end());
            return tbs.size() == 32 ? CKR_OK : CKR_DATA_LEN_RANGE;
        case MechKind::RsaHash:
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

CK_RV CardSign(Call& call, Op& op, const Bytes& tbs, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (!call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;
    Bytes sig;
    if (op.mech.keyType == CKK_RSA) {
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

bool SignatureValid(const Op& op, const Bytes& tbs, ByteSpan sig) {
    if (op.mech.keyType == CKK_RSA) return RsaVerifyPkcs1(op.n, op.e, tbs, sig);
    return Sm2VerifyDigest(op.point, tbs, sig);
}

// ---- SM2 encryption -------------------------------------------------------------------------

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

CK_RV Sm2Decrypt(Call& call, Op& op, ByteSpan cipher, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    auto blob = Sm2CipherFromDer(cipher);
    if (!blob) return CKR_ENCRYPTED_DATA_INVALID;
    if (blob->cipherLen() > kSm2MaxPlain) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    CK_RV rv = CKR_OK;
    if (AnsweredLength(blob->cipherLen(), out, outLen, rv)) return rv;
    if (!call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;
    SecretBytes plain(kSm2MaxPlain + 97);
    ULONG len = static_cast<ULONG>(plain.size());
    const DWORD keySpec = op.use == KeyUse::Signature ? 2 : 1;
    const ULONG sar = call.edge().PrvKeyDecrypt(op.con, keySpec, blob->get(), plain.data(), &len);
    // The card refuses a ciphertext whose hash does not match as it refuses everything else.
    if (sar == SAR_FAIL) return CKR_ENCRYPTED_DATA_INVALID;
    if (sar != SAR_OK) return FromCard(sar);
    if (len != blob->cipherLen()) return CKR_DEVICE_ERROR;
    return PutBytes(ByteSpan(plain.data(), len), out, outLen);
}

// ---- SM4 ------------------------------------------------------------------------------------

// Output of a card call that must be exactly `expect` bytes.
CK_RV CardOutput(ULONG sar, ULONG got, size_t expect) {
    if (sar != SAR_OK) return FromCard(sar);
    return got == expect ? CKR_OK : CKR_DEVICE_ERROR;
}

// PKCS#7 padding of the last block: 1 to 16 bytes, each holding the count.
std::optional<size_t> UnpaddedLen(const uint8_t* block16) {
    const uint8_t p = block16[kSm4Block - 1];
    if (p == 0 || p > kSm4Block) return std::nullopt;
    uint8_t diff = 0;
    for (size_t i = kSm4Block - p; i < kSm4Block; ++i)
        diff |= static_cast<uint8_t>(block16[i] ^ p);
    if (diff != 0) return std::nullopt;
    return kSm4Block - p;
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
    SecretBytes buf(std::max(need, kSm4Block));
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
    SecretBytes buf(std::max(need, kSm4Block));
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
    SecretBytes buf(kSm4Block);
    ULONG len = kSm4Block;
    const ULONG sar = call.edge().EncryptFinal(op.symKey, buf.data(), &len);
    rv = CardOutput(sar, len, need);
    if (rv != CKR_OK) return rv;
    return PutBytes(ByteSpan(buf.data(), need), out, outLen);
}

CK_RV Sm4Decrypt(Call& call, Op& op, ByteSpan in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (in.size() % kSm4Block != 0 || (op.mech.padded && in.empty()))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    CK_RV rv = CKR_OK;
    // Unpadded, the length is known; padded, it is known once the last block is read.
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (out == nullptr || !op.mech.padded)
        if (AnsweredLength(in.size(), out, outLen, rv)) return rv;
    SecretBytes buf(std::max(in.size(), kSm4Block));
    ULONG len = static_cast<ULONG>(buf.size());
    if (!in.empty()) {
        const ULONG sar = call.edge().Decrypt(op.symKey, const_cast<BYTE*>(in.data()),
                                              static_cast<ULONG>(in.size()), buf.data(), &len);
        rv = CardOutput(sar, len, in.size());
        if (rv != CKR_OK) return rv;
    }
    size_t plainLen = in.size();
    if (op.mech.padded) {
        auto body = UnpaddedLen(buf.data() + in.size() - kSm4Block);
        if (!body) return CKR_ENCRYPTED_DATA_INVALID;
        plainLen = in.size() - kSm4Block + *body;
    }
    return PutBytes(ByteSpan(buf.data(), plainLen), out, outLen);
}

// The token keeps back the last whole block of the stream until the final call (the block that
// holds the padding); so does the module's count of it.
size_t DecryptHoldBack(size_t total) {
    if (total == 0) return 0;
    return total % kSm4Block != 0 ? total % kSm4Block : kSm4Block;
}

CK_RV Sm4DecryptUpdate(Call& call, Op& op, ByteSpan in, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    const size_t total = op.pending + in.size();
    const size_t need = total - DecryptHoldBack(total);
    CK_RV rv = CKR_OK;
    if (AnsweredLength(need, out, outLen, rv)) return rv;
    if (in.empty()) {
        *outLen = 0;
        return CKR_OK;
    }
    SecretBytes buf(std::max(need, kSm4Block));
    ULONG len = static_cast<ULONG>(buf.size());
    const ULONG sar = call.edge().DecryptUpdate(op.symKey, const_cast<BYTE*>(in.data()),
                                                static_cast<ULONG>(in.size()), buf.data(), &len);
    rv = CardOutput(sar, len, need);
    if (rv != CKR_OK) return rv;
    op.pending = DecryptHoldBack(total);
    return PutBytes(ByteSpan(buf.data(), need), out, outLen);
}

CK_RV Sm4DecryptFinal(Call& call, Op& op, CK_BYTE_PTR out, CK_ULONG_PTR outLen) {
    if (op.pending % kSm4Block != 0 || (op.mech.padded && op.pending == 0))
        return CKR_ENCRYPTED_DATA_LEN_RANGE;
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = CKR_OK;
    if (out == nullptr || !op.mech.padded)
        if (AnsweredLength(op.pending, out, outLen, rv)) return rv;
    if (op.pending == 0) {
        *outLen = 0;
        return CKR_OK;
    }
    // The token leaves its state as it is, so a retry after a short buffer decrypts again.
    SecretBytes buf(kSm4Block);
    ULONG len = kSm4Block;
    const ULONG sar = call.edge().DecryptFinal(op.symKey, buf.data(), &len);
    rv = CardOutput(sar, len, kSm4Block);
    if (rv != CKR_OK) return rv;
    size_t plainLen = kSm4Block;
    if (op.mech.padded) {
        auto body = UnpaddedLen(buf.data());
        if (!body) return CKR_ENCRYPTED_DATA_INVALID;
        plainLen = *body;
    }
    return PutBytes(ByteSpan(buf.data(), plainLen), out, outLen);
}

// ---- Secret keys ----------------------------------------------------------------------------

bool ReadBool(const CK_ATTRIBUTE& a, bool& v) {
    if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_BBOOL)) return false;
    v = *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
    return true;
}

bool ReadUlong(const CK_ATTRIBUTE& a, CK_ULONG& v) {
    if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return false;
    std::memcpy(&v, a.pValue, sizeof v);
    return true;
}

// An SM4 session key from a template and, for C_CreateObject, the value in it; C_GenerateKey
// gives the value instead. The template may name the class, the key type and the length only
// as they are, and may not ask for a token object, an extractable or readable key, or uses
// other than encryption and decryption.
CK_RV MakeSm4Key(Call& call, CK_ATTRIBUTE_PTR templ, CK_ULONG count, const uint8_t* generated,
                 CK_OBJECT_HANDLE_PTR handle) {
    if (handle == nullptr || (templ == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
    auto obj = std::make_shared<Object>();
    bool encrypt = true, decrypt = true, isPrivate = false, sawType = false, sawClass = false;
    const uint8_t* value = generated;
    Bytes label, id;
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        bool b = false;
        CK_ULONG u = 0;
        switch (a.type) {
            case CKA_CLASS:
                if (!ReadUlong(a, u) || u != CKO_SECRET_KEY) return CKR_TEMPLATE_INCONSISTENT;
                sawClass = true;
                break;
            case CKA_KEY_TYPE:
                if (!ReadUlong(a, u) || u != CKK_ORV_SM4) return CKR_TEMPLATE_INCONSISTENT;
                sawType = true;
                break;
            case CKA_VALUE:
                if (generated != nullptr) return CKR_TEMPLATE_INCONSISTENT;
                if (a.pValue == nullptr || a.ulValueLen != kSm4KeyLen)
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                value = static_cast<const uint8_t*>(a.pValue);
                break;
            case CKA_VALUE_LEN:
                if (!ReadUlong(a, u) || u != kSm4KeyLen) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_TOKEN:
                // The card keeps no secret keys: they live as session objects only.
                if (!ReadBool(a, b) || b) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_PRIVATE:
                if (!ReadBool(a, isPrivate)) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_ENCRYPT:
                if (!ReadBool(a, encrypt)) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_DECRYPT:
                if (!ReadBool(a, decrypt)) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_SENSITIVE:
                if (!ReadBool(a, b) || !b) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_EXTRACTABLE:
            case CKA_SIGN:
            case CKA_VERIFY:
            case CKA_WRAP:
            case CKA_UNWRAP:
            case CKA_DERIVE:
                if (!ReadBool(a, b) || b) return CKR_ATTRIBUTE_VALUE_INVALID;
                break;
            case CKA_LABEL:
            case CKA_ID:
                if (a.pValue == nullptr && a.ulValueLen != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
                (a.type == CKA_LABEL ? label : id)
                    .assign(static_cast<const uint8_t*>(a.pValue),
                            static_cast<const uint8_t*>(a.pValue) + a.ulValueLen);
                break;
            default:
                return CKR_ATTRIBUTE_TYPE_INVALID;
        }
    }
    if (generated == nullptr && (!sawClass || !sawType)) return CKR_TEMPLATE_INCOMPLETE;
    if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (isPrivate && !call.token().UserIn()) return CKR_USER_NOT_LOGGED_IN;

    obj->isPrivate = isPrivate;
    obj->SetUlong(CKA_CLASS, CKO_SECRET_KEY);
    obj->SetUlong(CKA_KEY_TYPE, CKK_ORV_SM4);
    obj->SetUlong(CKA_VALUE_LEN, kSm4KeyLen);
    obj->SetBool(CKA_TOKEN, false);
    obj->SetBool(CKA_PRIVATE, isPrivate);
    obj->SetBool(CKA_MODIFIABLE, false);
    obj->SetBool(CKA_SENSITIVE, true);
    obj->SetBool(CKA_ALWAYS_SENSITIVE, generated != nullptr);
    obj->SetBool(CKA_EXTRACTABLE, false);
    obj->SetBool(CKA_NEVER_EXTRACTABLE, generated != nullptr);
    obj->SetBool(CKA_LOCAL, generated != nullptr);
    obj->SetBool(CKA_ENCRYPT, encrypt);
    obj->SetBool(CKA_DECRYPT, decrypt);
    for (CK_ATTRIBUTE_TYPE t : {CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE})
        obj->SetBool(t, false);
    obj->SetUlong(CKA_KEY_GEN_MECHANISM,
                  generated != nullptr ? CKM_ORV_SM4_KEY_GEN : CK_UNAVAILABLE_INFORMATION);
    obj->SetBytes(CKA_LABEL, label);
    obj->SetBytes(CKA_ID, id);
    obj->payload = std::make_shared<SecretKeyPayload>(value, kSm4KeyLen);
    *handle = AddSessionObject(call, std::move(obj));
    return CKR_OK;
}

}  // namespace

CK_RV CreateSecretKey(Call& call, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR object) {
    return MakeSm4Key(call, templ, count, nullptr, object);
}

}  // namespace orv::p11

namespace orv::p11::fn {

using Kind = CryptoOp::Kind;

// ---- Encryption -----------------------------------------------------------------------------

CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return Init(session, mechanism, key, Kind::Encrypt);
}

CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
              CK_BYTE_PTR encrypted_data, CK_ULONG_PTR encrypted_data_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Encrypt, op); rv != CKR_OK) return rv;
    if (!InputOk(data, data_len) || encrypted_data_len == nullptr)
        return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->multipart) return Finish(call, CKR_OPERATION_ACTIVE);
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

// ---- Decryption -----------------------------------------------------------------------------

CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return Init(session, mechanism, key, Kind::Decrypt);
}

CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_data, CK_ULONG encrypted_data_len,
              CK_BYTE_PTR data, CK_ULONG_PTR data_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Decrypt, op); rv != CKR_OK) return rv;
    if (!InputOk(encrypted_data, encrypted_data_len) || data_len == nullptr)
        return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->multipart) return Finish(call, CKR_OPERATION_ACTIVE);
    if (!FitsUlong(encrypted_data_len)) return Finish(call, CKR_ENCRYPTED_DATA_LEN_RANGE);
    const ByteSpan in(encrypted_data, encrypted_data_len);
    CK_RV rv = op->mech.kind == MechKind::Sm2Encrypt ? Sm2Decrypt(call, *op, in, data, data_len)
                                                     : Sm4Decrypt(call, *op, in, data, data_len);
    return Finish(call, rv, rv == CKR_OK && data == nullptr);
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                    CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Decrypt, op); rv != CKR_OK) return rv;
    if (!InputOk(encrypted_part, encrypted_part_len) || part_len == nullptr)
        return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->mech.kind != MechKind::Sm4) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    if (!FitsUlong(encrypted_part_len)) return Finish(call, CKR_ENCRYPTED_DATA_LEN_RANGE);
    op->multipart = true;
    CK_RV rv =
        Sm4DecryptUpdate(call, *op, ByteSpan(encrypted_part, encrypted_part_len), part, part_len);
    return Finish(call, rv, rv == CKR_OK);
}

CK_RV DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_part, CK_ULONG_PTR last_part_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Decrypt, op); rv != CKR_OK) return rv;
    if (last_part_len == nullptr) return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->mech.kind != MechKind::Sm4) return Finish(call, CKR_FUNCTION_NOT_SUPPORTED);
    CK_RV rv = Sm4DecryptFinal(call, *op, last_part, last_part_len);
    return Finish(call, rv, rv == CKR_OK && last_part == nullptr);
}

// ---- Digests --------------------------------------------------------------------------------

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    return Init(session, mechanism, CK_INVALID_HANDLE, Kind::Digest);
}

CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
             CK_ULONG_PTR digest_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Digest, op); rv != CKR_OK) return rv;
    if (!InputOk(data, data_len) || digest_len == nullptr) return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->multipart) return Finish(call, CKR_OPERATION_ACTIVE);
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

// ---- Signatures -----------------------------------------------------------------------------

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return Init(session, mechanism, key, Kind::Sign);
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
    Call call;
    Op* op = nullptr;
    if (CK_RV rv = EnterOp(call, session, Kind::Sign, op); rv != CKR_OK) return rv;
    if (!InputOk(data, data_len) || signature_len == nullptr)
        return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->multipart) return Finish(call, CKR_OPERATION_ACTIVE);
    if (!FitsUlong(data_len)) return Finish(call, CKR_DATA_LEN_RANGE);
    // Data the mechanism cannot sign is refused before a length is given.
    if (op->mech.kind == MechKind::RsaPkcs && data_len + 11 > op->modulusLen)
        return Finish(call, CKR_DATA_LEN_RANGE);
    if (op->mech.kind == MechKind::Sm2 && data_len != 32) return Finish(call, CKR_DATA_LEN_RANGE);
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

// ---- Verification ---------------------------------------------------------------------------

CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    return Init(session, mechanism, key, Kind::Verify);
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
    if (CK_RV rv = EnterOp(call, session, Kind::Verify, op); rv != CKR_OK) return rv;
    if (!InputOk(data, data_len)) return Finish(call, CKR_ARGUMENTS_BAD);
    if (op->multipart) return Finish(call, CKR_OPERATION_ACTIVE);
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

// ---- Secret keys ----------------------------------------------------------------------------

CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    const Mechanism* mech = nullptr;
    if (CK_RV rv = CheckMechanism(mechanism, CKF_GENERATE, mech); rv != CKR_OK) return rv;
    if (key == nullptr || (templ == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
    Token& token = call.token();
    if (!token.device || token.device->dev == nullptr) return CKR_DEVICE_REMOVED;
    SecretBytes value(kSm4KeyLen);
    if (ULONG sar = call.edge().GenRandom(token.device->dev, value.data(),
                                          static_cast<ULONG>(value.size()));
        sar != SAR_OK)
        return FromCard(sar);
    return MakeSm4Key(call, templ, count, value.data(), key);
}

CK_RV WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR /*mechanism*/,
              CK_OBJECT_HANDLE /*wrapping_key*/, CK_OBJECT_HANDLE /*key*/,
              CK_BYTE_PTR /*wrapped_key*/, CK_ULONG_PTR /*wrapped_key_len*/) {
    return NotOffered(session);
}

CK_RV UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR /*mechanism*/,
                CK_OBJECT_HANDLE /*unwrapping_key*/, CK_BYTE_PTR /*wrapped_key*/,
                CK_ULONG /*wrapped_key_len*/, CK_ATTRIBUTE_PTR /*templ*/,
                CK_ULONG /*attribute_count*/, CK_OBJECT_HANDLE_PTR /*key*/) {
    return NotOffered(session);
}

CK_RV DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR /*mechanism*/,
                CK_OBJECT_HANDLE /*base_key*/, CK_ATTRIBUTE_PTR /*templ*/,
                CK_ULONG /*attribute_count*/, CK_OBJECT_HANDLE_PTR /*key*/) {
    return NotOffered(session);
}

}  // namespace orv::p11::fn
