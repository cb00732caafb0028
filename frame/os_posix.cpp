// POSIX side of the operating-system services.
#if !defined(_WIN32)

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/secure.h"
#include "frame/os.h"

namespace orv::os {

void* OpenLibrary(const std::string& file, std::string* why) {
    // RTLD_NOW: a library with unresolved symbols fails here, not in the middle of a call.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr && why != nullptr) {
        // dlerror clears the message it returns, so it is called once and its result kept for the
        // null test.
        const char* text = ::dlerror();
        *why = text != nullptr ? text : "no reason given";
    }
    return library;
}

void* LibrarySymbol(void* library, const char* name) {
    return library != nullptr ? ::dlsym(library, name) : nullptr;
}

void CloseLibrary(void* library) {
    if (library != nullptr) ::dlclose(library);
}

bool LibraryLoaded(const std::string& file) {
    // RTLD_NOLOAD loads nothing, but a library already present gains a reference, which the
    // dlclose below gives back.
    void* library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (library == nullptr) return false;
    ::dlclose(library);
    return true;
}

const char* const kPcscLibrary = "libpcsclite.so.1";

uint64_t ProcessId() {
    return static_cast<uint64_t>(::getpid());
}

const char* SecureEnv(const char* name) {
    return ::secure_getenv(name);
}

namespace {

bool TrustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

std::string ModeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string ForeignDirectory(const std::filesystem::path& dir) {
    struct stat st {};
    const std::string name = dir.empty() ? std::string(".") : dir.string();
    if (::stat(name.c_str(), &st) != 0) return name + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return name + " is not a directory";
    if (!TrustedOwner(st.st_uid))
        return name + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return name + " can be changed by others (mode " + ModeText(st.st_mode) + ")";
    return "";
}

std::string ForeignFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    if (!S_ISREG(st.st_mode)) return path.string() + " is not a regular file";
    if (!TrustedOwner(st.st_uid))
        return path.string() + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path.string() + " can be changed by others (mode " + ModeText(st.st_mode) + ")";
    return "";
}

bool ReadOwnedFile(const std::filesystem::path& path, std::string* text,
                   std::optional<unsigned>* othersMayRead, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = "cannot be read (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "is not a regular file";
        return false;
    }
    if (!TrustedOwner(st.st_uid)) {
        *why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "others than its owner can change it (mode " + ModeText(st.st_mode) +
               "); run: chmod 600 " + path.string();
        return false;
    }
    // The directory of the file the descriptor holds, found from its real name; the name must
    // still lead to that same file, or someone moved things meanwhile.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        *why = "cannot be read (" + std::string(std::strerror(errno)) + ")";
        return false;
    }
    const std::filesystem::path resolved(real);
    std::free(real);
    struct stat again {};
    if (::stat(resolved.c_str(), &again) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino) {
        *why = "was replaced while it was read";
        return false;
    }
    if (std::string foreign = ForeignDirectory(resolved.parent_path()); !foreign.empty()) {
        *why = "is in a directory others control: " + foreign;
        return false;
    }
    // A settings file is a few lines; room for all of it at once leaves no copies of the keys
    // behind in areas given up while growing.
    constexpr off_t kLargest = 1 << 20;
    if (st.st_size > kLargest) {
        *why = "is too large for a settings file";
        return false;
    }
    std::string content;
    content.reserve(static_cast<size_t>(st.st_size) + 1);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            Wipe(content.data(), content.size());
            *why = "cannot be read (" + std::string(std::strerror(errno)) + ")";
            return false;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
    }
    Wipe(buffer, sizeof buffer);
    *othersMayRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0
                         ? std::optional<unsigned>(static_cast<unsigned>(st.st_mode & 07777))
                         : std::nullopt;
    *text = std::move(content);
    return true;
}

int OpenAppend(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
}

bool WriteOnce(int fd, std::string_view data) {
    // A short write is reported as failure and not continued, because the rest could land behind
    // another process's line.
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

void CloseFile(int fd) {
    if (fd >= 0) ::close(fd);
}

bool WriteOwnerOnlyFile(const std::filesystem::path& path, std::string_view text,
                        std::string* why) {
    // The temporary file sits in the target's directory because rename cannot cross file systems.
    std::string temp = (path.parent_path() / ".orv.conf.XXXXXX").string();
    int fd = ::mkstemp(temp.data());  // made 0600
    if (fd < 0) {
        if (why != nullptr)
            *why = "cannot write in " + path.parent_path().string() + ": " + std::strerror(errno);
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    // write may take only part of the data, so `done` marks where to go on. An interrupted call is
    // repeated; a result of 0 ends the loop as a failure instead of spinning.
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // Keeps the errno of a failed write or fsync before close and unlink can change it.
    int saved = errno;
    // close stands left of the && so that the descriptor is released after a failure too.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        saved = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        if (why != nullptr) *why = "cannot write " + path.string() + ": " + std::strerror(saved);
    }
    return ok;
}

std::optional<FileId> IdentifyFile(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

FileWatch::FileWatch(const std::filesystem::path& path, const FileId& id) {
    // O_PATH: a handle on the file itself, not opened for reading; fstat tells whether it lost
    // its name without walking the path.
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st {};
    // The check is made on the open descriptor, so the file compared is the file watched. A
    // symbolic link is opened as itself, while IdentifyFile follows it, so a linked path does not
    // match and leaves the watch invalid.
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != id.device ||
        static_cast<uint64_t>(st.st_ino) != id.file) {
        ::close(fd);  // replaced meanwhile: the caller checks the path instead
        return;
    }
    handle_ = fd;
}

FileWatch::~FileWatch() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool FileWatch::StillLinked() const {
    struct stat st {};
    // The link count falls to 0 when the last name is removed or another file is renamed over it.
    // A file that still has a second hard link counts as linked.
    return handle_ >= 0 && ::fstat(static_cast<int>(handle_), &st) == 0 && st.st_nlink > 0;
}

bool MakeOwnerOnlyDirectory(const std::filesystem::path& dir, std::string* why) {
    // A directory that exists already keeps the mode it has.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (why != nullptr) *why = std::strerror(errno);
    return false;
}

bool MakeTempFile(std::string& pattern, std::string* why) {
    // The chosen name is written back into `pattern`, and the empty file stays on disk to hold
    // that name.
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        if (why != nullptr) *why = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

bool LinkNewName(const std::filesystem::path& from, const std::filesystem::path& to, bool* exists,
                 std::string* why) {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    const int e = errno;
    // *exists is written only on failure, so it means something only after a false return.
    if (exists != nullptr) *exists = e == EEXIST;
    if (why != nullptr) *why = std::strerror(e);
    return false;
}

void SyncDirectory(const std::filesystem::path& dir) {
    // An empty path, such as parent_path() gives for a bare file name, stands for the current
    // directory.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace orv::os

#endif  // !_WIN32
