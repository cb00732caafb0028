/* A C application built as an integrator builds one from the Windows package alone: the
 * package's headers and one of its import libraries, the token DLL bound at load time. It checks
 * the version resource of each file named after "--", then signs as load_client does.
 *
 *   link_client <version> <application> <container> <user PIN> <data file> <signature file>
 *               -- <file>...                                                                 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "skf.h"

static int Fail(const char* what, unsigned long code) {
    fprintf(stderr, "link_client: %s (0x%08lX)\n", what, code);
    return 1;
}

/* The file's VERSIONINFO: the fixed file version and the product name and version strings. */
static int CheckVersion(const char* file, const char* version) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(file, &ignored);
    static BYTE info[16384];
    if (size == 0 || size > sizeof info || !GetFileVersionInfoA(file, 0, size, info))
        return Fail(file, GetLastError());
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    if (!VerQueryValueA(info, "\\", (void**)&fixed, &length) || fixed == NULL)
        return Fail("no fixed version", 0);
    char text[64];
    snprintf(text, sizeof text, "%lu.%lu.%lu", (unsigned long)HIWORD(fixed->dwFileVersionMS),
             (unsigned long)LOWORD(fixed->dwFileVersionMS),
             (unsigned long)HIWORD(fixed->dwFileVersionLS));
    if (strcmp(text, version) != 0) return Fail("another file version", 0);
    const char* keys[] = {"ProductName", "ProductVersion", "FileVersion", "FileDescription"};
    for (size_t i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        char query[96];
        char* value = NULL;
        snprintf(query, sizeof query, "\\StringFileInfo\\040904B0\\%s", keys[i]);
        if (!VerQueryValueA(info, query, (void**)&value, &length) || value == NULL || length < 2)
            return Fail(keys[i], 0);
        if (i == 0 && strcmp(value, "orv") != 0) return Fail("another product name", 0);
        if ((i == 1 || i == 2) && strcmp(value, version) != 0) return Fail(keys[i], 0);
        printf("%s %s: %s\n", file, keys[i], value);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 8 || strcmp(argv[7], "--") != 0) {
        fprintf(stderr, "usage: link_client VERSION APP CONTAINER PIN DATA SIGNATURE -- FILE...\n");
        return 2;
    }
    for (int i = 8; i < argc; ++i)
        if (CheckVersion(argv[i], argv[1]) != 0) return 1;

    char names[1024];
    ULONG size = sizeof names;
    ULONG rv = ORV_EnumDev(TRUE, names, &size);
    if (rv != SAR_OK || size < 2 || names[0] == '\0') return Fail("no token listed", rv);
    DEVHANDLE dev = NULL;
    if ((rv = ORV_ConnectDev(names, &dev)) != SAR_OK) return Fail("ORV_ConnectDev", rv);
    HAPPLICATION app = NULL;
    HCONTAINER container = NULL;
    ULONG retries = 0;
    if ((rv = ORV_OpenApplication(dev, argv[2], &app)) != SAR_OK)
        return Fail("ORV_OpenApplication", rv);
    if ((rv = ORV_VerifyPIN(app, USER_TYPE, argv[4], &retries)) != SAR_OK)
        return Fail("ORV_VerifyPIN", rv);
    if ((rv = ORV_OpenContainer(app, argv[3], &container)) != SAR_OK)
        return Fail("ORV_OpenContainer", rv);

    BYTE data[200];
    FILE* in = fopen(argv[5], "rb");
    if (in == NULL) return Fail("cannot read the data to sign", 0);
    ULONG dataLen = (ULONG)fread(data, 1, sizeof data, in);
    fclose(in);
    BYTE signature[512];
    ULONG signatureLen = sizeof signature;
    if ((rv = ORV_RSASignData(container, data, dataLen, signature, &signatureLen)) != SAR_OK)
        return Fail("ORV_RSASignData", rv);
    FILE* out = fopen(argv[6], "wb");
    if (out == NULL || fwrite(signature, 1, signatureLen, out) != signatureLen)
        return Fail("cannot write the signature", 0);
    fclose(out);
    printf("signature: %lu bytes\n", (unsigned long)signatureLen);
    ORV_CloseContainer(container);
    ORV_CloseApplication(app);
    if ((rv = ORV_DisConnectDev(dev)) != SAR_OK) return Fail("ORV_DisConnectDev", rv);
    return 0;
}
