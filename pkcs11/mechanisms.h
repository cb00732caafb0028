// The mechanisms the tokens offer, with their key sizes and flags: what C_GetMechanismList and
// C_GetMechanismInfo report, and what the Init calls accept.
#pragma once

#include <p11-kit/pkcs11.h>

#include <span>

#include "orv/orv-pkcs11.h"
#include "pkcs11/host_crypto.h"

namespace orv::p11 {

class Call;

// What a mechanism does, which tells the operations how to run it.
enum class MechKind {
    KeyPairGen,  // C_GenerateKeyPair (keygen.cpp)
    RsaPkcs,     // PKCS#1 v1.5 signature over the caller's DigestInfo
    RsaHash,     // host digest, DigestInfo, PKCS#1 v1.5 signature
    RsaPss,      // RSA-PSS signature over the caller's digest
    RsaHashPss,  // host digest, RSA-PSS signature
    Sm2,         // SM2 signature over e
    Sm2Sm3,      // SM2 signature over SM3(Z | M)
    Sm2Encrypt,  // SM2 encryption and decryption
    Digest,      // host digest
    Sm4,         // SM4 through the token's session-key exports
    Sm4KeyGen,   // a new SM4 session key
};

struct Mechanism {
    CK_MECHANISM_TYPE type;
    CK_MECHANISM_INFO info;  // key sizes (bits for RSA and SM2, bytes for SM4) and CKF_ flags
    MechKind kind;
    CK_KEY_TYPE keyType;  // the key type it takes (CKK_RSA, CKK_EC, CKK_ORV_SM4)
    HashAlg hash;         // RsaHash, RsaHashPss, Digest
    ULONG sm4Alg;         // Sm4: SGD_SM4_ECB or SGD_SM4_CBC
    bool padded;          // Sm4: PKCS#7 padding
};

// Every mechanism of a token, in the order C_GetMechanismList lists them.
std::span<const Mechanism> Mechanisms();

// The entry of a mechanism, or null when the tokens do not offer it.
const Mechanism* FindMechanism(CK_MECHANISM_TYPE type);

// C_CreateObject of a CKO_SECRET_KEY (objects.cpp hands it over after its session checks): an
// SM4 session key of a known value.
CK_RV CreateSecretKey(Call& call, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                      CK_OBJECT_HANDLE_PTR object);

}  // namespace orv::p11
