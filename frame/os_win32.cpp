// Windows side of the operating-system services. Paths go to the wide-character functions, so
// that names outside the ANSI code page work. Who may read or change a file is in its access
// list, not in mode bits: the settings are read only when the list leaves the file to its owner
// (and SYSTEM and the Administrators), and written with such a list.
#if defined(_WIN32)

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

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
    // Must run straight after the failing call, since a later system call may replace the thread's
    // last error.
    return std::system_category().message(static_cast<int>(::GetLastError()));
}

std::string RandomPart() {
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string part(6, 'x');
    // sizeof counts the terminating NUL, so one is taken off: the index runs from 0 to 35. Six
    // characters give 36^6, about 2.2 billion names.
    for (char& c : part)
        c = kDigits[device() % (sizeof kDigits - 1)];
    return part;
}

// The SID of this process's user, as text ("S-1-5-21-..."); empty when it cannot be read.
std::string UserSidText() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
    alignas(TOKEN_USER) BYTE buffer[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)];
    DWORD size = 0;
    std::string text;
    char* sid = nullptr;
    if (::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
        ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &sid)) {
        text = sid;
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
}

std::string SidText(PSID sid) {
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text)) return "an unknown account";
    std::string out = text;
    ::LocalFree(text);
    return out;
}

// An account's name for a message ("Everyone", "BUILTIN\Users"), else its SID.
std::string AccountName(PSID sid) {
    char name[256];
    char domain[256];
    DWORD nameSize = sizeof name;
    DWORD domainSize = sizeof domain;
    SID_NAME_USE use{};
    if (!::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return SidText(sid);
    return domainSize != 0 && domain[0] != '\0' ? std::string(domain) + "\\" + name : name;
}

// This user, SYSTEM and the Administrators: the accounts a file of this user's may be open to,
// as root may read a file on Linux.
bool TrustedSid(PSID sid, const std::string& me) {
    return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
           ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           (!me.empty() && SidText(sid) == me);
}

// The access list of the open file: true when no one but its owner and the trusted accounts
// may change it, *readers naming who else may read it ("" for no one); else false with the
// reason, as the owner and mode checks of the POSIX side give theirs.
bool CheckFileAccess(HANDLE file, std::string* readers, std::string* why) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD rc = ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
    if (rc != ERROR_SUCCESS) {
        *why = "its access list cannot be read (" +
               std::system_category().message(static_cast<int>(rc)) + ")";
        return false;
    }
    struct Freer {
        PSECURITY_DESCRIPTOR d;
        ~Freer() { ::LocalFree(d); }
    } freer{descriptor};
    const std::string me = UserSidText();
    if (owner == nullptr || !TrustedSid(owner, me)) {
        *why = "belongs to another user (" + (owner ? AccountName(owner) : "no owner") + ")";
        return false;
    }
    if (dacl == nullptr) {  // no access list: everyone may do anything
        *why = "others than its owner can change it (it has no access list)";
        return false;
    }
    constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                   GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
    constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
    std::string others;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) continue;
        // Denials only take away; an entry only for what the file's children inherit is not
        // the file's.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID sid = reinterpret_cast<PSID>(&ace->SidStart);
        if (TrustedSid(sid, me) || ::EqualSid(sid, owner)) continue;
        if (ace->Mask & kWrite) {
            *why = "others than its owner can change it (" + AccountName(sid) + " may write)";
            return false;
        }
        if (ace->Mask & kRead) others += (others.empty() ? "" : ", ") + AccountName(sid);
    }
    *readers = others;
    return true;
}

// The icacls command that makes a file its owner's alone, for the messages.
std::string OwnerOnlyHint(const std::filesystem::path& path) {
    return "run: icacls \"" + path.string() + "\" /inheritance:r /grant:r \"%USERNAME%\":F";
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
    // GetModuleHandleW adds no reference, so there is nothing to give back.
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
    std::string readers;
    if (!CheckFileAccess(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), &readers, why)) {
        ::_close(fd);
        if (why->rfind("others", 0) == 0) *why += "; " + OwnerOnlyHint(path);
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
    // No mode bits here: 0044 stands for "others may read", which the settings' reader reports
    // with the access list's words.
    *othersMayRead = readers.empty() ? std::nullopt : std::optional<unsigned>(0044);
    *text = std::move(content);
    return true;
}

int OpenAppend(const std::string& path) {
    // _O_BINARY keeps "\n" as one byte, and _O_NOINHERIT keeps the descriptor from child programs.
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
    // A protected access list (nothing inherited from the directory): this user, SYSTEM and
    // the Administrators only. The rename below keeps it.
    const std::wstring sddl = L"D:P(A;;FA;;;" + Wide(UserSidText()) + L")(A;;FA;;;SY)(A;;FA;;;BA)";
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &attributes.lpSecurityDescriptor, nullptr)) {
        if (why != nullptr) *why = "cannot make an owner-only access list: " + LastErrorText();
        return false;
    }
    HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ::LocalFree(attributes.lpSecurityDescriptor);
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

// FILE_FLAG_BACKUP_SEMANTICS lets directories be opened as well, and the full sharing keeps the
// brief open from hindering other programs.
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
    // The two 32-bit halves form one 64-bit number: high 1 and low 2 give 0x100000002.
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// An open handle would keep another program from replacing the file on Windows: none is kept,
// and the caller checks the path every time.
FileWatch::FileWatch(const std::filesystem::path&, const FileId&) {}

// Nothing to close, as handle_ stays -1.
FileWatch::~FileWatch() = default;

bool FileWatch::StillLinked() const {
    // This says nothing about the file: Valid() is false on this side, which sends the caller to
    // check the path.
    return false;
}

bool MakeOwnerOnlyDirectory(const std::filesystem::path& dir, std::string* why) {
    // With null security attributes the new directory takes its access list from its parent. The
    // last error is read only when the creation failed.
    if (::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    if (why != nullptr) *why = LastErrorText();
    return false;
}

bool MakeTempFile(std::string& pattern, std::string* why) {
    // A shorter pattern would make `size() - 6` wrap around to a huge position.
    if (pattern.size() < 6) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Each attempt overwrites the same last six characters, so on success `pattern` is the
        // name of the file created.
        pattern.replace(pattern.size() - 6, 6, RandomPart());
        HANDLE file = ::CreateFileW(Wide(pattern).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            ::CloseHandle(file);
            return true;
        }
        // Only a name already taken is worth another attempt; any other error would come back each
        // time.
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
    // The error code is taken once and compared with both codes that mean the name is in use. As
    // on the POSIX side, *exists is left alone on success.
    if (exists != nullptr) *exists = e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS;
    if (why != nullptr) *why = LastErrorText();
    return false;
}

void SyncDirectory(const std::filesystem::path&) {}

}  // namespace orv::os

#endif  // _WIN32
