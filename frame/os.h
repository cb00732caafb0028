// The operating-system services that the layers above use beyond the C++ library: environment,
// dynamic libraries, owner-only files and file identity (orvtool has its own for what only it
// needs: tools/orvtool/platform.h). One
// POSIX and one Windows side (os_posix.cpp, os_win32.cpp), so the callers hold no #ifdefs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orv::os {

// A library by file name (searched as the platform searches) or path; null when it does not
// load, with the loader's reason in *why when given.
void* OpenLibrary(const std::string& file, std::string* why = nullptr);
void* LibrarySymbol(void* library, const char* name);
void CloseLibrary(void* library);
// True when a library of that name is already in the process (the platform's loader has it).
bool LibraryLoaded(const std::string& file);
// The platform's PC/SC library: pcsc-lite's run-time name, or the system's winscard.dll.
extern const char* const kPcscLibrary;

uint64_t ProcessId();

// A variable of the environment, ignored (null) in a program that runs with more rights than its
// caller (set-user-ID and the like), so such a caller cannot point it at files of its choice.
const char* SecureEnv(const char* name);

// Why the directory `dir` is not under the sole control of this user: owned by another user than
// this one or root, or writable by group or others. Empty when it is (or the platform keeps
// access in lists the mode does not show).
std::string ForeignDirectory(const std::filesystem::path& dir);

// Why the file `path` is not under the sole control of this user, as ForeignDirectory says it of
// a directory (and when it is not a regular file). Empty when it is, or when it does not exist.
std::string ForeignFile(const std::filesystem::path& path);

// The text of a file that only its owner can change, read through the descriptor that was
// checked, so the file cannot be swapped between the check and the read: a regular file (a
// symbolic link may lead to it) owned by this user or root, writable by nobody else, in a
// directory that passes ForeignDirectory. False with the reason in *why; *othersMayRead gets the
// permission bits when others than the owner may read the file.
bool ReadOwnedFile(const std::filesystem::path& path, std::string* text,
                   std::optional<unsigned>* othersMayRead, std::string* why);

// An append-only file descriptor for `path`, created readable by its owner only and not
// inherited by child programs; -1 when it cannot be opened. A symbolic link at `path` is not
// followed: it could send the lines into a file of someone else's choice.
int OpenAppend(const std::string& path);
// Writes the whole of `data` in one call (lines of several processes stay apart).
bool WriteOnce(int fd, std::string_view data);
void CloseFile(int fd);

// Writes `text` to `path` through a temporary file beside it, owner-only and synced before it
// is renamed over `path`; false with errno-style text in *why.
bool WriteOwnerOnlyFile(const std::filesystem::path& path, std::string_view text, std::string* why);

// The identity of the file a path names (device and file number), to tell a file from another
// put in its place; nullopt when it does not exist.
struct FileId {
    uint64_t device = 0;
    uint64_t file = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> IdentifyFile(const std::filesystem::path& path);

// A handle on a file that reads nothing, to learn cheaply whether the file still has a name.
// Invalid (Valid() false) where the platform has none; the caller then checks the path.
class FileWatch {
  public:
    FileWatch() = default;
    // Watches `path` when it is still the file `id`.
    FileWatch(const std::filesystem::path& path, const FileId& id);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    bool Valid() const { return handle_ >= 0; }
    // False once the file was removed or replaced (it has no link left).
    bool StillLinked() const;

  private:
    intptr_t handle_ = -1;
};

// Makes the directory `dir` (its parent exists), accessible to its owner only; true also when
// it exists already. False with the reason in *why.
bool MakeOwnerOnlyDirectory(const std::filesystem::path& dir, std::string* why);

// A new empty file named from `pattern` (its last six characters "XXXXXX" replaced), readable
// by its owner only; false with the reason in *why.
bool MakeTempFile(std::string& pattern, std::string* why);
// Gives the file `from` the further name `to`, failing with *exists set when `to` exists.
bool LinkNewName(const std::filesystem::path& from, const std::filesystem::path& to, bool* exists,
                 std::string* why);
// Makes a new directory entry last through a power loss, where the platform needs it.
void SyncDirectory(const std::filesystem::path& dir);

}  // namespace orv::os
