// A public key as the token's blobs hold it (RSA 1024 or 2048, SM2), and as an OpenSSL key.
#pragma once

#include <string>

#include "base/openssl.h"
#include "base/secure.h"
#include "orv/skf.h"

namespace orv::tool {

// A public key as the token's blobs hold it: RSA (1024 or 2048 bits) or SM2.
struct PublicKey {
    bool sm2 = false;
    RSAPUBLICKEYBLOB rsa{};  // when !sm2
    ECCPUBLICKEYBLOB ecc{};  // when sm2

    ULONG bits() const { return sm2 ? 256 : rsa.BitLen; }
    // Bytes of an RSA modulus, signature or block (128 or 256).
    size_t rsaBytes() const { return rsa.BitLen / 8; }
    // "RSA 2048", "SM2".
    std::string name() const;
    // "rsa", "sm2", for --json.
    const char* algorithm() const { return sm2 ? "sm2" : "rsa"; }
    // The modulus as its rsaBytes() bytes, most significant first.
    ByteView modulus() const;
};

// The key as an OpenSSL key object.
openssl::Pkey ToOpenSsl(const PublicKey& key);
// A key OpenSSL made or read; Failure unless it is RSA of 1024 or 2048 bits or SM2.
PublicKey FromOpenSsl(EVP_PKEY* key);

}  // namespace orv::tool
