// Ownership of OpenSSL objects: one unique_ptr type per kind, freed by the kind's own free
// function. Header-only, for every part that links libcrypto (the token library, the virtual
// card, the PKCS#11 module, orvtool and the tests); the management library includes it never.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <memory>

namespace orv::openssl {

template <auto Free>
struct Deleter {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using Md = Owned<EVP_MD, EVP_MD_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Cipher = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using Bignum = Owned<BIGNUM, BN_free>;
using SecretBignum = Owned<BIGNUM, BN_clear_free>;  // private key numbers: wiped when freed
using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using EcGroup = Owned<EC_GROUP, EC_GROUP_free>;
using EcPoint = Owned<EC_POINT, EC_POINT_free>;
using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using X509Cert = Owned<X509, X509_free>;
using Bio = Owned<BIO, BIO_free_all>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using SecretEcPoint = Owned<EC_POINT, EC_POINT_clear_free>;  // multiples of a private key
using Asn1Type = Owned<ASN1_TYPE, ASN1_TYPE_free>;
using Asn1Integer = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1OctetString = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1Object = Owned<ASN1_OBJECT, ASN1_OBJECT_free>;

// A DER SEQUENCE read into its elements (d2i_ASN1_SEQUENCE_ANY): the elements go with it.
inline void FreeAsn1Sequence(ASN1_SEQUENCE_ANY* s) {
    sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free);
}
using Asn1Sequence = Owned<ASN1_SEQUENCE_ANY, FreeAsn1Sequence>;

// Bytes OpenSSL allocated for its caller (the output of i2d_* with a null buffer): OPENSSL_free
// is a macro, so it is wrapped.
inline void FreeBuffer(void* p) {
    OPENSSL_free(p);
}
using Buffer = Owned<unsigned char, FreeBuffer>;

using DecoderCtx = Owned<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>;

}  // namespace orv::openssl
