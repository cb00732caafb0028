// Key management of the token's SM2 and RSA keys: the opaque key objects, their public halves
// (answered and exported by the default provider's copy), comparisons, and the keys that the
// store loader hands over by reference.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>

#include "provider/provider.h"

namespace orv::prov {

Key* KeyUp(Key* key) {
    if (key != nullptr) key->refs.fetch_add(1);
    return key;
}

void KeyDown(Key* key) {
    if (key != nullptr && key->refs.fetch_sub(1) == 1) delete key;
}

bool SetPublic(Key& key, openssl::Pkey pub) {
    unsigned char* der = nullptr;
    const int len = pub != nullptr ? i2d_PUBKEY(pub.get(), &der) : -1;
    if (len <= 0) return false;
    key.spki.assign(der, der + len);
    OPENSSL_free(der);
    key.pub = std::move(pub);
    return true;
}

openssl::Pkey PublicFromBlob(bool sm2, ByteView blob) {
    openssl::ParamBld bld(OSSL_PARAM_BLD_new());
    if (bld == nullptr) return nullptr;
    openssl::Bignum n, e;
    uint8_t point[65];
    if (sm2) {
        if (blob.size() < sizeof(ECCPUBLICKEYBLOB)) return nullptr;
        ECCPUBLICKEYBLOB b;
        std::memcpy(&b, blob.data(), sizeof b);
        if (b.BitLen != 256) return nullptr;
        point[0] = 0x04;
        std::memcpy(point + 1, b.XCoordinate + 32, 32);
        std::memcpy(point + 33, b.YCoordinate + 32, 32);
        if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
            !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                              sizeof point))
            return nullptr;
    } else {
        if (blob.size() < sizeof(RSAPUBLICKEYBLOB)) return nullptr;
        RSAPUBLICKEYBLOB b;
        std::memcpy(&b, blob.data(), sizeof b);
        if (b.BitLen != 1024 && b.BitLen != 2048) return nullptr;
        const size_t len = b.BitLen / 8;
        n.reset(BN_bin2bn(b.Modulus + sizeof b.Modulus - len, static_cast<int>(len), nullptr));
        e.reset(BN_bin2bn(b.PublicExponent, sizeof b.PublicExponent, nullptr));
        if (n == nullptr || e == nullptr ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
            !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
            return nullptr;
    }
    openssl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, sm2 ? "SM2" : "RSA", kDefaultProps));
    EVP_PKEY* pkey = nullptr;
    if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return nullptr;
    return openssl::Pkey(pkey);
}

namespace {

template <bool kSm2>
void* New(void*) {
    try {
        auto* key = new Key();
        key->sm2 = kSm2;
        return key;
    } catch (...) {
        return nullptr;
    }
}

void Free(void* key) {
    KeyDown(static_cast<Key*>(key));
}

int Has(const void* keydata, int selection) {
    const auto* key = static_cast<const Key*>(keydata);
    if (key == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->con == nullptr &&
        key->foreign == nullptr)
        return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && key->pub == nullptr) return 0;
    return 1;
}

// Size, security bits, default digest, group: the public half answers them.
int GetParams(void* keydata, OSSL_PARAM params[]) {
    auto* key = static_cast<Key*>(keydata);
    if (key == nullptr || key->pub == nullptr) return 0;
    return EVP_PKEY_get_params(key->pub.get(), params);
}

const OSSL_PARAM kSm2Gettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
    OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
    OSSL_PARAM_END};
const OSSL_PARAM kRsaGettable[] = {
    OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
    OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
    OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_DEFAULT_DIGEST, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
    OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0),
    OSSL_PARAM_END};
const OSSL_PARAM kSm2Public[] = {OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
                                 OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0),
                                 OSSL_PARAM_END};
const OSSL_PARAM kRsaPublic[] = {OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_N, nullptr, 0),
                                 OSSL_PARAM_BN(OSSL_PKEY_PARAM_RSA_E, nullptr, 0), OSSL_PARAM_END};

const OSSL_PARAM* Sm2Gettable(void*) {
    return kSm2Gettable;
}
const OSSL_PARAM* RsaGettable(void*) {
    return kRsaGettable;
}
const OSSL_PARAM* Sm2Types(int) {
    return kSm2Public;
}
const OSSL_PARAM* RsaTypes(int) {
    return kRsaPublic;
}

// A key of another provider comes in: a public half to compare with one of ours, or an
// application's own key pair, held whole as a foreign key.
int Import(void* keydata, int selection, const OSSL_PARAM params[]) {
    auto* key = static_cast<Key*>(keydata);
    if (key == nullptr || key->pub != nullptr || key->con != nullptr) return 0;
    const bool whole = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_PRIV_KEY) != nullptr ||
                       OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_RSA_D) != nullptr;
    openssl::PkeyCtx ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, key->sm2 ? "SM2" : "RSA", kDefaultProps));
    EVP_PKEY* pkey = nullptr;
    const int what = whole ? EVP_PKEY_KEYPAIR : selection;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, what, const_cast<OSSL_PARAM*>(params)) != 1)
        return 0;
    openssl::Pkey owned(pkey);
    if (whole) {
        EVP_PKEY_up_ref(pkey);
        key->foreign.reset(pkey);
    }
    if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) == 0 && !whole) {
        key->pub = std::move(owned);  // domain parameters only
        return 1;
    }
    return SetPublic(*key, std::move(owned)) ? 1 : 0;
}

// The public half of a token key goes out to other providers (the default one verifies with
// it); a request that includes its private key is refused, so that no other provider takes the
// key for one it could sign with. A foreign key goes out whole.
int Export(void* keydata, int selection, OSSL_CALLBACK* cb, void* cbarg) {
    auto* key = static_cast<Key*>(keydata);
    if (key == nullptr || key->pub == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && key->foreign == nullptr) return 0;
    OSSL_PARAM* params = nullptr;
    if (EVP_PKEY_todata(key->pub.get(), selection, &params) != 1) return 0;
    const int ok = cb(params, cbarg);
    // The parameters of a foreign key's private half are wiped before they are freed.
    for (OSSL_PARAM* q = params; q->key != nullptr; ++q)
        if (q->data != nullptr) OPENSSL_cleanse(q->data, q->data_size);
    OSSL_PARAM_free(params);
    return ok;
}

// Key generation is the application's own (tokens generate through orvtool): the default
// provider makes the pair, held as a foreign key.
struct GenCtx {
    bool sm2 = false;
    openssl::PkeyCtx ctx;
};

template <bool kSm2>
void* GenInit(void*, int, const OSSL_PARAM params[]) {
    try {
        auto g = std::make_unique<GenCtx>();
        g->sm2 = kSm2;
        g->ctx.reset(EVP_PKEY_CTX_new_from_name(nullptr, kSm2 ? "SM2" : "RSA", kDefaultProps));
        if (g->ctx == nullptr || EVP_PKEY_keygen_init(g->ctx.get()) != 1) return nullptr;
        if (params != nullptr && EVP_PKEY_CTX_set_params(g->ctx.get(), params) != 1) return nullptr;
        return g.release();
    } catch (...) {
        return nullptr;
    }
}

int GenSetParams(void* vgen, const OSSL_PARAM params[]) {
    auto* g = static_cast<GenCtx*>(vgen);
    return g != nullptr && EVP_PKEY_CTX_set_params(g->ctx.get(), params) == 1 ? 1 : 0;
}

const OSSL_PARAM* GenSettable(void* vgen, void*) {
    auto* g = static_cast<GenCtx*>(vgen);
    static const OSSL_PARAM none[] = {OSSL_PARAM_END};
    return g != nullptr ? EVP_PKEY_CTX_settable_params(g->ctx.get()) : none;
}

void* Gen(void* vgen, OSSL_CALLBACK*, void*) {
    auto* g = static_cast<GenCtx*>(vgen);
    EVP_PKEY* pkey = nullptr;
    if (g == nullptr || EVP_PKEY_generate(g->ctx.get(), &pkey) != 1) return nullptr;
    auto* key = new (std::nothrow) Key();
    if (key == nullptr) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    key->sm2 = g->sm2;
    EVP_PKEY_up_ref(pkey);
    key->foreign.reset(pkey);
    if (!SetPublic(*key, openssl::Pkey(pkey))) {
        KeyDown(key);
        return nullptr;
    }
    return key;
}

void GenCleanup(void* vgen) {
    delete static_cast<GenCtx*>(vgen);
}

int Match(const void* a, const void* b, int selection) {
    const auto* k1 = static_cast<const Key*>(a);
    const auto* k2 = static_cast<const Key*>(b);
    if (k1 == nullptr || k2 == nullptr || k1->pub == nullptr || k2->pub == nullptr) return 0;
    if ((selection & OSSL_KEYMGMT_SELECT_KEYPAIR) == 0) return 1;
    return EVP_PKEY_eq(k1->pub.get(), k2->pub.get()) == 1 ? 1 : 0;
}

// The store loader passes the address of a key it holds a reference to.
void* Load(const void* reference, size_t size) {
    if (reference == nullptr || size != sizeof(Key*)) return nullptr;
    Key* key = nullptr;
    std::memcpy(&key, reference, sizeof key);
    return KeyUp(key);
}

const char* Sm2Operation(int) {
    return "SM2";
}
const char* RsaOperation(int) {
    return "RSA";
}

#define FN(id, f) \
    { id, reinterpret_cast<void (*)()>(f) }

}  // namespace

const OSSL_DISPATCH kSm2Keymgmt[] = {FN(OSSL_FUNC_KEYMGMT_NEW, New<true>),
                                     FN(OSSL_FUNC_KEYMGMT_GEN_INIT, GenInit<true>),
                                     FN(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, GenSetParams),
                                     FN(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, GenSettable),
                                     FN(OSSL_FUNC_KEYMGMT_GEN, Gen),
                                     FN(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, GenCleanup),
                                     FN(OSSL_FUNC_KEYMGMT_FREE, Free),
                                     FN(OSSL_FUNC_KEYMGMT_HAS, Has),
                                     FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, GetParams),
                                     FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Sm2Gettable),
                                     FN(OSSL_FUNC_KEYMGMT_IMPORT, Import),
                                     FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Sm2Types),
                                     FN(OSSL_FUNC_KEYMGMT_EXPORT, Export),
                                     FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Sm2Types),
                                     FN(OSSL_FUNC_KEYMGMT_MATCH, Match),
                                     FN(OSSL_FUNC_KEYMGMT_LOAD, Load),
                                     FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Sm2Operation),
                                     {0, nullptr}};

const OSSL_DISPATCH kRsaKeymgmt[] = {FN(OSSL_FUNC_KEYMGMT_NEW, New<false>),
                                     FN(OSSL_FUNC_KEYMGMT_GEN_INIT, GenInit<false>),
                                     FN(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, GenSetParams),
                                     FN(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, GenSettable),
                                     FN(OSSL_FUNC_KEYMGMT_GEN, Gen),
                                     FN(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, GenCleanup),
                                     FN(OSSL_FUNC_KEYMGMT_FREE, Free),
                                     FN(OSSL_FUNC_KEYMGMT_HAS, Has),
                                     FN(OSSL_FUNC_KEYMGMT_GET_PARAMS, GetParams),
                                     FN(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, RsaGettable),
                                     FN(OSSL_FUNC_KEYMGMT_IMPORT, Import),
                                     FN(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, RsaTypes),
                                     FN(OSSL_FUNC_KEYMGMT_EXPORT, Export),
                                     FN(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, RsaTypes),
                                     FN(OSSL_FUNC_KEYMGMT_MATCH, Match),
                                     FN(OSSL_FUNC_KEYMGMT_LOAD, Load),
                                     FN(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, RsaOperation),
                                     {0, nullptr}};

}  // namespace orv::prov
