/* skf.h - the smart-token interface of libJV_ICC_ORV (GM/T 0016-2012 function set, ORV_ prefix).
 *
 * Plain C, usable from C and C++. Types, status values, algorithm identifiers, the packed blobs
 * that cross the interface and the declarations of the exports. */
#ifndef ORV_SKF_H
#define ORV_SKF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types ---------------------------------------------------------------------------- */

#if defined(_WIN32) && !defined(_WIN64)
#define DEVAPI __stdcall
#else
#define DEVAPI
#endif

/* On Windows the DLLs export through their module-definition files (undecorated names at fixed
 * ordinals), so the functions carry no dllexport, which would add the decorated name too. */
#if defined(ORV_BUILDING_LIBRARY) && !defined(_WIN32)
#define ORV_EXPORT __attribute__((visibility("default")))
#else
#define ORV_EXPORT
#endif

typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
#if defined(_WIN32)
/* The same types as <windows.h> gives these names (long is 32 bits there), so that both
 * headers can be included together. */
typedef long LONG;
typedef unsigned long ULONG;
typedef unsigned long DWORD;
#else
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
#endif
typedef uint32_t UINT;
typedef uint16_t WORD;
typedef uint32_t FLAGS;
typedef CHAR* LPSTR;
typedef void* HANDLE;
typedef HANDLE DEVHANDLE;
typedef HANDLE HAPPLICATION;
typedef HANDLE HCONTAINER;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ---- Status values -------------------------------------------------------------------- */

#define SAR_OK 0x00000000u
#define SAR_FAIL 0x0A000001u
#define SAR_UNKNOWNERR 0x0A000002u
#define SAR_NOTSUPPORTYETERR 0x0A000003u
#define SAR_FILEERR 0x0A000004u
#define SAR_INVALIDHANDLEERR 0x0A000005u
#define SAR_INVALIDPARAMERR 0x0A000006u
#define SAR_READFILEERR 0x0A000007u
#define SAR_WRITEFILEERR 0x0A000008u
#define SAR_NAMELENERR 0x0A000009u
#define SAR_KEYUSAGEERR 0x0A00000Au
#define SAR_MODULUSLENERR 0x0A00000Bu
#define SAR_NOTINITIALIZEERR 0x0A00000Cu
#define SAR_OBJERR 0x0A00000Du
#define SAR_MEMORYERR 0x0A00000Eu
#define SAR_TIMEOUTERR 0x0A00000Fu
#define SAR_INDATALENERR 0x0A000010u
#define SAR_INDATAERR 0x0A000011u
#define SAR_GENRANDERR 0x0A000012u
#define SAR_HASHOBJERR 0x0A000013u
#define SAR_HASHERR 0x0A000014u
#define SAR_GENRSAKEYERR 0x0A000015u
#define SAR_RSAMODULUSLENERR 0x0A000016u
#define SAR_CSPIMPRTPUBKEYERR 0x0A000017u
#define SAR_RSAENCERR 0x0A000018u
#define SAR_RSADECERR 0x0A000019u
#define SAR_HASHNOTEQUALERR 0x0A00001Au
#define SAR_KEYNOTFOUNTERR 0x0A00001Bu
#define SAR_CERTNOTFOUNTERR 0x0A00001Cu
#define SAR_NOTEXPORTERR 0x0A00001Du
#define SAR_DECRYPTPADERR 0x0A00001Eu
#define SAR_MACLENERR 0x0A00001Fu
#define SAR_BUFFER_TOO_SMALL 0x0A000020u
#define SAR_KEYINFOTYPEERR 0x0A000021u
#define SAR_NOT_EVENTERR 0x0A000022u
#define SAR_DEVICE_REMOVED 0x0A000023u
#define SAR_PIN_INCORRECT 0x0A000024u
#define SAR_PIN_LOCKED 0x0A000025u
#define SAR_PIN_INVALID 0x0A000026u
#define SAR_PIN_LEN_RANGE 0x0A000027u
#define SAR_USER_ALREADY_LOGGED_IN 0x0A000028u
#define SAR_USER_PIN_NOT_INITIALIZED 0x0A000029u
#define SAR_USER_TYPE_INVALID 0x0A00002Au
#define SAR_APPLICATION_NAME_INVALID 0x0A00002Bu
#define SAR_APPLICATION_EXISTS 0x0A00002Cu
#define SAR_USER_NOT_LOGGED_IN 0x0A00002Du
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002Eu
#define SAR_FILE_ALREADY_EXIST 0x0A00002Fu
#define SAR_NO_ROOM 0x0A000030u
#define SAR_FILE_NOT_EXIST 0x0A000031u
#define SAR_REACH_MAX_CONTAINER_COUNT 0x0A000032u

/* ---- Algorithm identifiers ------------------------------------------------------------ */

/* Symmetric (GM/T 0006). */
#define SGD_SM1_ECB 0x00000101u
#define SGD_SM1_CBC 0x00000102u
#define SGD_SM1_CFB 0x00000104u
#define SGD_SM1_OFB 0x00000108u
#define SGD_SM1_MAC 0x00000110u
#define SGD_SSF33_ECB 0x00000201u
#define SGD_SSF33_CBC 0x00000202u
#define SGD_SSF33_CFB 0x00000204u
#define SGD_SSF33_OFB 0x00000208u
#define SGD_SSF33_MAC 0x00000210u
#define SGD_SM4_ECB 0x00000401u
#define SGD_SM4_CBC 0x00000402u
#define SGD_SM4_CFB 0x00000404u
#define SGD_SM4_OFB 0x00000408u
#define SGD_SM4_MAC 0x00000410u
/* This implementation's own values, not GM/T 0006 ones: keys wrapped with DES are unwrapped on
 * the host. Triple DES takes a 16-byte (EDE) or 24-byte (EDE3) key. */
#define SGD_DES_ECB 0x00001101u
#define SGD_3DES_ECB 0x00002101u

/* Asymmetric. */
#define SGD_RSA 0x00010000u
#define SGD_SM2_1 0x00020100u /* SM2 signature */
#define SGD_SM2_2 0x00020200u /* SM2 key exchange */
#define SGD_SM2_3 0x00020400u /* SM2 encryption */

/* Digests. */
#define SGD_SM3 0x00000001u
#define SGD_SHA1 0x00000002u
#define SGD_SHA256 0x00000004u
/* The system's own digest identifiers, for ORV_ExtRSASignPSS beside SGD_SHA1 and SGD_SHA256. */
#define ORV_SGD_SHA224 0x00001008u
#define ORV_SGD_SHA384 0x00001010u
#define ORV_SGD_SHA512 0x00001020u

/* ---- Other constants ------------------------------------------------------------------ */

/* PIN types. */
#define ADMIN_TYPE 0u
#define USER_TYPE 1u

/* File and application access rights. */
#define SECURE_NEVER_ACCOUNT 0x00000000u
#define SECURE_ADM_ACCOUNT 0x00000001u
#define SECURE_USER_ACCOUNT 0x00000010u
#define SECURE_ANYONE_ACCOUNT 0x000000FFu

/* Device states of ORV_GetDevState. */
#define DEV_ABSENT_STATE 0x00000000u
#define DEV_PRESENT_STATE 0x00000001u
#define DEV_UNKNOW_STATE 0x00000002u

/* Container types of ORV_GetContainerType and its aliases. */
#define CONTAINER_TYPE_EMPTY 0u
#define CONTAINER_TYPE_RSA 1u
#define CONTAINER_TYPE_SM2 2u

#define MAX_RSA_MODULUS_LEN 256
#define MAX_RSA_EXPONENT_LEN 4
#define ECC_MAX_XCOORDINATE_BITS_LEN 512
#define ECC_MAX_YCOORDINATE_BITS_LEN 512
#define ECC_MAX_MODULUS_BITS_LEN 512
#define MAX_IV_LEN 32

/* ---- Blobs ---------------------------------------------------------------------------- */

/* Every blob is packed without gaps, multi-byte numbers in the host's byte order, big numbers
 * most-significant byte first and right-aligned in their fields. */
#pragma pack(push, 1)

typedef struct Struct_Version {
    BYTE major;
    BYTE minor;
} VERSION;

typedef struct Struct_DEVINFO {
    VERSION Version;
    CHAR Manufacturer[64];
    CHAR Issuer[64];
    CHAR Label[32];
    CHAR SerialNumber[32];
    VERSION HWVersion;
    VERSION FirmwareVersion;
    ULONG AlgSymCap;
    ULONG AlgAsymCap;
    ULONG AlgHashCap;
    ULONG DevAuthAlgId;
    ULONG TotalSpace;
    ULONG FreeSpace;
    ULONG MaxECCBufferSize;
    ULONG MaxBufferSize;
    BYTE Reserved[64];
} DEVINFO, *PDEVINFO;

typedef struct Struct_FILEATTRIBUTE {
    CHAR FileName[32];
    ULONG FileSize;
    ULONG ReadRights;
    ULONG WriteRights;
} FILEATTRIBUTE, *PFILEATTRIBUTE;

/* A 1024-bit key uses the right-hand half of each field. */
typedef struct Struct_RSAPUBLICKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
} RSAPUBLICKEYBLOB, *PRSAPUBLICKEYBLOB;

typedef struct Struct_RSAPRIVATEKEYBLOB {
    ULONG AlgID;
    ULONG BitLen;
    BYTE Modulus[MAX_RSA_MODULUS_LEN];
    BYTE PublicExponent[MAX_RSA_EXPONENT_LEN];
    BYTE PrivateExponent[MAX_RSA_MODULUS_LEN];
    BYTE Prime1[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime1Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Prime2Exponent[MAX_RSA_MODULUS_LEN / 2];
    BYTE Coefficient[MAX_RSA_MODULUS_LEN / 2];
} RSAPRIVATEKEYBLOB, *PRSAPRIVATEKEYBLOB;

/* SM2 values are 32 bytes in the last half of each 64-byte field. */
typedef struct Struct_ECCPUBLICKEYBLOB {
    ULONG BitLen;
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_YCOORDINATE_BITS_LEN / 8];
} ECCPUBLICKEYBLOB, *PECCPUBLICKEYBLOB;

typedef struct Struct_ECCPRIVATEKEYBLOB {
    ULONG BitLen;
    BYTE PrivateKey[ECC_MAX_MODULUS_BITS_LEN / 8];
} ECCPRIVATEKEYBLOB, *PECCPRIVATEKEYBLOB;

/* C1 (X, Y), C3 (HASH) and C2 (Cipher). Cipher holds CipherLen bytes: the blob is declared with
 * one and the caller provides offsetof(ECCCIPHERBLOB, Cipher) + CipherLen bytes. */
typedef struct Struct_ECCCIPHERBLOB {
    BYTE XCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE YCoordinate[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE HASH[32];
    ULONG CipherLen;
    BYTE Cipher[1];
} ECCCIPHERBLOB, *PECCCIPHERBLOB;

typedef struct Struct_ECCSIGNATUREBLOB {
    BYTE r[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
    BYTE s[ECC_MAX_XCOORDINATE_BITS_LEN / 8];
} ECCSIGNATUREBLOB, *PECCSIGNATUREBLOB;

/* An SM2 key pair for import: the private key encrypted with ulSymmAlgID under a session key,
 * and that session key SM2-encrypted for the container's signing key. */
typedef struct Struct_ENVELOPEDKEYBLOB {
    ULONG Version;
    ULONG ulSymmAlgID;
    ULONG ulBits;
    BYTE cbEncryptedPriKey[64];
    ECCPUBLICKEYBLOB PubKey;
    ECCCIPHERBLOB ECCCipherBlob;
} ENVELOPEDKEYBLOB, *PENVELOPEDKEYBLOB;

/* PaddingType 0: none; any other value: PKCS#7-style padding over 16-byte blocks. */
typedef struct Struct_BLOCKCIPHERPARAM {
    BYTE IV[MAX_IV_LEN];
    ULONG IVLen;
    ULONG PaddingType;
    ULONG FeedBitLen;
} BLOCKCIPHERPARAM, *PBLOCKCIPHERPARAM;

#pragma pack(pop)

#ifdef __cplusplus
#define ORV_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ORV_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

ORV_STATIC_ASSERT(sizeof(ULONG) == 4 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4, "32-bit ULONG");
ORV_STATIC_ASSERT(sizeof(HANDLE) == sizeof(void*), "handles are pointer-sized");
ORV_STATIC_ASSERT(sizeof(VERSION) == 2, "VERSION");

ORV_STATIC_ASSERT(sizeof(DEVINFO) == 294, "DEVINFO size");
ORV_STATIC_ASSERT(offsetof(DEVINFO, Manufacturer) == 2, "DEVINFO.Manufacturer");
ORV_STATIC_ASSERT(offsetof(DEVINFO, Issuer) == 66, "DEVINFO.Issuer");
ORV_STATIC_ASSERT(offsetof(DEVINFO, Label) == 130, "DEVINFO.Label");
ORV_STATIC_ASSERT(offsetof(DEVINFO, SerialNumber) == 162, "DEVINFO.SerialNumber");
ORV_STATIC_ASSERT(offsetof(DEVINFO, HWVersion) == 194, "DEVINFO.HWVersion");
ORV_STATIC_ASSERT(offsetof(DEVINFO, FirmwareVersion) == 196, "DEVINFO.FirmwareVersion");
ORV_STATIC_ASSERT(offsetof(DEVINFO, AlgSymCap) == 198, "DEVINFO.AlgSymCap");
ORV_STATIC_ASSERT(offsetof(DEVINFO, AlgAsymCap) == 202, "DEVINFO.AlgAsymCap");
ORV_STATIC_ASSERT(offsetof(DEVINFO, AlgHashCap) == 206, "DEVINFO.AlgHashCap");
ORV_STATIC_ASSERT(offsetof(DEVINFO, DevAuthAlgId) == 210, "DEVINFO.DevAuthAlgId");
ORV_STATIC_ASSERT(offsetof(DEVINFO, TotalSpace) == 214, "DEVINFO.TotalSpace");
ORV_STATIC_ASSERT(offsetof(DEVINFO, FreeSpace) == 218, "DEVINFO.FreeSpace");
ORV_STATIC_ASSERT(offsetof(DEVINFO, MaxECCBufferSize) == 222, "DEVINFO.MaxECCBufferSize");
ORV_STATIC_ASSERT(offsetof(DEVINFO, MaxBufferSize) == 226, "DEVINFO.MaxBufferSize");
ORV_STATIC_ASSERT(offsetof(DEVINFO, Reserved) == 230, "DEVINFO.Reserved");

ORV_STATIC_ASSERT(sizeof(FILEATTRIBUTE) == 44, "FILEATTRIBUTE size");
ORV_STATIC_ASSERT(offsetof(FILEATTRIBUTE, FileSize) == 32, "FILEATTRIBUTE.FileSize");
ORV_STATIC_ASSERT(offsetof(FILEATTRIBUTE, ReadRights) == 36, "FILEATTRIBUTE.ReadRights");
ORV_STATIC_ASSERT(offsetof(FILEATTRIBUTE, WriteRights) == 40, "FILEATTRIBUTE.WriteRights");

ORV_STATIC_ASSERT(sizeof(RSAPUBLICKEYBLOB) == 268, "RSAPUBLICKEYBLOB size");
ORV_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, BitLen) == 4, "RSAPUBLICKEYBLOB.BitLen");
ORV_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, Modulus) == 8, "RSAPUBLICKEYBLOB.Modulus");
ORV_STATIC_ASSERT(offsetof(RSAPUBLICKEYBLOB, PublicExponent) == 264,
                  "RSAPUBLICKEYBLOB.PublicExponent");

ORV_STATIC_ASSERT(sizeof(RSAPRIVATEKEYBLOB) == 1164, "RSAPRIVATEKEYBLOB size");
ORV_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Modulus) == 8, "RSAPRIVATEKEYBLOB.Modulus");
ORV_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, PublicExponent) == 264,
                  "RSAPRIVATEKEYBLOB.PublicExponent");
ORV_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, PrivateExponent) == 268,
                  "RSAPRIVATEKEYBLOB.PrivateExponent");
ORV_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime1) == 524, "RSAPRIVATEKEYBLOB.Prime1");
ORV_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime2) == 652, "RSAPRIVATEKEYBLOB.Prime2");
ORV_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime1Exponent) == 780,
                  "RSAPRIVATEKEYBLOB.Prime1Exponent");
ORV_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Prime2Exponent) == 908,
                  "RSAPRIVATEKEYBLOB.Prime2Exponent");
ORV_STATIC_ASSERT(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036,
                  "RSAPRIVATEKEYBLOB.Coefficient");

ORV_STATIC_ASSERT(sizeof(ECCPUBLICKEYBLOB) == 132, "ECCPUBLICKEYBLOB size");
ORV_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, XCoordinate) == 4, "ECCPUBLICKEYBLOB.XCoordinate");
ORV_STATIC_ASSERT(offsetof(ECCPUBLICKEYBLOB, YCoordinate) == 68, "ECCPUBLICKEYBLOB.YCoordinate");

ORV_STATIC_ASSERT(sizeof(ECCPRIVATEKEYBLOB) == 68, "ECCPRIVATEKEYBLOB size");
ORV_STATIC_ASSERT(offsetof(ECCPRIVATEKEYBLOB, PrivateKey) == 4, "ECCPRIVATEKEYBLOB.PrivateKey");

ORV_STATIC_ASSERT(sizeof(ECCSIGNATUREBLOB) == 128, "ECCSIGNATUREBLOB size");
ORV_STATIC_ASSERT(offsetof(ECCSIGNATUREBLOB, s) == 64, "ECCSIGNATUREBLOB.s");

ORV_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, YCoordinate) == 64, "ECCCIPHERBLOB.YCoordinate");
ORV_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, HASH) == 128, "ECCCIPHERBLOB.HASH");
ORV_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB.CipherLen");
ORV_STATIC_ASSERT(offsetof(ECCCIPHERBLOB, Cipher) == 164, "ECCCIPHERBLOB.Cipher");
ORV_STATIC_ASSERT(sizeof(ECCCIPHERBLOB) == 165, "ECCCIPHERBLOB size");

ORV_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ulSymmAlgID) == 4, "ENVELOPEDKEYBLOB.ulSymmAlgID");
ORV_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ulBits) == 8, "ENVELOPEDKEYBLOB.ulBits");
ORV_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, cbEncryptedPriKey) == 12,
                  "ENVELOPEDKEYBLOB.cbEncryptedPriKey");
ORV_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, PubKey) == 76, "ENVELOPEDKEYBLOB.PubKey");
ORV_STATIC_ASSERT(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208,
                  "ENVELOPEDKEYBLOB.ECCCipherBlob");
ORV_STATIC_ASSERT(sizeof(ENVELOPEDKEYBLOB) == 208 + sizeof(ECCCIPHERBLOB), "ENVELOPEDKEYBLOB size");

ORV_STATIC_ASSERT(sizeof(BLOCKCIPHERPARAM) == 44, "BLOCKCIPHERPARAM size");
ORV_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, IVLen) == 32, "BLOCKCIPHERPARAM.IVLen");
ORV_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, PaddingType) == 36, "BLOCKCIPHERPARAM.PaddingType");
ORV_STATIC_ASSERT(offsetof(BLOCKCIPHERPARAM, FeedBitLen) == 40, "BLOCKCIPHERPARAM.FeedBitLen");

/* ---- Exports -------------------------------------------------------------------------- */

/* A null output buffer asks for the length. Where the length's variable holds a non-zero size,
 * an area too small for the result is refused with SAR_BUFFER_TOO_SMALL and the length needed,
 * nothing written; a size of 0 with a buffer keeps the original convention of an area the caller
 * sized from a query (not for ORV_Transmit). Key, hash, MAC and agreement handles are released
 * with ORV_CloseHandle. */

/* Returns at once: device events are not reported. */
ORV_EXPORT ULONG DEVAPI ORV_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
/* Does nothing. */
ORV_EXPORT ULONG DEVAPI ORV_CancelWaitForDevEvent(void);
/* Lists the readers holding a token: names, each NUL-terminated, then one more NUL. */
ORV_EXPORT ULONG DEVAPI ORV_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
/* Opens a device listed by the last ORV_EnumDev and authenticates the reader to it. */
ORV_EXPORT ULONG DEVAPI ORV_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
/* Closes a device; records made on it stay until their own close call. */
ORV_EXPORT ULONG DEVAPI ORV_DisConnectDev(DEVHANDLE hDev);
/* *pulDevState becomes DEV_PRESENT_STATE when the named device's card answers. */
ORV_EXPORT ULONG DEVAPI ORV_GetDevState(LPSTR szDevName, ULONG* pulDevState);
/* Writes the device label, 1 to 32 bytes of text. */
ORV_EXPORT ULONG DEVAPI ORV_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
/* Fills the device information: serial number, space counters, label and capabilities. */
ORV_EXPORT ULONG DEVAPI ORV_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
/* Does nothing: devices are not locked. */
ORV_EXPORT ULONG DEVAPI ORV_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
/* Does nothing. */
ORV_EXPORT ULONG DEVAPI ORV_UnlockDev(DEVHANDLE hDev);
/* Sends one raw command APDU (pbCommand, 4 to 260 bytes) to the card, serving 61 xx with GET
 * RESPONSE, and writes the answer to pbData: the response data, then SW1 SW2, whatever the status
 * word (the caller judges it). *pulDataLen: in, the size of pbData (at least 2); out, the length
 * of the answer. An answer that does not fit gives SAR_BUFFER_TOO_SMALL with the length needed and
 * nothing written; the card has run the command all the same. There is no length query: a null
 * pbData is refused before anything is sent (an area of 65538 bytes holds any answer; more than
 * 65536 data bytes fail with SAR_FAIL). A card taken out gives SAR_DEVICE_REMOVED, other transport
 * failures SAR_FAIL. Neither the command nor the answer is traced, only their lengths.
 *
 * The card's session is shared with the library's own calls: its current directory and security
 * state are what a raw command leaves them. Calls on an application handle select the application
 * by name before their commands; calls on a container handle select the container by name,
 * searched from the current directory first (after a raw SELECT into another application, a
 * container of the same name there is the one found); the label, device information and device
 * authentication calls select the parent of the current directory and work there, so a raw SELECT
 * deeper than an application makes them fail. The token application itself (its AID) is selected
 * only when the device is connected: after a raw SELECT of another instance by AID, or a raw
 * CloseNotify (80 FE), later calls fail until the device is connected again. The session-key
 * ciphers, digests, random numbers and operations with caller-supplied keys select nothing. A raw
 * VERIFY, external authentication or security reset changes what later calls are allowed, and the
 * library's own record of device authentication (which ORV_ChangeDevAuthKey needs) does not follow
 * it. */
ORV_EXPORT ULONG DEVAPI ORV_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen,
                                     BYTE* pbData, ULONG* pulDataLen);
/* Replaces the device-authentication key (its first 16 bytes); needs device authentication. */
ORV_EXPORT ULONG DEVAPI ORV_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
/* Device authentication with the application's cryptogram material. */
ORV_EXPORT ULONG DEVAPI ORV_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
/* Changes the administrator (ADMIN_TYPE) or user PIN. */
ORV_EXPORT ULONG DEVAPI ORV_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin,
                                      LPSTR szNewPin, ULONG* pulRetryCount);
/* Retry counters of a PIN and whether it still has its default value. */
ORV_EXPORT ULONG DEVAPI ORV_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType,
                                       ULONG* pulMaxRetryCount, ULONG* pulRemainRetryCount,
                                       BOOL* pbDefaultPin);
/* Verifies a PIN; on failure *pulRetryCount gives the tries left. */
ORV_EXPORT ULONG DEVAPI ORV_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                                      ULONG* pulRetryCount);
/* Sets a new user PIN with the administrator PIN and unblocks it. */
ORV_EXPORT ULONG DEVAPI ORV_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN,
                                       LPSTR szNewUserPIN, ULONG* pulRetryCount);
/* Drops the application's verified PINs. */
ORV_EXPORT ULONG DEVAPI ORV_ClearSecureState(HAPPLICATION hApplication);
/* Creates an application with its two PINs; dwCreateFileRights is not used. */
ORV_EXPORT ULONG DEVAPI ORV_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                                              DWORD dwAdminPinRetryCount, LPSTR szUserPin,
                                              DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                              HAPPLICATION* phApplication);
/* Lists the application names, each NUL-terminated, then one more NUL. */
ORV_EXPORT ULONG DEVAPI ORV_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
/* Deletes an application and everything in it. */
ORV_EXPORT ULONG DEVAPI ORV_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
/* Opens an application by name. */
ORV_EXPORT ULONG DEVAPI ORV_OpenApplication(DEVHANDLE hDev, LPSTR szAppName,
                                            HAPPLICATION* phApplication);
/* Releases an application handle. */
ORV_EXPORT ULONG DEVAPI ORV_CloseApplication(HAPPLICATION hApplication);
/* Creates a file of ulFileSize bytes; the card applies its own access rights. */
ORV_EXPORT ULONG DEVAPI ORV_CreateFile(HAPPLICATION hApplication, LPSTR szFileName,
                                       ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights);
/* Deletes a file. */
ORV_EXPORT ULONG DEVAPI ORV_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
/* Lists the file names, each NUL-terminated, then one more NUL. */
ORV_EXPORT ULONG DEVAPI ORV_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
/* Name, size and rights of a file. */
ORV_EXPORT ULONG DEVAPI ORV_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName,
                                        FILEATTRIBUTE* pFileInfo);
/* Reads ulSize bytes from ulOffset; *pulOutLen receives the count read. */
ORV_EXPORT ULONG DEVAPI ORV_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                     ULONG ulSize, BYTE* pbOutData, ULONG* pulOutLen);
/* Writes ulSize bytes at ulOffset. */
ORV_EXPORT ULONG DEVAPI ORV_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset,
                                      BYTE* pbData, ULONG ulSize);
/* Creates a container and opens it. */
ORV_EXPORT ULONG DEVAPI ORV_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                            HCONTAINER* phContainer);
/* Deletes a container with its keys and certificates. */
ORV_EXPORT ULONG DEVAPI ORV_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
/* Opens a container by name and finds its key type. */
ORV_EXPORT ULONG DEVAPI ORV_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          HCONTAINER* phContainer);
/* Releases a container handle. */
ORV_EXPORT ULONG DEVAPI ORV_CloseContainer(HCONTAINER hContainer);
/* Lists the container names, each NUL-terminated, then one more NUL. */
ORV_EXPORT ULONG DEVAPI ORV_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                                          ULONG* pulSize);
/* Alias of ORV_GetContianerType, exported under this name. */
ORV_EXPORT ULONG DEVAPI ORV_GetContianerProperty(HCONTAINER hContainer, ULONG* pulContainerType);
/* Stores the signing (bSignFlag true) or exchange certificate. */
ORV_EXPORT ULONG DEVAPI ORV_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                              ULONG ulCertLen);
/* Reads the signing (bSignFlag true) or exchange certificate. */
ORV_EXPORT ULONG DEVAPI ORV_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                                              ULONG* pulCertLen);
/* ulRandomLen random bytes from the card. */
ORV_EXPORT ULONG DEVAPI ORV_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
/* Generates a 1024- or 2048-bit RSA key pair on the card and reads it out. */
ORV_EXPORT ULONG DEVAPI ORV_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
/* Generates the container's RSA signing key pair; returns its public key. */
ORV_EXPORT ULONG DEVAPI ORV_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen,
                                          RSAPUBLICKEYBLOB* pBlob);
/* Imports the exchange key pair: a session key wrapped for the signing key, and the DER private
 * key encrypted under it with ulSymAlgId. */
ORV_EXPORT ULONG DEVAPI ORV_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId,
                                             BYTE* pbWrappedKey, ULONG ulWrappedKeyLen,
                                             BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
/* PKCS#1 v1.5 signature with the container's signing key. */
ORV_EXPORT ULONG DEVAPI ORV_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                        BYTE* pbSignature, ULONG* pulSignLen);
/* Verifies a PKCS#1 v1.5 signature with the given public key. */
ORV_EXPORT ULONG DEVAPI ORV_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                      BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                                      ULONG ulSignLen);
/* New session key of ulAlgId, wrapped under the given public key, and its handle. */
ORV_EXPORT ULONG DEVAPI ORV_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                                ULONG* pulDataLen, HANDLE* phSessionKey);
/* Raw RSA public-key operation; shorter input is PKCS#1 type-02 padded first. */
ORV_EXPORT ULONG DEVAPI ORV_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob,
                                                  BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                  ULONG* pulOutputLen);
/* RSA private-key operation with the given key; the type-02 padding is removed. */
ORV_EXPORT ULONG DEVAPI ORV_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob,
                                                  BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                                                  ULONG* pulOutputLen);
/* Generates the container's SM2 signing key pair; returns its public key. */
ORV_EXPORT ULONG DEVAPI ORV_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId,
                                          ECCPUBLICKEYBLOB* pBlob);
/* Imports the SM2 exchange key pair from an enveloped key blob. */
ORV_EXPORT ULONG DEVAPI ORV_ImportECCKeyPair(HCONTAINER hContainer,
                                             PENVELOPEDKEYBLOB pEnvelopedKeyBlob);
/* SM2 signature of a digest with the container's signing key. */
ORV_EXPORT ULONG DEVAPI ORV_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                                        PECCSIGNATUREBLOB pSignature);
/* Verifies an SM2 signature of a digest with the given public key. */
ORV_EXPORT ULONG DEVAPI ORV_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                      BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* New session key of ulAlgId, SM2-encrypted for the given public key, and its handle. */
ORV_EXPORT ULONG DEVAPI ORV_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                                ECCPUBLICKEYBLOB* pPubKey, PECCCIPHERBLOB pData,
                                                HANDLE* phSessionKey);
/* SM2 encryption with the given public key. */
ORV_EXPORT ULONG DEVAPI ORV_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                          BYTE* pbPlainText, ULONG ulPlainTextLen,
                                          PECCCIPHERBLOB pCipherText);
/* SM2 decryption with the given private key. */
ORV_EXPORT ULONG DEVAPI ORV_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                          PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                          ULONG* pulPlainTextLen);
/* SM2 signature of a digest with the given private key. */
ORV_EXPORT ULONG DEVAPI ORV_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                                       BYTE* pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature);
/* Verifies an SM2 signature of a digest with the given public key. */
ORV_EXPORT ULONG DEVAPI ORV_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                         BYTE* pbData, ULONG ulDataLen,
                                         PECCSIGNATUREBLOB pSignature);
/* Initiator's first step of SM2 key agreement: a temporary key pair and an agreement handle. */
ORV_EXPORT ULONG DEVAPI ORV_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                         ECCPUBLICKEYBLOB* pTempECCPubKeyBlob,
                                                         BYTE* pbID, ULONG ulIDLen,
                                                         HANDLE* phAgreementHandle);
/* Initiator's second step: the agreed session key from the responder's keys and identifier. */
ORV_EXPORT ULONG DEVAPI ORV_GenerateKeyWithECC(HANDLE hAgreementHandle,
                                               ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                               ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                               ULONG ulIDLen, HANDLE* phKeyHandle);
/* Responder's step of SM2 key agreement: its temporary public key and the agreed session key. */
ORV_EXPORT ULONG DEVAPI ORV_GenerateAgreementDataAndKeyWithECC(
    HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
    ULONG ulIDLen, BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
/* The container's signing (bSignFlag true) or exchange public key as a blob. */
ORV_EXPORT ULONG DEVAPI ORV_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob,
                                            ULONG* pulBlobLen);
/* Unwraps a session key with the container's exchange key. */
ORV_EXPORT ULONG DEVAPI ORV_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId,
                                             BYTE* pbWrapedData, ULONG ulWrapedLen, HANDLE* phKey);
/* Makes a session key of ulAlgID from 16 plain key bytes. */
ORV_EXPORT ULONG DEVAPI ORV_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
/* Starts an encryption with the key; the parameters are passed by value. */
ORV_EXPORT ULONG DEVAPI ORV_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
/* Encrypts the whole data in one call. */
ORV_EXPORT ULONG DEVAPI ORV_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                    BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
/* Encrypts the whole blocks available; the rest waits for the next call. */
ORV_EXPORT ULONG DEVAPI ORV_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen,
                                          BYTE* pbEncryptedData, ULONG* pulEncryptedLen);
/* Pads and encrypts what is left. */
ORV_EXPORT ULONG DEVAPI ORV_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData,
                                         ULONG* pulEncryptedDataLen);
/* Starts a decryption with the key; the parameters are passed by value. */
ORV_EXPORT ULONG DEVAPI ORV_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
/* Decrypts the whole data in one call. */
ORV_EXPORT ULONG DEVAPI ORV_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                    BYTE* pbData, ULONG* pulDataLen);
/* Decrypts whole blocks; the last block always waits for ORV_DecryptFinal. */
ORV_EXPORT ULONG DEVAPI ORV_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen,
                                          BYTE* pbData, ULONG* pulDataLen);
/* Decrypts the last block and removes the padding. */
ORV_EXPORT ULONG DEVAPI ORV_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData,
                                         ULONG* pulDecryptedDataLen);
/* Starts a digest; for SM3 with a public key and ID the signer's Z goes first. */
ORV_EXPORT ULONG DEVAPI ORV_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey,
                                       BYTE* pucID, ULONG ulIDLen, HANDLE* phHash);
/* Digest of the whole data in one call. */
ORV_EXPORT ULONG DEVAPI ORV_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                                   ULONG* pulHashLen);
/* Adds data to a running digest. */
ORV_EXPORT ULONG DEVAPI ORV_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
/* Ends a running digest. */
ORV_EXPORT ULONG DEVAPI ORV_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
/* Not provided: returns SAR_OK and writes nothing. */
ORV_EXPORT ULONG DEVAPI ORV_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
/* Not provided: returns SAR_OK and writes nothing. */
ORV_EXPORT ULONG DEVAPI ORV_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData,
                                ULONG* pulMacLen);
/* Not provided: returns SAR_OK. */
ORV_EXPORT ULONG DEVAPI ORV_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
/* Not provided: returns SAR_OK and writes nothing. */
ORV_EXPORT ULONG DEVAPI ORV_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
/* Releases a key, hash, MAC or agreement handle; a null handle is ignored. */
ORV_EXPORT ULONG DEVAPI ORV_CloseHandle(HANDLE hHandle);
/* Lays the basic file structure on the blank card of the first listed reader, with the
 * device-authentication key given as text (its first 16 bytes). */
ORV_EXPORT ULONG DEVAPI ORV_FormatCard(LPSTR szDevAuthKey);
/* Generates an SM2 key pair on the card and reads it out: X then Y (64 bytes) and d (32). The
 * areas must hold 64 and 32 bytes; the two lengths are outputs only (64 and 32 are written). */
ORV_EXPORT ULONG DEVAPI ORV_GenExtEccKey(DEVHANDLE hDev, BYTE* pbPubKey, ULONG* pulPubKeyLen,
                                         BYTE* pbPriKey, ULONG* pulPriKeyLen);
/* SM2 decryption with the container's signing (dwKeySpec 2) or exchange private key. */
ORV_EXPORT ULONG DEVAPI ORV_PrvKeyDecrypt(HCONTAINER hContainer, DWORD dwKeySpec,
                                          PECCCIPHERBLOB pCipherText, BYTE* pbPlainText,
                                          ULONG* pulPlainTextLen);
/* Same as ORV_GetContianerType. */
ORV_EXPORT ULONG DEVAPI ORV_GetRsaType(HCONTAINER hContainer, ULONG* pulType);
/* Kind of key pair in the container: CONTAINER_TYPE_EMPTY, _RSA or _SM2. */
ORV_EXPORT ULONG DEVAPI ORV_GetContianerType(HCONTAINER hContainer, ULONG* pulContainerType);
/* Same as ORV_GetContianerType, under the correct spelling. */
ORV_EXPORT ULONG DEVAPI ORV_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
/* ORV_ConnectDev with an unused second argument; a failed open gives SAR_DEVICE_REMOVED. */
ORV_EXPORT ULONG DEVAPI ORV_ConnectDev_Ext(LPSTR szName, ULONG ulReserved, DEVHANDLE* phDev);
/* Wraps an existing session key under the given RSA public key. */
ORV_EXPORT ULONG DEVAPI ORV_RSAExportSessionKeyEx(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey,
                                                  BYTE* pbData, ULONG* pulDataLen);
/* SM2-encrypts an existing session key for the given public key: C1, C2, C3 (112 bytes). */
ORV_EXPORT ULONG DEVAPI ORV_ECCExportSessionKeyEx(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                                  BYTE* pbData, ULONG* pulDataLen);

/* ---- Extensions of this implementation ------------------------------------------------ */

/* Hands the settings over as TOML text instead of a configuration file; later calls replace
 * earlier ones. SAR_OK, or SAR_INVALIDPARAMERR when the text is null, malformed or holds a key
 * of the wrong length (ORV_ExtGetConfigStatus then tells why). */
ORV_EXPORT ULONG DEVAPI ORV_ExtSetConfig(const CHAR* szToml);
/* Copies the configuration's state as text ("ok" or the problem found) into szText; a null
 * szText asks for the length (with its NUL) in *pulLen. */
ORV_EXPORT ULONG DEVAPI ORV_ExtGetConfigStatus(CHAR* szText, ULONG* pulLen);
/* Opens logical device ulDevice (1 to 4, instance A0 00 00 00 30 ulDevice+1, as the management
 * library installs it) of the token named szName, as ORV_ConnectDev opens the token
 * application: every export then works on that device, with its own device key and files.
 * SAR_INVALIDPARAMERR for a null pointer or a number out of range; SAR_FAIL when it cannot be
 * opened (no such device among the listed tokens, or not installed). */
ORV_EXPORT ULONG DEVAPI ORV_ExtConnectLogicalDev(LPSTR szName, ULONG ulDevice, DEVHANDLE* phDev);
/* Signs a digest with the container's RSA signing key using EMSA-PSS (RFC 8017 section 9.1):
 * the library formats the block (MGF1 with the same hash, a salt of ulSaltLen bytes from the
 * system's random generator) and the card runs its private operation on it, so no caller data
 * ever reaches the raw operation. ulHashAlgID is SGD_SHA1, ORV_SGD_SHA224, SGD_SHA256,
 * ORV_SGD_SHA384 or ORV_SGD_SHA512; pbDigest holds that hash's digest (ulDigestLen its length).
 * A null pbSignature asks for the length (the modulus length) in *pulSignLen; a non-zero
 * *pulSignLen too small gives SAR_BUFFER_TOO_SMALL with the length needed. The user PIN must be
 * verified: the card refuses otherwise, and that (or any failing card command) gives
 * SAR_RSADECERR, as for ORV_RSASignData. SAR_INVALIDPARAMERR for a null pointer, an unknown hash,
 * a digest of the wrong length or a salt that does not fit the modulus (ulSaltLen + ulDigestLen
 * + 2 above the modulus length); SAR_KEYNOTFOUNTERR when the container has no RSA signing key. */
ORV_EXPORT ULONG DEVAPI ORV_ExtRSASignPSS(HCONTAINER hContainer, ULONG ulHashAlgID, ULONG ulSaltLen,
                                          BYTE* pbDigest, ULONG ulDigestLen, BYTE* pbSignature,
                                          ULONG* pulSignLen);

#ifdef __cplusplus
}
#endif

#endif /* ORV_SKF_H */
