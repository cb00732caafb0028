// What orvtool asks of the operating system itself: keeping its memory private, binary standard
// streams, the environment, terminals and prompts without echo, a scratch directory, and loading
// the reader driver by hand to learn why no token is listed. One POSIX and one Windows side
// (platform_posix.cpp, platform_win32.cpp), so the commands hold no #ifdefs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace orv::tool::platform {

// Keeps this process's memory out of core dumps and away from other programs of the user that
// would read it (ptrace, /proc/<pid>/mem): PINs and keys pass through orvtool. Nothing where the
// platform has no such switch.
void KeepMemoryPrivate();

// Standard input and output carry bytes unchanged (Windows would otherwise end input at a 0x1A
// byte and turn each "\n" written into "\r\n"); nothing to do on POSIX.
void UseBinaryStandardStreams();

// Sets a variable of this process's environment.
bool SetEnv(const char* name, const char* value);

bool IsTerminal(int fd);

// Reads one line from the controlling terminal with echo off, after `prompt`; nullopt when there
// is no terminal. At most kHiddenLineMax characters are kept. The caller wipes the line after use.
constexpr size_t kHiddenLineMax = 255;
std::optional<std::string> ReadHiddenLine(const char* prompt);

// A new directory, readable by its owner only, under the system's temporary directory and named
// `prefix` and a random part; empty when none can be made.
std::string MakeTempDir(const std::string& prefix);

// ---- Libraries loaded by hand -------------------------------------------------------------

// A library loaded by hand, released when it goes.
class Library {
  public:
    // A library by file name (searched as the platform searches) or path; error() gives the
    // loader's reason when it does not load.
    static Library Open(const std::string& file);
    // The library of that name that the process holds already, with one more reference; not
    // loaded when the process holds none.
    static Library Held(const std::string& file);

    Library() = default;
    Library(Library&& other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}
    Library& operator=(Library&& other) noexcept {
        std::swap(handle_, other.handle_);
        std::swap(error_, other.error_);
        return *this;
    }
    ~Library();

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    // An exported symbol; null when the library lacks it or is not loaded.
    void* Symbol(const char* name) const;
    // The file it came from; empty when the loader does not tell.
    std::string Path() const;

  private:
    void* handle_ = nullptr;
    std::string error_;
};
// The directory of the library or program whose code holds `address`; empty when unknown.
std::filesystem::path DirectoryOfCode(const void* address);
// A library's file name from its base name: libNAME.so, or NAME.dll.
std::string LibraryFileName(const std::string& base);
// The variable that lists further directories the loader searches, and its separator.
extern const char* const kLibraryPathVariable;
extern const char kPathListSeparator;
// The platform's PC/SC library, whose absence explains a PC/SC backend that lists nothing:
// pcsc-lite's run-time name, or the system's winscard.dll.
extern const char* const kPcscLibrary;

}  // namespace orv::tool::platform
