/* mngr.h - the card-management interface of libJV_ICC_MNGR.
 *
 * Plain C, usable from C and C++. Used when cards are issued and administered: open a card
 * through its management application, read its information, keep issuer configuration data
 * on it, replace the issuer master key and install, re-key and delete logical devices. Every
 * export returns ORV_ICC_OK or, for any failure, ORV_ICC_FAIL. The interface types come from
 * skf.h. */
#ifndef ORV_MNGR_H
#define ORV_MNGR_H

#include "skf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Status values -------------------------------------------------------------------- */

#define ORV_ICC_OK 0x00000000u
#define ORV_ICC_FAIL 0x0000FF16u

/* ---- Card information ----------------------------------------------------------------- */

/* Filled by ORV_ICC_GetInfo; natural alignment (the 32-bit fields on 4-byte boundaries), so
 * a caller's packing pragma is set aside here. Text fields are written up to their NUL only. */
#pragma pack(push, 8)
typedef struct CardManagementInfo {
    VERSION Version;       /* 1.0 */
    CHAR Manufacturer[32]; /* "VARN" */
    CHAR Issuer[32];       /* "VARN" */
    CHAR SerialNumber[32]; /* 14 decimal digits */
    VERSION HWVersion;     /* 1.0 */
    BYTE CardInfoBytes[2]; /* bytes 3 and 4 of the card information */
    ULONG CardInfoValue;   /* bytes 5 (high) and 6 of the card information */
    ULONG Fixed1;          /* 0 */
    ULONG Fixed2;          /* 0 */
    ULONG Fixed3;          /* 0xFFFFFFFF */
    ULONG Fixed4;          /* 0xFFFFFFFF */
} CardManagementInfo, *PCardManagementInfo;
#pragma pack(pop)

ORV_STATIC_ASSERT(offsetof(CardManagementInfo, Manufacturer) == 2,
                  "CardManagementInfo.Manufacturer");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, Issuer) == 34, "CardManagementInfo.Issuer");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, SerialNumber) == 66,
                  "CardManagementInfo.SerialNumber");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, HWVersion) == 98, "CardManagementInfo.HWVersion");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, CardInfoBytes) == 100,
                  "CardManagementInfo.CardInfoBytes");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, CardInfoValue) == 104,
                  "CardManagementInfo.CardInfoValue");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, Fixed1) == 108, "CardManagementInfo.Fixed1");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, Fixed2) == 112, "CardManagementInfo.Fixed2");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, Fixed3) == 116, "CardManagementInfo.Fixed3");
ORV_STATIC_ASSERT(offsetof(CardManagementInfo, Fixed4) == 120, "CardManagementInfo.Fixed4");
ORV_STATIC_ASSERT(sizeof(CardManagementInfo) == 124, "CardManagementInfo size");

/* ---- Exports, in ordinal order (1-10, alphabetical) ----------------------------------- */

/* Keys are 16 bytes. A key that authenticates (the old key, the issuer key) may be shorter and
 * is padded with zero bytes; bytes after the 16th are not used. A key the card is to keep (the
 * new key, the device key of a new device) must be exactly 16 bytes, else ORV_ICC_FAIL before
 * any command. A logical device n is the instance A0 00 00 00 30 (n + 1). */

/* Replaces the device key of logical device ulDevNo (1 or 2). */
ORV_EXPORT ULONG DEVAPI ORV_ICC_ChangeLogicDeviceMK(DEVHANDLE hCard, ULONG ulDevNo, BYTE* pbOldKey,
                                                    ULONG ulOldKeyLen, BYTE* pbNewKey,
                                                    ULONG ulNewKeyLen);
/* Replaces the issuer master key over a secure channel opened with the old one. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_ChangeMK(DEVHANDLE hCard, BYTE* pbOldKey, ULONG ulOldKeyLen,
                                         BYTE* pbNewKey, ULONG ulNewKeyLen);
/* Opens a card listed by the last ORV_ICC_EnumDev through its management application. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
/* Installs logical device ulDevNo (1 or 2) with its device key and label file. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_CreateLogicDevice(DEVHANDLE hCard, ULONG ulDevNo, BYTE* pbIssuerKey,
                                                  ULONG ulIssuerKeyLen, BYTE* pbDevKey,
                                                  ULONG ulDevKeyLen);
/* Deletes logical device ulDevNo (1 to 4). */
ORV_EXPORT ULONG DEVAPI ORV_ICC_DeleteLogicDevice(DEVHANDLE hCard, ULONG ulDevNo, BYTE* pbIssuerKey,
                                                  ULONG ulIssuerKeyLen);
/* Closes a management session; a null handle is ignored. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_DisConnectDev(DEVHANDLE hDev);
/* Lists the readers holding a managed card: names, each NUL-terminated, then one more NUL. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_EnumDev(BOOL bICCPresent, LPSTR szNameList, ULONG* pulSize);
/* Fills the card information record. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_GetInfo(DEVHANDLE hCard, CardManagementInfo* pInfo);
/* Reads the issuer configuration data. A null pbData asks for their length in *pulLen. Else
 * *pulLen is pbData's size, 0 included; when the data do not fit, ORV_ICC_FAIL with their length
 * in *pulLen and nothing written. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_ReadConfigInfo(DEVHANDLE hCard, BYTE* pbData, ULONG* pulLen);
/* Stores ulLen bytes of issuer configuration data on the card. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_WriteConfigInfo(DEVHANDLE hCard, BYTE* pbData, ULONG ulLen);

/* ---- Extensions of this implementation ------------------------------------------------ */

/* Hands the settings over as TOML text instead of a configuration file, as ORV_ExtSetConfig
 * does for the token library; ORV_ICC_FAIL when the text is null, malformed or holds a key of
 * the wrong length. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_ExtSetConfig(const CHAR* szToml);
/* Copies the configuration's state as text into szText; a null szText asks for the length
 * (with its NUL) in *pulLen. */
ORV_EXPORT ULONG DEVAPI ORV_ICC_ExtGetConfigStatus(CHAR* szText, ULONG* pulLen);

#ifdef __cplusplus
}
#endif

#endif /* ORV_MNGR_H */
