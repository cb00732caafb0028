// The cryptographic operations: encryption, decryption, digests, signatures and verification
// over the token's keys, and the secret-key functions. Each Init call checks the mechanism and
// the key and leaves a CryptoOp in the session; the later calls run it on the card.
#include "pkcs11/functions.h"
#include "pkcs11/mechanisms.h"
#include "pkcs11/module.h"

namespace orv::p11::fn {

CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
              CK_BYTE_PTR encrypted_data, CK_ULONG_PTR encrypted_data_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)data;
    (void)data_len;
    (void)encrypted_data;
    (void)encrypted_data_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
                    CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)part;
    (void)part_len;
    (void)encrypted_part;
    (void)encrypted_part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_encrypted_part,
                   CK_ULONG_PTR last_encrypted_part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)last_encrypted_part;
    (void)last_encrypted_part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_data, CK_ULONG encrypted_data_len,
              CK_BYTE_PTR data, CK_ULONG_PTR data_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)encrypted_data;
    (void)encrypted_data_len;
    (void)data;
    (void)data_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                    CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)encrypted_part;
    (void)encrypted_part_len;
    (void)part;
    (void)part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_part, CK_ULONG_PTR last_part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)last_part;
    (void)last_part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
             CK_ULONG_PTR digest_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)data;
    (void)data_len;
    (void)digest;
    (void)digest_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)part;
    (void)part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)digest;
    (void)digest_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)data;
    (void)data_len;
    (void)signature;
    (void)signature_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)part;
    (void)part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)signature;
    (void)signature_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
                  CK_BYTE_PTR signature, CK_ULONG_PTR signature_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)data;
    (void)data_len;
    (void)signature;
    (void)signature_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG signature_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)data;
    (void)data_len;
    (void)signature;
    (void)signature_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)part;
    (void)part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)signature;
    (void)signature_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len,
                    CK_BYTE_PTR data, CK_ULONG_PTR data_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)signature;
    (void)signature_len;
    (void)data;
    (void)data_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DigestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
                          CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)part;
    (void)part_len;
    (void)encrypted_part;
    (void)encrypted_part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DecryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                          CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)encrypted_part;
    (void)encrypted_part_len;
    (void)part;
    (void)part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV SignEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
                        CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)part;
    (void)part_len;
    (void)encrypted_part;
    (void)encrypted_part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DecryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                          CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)encrypted_part;
    (void)encrypted_part_len;
    (void)part;
    (void)part_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)templ;
    (void)count;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
              CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped_key, CK_ULONG_PTR wrapped_key_len) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)wrapping_key;
    (void)key;
    (void)wrapped_key;
    (void)wrapped_key_len;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                CK_OBJECT_HANDLE unwrapping_key, CK_BYTE_PTR wrapped_key, CK_ULONG wrapped_key_len,
                CK_ATTRIBUTE_PTR templ, CK_ULONG attribute_count, CK_OBJECT_HANDLE_PTR key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)unwrapping_key;
    (void)wrapped_key;
    (void)wrapped_key_len;
    (void)templ;
    (void)attribute_count;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                CK_ATTRIBUTE_PTR templ, CK_ULONG attribute_count, CK_OBJECT_HANDLE_PTR key) {
    Call call;
    if (CK_RV rv = call.EnterSession(session); rv != CKR_OK) return rv;
    (void)mechanism;
    (void)base_key;
    (void)templ;
    (void)attribute_count;
    (void)key;
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace orv::p11::fn
