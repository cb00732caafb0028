// The module's C_ functions under their own names (C_Sign is fn::Sign), each defined in the
// source that owns its part; function_list.cpp gathers them into the CK_FUNCTION_LIST.
#pragma once

#include <p11-kit/pkcs11.h>

namespace orv::p11::fn {

// module.cpp
CK_RV Initialize(CK_VOID_PTR init_args);
// PKCS#11 reserves the argument and requires callers to pass null.
CK_RV Finalize(CK_VOID_PTR reserved);
CK_RV GetInfo(CK_INFO_PTR info);
// Reached in two ways: directly from the exported C_GetFunctionList, and through its Guarded
// wrapper in the function list. It can run before Initialize, since a program needs the list to
// find Initialize at all.
CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR function_list);
// This and CancelFunction are left over from parallel sessions in early PKCS#11. They stay
// declared because the list has a slot for each and every later entry depends on its position.
CK_RV GetFunctionStatus(CK_SESSION_HANDLE session);
CK_RV CancelFunction(CK_SESSION_HANDLE session);

// slots.cpp
CK_RV GetSlotList(CK_BBOOL token_present, CK_SLOT_ID_PTR slot_list, CK_ULONG_PTR count);
CK_RV GetSlotInfo(CK_SLOT_ID slot_id, CK_SLOT_INFO_PTR info);
CK_RV GetTokenInfo(CK_SLOT_ID slot_id, CK_TOKEN_INFO_PTR info);
// With CKF_DONT_BLOCK in flags the PKCS#11 call returns at once, with CKR_NO_EVENT when nothing
// has happened; without it the call waits. The reserved pointer must be null.
CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved);
// Follows the PKCS#11 two-call pattern: with a null mechanism_list only the number of entries is
// written to count. With a buffer, count holds its capacity in entries, not bytes, on the way in
// and the number of entries on the way out.
CK_RV GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE_PTR mechanism_list,
                       CK_ULONG_PTR count);
CK_RV GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info);
// The label has no length parameter because PKCS#11 fixes it at 32 bytes, padded with blanks and
// not null-terminated.
CK_RV InitToken(CK_SLOT_ID slot_id, CK_BYTE_PTR pin, CK_ULONG pin_len, CK_BYTE_PTR label);

// sessions.cpp
CK_RV InitPIN(CK_SESSION_HANDLE session, CK_BYTE_PTR pin, CK_ULONG pin_len);
// Both PINs are counted byte strings without a terminator, so code that handles them must go by
// the lengths and not use strlen.
CK_RV SetPIN(CK_SESSION_HANDLE session, CK_BYTE_PTR old_pin, CK_ULONG old_len, CK_BYTE_PTR new_pin,
             CK_ULONG new_len);
// PKCS#11 requires CKF_SERIAL_SESSION in flags, and CKF_RW_SESSION asks for a session that may
// change token objects. The application pointer is only handed back to the notify callback.
CK_RV OpenSession(CK_SLOT_ID slot_id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session);
CK_RV CloseSession(CK_SESSION_HANDLE session);
CK_RV CloseAllSessions(CK_SLOT_ID slot_id);
CK_RV GetSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO_PTR info);
CK_RV GetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR operation_state,
                        CK_ULONG_PTR operation_state_len);
// The two key handles are for a saved state that does not contain its own keys; callers pass 0 for
// a key that is not needed.
CK_RV SetOperationState(CK_SESSION_HANDLE session, CK_BYTE_PTR operation_state,
                        CK_ULONG operation_state_len, CK_OBJECT_HANDLE encryption_key,
                        CK_OBJECT_HANDLE authentiation_key);
// In PKCS#11 the login state belongs to the application and the token, not to one session. A login
// or logout through one session therefore changes what its other sessions on that token may do.
CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user_type, CK_BYTE_PTR pin, CK_ULONG pin_len);
CK_RV Logout(CK_SESSION_HANDLE session);
CK_RV SeedRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR seed, CK_ULONG seed_len);
CK_RV GenerateRandom(CK_SESSION_HANDLE session, CK_BYTE_PTR random_data, CK_ULONG random_len);

// objects.cpp
CK_RV CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object);
CK_RV CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                 CK_ULONG count, CK_OBJECT_HANDLE_PTR new_object);
CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
CK_RV GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ULONG_PTR size);
// The template is both input and output. A null pValue asks for that attribute's length, and the
// length comes back in ulValueLen. An attribute that cannot be given has its length set to
// CK_UNAVAILABLE_INFORMATION while the others are still processed.
CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count);
CK_RV SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR templ,
                        CK_ULONG count);
// Starts a search that FindObjects reads in portions and FindObjectsFinal ends; a session has one
// search at a time. A count of 0 means no filter, so it matches every object the session may see.
CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR templ, CK_ULONG count);
// Callers repeat this until object_count comes back as 0, which marks the end of the search.
CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR object, CK_ULONG max_object_count,
                  CK_ULONG_PTR object_count);
CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);

// keygen.cpp
CK_RV GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                      CK_ATTRIBUTE_PTR public_key_template, CK_ULONG public_key_attribute_count,
                      CK_ATTRIBUTE_PTR private_key_template, CK_ULONG private_key_attribute_count,
                      CK_OBJECT_HANDLE_PTR public_key, CK_OBJECT_HANDLE_PTR private_key);

// encrypt.cpp
CK_RV EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV Encrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
              CK_BYTE_PTR encrypted_data, CK_ULONG_PTR encrypted_data_len);
CK_RV EncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
                    CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len);
CK_RV EncryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_encrypted_part,
                   CK_ULONG_PTR last_encrypted_part_len);

// decrypt.cpp
CK_RV DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV Decrypt(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_data, CK_ULONG encrypted_data_len,
              CK_BYTE_PTR data, CK_ULONG_PTR data_len);
CK_RV DecryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                    CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len);
CK_RV DecryptFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR last_part, CK_ULONG_PTR last_part_len);

// digest.cpp
CK_RV DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism);
CK_RV Digest(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR digest,
             CK_ULONG_PTR digest_len);
CK_RV DigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
CK_RV DigestFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR digest, CK_ULONG_PTR digest_len);

// sign.cpp
CK_RV SignInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV Sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
           CK_ULONG_PTR signature_len);
CK_RV SignUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR signature_len);
CK_RV SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV SignRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len,
                  CK_BYTE_PTR signature, CK_ULONG_PTR signature_len);

// verify.cpp
CK_RV VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE key);
CK_RV Verify(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG data_len, CK_BYTE_PTR signature,
             CK_ULONG signature_len);
CK_RV VerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len);
CK_RV VerifyFinal(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len);
CK_RV VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                        CK_OBJECT_HANDLE key);
CK_RV VerifyRecover(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG signature_len,
                    CK_BYTE_PTR data, CK_ULONG_PTR data_len);

// operation.cpp: the dual-function calls, which the module does not offer
CK_RV DigestEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
                          CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len);
CK_RV DecryptDigestUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                          CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len);
CK_RV SignEncryptUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR part, CK_ULONG part_len,
                        CK_BYTE_PTR encrypted_part, CK_ULONG_PTR encrypted_part_len);
CK_RV DecryptVerifyUpdate(CK_SESSION_HANDLE session, CK_BYTE_PTR encrypted_part,
                          CK_ULONG encrypted_part_len, CK_BYTE_PTR part, CK_ULONG_PTR part_len);

// secret_key.cpp
CK_RV GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_ATTRIBUTE_PTR templ,
                  CK_ULONG count, CK_OBJECT_HANDLE_PTR key);
CK_RV WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE wrapping_key,
              CK_OBJECT_HANDLE key, CK_BYTE_PTR wrapped_key, CK_ULONG_PTR wrapped_key_len);
CK_RV UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism,
                CK_OBJECT_HANDLE unwrapping_key, CK_BYTE_PTR wrapped_key, CK_ULONG wrapped_key_len,
                CK_ATTRIBUTE_PTR templ, CK_ULONG attribute_count, CK_OBJECT_HANDLE_PTR key);
CK_RV DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM_PTR mechanism, CK_OBJECT_HANDLE base_key,
                CK_ATTRIBUTE_PTR templ, CK_ULONG attribute_count, CK_OBJECT_HANDLE_PTR key);

}  // namespace orv::p11::fn
