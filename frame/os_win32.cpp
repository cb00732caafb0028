// Windows side of the operating-system services. Paths go to the wide-character functions, so
// that names outside the ANSI code page work; access to a file is what its directory's access
// list gives (the user's profile is the user's own), so there are no mode bits to check.
#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "base/secure.h"
#include "frame/os.h"

namespace orv::os {

namespace {

std::wstring Wide(const std::string& text) {
    return std::filesystem::path(text).wstring();
}

std::string LastErrorText() {
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

std::string RandomPart() {
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string part(6, 'x');
    for (char& c : part)
        c = kDigits[device() % (sizeof kDigits - 1)];
    return part;
}

}  // namespace

void* OpenLibrary(const std::string& file, std::string* why) {
    HMODULE library = ::LoadLibraryW(Wide(file).c_str());
    if (library == nullptr && why != nullptr) *why = LastErrorText();
    return reinterpret_cast<void*>(library);
}

void* LibrarySymbol(void* library, const char* name) {
    if (library == nullptr) return nullptr;
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void* library) {
    if (library != nullptr) ::FreeLibrary(static_cast<HMODULE>(library));
}

bool LibraryLoaded(const std::string& file) {
    return ::GetModuleHandleW(Wide(file).c_str()) != nullptr;
}

const char* const kPcscLibrary = "winscard.dll";

uint64_t ProcessId() {
    return static_cast<uint64_t>(::GetCurrentProcessId());
}

const char* SecureEnv(const char* name) {
    return std::getenv(name);
}

// Windows keeps who may change a file or a directory in its access list, not in mode bits.
std::string ForeignDirectory(const std::filesystem::path&) {
    return "";
}

std::string ForeignFile(const std::filesystem::path&) {
    return "";
}

bool ReadOwnedFile(const std::filesystem::path& path, std::string* text,
                   std::optional<unsigned>* othersMayRead, std::string* why) {
    const int fd = ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        *why = "cannot be read (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFREG) == 0 || st.st_size > (1 << 20)) {
        ::_close(fd);
        *why = "is not a regular settings file";
        return false;
    }
    std::string content;
    content.reserve(static_cast<size_t>(st.st_size) + 1);
    char buffer[4096];
    int n = 0;
    while ((n = ::_read(fd, buffer, sizeof buffer)) > 0)
        content.append(buffer, static_cast<size_t>(n));
    Wipe(buffer, sizeof buffer);
    ::_close(fd);
    if (n < 0) {
        Wipe(content.data(), content.size());
        *why = "cannot be read";
        return false;
    }
    *othersMayRead = std::nullopt;
    *text = std::move(content);
    return true;
}

int OpenAppend(const std::string& path) {
    return ::_wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_APPEND | _O_BINARY | _O_NOINHERIT,
                    _S_IREAD | _S_IWRITE);
}

bool WriteOnce(int fd, std::string_view data) {
    return ::_write(fd, data.data(), static_cast<unsigned>(data.size())) ==
           static_cast<int>(data.size());
}

void CloseFile(int fd) {
    if (fd >= 0) ::_close(fd);
}

bool WriteOwnerOnlyFile(const std::filesystem::path& path, std::string_view text,
                        std::string* why) {
    const std::filesystem::path temp = path.parent_path() / (".orv.conf." + RandomPart());
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (why != nullptr)
            *why = "cannot write in " + path.parent_path().string() + ": " + LastErrorText();
        return false;
    }
    DWORD written = 0;
    bool ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size() && ::FlushFileBuffers(file);
    std::string reason = ok ? std::string() : LastErrorText();
    ok = ::CloseHandle(file) && ok;
    if (ok && !::MoveFileExW(temp.c_str(), path.c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        reason = LastErrorText();
        ok = false;
    }
    if (!ok) {
        ::DeleteFileW(temp.c_str());
        if (why != nullptr) *why = "cannot write " + path.string() + ": " + reason;
    }
    return ok;
}

std::optional<FileId> IdentifyFile(const std::filesystem::path& path) {
    // No access asked for: only the file's information is read.
    HANDLE file =
        ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = ::GetFileInformationByHandle(file, &info) != 0;
    ::CloseHandle(file);
    if (!ok) return std::nullopt;
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// An open handle would keep another program from replacing the file on Windows: none is kept,
// and the caller checks the path every time.
FileWatch::FileWatch(const std::filesystem::path&, const FileId&) {}

FileWatch::~FileWatch() = default;

bool FileWatch::StillLinked() const {
    return false;
}

bool MakeOwnerOnlyDirectory(const std::filesystem::path& dir, std::string* why) {
    if (::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    if (why != nullptr) *why = LastErrorText();
    return false;
}

bool MakeTempFile(std::string& pattern, std::string* why) {
    if (pattern.size() < 6) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        pattern.replace(pattern.size() - 6, 6, RandomPart());
        HANDLE file = ::CreateFileW(Wide(pattern).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
            return true;
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (why != nullptr) *why = LastErrorText();
    return false;
}

bool LinkNewName(const std::filesystem::path& from, const std::filesystem::path& to, bool* exists,
                 std::string* why) {
    // NTFS hard links: a link, unlike a move, refuses a name that exists meanwhile.
    if (::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return true;
    const DWORD e = ::GetLastError();
    if (exists != nullptr) *exists = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
    if (why != nullptr) *why = LastErrorText();
    return false;
}

void SyncDirectory(const std::filesystem::path&) {}

}  // namespace orv::os

#endif  // _WIN32
