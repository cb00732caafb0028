// What the provider's parts share: its context, the key object, errors, and the dispatch tables
// of each operation kind (one source each).
#pragma once

#include <openssl/core.h>
#include <openssl/core_dispatch.h>

#include <atomic>
#include <memory>

#include "base/openssl.h"
#include "base/secure.h"
#include "provider/token.h"
#include "provider/uri.h"

namespace orv::prov {

// Public-key work runs in OpenSSL's default provider, in the application's default library
// context (the openssl command's), never in this provider.
inline constexpr const char* kDefaultProps = "provider=default";

struct ProvCtx {
    const OSSL_CORE_HANDLE* handle = nullptr;
    OSSL_FUNC_BIO_write_ex_fn* bioWrite = nullptr;  // the core's BIO, for the encoders
};

// A key as OpenSSL holds it: a reference to a container's key pair on the token and the
// public half (in the default provider); never a private component of a token key.
//
// This provider's key types carry OpenSSL's names (SM2, RSA), so that certificates, CMS and TLS
// take its keys for what they are; when it is loaded before the default provider, OpenSSL also
// hands it the application's own SM2 and RSA keys (read from files, generated, or the virtual
// card's in this process). Those are "foreign" keys: held whole as the default provider's key
// and passed through to it for every operation, so that loading this provider changes nothing
// for them.
struct Key {
    std::atomic<int> refs{1};
    bool sm2 = false;
    KeyPair pair = KeyPair::kSign;
    std::shared_ptr<Container> con;  // a token key
    openssl::Pkey foreign;           // or a key of the application's own, whole
    openssl::Pkey pub;               // the public half (the foreign key itself for those)
    bool fromToken = false;          // a token key, or a token's public key alone
    Bytes spki;                      // the public key's SubjectPublicKeyInfo, DER
};

Key* KeyUp(Key* key);
void KeyDown(Key* key);
// Makes `pub` the key's public half; false when OpenSSL cannot encode it.
bool SetPublic(Key& key, openssl::Pkey pub);
// The public key of a token blob (RSAPUBLICKEYBLOB or ECCPUBLICKEYBLOB) in the default provider.
openssl::Pkey PublicFromBlob(bool sm2, ByteView blob);

// Puts an error on OpenSSL's queue, "orv: ..." (never a secret in it).
void RaiseError(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Key types by their OpenSSL names (aliases as the default provider has them).
inline constexpr const char* kSm2Names = "SM2:1.2.156.10197.1.301";
inline constexpr const char* kRsaNames = "RSA:rsaEncryption:1.2.840.113549.1.1.1";

extern const OSSL_DISPATCH kSm2Keymgmt[];
extern const OSSL_DISPATCH kRsaKeymgmt[];
extern const OSSL_DISPATCH kStoreLoader[];
extern const OSSL_DISPATCH kSm2Signature[];
extern const OSSL_DISPATCH kRsaSignature[];
extern const OSSL_DISPATCH kSm2AsymCipher[];
extern const OSSL_DISPATCH kSpkiDerEncoder[];
extern const OSSL_DISPATCH kSpkiPemEncoder[];

}  // namespace orv::prov
