/* orv-pkcs11.h - vendor-defined values of the orv-pkcs11.so PKCS#11 module.
 *
 * PKCS#11 defines no SM2, SM3 or SM4 mechanisms, so the module gives them values of its own in
 * the vendor range (CKM_VENDOR_DEFINED = 0x80000000 and up). Every value below is
 * 0x80000000 | 0x4F520000 ("OR") | n, far from the low vendor numbers other modules tend to take.
 * The header needs no PKCS#11 header of its own: include it beside the pkcs11.h you use.
 *
 * SM2 keys are ordinary elliptic-curve objects: CKK_EC with CKA_EC_PARAMS the DER object
 * identifier of the SM2 curve (1.2.156.10197.1.301: 06 08 2A 81 1C CF 55 01 82 2D) and
 * CKA_EC_POINT the DER OCTET STRING of the uncompressed point 04 | X | Y. CKM_ECDSA on such a
 * key is refused with CKR_MECHANISM_INVALID: an SM2 signature is not an ECDSA signature. */
#ifndef ORV_PKCS11_H
#define ORV_PKCS11_H

#ifdef __cplusplus
extern "C" {
#endif

#define ORV_PKCS11_VENDOR_BASE 0xCF520000UL

/* SM2 key-pair generation in a token container (C_GenerateKeyPair). No parameter. */
#define CKM_ORV_SM2_KEY_PAIR_GEN (ORV_PKCS11_VENDOR_BASE + 0x01UL)

/* SM2 signature over a 32-byte value e the caller computed (SM3 of Z | M, or whatever the
 * caller's protocol signs). Input exactly 32 bytes. Output r | s, 32 bytes each, big-endian:
 * 64 bytes. No parameter. Sign with a private key, verify with a public key. */
#define CKM_ORV_SM2 (ORV_PKCS11_VENDOR_BASE + 0x02UL)

/* SM2 signature of a message: e = SM3(Z | M), where Z is the signer's identity value computed
 * from the signer's identity and public key (GM/T 0003). Input the message, any length,
 * single- or multi-part. Output r | s as for CKM_ORV_SM2. The parameter is optional: without
 * one (pParameter NULL, ulParameterLen 0) the identity is the customary default
 * "1234567812345678"; with a CK_ORV_SM2_PARAMS the caller's identity is used. */
#define CKM_ORV_SM2_SM3 (ORV_PKCS11_VENDOR_BASE + 0x03UL)

/* SM2 encryption (public key) and decryption (private key: the container's exchange key).
 * Ciphertext: the DER SM2Cipher structure of GM/T 0009,
 *   SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING (32), ciphertext OCTET STRING },
 * which OpenSSL's SM2 encryption produces and reads. Plaintext 1 to 159 bytes (the card's
 * limit), single-part only. No parameter. */
#define CKM_ORV_SM2_ENCRYPT (ORV_PKCS11_VENDOR_BASE + 0x04UL)

/* SM3 digest (C_Digest*), 32 bytes. No parameter. */
#define CKM_ORV_SM3 (ORV_PKCS11_VENDOR_BASE + 0x10UL)

/* SM4 with a 16-byte secret key of type CKK_ORV_SM4 (CKO_SECRET_KEY, CKA_VALUE the key).
 * ECB: no parameter, input a whole number of 16-byte blocks.
 * CBC: the parameter is the 16-byte IV; input a whole number of blocks.
 * CBC_PAD: the parameter is the 16-byte IV; PKCS#7 padding over 16-byte blocks.
 * The card does the cipher work. */
#define CKM_ORV_SM4_ECB (ORV_PKCS11_VENDOR_BASE + 0x20UL)
#define CKM_ORV_SM4_CBC (ORV_PKCS11_VENDOR_BASE + 0x21UL)
#define CKM_ORV_SM4_CBC_PAD (ORV_PKCS11_VENDOR_BASE + 0x22UL)

/* A new SM4 session key from the card's random numbers (C_GenerateKey). No parameter. SM4 keys
 * live only as session objects (CKA_TOKEN false), always sensitive and never extractable; one
 * of a known value is made with C_CreateObject (CKO_SECRET_KEY, CKK_ORV_SM4, CKA_VALUE). */
#define CKM_ORV_SM4_KEY_GEN (ORV_PKCS11_VENDOR_BASE + 0x23UL)

/* Key type of an SM4 secret key (CKA_KEY_TYPE). */
#define CKK_ORV_SM4 (ORV_PKCS11_VENDOR_BASE + 0x01UL)

/* Parameter of CKM_ORV_SM2_SM3: the signer's identity, 1 to 8191 bytes (its bit length must
 * fit the 16 bits of the identity value's length field). The layout is that of two
 * CK_BYTE_PTR / CK_ULONG members. */
typedef struct CK_ORV_SM2_PARAMS {
    unsigned char* pID;
    unsigned long ulIDLen;
} CK_ORV_SM2_PARAMS;

/* The identity CKM_ORV_SM2_SM3 uses without a parameter. */
#define ORV_SM2_DEFAULT_ID "1234567812345678"
#define ORV_SM2_DEFAULT_ID_LEN 16UL

#ifdef __cplusplus
}
#endif

#endif /* ORV_PKCS11_H */
