// POSIX side of the platform layer: dlopen for the driver, malloc for work areas, OpenSSL EVP
// for SHA-1.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "device/platform.h"
#include "frame/secure.h"

namespace orv::platform {

LibraryHandle LoadLibraryByName(const char* name) {
    // RTLD_NOW: a driver with unresolved symbols fails here, not in the middle of an exchange.
    return dlopen(name, RTLD_NOW | RTLD_LOCAL);
}

void* ResolveSymbol(LibraryHandle library, const char* name) {
    if (library == nullptr) return nullptr;
    return dlsym(library, name);
}

void UnloadLibrary(LibraryHandle library) {
    if (library != nullptr) dlclose(library);
}

void* AllocWorkArea(size_t size) {
    return std::calloc(size == 0 ? 1 : size, 1);
}

void FreeWorkArea(void* area, size_t size) {
    if (area == nullptr) return;
    Wipe(area, size);
    std::free(area);
}

int32_t HostSha1(std::span<const uint8_t> data, std::span<uint8_t> out, uint32_t* outLen) {
    if (out.size() < kSha1Length) return -1;
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 ||
        len != kSha1Length)
        return -1;
    if (outLen != nullptr) *outLen = len;
    return 0;
}

}  // namespace orv::platform
