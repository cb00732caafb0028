// SM2 decryption with a container's key on the card: the GM/T 0009 DER ciphertext that
// OpenSSL writes becomes the token's cipher blob (C1, C3, C2). Encryption is a public
// operation and runs in the default provider on the public half.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <optional>

#include "provider/provider.h"

namespace orv::prov {
namespace {

struct CipherCtx {
    Key* key = nullptr;
    ~CipherCtx() { KeyDown(key); }
};

// SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash(32), OCTET STRING c2 } as a blob.
std::optional<Bytes> BlobFromDer(ByteView der) {
    const unsigned char* p = der.data();
    openssl::Asn1Sequence seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size())));
    if (seq == nullptr || p != der.data() + der.size() || sk_ASN1_TYPE_num(seq.get()) != 4)
        return std::nullopt;
    const ASN1_TYPE* x = sk_ASN1_TYPE_value(seq.get(), 0);
    const ASN1_TYPE* y = sk_ASN1_TYPE_value(seq.get(), 1);
    const ASN1_TYPE* h = sk_ASN1_TYPE_value(seq.get(), 2);
    const ASN1_TYPE* c2 = sk_ASN1_TYPE_value(seq.get(), 3);
    if (x->type != V_ASN1_INTEGER || y->type != V_ASN1_INTEGER || h->type != V_ASN1_OCTET_STRING ||
        c2->type != V_ASN1_OCTET_STRING || ASN1_STRING_length(h->value.octet_string) != 32 ||
        ASN1_STRING_length(c2->value.octet_string) <= 0)
        return std::nullopt;
    const size_t c2Len = static_cast<size_t>(ASN1_STRING_length(c2->value.octet_string));
    Bytes blob(offsetof(ECCCIPHERBLOB, Cipher) + c2Len, 0);
    auto* b = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    for (auto [v, field] : {std::pair{x, b->XCoordinate}, std::pair{y, b->YCoordinate}}) {
        openssl::Bignum n(ASN1_INTEGER_to_BN(v->value.integer, nullptr));
        if (n == nullptr || BN_is_negative(n.get()) || BN_bn2binpad(n.get(), field + 32, 32) != 32)
            return std::nullopt;
    }
    std::memcpy(b->HASH, ASN1_STRING_get0_data(h->value.octet_string), 32);
    b->CipherLen = static_cast<ULONG>(c2Len);
    std::memcpy(b->Cipher, ASN1_STRING_get0_data(c2->value.octet_string), c2Len);
    return blob;
}

void* NewCtx(void*) {
    try {
        return new CipherCtx();
    } catch (...) {
        return nullptr;
    }
}

void FreeCtx(void* c) {
    delete static_cast<CipherCtx*>(c);
}

int Init(void* vctx, void* keydata, const OSSL_PARAM*) {
    auto* c = static_cast<CipherCtx*>(vctx);
    auto* key = static_cast<Key*>(keydata);
    if (c == nullptr || key == nullptr || !key->sm2 || key->pub == nullptr) return 0;
    KeyDown(c->key);
    c->key = KeyUp(key);
    return 1;
}

int Encrypt(void* vctx, unsigned char* out, size_t* outLen, size_t outSize, const unsigned char* in,
            size_t inLen) {
    auto* c = static_cast<CipherCtx*>(vctx);
    if (c == nullptr || c->key == nullptr || outLen == nullptr) return 0;
    openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, c->key->pub.get(), kDefaultProps));
    if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx.get()) != 1) return 0;
    size_t len = out == nullptr ? 0 : outSize;
    if (EVP_PKEY_encrypt(ctx.get(), out, &len, in, inLen) != 1) return 0;
    *outLen = len;
    return 1;
}

int Decrypt(void* vctx, unsigned char* out, size_t* outLen, size_t outSize, const unsigned char* in,
            size_t inLen) {
    auto* c = static_cast<CipherCtx*>(vctx);
    if (c == nullptr || c->key == nullptr || outLen == nullptr || in == nullptr) return 0;
    try {
        if (c->key->con == nullptr && c->key->foreign != nullptr) {
            openssl::PkeyCtx ctx(
                EVP_PKEY_CTX_new_from_pkey(nullptr, c->key->foreign.get(), kDefaultProps));
            size_t len = out == nullptr ? 0 : outSize;
            if (ctx == nullptr || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
                EVP_PKEY_decrypt(ctx.get(), out, &len, in, inLen) != 1)
                return 0;
            *outLen = len;
            return 1;
        }
        auto blob = BlobFromDer(ByteView(in, inLen));
        if (!blob) {
            RaiseError("not an SM2 ciphertext");
            return 0;
        }
        auto* cipher = reinterpret_cast<ECCCIPHERBLOB*>(blob->data());
        if (out == nullptr) {
            *outLen = cipher->CipherLen;
            return 1;
        }
        if (c->key->con == nullptr) {
            RaiseError("the key has no token object to decrypt with");
            return 0;
        }
        SecureBytes plain;
        const ULONG sar = c->key->con->DecryptSm2(c->key->pair, cipher, plain);
        if (sar != SAR_OK) {
            RaiseError("the token refused to decrypt: %s", StatusText(sar).c_str());
            return 0;
        }
        if (plain.size() > outSize) {
            RaiseError("plaintext buffer too small");
            return 0;
        }
        std::memcpy(out, plain.data(), plain.size());
        *outLen = plain.size();
        return 1;
    } catch (...) {
        return 0;
    }
}

int SetParams(void*, const OSSL_PARAM*) {
    return 1;
}
const OSSL_PARAM kNone[] = {OSSL_PARAM_END};
const OSSL_PARAM* Settable(void*, void*) {
    return kNone;
}

#define FN(id, f) \
    { id, reinterpret_cast<void (*)()>(f) }

}  // namespace

const OSSL_DISPATCH kSm2AsymCipher[] = {FN(OSSL_FUNC_ASYM_CIPHER_NEWCTX, NewCtx),
                                        FN(OSSL_FUNC_ASYM_CIPHER_FREECTX, FreeCtx),
                                        FN(OSSL_FUNC_ASYM_CIPHER_ENCRYPT_INIT, Init),
                                        FN(OSSL_FUNC_ASYM_CIPHER_ENCRYPT, Encrypt),
                                        FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT_INIT, Init),
                                        FN(OSSL_FUNC_ASYM_CIPHER_DECRYPT, Decrypt),
                                        FN(OSSL_FUNC_ASYM_CIPHER_SET_CTX_PARAMS, SetParams),
                                        FN(OSSL_FUNC_ASYM_CIPHER_SETTABLE_CTX_PARAMS, Settable),
                                        {0, nullptr}};

}  // namespace orv::prov
