// Key files as OpenSSL writes and reads them: public keys as SubjectPublicKeyInfo in PEM or DER,
// private keys in PEM or DER (PKCS#8 or the RSA / EC forms).
#pragma once

#include <string>

#include "base/openssl.h"
#include "base/secure.h"
#include "tools/orvtool/public_key.h"

namespace orv::tool {

// SubjectPublicKeyInfo: RSA keys as rsaEncryption, SM2 keys as an EC key on the SM2 curve.
Bytes PublicKeyDer(const PublicKey& key);
std::string PublicKeyPem(const PublicKey& key);
// SHA-256 of the SubjectPublicKeyInfo, in lower-case hex.
std::string PublicKeyFingerprint(const PublicKey& key);
// A public key file: SubjectPublicKeyInfo in PEM or DER; Failure when it is none.
PublicKey ReadPublicKey(const Bytes& input);

// A private key file as OpenSSL writes it: PEM (PKCS#8 or the RSA / EC forms) or DER of the
// same; Failure when it is none.
openssl::Pkey ReadPrivateKey(const Bytes& input);

}  // namespace orv::tool
