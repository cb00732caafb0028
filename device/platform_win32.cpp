// Windows side of the platform layer: LoadLibrary for the driver, the process heap for work
// areas, CryptoAPI for SHA-1.
#if defined(_WIN32)

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include "device/platform.h"
#include "frame/secure.h"

namespace orv::platform {

LibraryHandle LoadLibraryByName(const char* name) {
    return ::LoadLibraryA(name);
}

// GetProcAddress must not see a null handle, which is why a library that failed to load ends here
// with null.
void* ResolveSymbol(LibraryHandle library, const char* name) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void UnloadLibrary(LibraryHandle library) {
    if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

// A size of zero is raised to one byte, so that null means only a failed allocation. LMEM_FIXED
// makes the returned value the address itself, with nothing to lock.
void* AllocWorkArea(size_t size) {
    return ::LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size == 0 ? 1 : size);
}

// `size` must be the one given to AllocWorkArea, since Wipe covers just that many bytes.
void FreeWorkArea(void* area, size_t size) {
    if (area == nullptr) return;
    Wipe(area, size);
    ::LocalFree(area);
}

int32_t HostSha1(std::span<const uint8_t> data, std::span<uint8_t> out, uint32_t* outLen) {
    if (out.size() < kSha1Length) return -1;
    HCRYPTPROV prov = 0;
    if (!::CryptAcquireContextA(&prov, nullptr, "Microsoft Enhanced Cryptographic Provider v1.0",
                                PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
        return -1;
    // Stays -1 until creating, feeding and reading the hash have all worked. Every failure from
    // here on runs the same clean-up: the hash object first, then the provider it belongs to.
    int32_t result = -1;
    HCRYPTHASH hash = 0;
    if (::CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash)) {
        DWORD len = static_cast<DWORD>(kSha1Length);
        if (::CryptHashData(hash, data.data(), static_cast<DWORD>(data.size()), 0) &&
            ::CryptGetHashParam(hash, HP_HASHVAL, out.data(), &len, 0) && len == kSha1Length) {
            if (outLen != nullptr) *outLen = len;
            result = 0;
        }
        ::CryptDestroyHash(hash);
    }
    ::CryptReleaseContext(prov, 0);
    return result;
}

}  // namespace orv::platform

#endif  // _WIN32
