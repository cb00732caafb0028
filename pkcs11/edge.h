// The token library's exports as the module reaches them: one table of function pointers, filled
// from libJV_ICC_ORV in the shipped module (edge_library.cpp) and by fakes in the unit tests.
// Nothing in the module calls an ORV_ export by name; it calls edge().<Name> instead.
// Each pointer has its export's type, calling convention included (DEVAPI: __stdcall on
// Windows), so a fake put in the table is declared DEVAPI as well.
#pragma once

#include "orv/skf.h"

namespace orv::p11 {

struct Edge {
    decltype(&ORV_WaitForDevEvent) WaitForDevEvent = nullptr;
    decltype(&ORV_CancelWaitForDevEvent) CancelWaitForDevEvent = nullptr;
    decltype(&ORV_EnumDev) EnumDev = nullptr;
    decltype(&ORV_ConnectDev) ConnectDev = nullptr;
    decltype(&ORV_DisConnectDev) DisConnectDev = nullptr;
    decltype(&ORV_GetDevState) GetDevState = nullptr;
    decltype(&ORV_SetLabel) SetLabel = nullptr;
    decltype(&ORV_GetDevInfo) GetDevInfo = nullptr;
    decltype(&ORV_LockDev) LockDev = nullptr;
    decltype(&ORV_UnlockDev) UnlockDev = nullptr;
    decltype(&ORV_Transmit) Transmit = nullptr;
    decltype(&ORV_ChangeDevAuthKey) ChangeDevAuthKey = nullptr;
    decltype(&ORV_DevAuth) DevAuth = nullptr;
    decltype(&ORV_ChangePIN) ChangePIN = nullptr;
    decltype(&ORV_GetPINInfo) GetPINInfo = nullptr;
    decltype(&ORV_VerifyPIN) VerifyPIN = nullptr;
    decltype(&ORV_UnblockPIN) UnblockPIN = nullptr;
    decltype(&ORV_ClearSecureState) ClearSecureState = nullptr;
    decltype(&ORV_CreateApplication) CreateApplication = nullptr;
    decltype(&ORV_EnumApplication) EnumApplication = nullptr;
    decltype(&ORV_DeleteApplication) DeleteApplication = nullptr;
    decltype(&ORV_OpenApplication) OpenApplication = nullptr;
    decltype(&ORV_CloseApplication) CloseApplication = nullptr;
    decltype(&ORV_CreateFile) CreateFile = nullptr;
    decltype(&ORV_DeleteFile) DeleteFile = nullptr;
    decltype(&ORV_EnumFiles) EnumFiles = nullptr;
    decltype(&ORV_GetFileInfo) GetFileInfo = nullptr;
    decltype(&ORV_ReadFile) ReadFile = nullptr;
    decltype(&ORV_WriteFile) WriteFile = nullptr;
    decltype(&ORV_CreateContainer) CreateContainer = nullptr;
    decltype(&ORV_DeleteContainer) DeleteContainer = nullptr;
    decltype(&ORV_OpenContainer) OpenContainer = nullptr;
    decltype(&ORV_CloseContainer) CloseContainer = nullptr;
    decltype(&ORV_EnumContainer) EnumContainer = nullptr;
    decltype(&ORV_ImportCertificate) ImportCertificate = nullptr;
    decltype(&ORV_ExportCertificate) ExportCertificate = nullptr;
    decltype(&ORV_GenRandom) GenRandom = nullptr;
    decltype(&ORV_GenExtRSAKey) GenExtRSAKey = nullptr;
    decltype(&ORV_GenRSAKeyPair) GenRSAKeyPair = nullptr;
    decltype(&ORV_ImportRSAKeyPair) ImportRSAKeyPair = nullptr;
    decltype(&ORV_RSASignData) RSASignData = nullptr;
    decltype(&ORV_RSAVerify) RSAVerify = nullptr;
    decltype(&ORV_RSAExportSessionKey) RSAExportSessionKey = nullptr;
    decltype(&ORV_ExtRSAPubKeyOperation) ExtRSAPubKeyOperation = nullptr;
    decltype(&ORV_ExtRSAPriKeyOperation) ExtRSAPriKeyOperation = nullptr;
    decltype(&ORV_GenECCKeyPair) GenECCKeyPair = nullptr;
    decltype(&ORV_ImportECCKeyPair) ImportECCKeyPair = nullptr;
    decltype(&ORV_ECCSignData) ECCSignData = nullptr;
    decltype(&ORV_ECCVerify) ECCVerify = nullptr;
    decltype(&ORV_ECCExportSessionKey) ECCExportSessionKey = nullptr;
    decltype(&ORV_ExtECCEncrypt) ExtECCEncrypt = nullptr;
    decltype(&ORV_ExtECCDecrypt) ExtECCDecrypt = nullptr;
    decltype(&ORV_ExtECCSign) ExtECCSign = nullptr;
    decltype(&ORV_ExtECCVerify) ExtECCVerify = nullptr;
    decltype(&ORV_GenerateAgreementDataWithECC) GenerateAgreementDataWithECC = nullptr;
    decltype(&ORV_GenerateKeyWithECC) GenerateKeyWithECC = nullptr;
    decltype(&ORV_GenerateAgreementDataAndKeyWithECC) GenerateAgreementDataAndKeyWithECC = nullptr;
    decltype(&ORV_ExportPublicKey) ExportPublicKey = nullptr;
    decltype(&ORV_ImportSessionKey) ImportSessionKey = nullptr;
    decltype(&ORV_SetSymmKey) SetSymmKey = nullptr;
    decltype(&ORV_EncryptInit) EncryptInit = nullptr;
    decltype(&ORV_Encrypt) Encrypt = nullptr;
    decltype(&ORV_EncryptUpdate) EncryptUpdate = nullptr;
    decltype(&ORV_EncryptFinal) EncryptFinal = nullptr;
    decltype(&ORV_DecryptInit) DecryptInit = nullptr;
    decltype(&ORV_Decrypt) Decrypt = nullptr;
    decltype(&ORV_DecryptUpdate) DecryptUpdate = nullptr;
    decltype(&ORV_DecryptFinal) DecryptFinal = nullptr;
    decltype(&ORV_DigestInit) DigestInit = nullptr;
    decltype(&ORV_Digest) Digest = nullptr;
    decltype(&ORV_DigestUpdate) DigestUpdate = nullptr;
    decltype(&ORV_DigestFinal) DigestFinal = nullptr;
    decltype(&ORV_CloseHandle) CloseHandle = nullptr;
    decltype(&ORV_GenExtEccKey) GenExtEccKey = nullptr;
    decltype(&ORV_PrvKeyDecrypt) PrvKeyDecrypt = nullptr;
    decltype(&ORV_GetContainerType) GetContainerType = nullptr;
    decltype(&ORV_RSAExportSessionKeyEx) RSAExportSessionKeyEx = nullptr;
    decltype(&ORV_ECCExportSessionKeyEx) ECCExportSessionKeyEx = nullptr;
    decltype(&ORV_ExtRSASignPSS) ExtRSASignPSS = nullptr;
};

// The table of the shipped module: every pointer set to the library's export.
const Edge& LibraryEdge();

}  // namespace orv::p11
