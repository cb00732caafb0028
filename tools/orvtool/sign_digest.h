// The digests the host computes before the token signs: SM3 over the signer's Z and the message
// for SM2, a PKCS#1 DigestInfo for RSA.
#pragma once

#include <openssl/evp.h>

#include <string>

#include "base/secure.h"
#include "orv/skf.h"

namespace orv::tool {

// The default signer identity of SM2 signatures.
inline constexpr char kDefaultSm2Id[] = "1234567812345678";

// e = SM3(Z || message), Z the signer's identity digest of GM/T 0003.2 over the ID and key.
Bytes Sm2Digest(const ECCPUBLICKEYBLOB& key, const std::string& id, ByteView message);

// A hash that the host computes before an RSA PKCS#1 v1.5 signature.
struct RsaHash {
    const char* name;  // "sha256"
    const EVP_MD* (*md)();
    ByteView prefix;  // DER of the DigestInfo up to the digest
};
// The known RSA hashes, or nullptr for a name that is none of them.
const RsaHash* FindRsaHash(const std::string& name);
// DigestInfo of the message: the block that PKCS#1 v1.5 signs.
Bytes RsaDigestInfo(const RsaHash& hash, ByteView message);

}  // namespace orv::tool
