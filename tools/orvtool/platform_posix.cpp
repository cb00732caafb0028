// POSIX side of what orvtool asks of the operating system.
#if !defined(_WIN32)

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/secure.h"
#include "tools/orvtool/platform.h"

namespace orv::tool::platform {

void KeepMemoryPrivate() {
#if defined(__linux__)
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void UseBinaryStandardStreams() {}

bool SetEnv(const char* name, const char* value) {
    return ::setenv(name, value, 1) == 0;
}

bool IsTerminal(int fd) {
    return ::isatty(fd) == 1;
}

std::optional<std::string> ReadHiddenLine(const char* prompt) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    (void)!::write(fd, prompt, std::strlen(prompt));
    termios old{};
    const bool isTerminal = ::tcgetattr(fd, &old) == 0;
    if (isTerminal) {
        termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // Room for the longest line taken is made first, so no reallocation leaves a copy of the
    // PIN behind; the rest of a longer line is read and dropped.
    std::string line;
    line.reserve(kHiddenLineMax);
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        if (line.size() < kHiddenLineMax) line.push_back(c);
    Wipe(&c, 1);
    if (isTerminal) ::tcsetattr(fd, TCSAFLUSH, &old);
    (void)!::write(fd, "\n", 1);
    ::close(fd);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string MakeTempDir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// ---- Libraries loaded by hand -------------------------------------------------------------

Library Library::Open(const std::string& file) {
    Library library;
    // RTLD_NOW: a library with unresolved symbols fails here, not in the middle of a call.
    library.handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library.handle_ == nullptr) {
        const char* text = ::dlerror();
        library.error_ = text != nullptr ? text : "no reason given";
    }
    return library;
}

Library Library::Held(const std::string& file) {
    Library library;
    library.handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    return library;
}

Library::~Library() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

void* Library::Symbol(const char* name) const {
    return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

std::string Library::Path() const {
    link_map* map = nullptr;
    if (handle_ == nullptr || ::dlinfo(handle_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
        map->l_name == nullptr)
        return {};
    return map->l_name;
}

std::filesystem::path DirectoryOfCode(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    return std::filesystem::path(info.dli_fname).parent_path();
}

std::string LibraryFileName(const std::string& base) {
    return "lib" + base + ".so";
}

const char* const kLibraryPathVariable = "LD_LIBRARY_PATH";
const char kPathListSeparator = ':';
const char* const kPcscLibrary = "libpcsclite.so.1";

}  // namespace orv::tool::platform

#endif  // !_WIN32
