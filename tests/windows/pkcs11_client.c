/* A Windows PKCS#11 application of orv-pkcs11.dll, loading it as Firefox and Thunderbird do:
 * LoadLibrary, C_GetFunctionList, then the slot list, a user login, the token's RSA signing key
 * found by its class, and one SHA-256 RSA PKCS#1 v1.5 signature, which the test checks with
 * OpenSSL. The structures are Cryptoki's Windows layout (1-byte packing, pkcs11.h sees to it).
 *
 *   pkcs11_client <user PIN> <data file> <signature file>
 */
#include <windows.h>

#include <p11-kit/pkcs11.h>
#include <stdio.h>
#include <string.h>

static int Fail(const char* what, unsigned long rv) {
    fprintf(stderr, "pkcs11_client: %s (0x%08lX)\n", what, rv);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: pkcs11_client PIN DATA SIGNATURE\n");
        return 2;
    }
    HMODULE module = LoadLibraryA("orv-pkcs11.dll");
    if (module == NULL) return Fail("LoadLibrary(orv-pkcs11.dll) failed", GetLastError());
    CK_C_GetFunctionList getList =
        (CK_C_GetFunctionList)GetProcAddress(module, "C_GetFunctionList");
    if (getList == NULL) return Fail("no C_GetFunctionList", GetLastError());
    CK_FUNCTION_LIST_PTR p11 = NULL;
    CK_RV rv = getList(&p11);
    if (rv != CKR_OK || p11 == NULL) return Fail("C_GetFunctionList", rv);
    if (p11->version.major != 2) return Fail("another PKCS#11 version", p11->version.major);

    CK_C_INITIALIZE_ARGS init;
    memset(&init, 0, sizeof init);
    init.flags = CKF_OS_LOCKING_OK;
    if ((rv = p11->C_Initialize(&init)) != CKR_OK) return Fail("C_Initialize", rv);
    CK_INFO info;
    if ((rv = p11->C_GetInfo(&info)) != CKR_OK) return Fail("C_GetInfo", rv);
    printf("module: %.32s\n", (const char*)info.manufacturerID);

    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if ((rv = p11->C_GetSlotList(CK_TRUE, slots, &count)) != CKR_OK || count == 0)
        return Fail("no slot with a token", rv);
    CK_TOKEN_INFO token;
    if ((rv = p11->C_GetTokenInfo(slots[0], &token)) != CKR_OK) return Fail("C_GetTokenInfo", rv);
    if ((token.flags & CKF_LOGIN_REQUIRED) == 0) return Fail("no login required", token.flags);
    printf("slot %lu: token %.32s\n", (unsigned long)slots[0], (const char*)token.label);

    CK_SESSION_HANDLE session = 0;
    if ((rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, NULL, NULL, &session)) != CKR_OK)
        return Fail("C_OpenSession", rv);
    if ((rv = p11->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR)argv[1],
                           (CK_ULONG)strlen(argv[1]))) != CKR_OK)
        return Fail("C_Login", rv);

    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    CK_ATTRIBUTE query[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_KEY_TYPE, &keyType, sizeof keyType}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    if ((rv = p11->C_FindObjectsInit(session, query, 2)) != CKR_OK ||
        (rv = p11->C_FindObjects(session, &key, 1, &found)) != CKR_OK ||
        (rv = p11->C_FindObjectsFinal(session)) != CKR_OK || found != 1)
        return Fail("no RSA private key", rv);

    BYTE data[256];
    FILE* in = fopen(argv[2], "rb");
    if (in == NULL) return Fail("cannot read the data", 0);
    CK_ULONG dataLen = (CK_ULONG)fread(data, 1, sizeof data, in);
    fclose(in);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, NULL, 0};
    BYTE signature[512];
    CK_ULONG signatureLen = sizeof signature;
    if ((rv = p11->C_SignInit(session, &mechanism, key)) != CKR_OK) return Fail("C_SignInit", rv);
    if ((rv = p11->C_Sign(session, data, dataLen, signature, &signatureLen)) != CKR_OK)
        return Fail("C_Sign", rv);
    FILE* out = fopen(argv[3], "wb");
    if (out == NULL || fwrite(signature, 1, signatureLen, out) != signatureLen)
        return Fail("cannot write the signature", 0);
    fclose(out);
    printf("signature: %lu bytes\n", (unsigned long)signatureLen);

    p11->C_Logout(session);
    p11->C_CloseSession(session);
    if ((rv = p11->C_Finalize(NULL)) != CKR_OK) return Fail("C_Finalize", rv);
    FreeLibrary(module);
    return 0;
}
