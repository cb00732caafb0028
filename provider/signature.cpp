// Signatures with a token key: SM2 (e = H(Z || M) computed here with the signer identity and
// the public key, as OpenSSL's own SM2 signature does, and signed on the card), RSA PKCS#1 v1.5
// (the DigestInfo built here, padded and signed on the card) and RSA-PSS (formatted by the token
// library). Verification is a public operation: the default provider runs it on the public half.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <array>
#include <cstring>
#include <string>

#include "provider/provider.h"

namespace orv::prov {
namespace {

constexpr char kDefaultSm2Id[] = "1234567812345678";

struct SigCtx {
    bool sm2 = false;
    Key* key = nullptr;
    std::string mdName;  // empty: none chosen
    openssl::MdCtx md;   // the running digest of DigestSign
    bool zFed = false;
    Bytes id = Bytes(kDefaultSm2Id, kDefaultSm2Id + 16);
    bool idSet = false;
    int pad = RSA_PKCS1_PADDING;
    int saltLen = RSA_PSS_SALTLEN_AUTO;
    std::string mgf1;
    // Verification (and every operation with a foreign key): the default provider's context
    // on the public half (or the foreign key).
    bool foreign = false;
    openssl::PkeyCtx vctx;
    openssl::MdCtx vmd;
    EVP_PKEY_CTX* vpctx = nullptr;  // owned by vmd or vctx
    ~SigCtx() { KeyDown(key); }
};

// ---- Parameters --------------------------------------------------------------------------

struct HashInfo {
    const char* name;
    size_t size;
    ULONG sgd;
    std::array<uint8_t, 19> prefix;
    size_t prefixLen;
    uint8_t rsaOidLast;  // the last arc of <hash>WithRSAEncryption, 1.2.840.113549.1.1.x
};

const HashInfo kHashes[] = {
    {"SHA1",
     20,
     SGD_SHA1,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14},
     15,
     5},
    {"SHA2-224",
     28,
     ORV_SGD_SHA224,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
      0x05, 0x00, 0x04, 0x1c},
     19,
     14},
    {"SHA2-256",
     32,
     SGD_SHA256,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20},
     19,
     11},
    {"SHA2-384",
     48,
     ORV_SGD_SHA384,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30},
     19,
     12},
    {"SHA2-512",
     64,
     ORV_SGD_SHA512,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40},
     19,
     13},
};

// The table row of a digest name in any of its spellings ("SHA256", "sha-256", ...).
const HashInfo* HashByName(const std::string& name) {
    if (name.empty()) return nullptr;
    openssl::Md md(EVP_MD_fetch(nullptr, name.c_str(), kDefaultProps));
    if (md == nullptr) return nullptr;
    for (const auto& h : kHashes)
        if (EVP_MD_is_a(md.get(), h.name)) return &h;
    return nullptr;
}

const HashInfo* HashBySize(size_t size) {
    for (const auto& h : kHashes)
        if (h.size == size) return &h;
    return nullptr;
}

int PadFromText(const char* s) {
    if (std::strcmp(s, OSSL_PKEY_RSA_PAD_MODE_PKCSV15) == 0) return RSA_PKCS1_PADDING;
    if (std::strcmp(s, OSSL_PKEY_RSA_PAD_MODE_PSS) == 0) return RSA_PKCS1_PSS_PADDING;
    return -100;
}

int SaltFromText(const char* s) {
    if (std::strcmp(s, OSSL_PKEY_RSA_PSS_SALT_LEN_DIGEST) == 0) return RSA_PSS_SALTLEN_DIGEST;
    if (std::strcmp(s, OSSL_PKEY_RSA_PSS_SALT_LEN_MAX) == 0) return RSA_PSS_SALTLEN_MAX;
    if (std::strcmp(s, OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO) == 0) return RSA_PSS_SALTLEN_AUTO;
    return std::atoi(s);
}

int SetCtxParams(void* vctx, const OSSL_PARAM params[]) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr) return 0;
    if (params == nullptr) return 1;
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_DIGEST);
    if (p != nullptr) {
        char* name = nullptr;
        if (!OSSL_PARAM_get_utf8_string(p, &name, 0)) return 0;
        c->mdName = name;
        OPENSSL_free(name);
    }
    if (c->sm2) {
        p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_DIST_ID);
        if (p != nullptr) {
            void* id = nullptr;
            size_t len = 0;
            if (c->zFed || !OSSL_PARAM_get_octet_string(p, &id, 0, &len)) return 0;
            c->id.assign(static_cast<uint8_t*>(id), static_cast<uint8_t*>(id) + len);
            c->idSet = true;
            OPENSSL_free(id);
        }
    } else {
        p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PAD_MODE);
        if (p != nullptr) {
            int pad = 0;
            if (p->data_type == OSSL_PARAM_UTF8_STRING) {
                char text[32] = {};
                char* t = text;
                if (!OSSL_PARAM_get_utf8_string(p, &t, sizeof text)) return 0;
                pad = PadFromText(text);
            } else if (!OSSL_PARAM_get_int(p, &pad)) {
                return 0;
            }
            if (!c->foreign && pad != RSA_PKCS1_PADDING && pad != RSA_PKCS1_PSS_PADDING) {
                RaiseError("only PKCS#1 v1.5 and PSS padding are offered for token keys");
                return 0;
            }
            c->pad = pad;
        }
        p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN);
        if (p != nullptr) {
            if (p->data_type == OSSL_PARAM_UTF8_STRING) {
                char text[32] = {};
                char* t = text;
                if (!OSSL_PARAM_get_utf8_string(p, &t, sizeof text)) return 0;
                c->saltLen = SaltFromText(text);
            } else if (!OSSL_PARAM_get_int(p, &c->saltLen)) {
                return 0;
            }
        }
        p = OSSL_PARAM_locate_const(params, OSSL_SIGNATURE_PARAM_MGF1_DIGEST);
        if (p != nullptr) {
            char* name = nullptr;
            if (!OSSL_PARAM_get_utf8_string(p, &name, 0)) return 0;
            c->mgf1 = name;
            OPENSSL_free(name);
        }
    }
    // A verification under way takes the same settings.
    if (c->vpctx != nullptr && EVP_PKEY_CTX_set_params(c->vpctx, params) != 1) return 0;
    return 1;
}

const OSSL_PARAM kSm2Settable[] = {OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
                                   OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_DIST_ID, nullptr, 0),
                                   OSSL_PARAM_END};
const OSSL_PARAM kRsaSettable[] = {
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, nullptr, 0), OSSL_PARAM_END};
const OSSL_PARAM* Sm2Settable(void*, void*) {
    return kSm2Settable;
}
const OSSL_PARAM* RsaSettable(void*, void*) {
    return kRsaSettable;
}

// The AlgorithmIdentifier that certificates, requests and CMS carry for the signature.
Bytes AlgorithmId(const SigCtx& c) {
    if (c.sm2) return {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x75};
    const HashInfo* h = HashByName(c.mdName);
    if (h == nullptr || c.pad != RSA_PKCS1_PADDING) return {};
    return {0x30, 0x0d, 0x06, 0x09, 0x2a,          0x86, 0x48, 0x86,
            0xf7, 0x0d, 0x01, 0x01, h->rsaOidLast, 0x05, 0x00};
}

int GetCtxParams(void* vctx, OSSL_PARAM params[]) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr) return 0;
    if (c->foreign && c->vpctx != nullptr) return EVP_PKEY_CTX_get_params(c->vpctx, params);
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_ALGORITHM_ID);
    if (p != nullptr) {
        // Certificates, requests and CMS ask for the algorithm identifier before their data.
        // OpenSSL signs and verifies those with an empty signer identity unless one is given
        // (openssl verify has no way to give one); a token key's signature there follows it,
        // so that OpenSSL accepts it. Plain signatures keep the standard default identity.
        if (c->sm2 && !c->idSet && !c->zFed) c->id.clear();
        const Bytes aid = AlgorithmId(*c);
        if (aid.empty() || !OSSL_PARAM_set_octet_string(p, aid.data(), aid.size())) return 0;
    }
    p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_DIGEST);
    if (p != nullptr && !OSSL_PARAM_set_utf8_string(p, c->mdName.c_str())) return 0;
    if (!c->sm2) {
        p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PAD_MODE);
        if (p != nullptr && !OSSL_PARAM_set_int(p, c->pad)) return 0;
        p = OSSL_PARAM_locate(params, OSSL_SIGNATURE_PARAM_PSS_SALTLEN);
        if (p != nullptr && !OSSL_PARAM_set_int(p, c->saltLen)) return 0;
    }
    return 1;
}

const OSSL_PARAM kGettable[] = {
    OSSL_PARAM_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, nullptr, 0),
    OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PAD_MODE, nullptr),
    OSSL_PARAM_int(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, nullptr), OSSL_PARAM_END};
const OSSL_PARAM* Gettable(void*, void*) {
    return kGettable;
}

// ---- Contexts ----------------------------------------------------------------------------

template <bool kSm2>
void* NewCtx(void*, const char*) {
    try {
        auto* c = new SigCtx();
        c->sm2 = kSm2;
        return c;
    } catch (...) {
        return nullptr;
    }
}

void FreeCtx(void* c) {
    delete static_cast<SigCtx*>(c);
}

// OpenSSL copies a context before finishing a digest-and-sign, so that it can be used again.
void* DupCtx(void* vctx) {
    const auto* c = static_cast<const SigCtx*>(vctx);
    if (c == nullptr) return nullptr;
    try {
        auto d = std::make_unique<SigCtx>();
        d->sm2 = c->sm2;
        d->key = KeyUp(c->key);
        d->mdName = c->mdName;
        d->zFed = c->zFed;
        d->id = c->id;
        d->idSet = c->idSet;
        d->pad = c->pad;
        d->saltLen = c->saltLen;
        d->mgf1 = c->mgf1;
        d->foreign = c->foreign;
        if (c->md != nullptr) {
            d->md.reset(EVP_MD_CTX_new());
            if (d->md == nullptr || EVP_MD_CTX_copy_ex(d->md.get(), c->md.get()) != 1)
                return nullptr;
        }
        if (c->vmd != nullptr) {
            d->vmd.reset(EVP_MD_CTX_new());
            if (d->vmd == nullptr || EVP_MD_CTX_copy_ex(d->vmd.get(), c->vmd.get()) != 1)
                return nullptr;
            d->vpctx = EVP_MD_CTX_get_pkey_ctx(d->vmd.get());
        } else if (c->vctx != nullptr) {
            d->vctx.reset(EVP_PKEY_CTX_dup(c->vctx.get()));
            if (d->vctx == nullptr) return nullptr;
            d->vpctx = d->vctx.get();
        }
        return d.release();
    } catch (...) {
        return nullptr;
    }
}

bool UseKey(SigCtx& c, void* keydata, const OSSL_PARAM params[]) {
    auto* key = static_cast<Key*>(keydata);
    if (key == nullptr || key->sm2 != c.sm2 || key->pub == nullptr) return false;
    KeyDown(c.key);
    c.key = KeyUp(key);
    c.zFed = false;
    c.foreign = key->con == nullptr && key->foreign != nullptr;
    c.md.reset();
    c.vmd.reset();
    c.vctx.reset();
    c.vpctx = nullptr;
    return SetCtxParams(&c, params) == 1;
}

bool NeedPrivate(const SigCtx& c) {
    if (c.key->con != nullptr || c.foreign) return true;
    RaiseError("the key has no token object to sign with");
    return false;
}

// ---- Signing on the card -----------------------------------------------------------------

Bytes Sm2Der(const ECCSIGNATUREBLOB& blob) {
    openssl::EcdsaSig sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(blob.r + 32, 32, nullptr);
    BIGNUM* s = BN_bin2bn(blob.s + 32, 32, nullptr);
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    unsigned char* der = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) return {};
    Bytes out(der, der + len);
    OPENSSL_free(der);
    return out;
}

size_t MaxSize(const SigCtx& c) {
    return c.sm2 ? 72 : static_cast<size_t>(EVP_PKEY_get_size(c.key->pub.get()));
}

int Output(const Bytes& sig, unsigned char* out, size_t* outLen, size_t outSize) {
    if (sig.empty()) return 0;
    if (sig.size() > outSize) {
        RaiseError("signature buffer too small");
        return 0;
    }
    std::memcpy(out, sig.data(), sig.size());
    *outLen = sig.size();
    return 1;
}

int Fail(ULONG sar) {
    RaiseError("the token refused to sign: %s", StatusText(sar).c_str());
    return 0;
}

int SignSm2(SigCtx& c, ByteView e, unsigned char* out, size_t* outLen, size_t outSize) {
    if (e.size() != 32) {
        RaiseError("SM2 signs a 32-byte digest, not %zu bytes", e.size());
        return 0;
    }
    ECCSIGNATUREBLOB blob{};
    const ULONG sar = c.key->con->SignSm2(e, blob);
    if (sar != SAR_OK) return Fail(sar);
    return Output(Sm2Der(blob), out, outLen, outSize);
}

int SignRsa(SigCtx& c, ByteView tbs, unsigned char* out, size_t* outLen, size_t outSize) {
    const HashInfo* h = c.mdName.empty() ? nullptr : HashByName(c.mdName);
    if (!c.mdName.empty() && h == nullptr) {
        RaiseError("digest %s is not signed with token RSA keys", c.mdName.c_str());
        return 0;
    }
    Bytes sig;
    ULONG sar = SAR_OK;
    if (c.pad == RSA_PKCS1_PADDING) {
        Bytes block;
        if (h != nullptr) {
            if (tbs.size() != h->size) {
                RaiseError("the digest is %zu bytes, not %zu", tbs.size(), h->size);
                return 0;
            }
            block.assign(h->prefix.begin(), h->prefix.begin() + h->prefixLen);
        }
        block.insert(block.end(), tbs.begin(), tbs.end());
        sar = c.key->con->SignRsaPkcs1(block, sig);
    } else {
        if (h == nullptr) h = HashBySize(tbs.size());
        if (h == nullptr || tbs.size() != h->size) {
            RaiseError("PSS signs a SHA-1 or SHA-2 digest of the right length");
            return 0;
        }
        if (!c.mgf1.empty() && HashByName(c.mgf1) != h) {
            RaiseError("the token's PSS uses MGF1 with the message digest only");
            return 0;
        }
        const int modBits = EVP_PKEY_get_bits(c.key->pub.get());
        const int emLen = (modBits - 1 + 7) / 8;
        int salt = c.saltLen;
        if (salt == RSA_PSS_SALTLEN_DIGEST) salt = static_cast<int>(h->size);
        if (salt == RSA_PSS_SALTLEN_MAX || salt == RSA_PSS_SALTLEN_AUTO)
            salt = emLen - static_cast<int>(h->size) - 2;
        if (salt < 0) {
            RaiseError("PSS salt length %d not offered", c.saltLen);
            return 0;
        }
        sar = c.key->con->SignRsaPss(h->sgd, static_cast<ULONG>(salt), tbs, sig);
        if (sar == SAR_NOTSUPPORTYETERR && LibraryEdge().ExtRSASignPSS == nullptr) {
            RaiseError("the token library has no ORV_ExtRSASignPSS yet: no PSS signatures");
            return 0;
        }
    }
    if (sar != SAR_OK) return Fail(sar);
    return Output(sig, out, outLen, outSize);
}

bool ApplyToDelegate(SigCtx& c);

int SignInit(void* vctx, void* key, const OSSL_PARAM params[]) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr || !UseKey(*c, key, params) || !NeedPrivate(*c)) return 0;
    if (!c->foreign) return 1;
    c->vctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, c->key->foreign.get(), kDefaultProps));
    if (c->vctx == nullptr || EVP_PKEY_sign_init(c->vctx.get()) != 1) return 0;
    c->vpctx = c->vctx.get();
    return SetCtxParams(c, params);
}

int ForeignSign(SigCtx& c, unsigned char* sig, size_t* sigLen, size_t sigSize,
                const unsigned char* tbs, size_t tbsLen) {
    if (c.vctx == nullptr || !ApplyToDelegate(c)) return 0;
    if (!c.mdName.empty()) {
        openssl::Md md(EVP_MD_fetch(nullptr, c.mdName.c_str(), kDefaultProps));
        if (md == nullptr || EVP_PKEY_CTX_set_signature_md(c.vpctx, md.get()) != 1) return 0;
    }
    size_t len = sig == nullptr ? 0 : sigSize;
    if (EVP_PKEY_sign(c.vctx.get(), sig, &len, tbs, tbsLen) != 1) return 0;
    *sigLen = len;
    return 1;
}

int Sign(void* vctx, unsigned char* sig, size_t* sigLen, size_t sigSize, const unsigned char* tbs,
         size_t tbsLen) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr || c->key == nullptr || sigLen == nullptr) return 0;
    if (c->foreign && c->vctx != nullptr) return ForeignSign(*c, sig, sigLen, sigSize, tbs, tbsLen);
    if (sig == nullptr) {
        *sigLen = MaxSize(*c);
        return 1;
    }
    try {
        const ByteView in(tbs, tbsLen);
        return c->sm2 ? SignSm2(*c, in, sig, sigLen, sigSize)
                      : SignRsa(*c, in, sig, sigLen, sigSize);
    } catch (...) {
        return 0;
    }
}

// Z = H(ENTL || ID || a || b || xG || yG || xA || yA) of the signer.
bool FeedZ(SigCtx& c) {
    if (c.id.size() >= 8192) return false;
    openssl::EcGroup group(EC_GROUP_new_by_curve_name(NID_sm2));
    openssl::Bignum p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
    if (group == nullptr || p == nullptr || a == nullptr || b == nullptr || x == nullptr ||
        y == nullptr || EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
        EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(),
                                        y.get(), nullptr) != 1)
        return false;
    uint8_t point[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(c.key->pub.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                        sizeof point, &len) != 1 ||
        len != 65)
        return false;
    Bytes z;
    const size_t bits = c.id.size() * 8;
    z.push_back(static_cast<uint8_t>(bits >> 8));
    z.push_back(static_cast<uint8_t>(bits));
    z.insert(z.end(), c.id.begin(), c.id.end());
    uint8_t n[32];
    for (BIGNUM* v : {a.get(), b.get(), x.get(), y.get()}) {
        if (BN_bn2binpad(v, n, 32) != 32) return false;
        z.insert(z.end(), n, n + 32);
    }
    z.insert(z.end(), point + 1, point + 65);
    openssl::MdCtx zctx(EVP_MD_CTX_new());
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (zctx == nullptr ||
        EVP_DigestInit_ex(zctx.get(), EVP_MD_CTX_get0_md(c.md.get()), nullptr) != 1 ||
        EVP_DigestUpdate(zctx.get(), z.data(), z.size()) != 1 ||
        EVP_DigestFinal_ex(zctx.get(), digest, &dlen) != 1)
        return false;
    c.zFed = true;
    return EVP_DigestUpdate(c.md.get(), digest, dlen) == 1;
}

int DigestSignInit(void* vctx, const char* mdName, void* key, const OSSL_PARAM params[]) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr || !UseKey(*c, key, params) || !NeedPrivate(*c)) return 0;
    if (c->foreign) {
        c->vmd.reset(EVP_MD_CTX_new());
        if (c->vmd == nullptr ||
            EVP_DigestSignInit_ex(c->vmd.get(), &c->vpctx,
                                  mdName != nullptr && *mdName != '\0' ? mdName : nullptr, nullptr,
                                  kDefaultProps, c->key->foreign.get(), params) != 1)
            return 0;
        return ApplyToDelegate(*c) ? 1 : 0;
    }
    if (mdName != nullptr && *mdName != '\0') c->mdName = mdName;
    if (c->mdName.empty()) c->mdName = c->sm2 ? "SM3" : "SHA2-256";
    openssl::Md md(EVP_MD_fetch(nullptr, c->mdName.c_str(), kDefaultProps));
    if (md == nullptr || (c->sm2 && EVP_MD_get_size(md.get()) != 32) ||
        (!c->sm2 && HashByName(c->mdName) == nullptr)) {
        RaiseError("digest %s is not offered with this key", c->mdName.c_str());
        return 0;
    }
    c->md.reset(EVP_MD_CTX_new());
    return c->md != nullptr && EVP_DigestInit_ex(c->md.get(), md.get(), nullptr) == 1 ? 1 : 0;
}

int DigestSignUpdate(void* vctx, const unsigned char* data, size_t len) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c != nullptr && c->foreign && c->vmd != nullptr)
        return EVP_DigestSignUpdate(c->vmd.get(), data, len);
    if (c == nullptr || c->md == nullptr) return 0;
    if (c->sm2 && !c->zFed && !FeedZ(*c)) return 0;
    return EVP_DigestUpdate(c->md.get(), data, len);
}

int DigestSignFinal(void* vctx, unsigned char* sig, size_t* sigLen, size_t sigSize) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c != nullptr && c->foreign && c->vmd != nullptr && sigLen != nullptr) {
        size_t len = sig == nullptr ? 0 : sigSize;
        if (EVP_DigestSignFinal(c->vmd.get(), sig, &len) != 1) return 0;
        *sigLen = len;
        return 1;
    }
    if (c == nullptr || c->md == nullptr || sigLen == nullptr) return 0;
    if (sig == nullptr) {
        *sigLen = MaxSize(*c);
        return 1;
    }
    if (c->sm2 && !c->zFed && !FeedZ(*c)) return 0;
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_DigestFinal_ex(c->md.get(), digest, &dlen) != 1) return 0;
    return Sign(vctx, sig, sigLen, sigSize, digest, dlen);
}

// ---- Verification in the default provider -------------------------------------------------

// The context's settings on the default provider's context. The signer identity counts in
// digest-and-sign operations only: a token key's carry the standard default identity when none
// is given; other keys keep OpenSSL's own default, so that loading this provider changes
// nothing for them.
bool ApplyToDelegate(SigCtx& c) {
    if (c.sm2) {
        if (c.vmd == nullptr || (!c.key->fromToken && !c.idSet)) return true;
        return EVP_PKEY_CTX_set1_id(c.vpctx, c.id.data(), static_cast<int>(c.id.size())) == 1;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(c.vpctx, c.pad) != 1) return false;
    if (c.pad == RSA_PKCS1_PSS_PADDING) {
        if (EVP_PKEY_CTX_set_rsa_pss_saltlen(c.vpctx, c.saltLen) != 1) return false;
        if (!c.mgf1.empty() &&
            EVP_PKEY_CTX_set_rsa_mgf1_md_name(c.vpctx, c.mgf1.c_str(), nullptr) != 1)
            return false;
    }
    return true;
}

int VerifyInit(void* vctx, void* key, const OSSL_PARAM params[]) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr || !UseKey(*c, key, params)) return 0;
    EVP_PKEY* pkey = c->foreign ? c->key->foreign.get() : c->key->pub.get();
    c->vctx.reset(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, kDefaultProps));
    if (c->vctx == nullptr || EVP_PKEY_verify_init(c->vctx.get()) != 1) return 0;
    c->vpctx = c->vctx.get();
    return 1;
}

int Verify(void* vctx, const unsigned char* sig, size_t sigLen, const unsigned char* tbs,
           size_t tbsLen) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr || c->vctx == nullptr || !ApplyToDelegate(*c)) return 0;
    if (!c->mdName.empty()) {
        openssl::Md md(EVP_MD_fetch(nullptr, c->mdName.c_str(), kDefaultProps));
        if (md == nullptr || EVP_PKEY_CTX_set_signature_md(c->vpctx, md.get()) != 1) return 0;
    }
    return EVP_PKEY_verify(c->vctx.get(), sig, sigLen, tbs, tbsLen) == 1 ? 1 : 0;
}

int DigestVerifyInit(void* vctx, const char* mdName, void* key, const OSSL_PARAM params[]) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr || !UseKey(*c, key, params)) return 0;
    if (mdName != nullptr && *mdName != '\0') c->mdName = mdName;
    if (c->mdName.empty() && !c->foreign) c->mdName = c->sm2 ? "SM3" : "SHA2-256";
    c->vmd.reset(EVP_MD_CTX_new());
    if (c->vmd == nullptr ||
        EVP_DigestVerifyInit_ex(c->vmd.get(), &c->vpctx,
                                c->mdName.empty() ? nullptr : c->mdName.c_str(), nullptr,
                                kDefaultProps, c->key->pub.get(), nullptr) != 1)
        return 0;
    return ApplyToDelegate(*c) ? 1 : 0;
}

int DigestVerifyUpdate(void* vctx, const unsigned char* data, size_t len) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr || c->vmd == nullptr) return 0;
    return EVP_DigestVerifyUpdate(c->vmd.get(), data, len);
}

int DigestVerifyFinal(void* vctx, const unsigned char* sig, size_t sigLen) {
    auto* c = static_cast<SigCtx*>(vctx);
    if (c == nullptr || c->vmd == nullptr) return 0;
    return EVP_DigestVerifyFinal(c->vmd.get(), sig, sigLen) == 1 ? 1 : 0;
}

#define FN(id, f) \
    { id, reinterpret_cast<void (*)()>(f) }
#define SIGNATURE_DISPATCH(kSm2, settable)                                                       \
    {                                                                                            \
        FN(OSSL_FUNC_SIGNATURE_NEWCTX, NewCtx<kSm2>), FN(OSSL_FUNC_SIGNATURE_FREECTX, FreeCtx),  \
            FN(OSSL_FUNC_SIGNATURE_DUPCTX, DupCtx), FN(OSSL_FUNC_SIGNATURE_SIGN_INIT, SignInit), \
            FN(OSSL_FUNC_SIGNATURE_SIGN, Sign), FN(OSSL_FUNC_SIGNATURE_VERIFY_INIT, VerifyInit), \
            FN(OSSL_FUNC_SIGNATURE_VERIFY, Verify),                                              \
            FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, DigestSignInit),                            \
            FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, DigestSignUpdate),                        \
            FN(OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, DigestSignFinal),                          \
            FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, DigestVerifyInit),                        \
            FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, DigestVerifyUpdate),                    \
            FN(OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, DigestVerifyFinal),                      \
            FN(OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, GetCtxParams),                                \
            FN(OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, Gettable),                               \
            FN(OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, SetCtxParams),                                \
            FN(OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, settable), {                             \
            0, nullptr                                                                           \
        }                                                                                        \
    }

}  // namespace

const OSSL_DISPATCH kSm2Signature[] = SIGNATURE_DISPATCH(true, Sm2Settable);
const OSSL_DISPATCH kRsaSignature[] = SIGNATURE_DISPATCH(false, RsaSettable);

}  // namespace orv::prov
