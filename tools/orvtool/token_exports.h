// The exports of libJV_ICC_ORV that orvtool uses and that a library still being built may lack.
// They are referenced weakly, so orvtool links against any stage of the library; each command
// asks for them with ORV_NEED before the call and otherwise says which export is missing.
// Every source that calls one of them includes this header (a strong reference in any one
// object file would make the link demand the export).
#pragma once

#include "orv/skf.h"

// PE has no weak imports: a weak reference would never pull the export from the import library.
// The Windows build binds them all, as every export is built there.
#if !defined(_WIN32)
#pragma weak ORV_VerifyPIN
#pragma weak ORV_ChangePIN
#pragma weak ORV_UnblockPIN
#pragma weak ORV_GetPINInfo
#pragma weak ORV_CreateApplication
#pragma weak ORV_EnumApplication
#pragma weak ORV_DeleteApplication
#pragma weak ORV_OpenApplication
#pragma weak ORV_CloseApplication
#pragma weak ORV_CreateFile
#pragma weak ORV_DeleteFile
#pragma weak ORV_EnumFiles
#pragma weak ORV_GetFileInfo
#pragma weak ORV_ReadFile
#pragma weak ORV_WriteFile
#pragma weak ORV_CreateContainer
#pragma weak ORV_DeleteContainer
#pragma weak ORV_OpenContainer
#pragma weak ORV_CloseContainer
#pragma weak ORV_EnumContainer
#pragma weak ORV_GetContainerType
#pragma weak ORV_ImportCertificate
#pragma weak ORV_ExportCertificate
#pragma weak ORV_ExportPublicKey
#pragma weak ORV_GenRSAKeyPair
#pragma weak ORV_ImportRSAKeyPair
#pragma weak ORV_RSASignData
#pragma weak ORV_RSAVerify
#pragma weak ORV_GenECCKeyPair
#pragma weak ORV_ImportECCKeyPair
#pragma weak ORV_ECCSignData
#pragma weak ORV_ECCVerify
#pragma weak ORV_ExtECCEncrypt
#pragma weak ORV_PrvKeyDecrypt
#pragma weak ORV_SetSymmKey
#pragma weak ORV_ImportSessionKey
#pragma weak ORV_RSAExportSessionKey
#pragma weak ORV_ECCExportSessionKey
#pragma weak ORV_EncryptInit
#pragma weak ORV_EncryptUpdate
#pragma weak ORV_EncryptFinal
#pragma weak ORV_DecryptInit
#pragma weak ORV_DecryptUpdate
#pragma weak ORV_DecryptFinal
#pragma weak ORV_DigestInit
#pragma weak ORV_DigestUpdate
#pragma weak ORV_DigestFinal
#pragma weak ORV_CloseHandle
#pragma weak ORV_Digest
#pragma weak ORV_MacInit
#pragma weak ORV_MacUpdate
#pragma weak ORV_MacFinal
#pragma weak ORV_Encrypt
#pragma weak ORV_GenerateAgreementDataWithECC
#pragma weak ORV_GenerateKeyWithECC
#pragma weak ORV_GenerateAgreementDataAndKeyWithECC
#endif
