/* orv-pkcs11.h as a C program includes it, beside p11-kit's pkcs11.h: it compiles as C11 under
 * the project's warnings, its values sit in the vendor range, and its parameter structure has
 * the layout of a CK_BYTE_PTR and a CK_ULONG. Building this file is the test. */
#include <p11-kit/pkcs11.h>
#include <stddef.h>

#include "orv/orv-pkcs11.h"
#include "orv/orv-pkcs11.h" /* twice: the include guard holds */

typedef struct {
    CK_BYTE_PTR pID;
    CK_ULONG ulIDLen;
} OrvSm2ParamsAsPkcs11;

_Static_assert(sizeof(CK_ORV_SM2_PARAMS) == sizeof(OrvSm2ParamsAsPkcs11), "parameter size");
_Static_assert(offsetof(CK_ORV_SM2_PARAMS, ulIDLen) == offsetof(OrvSm2ParamsAsPkcs11, ulIDLen),
               "parameter layout");
_Static_assert((CKM_ORV_SM2 & CKM_VENDOR_DEFINED) != 0, "vendor range");
_Static_assert((CKK_ORV_SM4 & CKK_VENDOR_DEFINED) != 0, "vendor range");
_Static_assert(sizeof(ORV_SM2_DEFAULT_ID) - 1 == ORV_SM2_DEFAULT_ID_LEN, "default identity");

/* The mechanism values, for the C++ test to compare with what the module lists. */
const CK_MECHANISM_TYPE orv_pkcs11_header_mechanisms[] = {
    CKM_ORV_SM2_KEY_PAIR_GEN, CKM_ORV_SM2,         CKM_ORV_SM2_SM3,
    CKM_ORV_SM2_ENCRYPT,      CKM_ORV_SM3,         CKM_ORV_SM4_ECB,
    CKM_ORV_SM4_CBC,          CKM_ORV_SM4_CBC_PAD, CKM_ORV_SM4_KEY_GEN};
const size_t orv_pkcs11_header_mechanism_count =
    sizeof orv_pkcs11_header_mechanisms / sizeof orv_pkcs11_header_mechanisms[0];
