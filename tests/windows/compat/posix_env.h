// setenv, unsetenv and mkdtemp for the tests built for Windows, on the C runtime's own calls.
// Included before every test source there (-include), so the tests build unchanged.
#pragma once

#ifdef __cplusplus
#include <direct.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

inline int setenv(const char* name, const char* value, int overwrite) {
    if (overwrite == 0 && std::getenv(name) != nullptr) return 0;
    return ::_putenv_s(name, value);
}

// A path's native text, as the tests pass it (wide on Windows).
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
    return setenv(name, std::filesystem::path(value).string().c_str(), overwrite);
}

inline int unsetenv(const char* name) {
    return ::_putenv_s(name, "");
}

// A file's mode bits keep nobody out on Windows, as they keep root out of nothing: the tests that
// need an unreadable file skip it as they do for root.
inline unsigned geteuid() {
    return 0;
}

// Replaces the pattern's trailing XXXXXX and makes the directory; null when none can be made.
// Gives `file` an access list for this user, SYSTEM and the Administrators only, as a file of
// mode 0600 is on Linux (compat/owner_only.cpp, linked into every test program).
void OrvCompatOwnerOnly(const std::filesystem::path& file);

inline char* mkdtemp(char* pattern) {
    const size_t n = std::strlen(pattern);
    if (n < 6) return nullptr;
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (size_t i = n - 6; i < n; ++i)
            pattern[i] = kDigits[device() % (sizeof kDigits - 1)];
        if (::_mkdir(pattern) == 0) return pattern;
    }
    return nullptr;
}
#endif
