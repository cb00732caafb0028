// The store loader of orv: URIs: a container's certificate, public key and private key, in
// that order, each only when the URI's type and the caller's expectation allow it. The PIN
// comes from the URI (pin-value, pin-source) or the caller's pass-phrase callback, and is
// verified on the card before the private key is handed over.
#include <openssl/core_names.h>
#include <openssl/core_object.h>
#include <openssl/params.h>
#include <openssl/store.h>

#include <openssl/evp.h>
#include <cstdio>
#include <cstring>

#include "provider/provider.h"

namespace orv::prov {
namespace {

enum class Stage { kCert, kPublic, kPrivate, kDone };

struct StoreCtx {
    ProvCtx* prov = nullptr;
    Uri uri;
    std::shared_ptr<Container> con;
    Stage stage = Stage::kCert;
    int expect = 0;  // OSSL_STORE_INFO_*, 0 for anything
    Key* key = nullptr;
    Key* pubKey = nullptr;  // the public half alone, for callers that expect a public key
};

bool Wanted(const StoreCtx& s, Stage stage) {
    switch (stage) {
        case Stage::kCert:
            return (s.uri.type == ObjectType::kAny || s.uri.type == ObjectType::kCert) &&
                   (s.expect == 0 || s.expect == OSSL_STORE_INFO_CERT);
        case Stage::kPublic:
            return (s.uri.type == ObjectType::kAny || s.uri.type == ObjectType::kPublic) &&
                   (s.expect == 0 || s.expect == OSSL_STORE_INFO_PUBKEY);
        case Stage::kPrivate:
            return (s.uri.type == ObjectType::kAny || s.uri.type == ObjectType::kPrivate) &&
                   (s.expect == 0 || s.expect == OSSL_STORE_INFO_PKEY);
        case Stage::kDone:
            break;
    }
    return false;
}

void* Open(void* provctx, const char* text) {
    try {
        std::string why;
        auto uri = ParseUri(text != nullptr ? text : "", &why);
        if (!uri) {
            RaiseError("%s", why.c_str());
            return nullptr;
        }
        auto con = Container::Open(*uri, &why);
        if (con == nullptr) {
            RaiseError("%s", why.c_str());
            return nullptr;
        }
        auto* s = new StoreCtx();
        s->prov = static_cast<ProvCtx*>(provctx);
        s->uri = std::move(*uri);
        s->con = std::move(con);
        return s;
    } catch (...) {
        return nullptr;
    }
}

const OSSL_PARAM kSettable[] = {OSSL_PARAM_int(OSSL_STORE_PARAM_EXPECT, nullptr), OSSL_PARAM_END};
const OSSL_PARAM* Settable(void*) {
    return kSettable;
}

int SetParams(void* ctx, const OSSL_PARAM params[]) {
    auto* s = static_cast<StoreCtx*>(ctx);
    const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_STORE_PARAM_EXPECT);
    if (p != nullptr && !OSSL_PARAM_get_int(p, &s->expect)) return 0;
    return 1;
}

// The PIN of the URI, of its file, or of the caller's callback; empty when none is given.
bool ReadPin(StoreCtx& s, OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_arg, SecureBytes& pin) {
    if (!s.uri.pinValue.empty()) {
        pin = s.uri.pinValue;
        return true;
    }
    if (!s.uri.pinSource.empty()) {
        FILE* f = std::fopen(s.uri.pinSource.c_str(), "rb");
        if (f == nullptr) {
            RaiseError("cannot read the pin-source file");
            return false;
        }
        SecureBytes buf(256);
        const size_t n = std::fread(buf.data(), 1, buf.size(), f);
        std::fclose(f);
        size_t len = 0;
        while (len < n && buf[len] != '\n' && buf[len] != '\r')
            ++len;
        buf.resize(len);
        pin = std::move(buf);
        return true;
    }
    if (pw_cb == nullptr) return true;
    const std::string info =
        "user PIN of application " + s.con->app() + " on token " + s.con->serial();
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_utf8_string(OSSL_PASSPHRASE_PARAM_INFO,
                                                             const_cast<char*>(info.c_str()), 0),
                            OSSL_PARAM_END};
    SecureBytes buf(256);
    size_t len = 0;
    if (pw_cb(reinterpret_cast<char*>(buf.data()), buf.size(), &len, params, pw_arg) != 1)
        return true;  // no PIN: the card may still have it verified
    buf.resize(std::min(len, buf.size()));
    pin = std::move(buf);
    return true;
}

int Yield(OSSL_CALLBACK* cb, void* arg, int type, const char* dataType, const char* field,
          const void* data, size_t size, const char* structure) {
    OSSL_PARAM params[5];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_OBJECT_PARAM_TYPE, &type);
    if (dataType != nullptr)
        params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_TYPE,
                                                       const_cast<char*>(dataType), 0);
    params[n++] = OSSL_PARAM_construct_octet_string(field, const_cast<void*>(data), size);
    if (structure != nullptr)
        params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_OBJECT_PARAM_DATA_STRUCTURE,
                                                       const_cast<char*>(structure), 0);
    params[n] = OSSL_PARAM_construct_end();
    return cb(params, arg);
}

// The key object of the URI's pair, made once.
Key* KeyOf(StoreCtx& s) {
    if (s.key != nullptr) return s.key;
    Bytes blob;
    const ULONG sar = s.con->PublicKeyBlob(s.uri.pair, blob);
    if (sar != SAR_OK) {
        RaiseError("container %s has no %s key pair: %s", s.con->name().c_str(),
                   s.uri.pair == KeyPair::kSign ? "signing" : "exchange", StatusText(sar).c_str());
        return nullptr;
    }
    auto key = std::make_unique<Key>();
    key->sm2 = s.con->type() == CONTAINER_TYPE_SM2;
    key->pair = s.uri.pair;
    key->con = s.con;
    key->fromToken = true;
    if (!SetPublic(*key, PublicFromBlob(key->sm2, blob))) {
        RaiseError("the token's public key cannot be read");
        return nullptr;
    }
    s.key = key.release();
    return s.key;
}

int LoadCert(StoreCtx& s, OSSL_CALLBACK* cb, void* arg) {
    Bytes der;
    if (s.con->Certificate(s.uri.pair, der) != SAR_OK || der.empty()) return -1;  // none
    return Yield(cb, arg, OSSL_OBJECT_CERT, nullptr, OSSL_OBJECT_PARAM_DATA, der.data(), der.size(),
                 nullptr);
}

// The public key goes out as a key of this provider too, so that it verifies what the token
// signed with the same default signer identity.
int LoadPublic(StoreCtx& s, OSSL_CALLBACK* cb, void* arg) {
    Key* key = KeyOf(s);
    if (key == nullptr) return 0;
    if (s.pubKey == nullptr) {
        auto pub = std::make_unique<Key>();
        pub->sm2 = key->sm2;
        pub->pair = key->pair;
        pub->fromToken = true;
        EVP_PKEY_up_ref(key->pub.get());
        pub->pub.reset(key->pub.get());
        pub->spki = key->spki;
        s.pubKey = pub.release();
    }
    return Yield(cb, arg, OSSL_OBJECT_PKEY, key->sm2 ? "SM2" : "RSA", OSSL_OBJECT_PARAM_REFERENCE,
                 &s.pubKey, sizeof s.pubKey, nullptr);
}

int LoadPrivate(StoreCtx& s, OSSL_CALLBACK* cb, void* arg, OSSL_PASSPHRASE_CALLBACK* pw_cb,
                void* pw_arg) {
    Key* key = KeyOf(s);
    if (key == nullptr) return 0;
    SecureBytes pin;
    if (!ReadPin(s, pw_cb, pw_arg, pin)) return 0;
    if (!pin.empty()) {
        const ULONG sar = s.con->Login(pin);
        if (sar != SAR_OK) {
            RaiseError("user PIN of application %s refused: %s", s.con->app().c_str(),
                       StatusText(sar).c_str());
            return 0;
        }
    }
    return Yield(cb, arg, OSSL_OBJECT_PKEY, key->sm2 ? "SM2" : "RSA", OSSL_OBJECT_PARAM_REFERENCE,
                 &key, sizeof key, nullptr);
}

int Load(void* ctx, OSSL_CALLBACK* cb, void* arg, OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_arg) {
    auto* s = static_cast<StoreCtx*>(ctx);
    try {
        while (s->stage != Stage::kDone) {
            const Stage stage = s->stage;
            s->stage = static_cast<Stage>(static_cast<int>(stage) + 1);
            if (!Wanted(*s, stage)) continue;
            int rc = 0;
            if (stage == Stage::kCert)
                rc = LoadCert(*s, cb, arg);
            else if (stage == Stage::kPublic)
                rc = LoadPublic(*s, cb, arg);
            else
                rc = LoadPrivate(*s, cb, arg, pw_cb, pw_arg);
            if (rc >= 0) return rc;
        }
    } catch (...) {
        RaiseError("out of memory");
    }
    return 0;
}

int Eof(void* ctx) {
    auto* s = static_cast<StoreCtx*>(ctx);
    for (int st = static_cast<int>(s->stage); st < static_cast<int>(Stage::kDone); ++st)
        if (Wanted(*s, static_cast<Stage>(st))) return 0;
    return 1;
}

int Close(void* ctx) {
    auto* s = static_cast<StoreCtx*>(ctx);
    if (s != nullptr) {
        KeyDown(s->key);
        KeyDown(s->pubKey);
    }
    delete s;
    return 1;
}

#define FN(id, f) \
    { id, reinterpret_cast<void (*)()>(f) }

}  // namespace

const OSSL_DISPATCH kStoreLoader[] = {FN(OSSL_FUNC_STORE_OPEN, Open),
                                      FN(OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, Settable),
                                      FN(OSSL_FUNC_STORE_SET_CTX_PARAMS, SetParams),
                                      FN(OSSL_FUNC_STORE_LOAD, Load),
                                      FN(OSSL_FUNC_STORE_EOF, Eof),
                                      FN(OSSL_FUNC_STORE_CLOSE, Close),
                                      {0, nullptr}};

}  // namespace orv::prov
