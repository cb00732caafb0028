// The few <dlfcn.h> calls the tests make, on the Windows loader, so that the tests that load a
// library at run time build unchanged for Windows.
#pragma once

#include <windows.h>

#define RTLD_NOW 0x2
#define RTLD_LOCAL 0
#define RTLD_NOLOAD 0x4

inline void* dlopen(const char* file, int flags) {
    if ((flags & RTLD_NOLOAD) != 0 && ::GetModuleHandleA(file) == nullptr) return nullptr;
    return reinterpret_cast<void*>(::LoadLibraryA(file));
}

inline void* dlsym(void* library, const char* name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

inline int dlclose(void* library) {
    return ::FreeLibrary(static_cast<HMODULE>(library)) ? 0 : -1;
}

// Windows error text is not kept per call; the number says why.
inline const char* dlerror() {
    static thread_local char text[32];
    const DWORD e = ::GetLastError();
    if (e == 0) return nullptr;
    ::wsprintfA(text, "Windows error %lu", static_cast<unsigned long>(e));
    ::SetLastError(0);
    return text;
}
