// The table of mechanisms. Signing, decryption and key generation run on the card (CKF_HW);
// digests and signature checks need no secret and run on the host.
#include "pkcs11/mechanisms.h"

namespace orv::p11 {

namespace {

// Shared by the SM2 rows: a prime-field curve, given by name, with uncompressed points.
constexpr CK_FLAGS kSm2Curve = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
constexpr HashAlg kNoHash = HashAlg::kSha256;  // not read for these kinds

// Rows are filled by position, so minimum and maximum size could be swapped without a compile
// error. Sizes change unit with the key type: 1024 is bits, 16 is bytes. Digest rows use no key
// and state 0 for both. The two SM4 CBC rows share one algorithm value and differ in type and the
// last field, which selects padding. The flags also act as a gate: GenerateKeyPair refuses a row
// without CKF_GENERATE_KEY_PAIR.
constexpr Mechanism kMechanisms[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN,
     {1024, 2048, CKF_HW | CKF_GENERATE_KEY_PAIR},
     MechKind::KeyPairGen,
     CKK_RSA,
     kNoHash,
     0,
     false},
    {CKM_RSA_PKCS,
     {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
     MechKind::RsaPkcs,
     CKK_RSA,
     kNoHash,
     0,
     false},
    {CKM_SHA1_RSA_PKCS,
     {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
     MechKind::RsaHash,
     CKK_RSA,
     HashAlg::kSha1,
     0,
     false},
    {CKM_SHA256_RSA_PKCS,
     {1024, 2048, CKF_HW | CKF_SIGN | CKF_VERIFY},
     MechKind::RsaHash,
     CKK_RSA,
     HashAlg::kSha256,
     0,
     false},
    {CKM_SHA_1, {0, 0, CKF_DIGEST}, MechKind::Digest, CKK_RSA, HashAlg::kSha1, 0, false},
    {CKM_SHA256, {0, 0, CKF_DIGEST}, MechKind::Digest, CKK_RSA, HashAlg::kSha256, 0, false},
    {CKM_ORV_SM2_KEY_PAIR_GEN,
     {256, 256, CKF_HW | CKF_GENERATE_KEY_PAIR | kSm2Curve},
     MechKind::KeyPairGen,
     CKK_EC,
     kNoHash,
     0,
     false},
    {CKM_ORV_SM2,
     {256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY | kSm2Curve},
     MechKind::Sm2,
     CKK_EC,
     kNoHash,
     0,
     false},
    {CKM_ORV_SM2_SM3,
     {256, 256, CKF_HW | CKF_SIGN | CKF_VERIFY | kSm2Curve},
     MechKind::Sm2Sm3,
     CKK_EC,
     HashAlg::kSm3,
     0,
     false},
    {CKM_ORV_SM2_ENCRYPT,
     {256, 256, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | kSm2Curve},
     MechKind::Sm2Encrypt,
     CKK_EC,
     kNoHash,
     0,
     false},
    {CKM_ORV_SM3, {0, 0, CKF_DIGEST}, MechKind::Digest, CKK_EC, HashAlg::kSm3, 0, false},
    {CKM_ORV_SM4_KEY_GEN,
     {16, 16, CKF_HW | CKF_GENERATE},
     MechKind::Sm4KeyGen,
     CKK_ORV_SM4,
     kNoHash,
     0,
     false},
    {CKM_ORV_SM4_ECB,
     {16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
     MechKind::Sm4,
     CKK_ORV_SM4,
     kNoHash,
     SGD_SM4_ECB,
     false},
    {CKM_ORV_SM4_CBC,
     {16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
     MechKind::Sm4,
     CKK_ORV_SM4,
     kNoHash,
     SGD_SM4_CBC,
     false},
    {CKM_ORV_SM4_CBC_PAD,
     {16, 16, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT},
     MechKind::Sm4,
     CKK_ORV_SM4,
     kNoHash,
     SGD_SM4_CBC,
     true},
};

}  // namespace

// The span views the constant table itself, so it stays valid for the life of the program and
// nothing is copied.
std::span<const Mechanism> Mechanisms() {
    return kMechanisms;
}

// Returns a pointer into the constant table, which the caller must not free.
const Mechanism* FindMechanism(CK_MECHANISM_TYPE type) {
    // The first match wins, so a second row with the same type would never be found here.
    for (const Mechanism& m : kMechanisms)
        if (m.type == type) return &m;
    // Callers have to test for null before they read flags or kind, as GenerateKeyPair does.
    return nullptr;
}

}  // namespace orv::p11
