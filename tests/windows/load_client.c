/* A plain C application of the token DLL, as one is written for Windows: it loads
 * JV_ICC_ORV.dll with LoadLibrary, finds every export of the list by its name and by its
 * ordinal (the same address both ways), and runs one session: list, connect, random bytes and an
 * RSA signature, which the test checks with OpenSSL.
 *
 *   load_client <export list> <application> <container> <user PIN> <data file> <signature file>
 *
 * windows.h and skf.h are included together, as applications do. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "orv/skf.h"

typedef ULONG(DEVAPI* EnumDevFn)(BOOL, LPSTR, ULONG*);
typedef ULONG(DEVAPI* ConnectDevFn)(LPSTR, DEVHANDLE*);
typedef ULONG(DEVAPI* DisConnectDevFn)(DEVHANDLE);
typedef ULONG(DEVAPI* GenRandomFn)(DEVHANDLE, BYTE*, ULONG);
typedef ULONG(DEVAPI* OpenApplicationFn)(DEVHANDLE, LPSTR, HAPPLICATION*);
typedef ULONG(DEVAPI* CloseApplicationFn)(HAPPLICATION);
typedef ULONG(DEVAPI* VerifyPinFn)(HAPPLICATION, ULONG, LPSTR, ULONG*);
typedef ULONG(DEVAPI* OpenContainerFn)(HAPPLICATION, LPSTR, HCONTAINER*);
typedef ULONG(DEVAPI* CloseContainerFn)(HCONTAINER);
typedef ULONG(DEVAPI* RsaSignDataFn)(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*);

static int Fail(const char* what, unsigned long code) {
    fprintf(stderr, "load_client: %s (0x%08lX)\n", what, code);
    return 1;
}

/* Every "ordinal name" line of the list resolves by name and by ordinal to one address; no
 * decorated name is exported. Returns the number of mismatches. */
static int CheckExports(HMODULE dll, const char* listFile) {
    FILE* list = fopen(listFile, "r");
    if (list == NULL) return Fail("cannot read the export list", 0);
    char line[256];
    int bad = 0;
    int checked = 0;
    while (fgets(line, sizeof line, list) != NULL) {
        unsigned ordinal = 0;
        char name[128];
        if (sscanf(line, "%u %127s", &ordinal, name) != 2) continue;
        FARPROC byName = GetProcAddress(dll, name);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(ordinal));
        if (byName == NULL || byName != byOrdinal) {
            fprintf(stderr, "load_client: %s @%u: %s\n", name, ordinal,
                    byName == NULL ? "not found by name" : "another address by ordinal");
            ++bad;
        }
        ++checked;
    }
    fclose(list);
    if (GetProcAddress(dll, "ORV_EnumDev@12") != NULL || GetProcAddress(dll, "_ORV_EnumDev@12"))
        bad += Fail("a decorated name is exported", 0);
    printf("exports: %d resolved by name and by ordinal\n", checked);
    return checked > 0 ? bad : 1;
}

static int ReadFileBytes(const char* path, BYTE* out, ULONG capacity, ULONG* length) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return 0;
    *length = (ULONG)fread(out, 1, capacity, f);
    fclose(f);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: load_client LIST APP CONTAINER PIN DATA SIGNATURE\n");
        return 2;
    }
    HMODULE dll = LoadLibraryA("JV_ICC_ORV.dll");
    if (dll == NULL) return Fail("LoadLibrary(JV_ICC_ORV.dll) failed", GetLastError());
    if (CheckExports(dll, argv[1]) != 0) return 1;

    EnumDevFn enumDev = (EnumDevFn)GetProcAddress(dll, "ORV_EnumDev");
    ConnectDevFn connectDev = (ConnectDevFn)GetProcAddress(dll, "ORV_ConnectDev");
    DisConnectDevFn disconnect = (DisConnectDevFn)GetProcAddress(dll, "ORV_DisConnectDev");
    /* By ordinal, as some applications bind: 63 is ORV_GenRandom, 67 ORV_RSASignData. */
    GenRandomFn genRandom = (GenRandomFn)GetProcAddress(dll, MAKEINTRESOURCEA(63));
    RsaSignDataFn sign = (RsaSignDataFn)GetProcAddress(dll, MAKEINTRESOURCEA(67));
    OpenApplicationFn openApp = (OpenApplicationFn)GetProcAddress(dll, "ORV_OpenApplication");
    CloseApplicationFn closeApp = (CloseApplicationFn)GetProcAddress(dll, "ORV_CloseApplication");
    VerifyPinFn verifyPin = (VerifyPinFn)GetProcAddress(dll, "ORV_VerifyPIN");
    OpenContainerFn openContainer = (OpenContainerFn)GetProcAddress(dll, "ORV_OpenContainer");
    CloseContainerFn closeContainer = (CloseContainerFn)GetProcAddress(dll, "ORV_CloseContainer");

    char names[1024];
    ULONG size = sizeof names;
    ULONG rv = enumDev(TRUE, names, &size);
    if (rv != SAR_OK || size < 2 || names[0] == '\0') return Fail("no token listed", rv);
    printf("token: %s\n", names);

    DEVHANDLE dev = NULL;
    rv = connectDev(names, &dev);
    if (rv != SAR_OK) return Fail("ORV_ConnectDev failed", rv);

    /* Two draws of random bytes: neither all zero, and not the same. */
    BYTE first[32] = {0};
    BYTE second[32] = {0};
    BYTE zero[32] = {0};
    if ((rv = genRandom(dev, first, sizeof first)) != SAR_OK ||
        (rv = genRandom(dev, second, sizeof second)) != SAR_OK)
        return Fail("ORV_GenRandom failed", rv);
    if (memcmp(first, second, sizeof first) == 0 || memcmp(first, zero, sizeof zero) == 0)
        return Fail("ORV_GenRandom gave the same or empty bytes", 0);
    printf("random: 2 x 32 bytes\n");

    HAPPLICATION app = NULL;
    HCONTAINER container = NULL;
    ULONG retries = 0;
    if ((rv = openApp(dev, argv[2], &app)) != SAR_OK) return Fail("ORV_OpenApplication", rv);
    if ((rv = verifyPin(app, USER_TYPE, argv[4], &retries)) != SAR_OK)
        return Fail("ORV_VerifyPIN", rv);
    if ((rv = openContainer(app, argv[3], &container)) != SAR_OK)
        return Fail("ORV_OpenContainer", rv);

    BYTE data[200];
    ULONG dataLen = 0;
    if (!ReadFileBytes(argv[5], data, sizeof data, &dataLen) || dataLen == 0)
        return Fail("cannot read the data to sign", 0);
    BYTE signature[512];
    ULONG signatureLen = sizeof signature;
    if ((rv = sign(container, data, dataLen, signature, &signatureLen)) != SAR_OK)
        return Fail("ORV_RSASignData", rv);
    FILE* out = fopen(argv[6], "wb");
    if (out == NULL || fwrite(signature, 1, signatureLen, out) != signatureLen)
        return Fail("cannot write the signature", 0);
    fclose(out);
    printf("signature: %lu bytes\n", (unsigned long)signatureLen);

    closeContainer(container);
    closeApp(app);
    if ((rv = disconnect(dev)) != SAR_OK) return Fail("ORV_DisConnectDev", rv);
    FreeLibrary(dll);
    return 0;
}
