// Windows side of what orvtool asks of the operating system. Paths go to the wide-character
// functions, so that names outside the ANSI code page work.
#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "base/secure.h"
#include "tools/orvtool/platform.h"

namespace orv::tool::platform {

namespace {

std::wstring Wide(const std::string& text) {
    return std::filesystem::path(text).wstring();
}

std::filesystem::path ModuleFile(HMODULE module) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
        if (n == 0) return {};
        if (n < name.size()) {
            name.resize(n);
            return name;
        }
        name.resize(name.size() * 2);
    }
}

}  // namespace

void KeepMemoryPrivate() {}

void UseBinaryStandardStreams() {
    ::_setmode(0, _O_BINARY);
    ::_setmode(1, _O_BINARY);
}

bool SetEnv(const char* name, const char* value) {
    return ::_putenv_s(name, value) == 0;
}

bool IsTerminal(int fd) {
    return ::_isatty(fd) != 0;
}

std::optional<std::string> ReadHiddenLine(const char* prompt) {
    HANDLE in =
        ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE) return std::nullopt;
    HANDLE out =
        ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD n = 0;
    if (out != INVALID_HANDLE_VALUE)
        ::WriteConsoleA(out, prompt, static_cast<DWORD>(std::strlen(prompt)), &n, nullptr);
    DWORD old = 0;
    const bool isConsole = ::GetConsoleMode(in, &old) != 0;
    if (isConsole) ::SetConsoleMode(in, (old | ENABLE_LINE_INPUT) & ~ENABLE_ECHO_INPUT);
    // Room for the longest line taken is made first, so no reallocation leaves a copy of the
    // PIN behind; the rest of a longer line is read and dropped.
    std::string line;
    line.reserve(kHiddenLineMax);
    char c = 0;
    while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\n')
        if (line.size() < kHiddenLineMax) line.push_back(c);
    Wipe(&c, 1);
    if (isConsole) ::SetConsoleMode(in, old);
    if (out != INVALID_HANDLE_VALUE) {
        ::WriteConsoleA(out, "\r\n", 2, &n, nullptr);
        ::CloseHandle(out);
    }
    ::CloseHandle(in);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string MakeTempDir(const std::string& prefix) {
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string part(6, 'x');
        for (char& c : part)
            c = kDigits[device() % (sizeof kDigits - 1)];
        const std::filesystem::path dir = base / (prefix + part);
        if (std::filesystem::create_directory(dir, ec)) return dir.string();
        if (ec) return {};
    }
    return {};
}

// ---- Libraries loaded by hand -------------------------------------------------------------

Library Library::Open(const std::string& file) {
    Library library;
    library.handle_ = reinterpret_cast<void*>(::LoadLibraryW(Wide(file).c_str()));
    if (library.handle_ == nullptr)
        library.error_ = std::system_category().message(static_cast<int>(::GetLastError()));
    return library;
}

Library Library::Held(const std::string& file) {
    Library library;
    if (::GetModuleHandleW(Wide(file).c_str()) != nullptr)
        library.handle_ = reinterpret_cast<void*>(::LoadLibraryW(Wide(file).c_str()));
    return library;
}

Library::~Library() {
    if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* Library::Symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::string Library::Path() const {
    if (handle_ == nullptr) return {};
    return ModuleFile(static_cast<HMODULE>(handle_)).string();
}

std::filesystem::path DirectoryOfCode(const void* address) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module))
        return {};
    return ModuleFile(module).parent_path();
}

std::string LibraryFileName(const std::string& base) {
    return base + ".dll";
}

const char* const kLibraryPathVariable = "PATH";
const char kPathListSeparator = ';';
const char* const kPcscLibrary = "winscard.dll";

}  // namespace orv::tool::platform

#endif  // _WIN32
