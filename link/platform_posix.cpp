// POSIX side of the platform layer: dlopen for the driver, malloc for work areas. SHA-1 lives
// in platform_sha1.cpp, so that a library that never hashes pulls no OpenSSL in.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/secure.h"
#include "link/platform.h"

namespace orv::platform {

namespace {

// The directory of the shared object that holds this code, with its trailing '/'; empty when
// it cannot be told.
std::string OwnDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LoadLibraryByName), &info) == 0 ||
        info.dli_fname == nullptr)
        return {};
    const std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

LibraryHandle LoadLibraryByName(const char* name) {
    // RTLD_NOW: a driver with unresolved symbols fails here, not in the middle of an exchange.
    if (LibraryHandle library = dlopen(name, RTLD_NOW | RTLD_LOCAL)) return library;
    // A bare name found nowhere on the search path: the library beside this one, as the
    // installed layout's run path ($ORIGIN) means. The run path alone is not enough where
    // dlopen is called through an interposer (the sanitizers' runtime), which has no such run
    // path. A file that was found but does not load stays the failure it is.
    if (name == nullptr || std::strchr(name, '/') != nullptr) return nullptr;
    const char* why = dlerror();
    if (why == nullptr || std::strstr(why, "No such file") == nullptr) return nullptr;
    const std::string beside = OwnDirectory();
    if (beside.empty()) return nullptr;
    return dlopen((beside + name).c_str(), RTLD_NOW | RTLD_LOCAL);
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

}  // namespace orv::platform
