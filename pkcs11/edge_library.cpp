// The shipped module's edge: the exports of libJV_ICC_ORV, linked by name.
#include "pkcs11/edge.h"

namespace orv::p11 {

const Edge& LibraryEdge() {
    static const Edge edge = [] {
        Edge e;
        e.WaitForDevEvent = &ORV_WaitForDevEvent;
        e.CancelWaitForDevEvent = &ORV_CancelWaitForDevEvent;
        e.EnumDev = &ORV_EnumDev;
        e.ConnectDev = &ORV_ConnectDev;
        e.DisConnectDev = &ORV_DisConnectDev;
        e.GetDevState = &ORV_GetDevState;
        e.SetLabel = &ORV_SetLabel;
        e.GetDevInfo = &ORV_GetDevInfo;
        e.LockDev = &ORV_LockDev;
        e.UnlockDev = &ORV_UnlockDev;
        e.Transmit = &ORV_Transmit;
        e.ChangeDevAuthKey = &ORV_ChangeDevAuthKey;
        e.DevAuth = &ORV_DevAuth;
        e.ChangePIN = &ORV_ChangePIN;
        e.GetPINInfo = &ORV_GetPINInfo;
        e.VerifyPIN = &ORV_VerifyPIN;
        e.UnblockPIN = &ORV_UnblockPIN;
        e.ClearSecureState = &ORV_ClearSecureState;
        e.CreateApplication = &ORV_CreateApplication;
        e.EnumApplication = &ORV_EnumApplication;
        e.DeleteApplication = &ORV_DeleteApplication;
        e.OpenApplication = &ORV_OpenApplication;
        e.CloseApplication = &ORV_CloseApplication;
        e.CreateFile = &ORV_CreateFile;
        e.DeleteFile = &ORV_DeleteFile;
        e.EnumFiles = &ORV_EnumFiles;
        e.GetFileInfo = &ORV_GetFileInfo;
        e.ReadFile = &ORV_ReadFile;
        e.WriteFile = &ORV_WriteFile;
        e.CreateContainer = &ORV_CreateContainer;
        e.DeleteContainer = &ORV_DeleteContainer;
        e.OpenContainer = &ORV_OpenContainer;
        e.CloseContainer = &ORV_CloseContainer;
        e.EnumContainer = &ORV_EnumContainer;
        e.ImportCertificate = &ORV_ImportCertificate;
        e.ExportCertificate = &ORV_ExportCertificate;
        e.GenRandom = &ORV_GenRandom;
        e.GenExtRSAKey = &ORV_GenExtRSAKey;
        e.GenRSAKeyPair = &ORV_GenRSAKeyPair;
        e.ImportRSAKeyPair = &ORV_ImportRSAKeyPair;
        e.RSASignData = &ORV_RSASignData;
        e.RSAVerify = &ORV_RSAVerify;
        e.RSAExportSessionKey = &ORV_RSAExportSessionKey;
        e.ExtRSAPubKeyOperation = &ORV_ExtRSAPubKeyOperation;
        e.ExtRSAPriKeyOperation = &ORV_ExtRSAPriKeyOperation;
        e.GenECCKeyPair = &ORV_GenECCKeyPair;
        e.ImportECCKeyPair = &ORV_ImportECCKeyPair;
        e.ECCSignData = &ORV_ECCSignData;
        e.ECCVerify = &ORV_ECCVerify;
        e.ECCExportSessionKey = &ORV_ECCExportSessionKey;
        e.ExtECCEncrypt = &ORV_ExtECCEncrypt;
        e.ExtECCDecrypt = &ORV_ExtECCDecrypt;
        e.ExtECCSign = &ORV_ExtECCSign;
        e.ExtECCVerify = &ORV_ExtECCVerify;
        e.GenerateAgreementDataWithECC = &ORV_GenerateAgreementDataWithECC;
        e.GenerateKeyWithECC = &ORV_GenerateKeyWithECC;
        e.GenerateAgreementDataAndKeyWithECC = &ORV_GenerateAgreementDataAndKeyWithECC;
        e.ExportPublicKey = &ORV_ExportPublicKey;
        e.ImportSessionKey = &ORV_ImportSessionKey;
        e.SetSymmKey = &ORV_SetSymmKey;
        e.EncryptInit = &ORV_EncryptInit;
        e.Encrypt = &ORV_Encrypt;
        e.EncryptUpdate = &ORV_EncryptUpdate;
        e.EncryptFinal = &ORV_EncryptFinal;
        e.DecryptInit = &ORV_DecryptInit;
        e.Decrypt = &ORV_Decrypt;
        e.DecryptUpdate = &ORV_DecryptUpdate;
        e.DecryptFinal = &ORV_DecryptFinal;
        e.DigestInit = &ORV_DigestInit;
        e.Digest = &ORV_Digest;
        e.DigestUpdate = &ORV_DigestUpdate;
        e.DigestFinal = &ORV_DigestFinal;
        e.CloseHandle = &ORV_CloseHandle;
        e.GenExtEccKey = &ORV_GenExtEccKey;
        e.PrvKeyDecrypt = &ORV_PrvKeyDecrypt;
        e.GetContainerType = &ORV_GetContainerType;
        e.RSAExportSessionKeyEx = &ORV_RSAExportSessionKeyEx;
        e.ECCExportSessionKeyEx = &ORV_ECCExportSessionKeyEx;
        e.ExtRSASignPSS = &ORV_ExtRSASignPSS;
        return e;
    }();
    return edge;
}

}  // namespace orv::p11
