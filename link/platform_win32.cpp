// Windows side of the platform layer: LoadLibrary for the driver, the process heap for work
// areas. SHA-1 is OpenSSL's, as on POSIX (platform_sha1.cpp).
#if defined(_WIN32)

#include <windows.h>

#include "base/secure.h"
#include "link/platform.h"

namespace orv::platform {

LibraryHandle LoadLibraryByName(const char* name) {
    return ::LoadLibraryA(name);
}

void* ResolveSymbol(LibraryHandle library, const char* name) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void UnloadLibrary(LibraryHandle library) {
    if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

void* AllocWorkArea(size_t size) {
    return ::LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, size == 0 ? 1 : size);
}

void FreeWorkArea(void* area, size_t size) {
    if (area == nullptr) return;
    Wipe(area, size);
    ::LocalFree(area);
}

}  // namespace orv::platform

#endif  // _WIN32
