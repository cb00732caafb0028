// posix_spawn on CreateProcess, for the tests that run orvtool in a child process: opens of the
// standard handles onto files, an argument vector and an environment, nothing else.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <windows.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

// Lets a test start a child process with files as its standard handles. The file-actions object
// only records opens; nothing is opened until posix_spawn runs, which joins the arguments into one
// quoted command line, packs the environment into one block, opens the recorded files and starts
// the process. The child's handle then goes into a map shared through Children(), keyed by process
// id, where waitpid must find it to wait, read the exit code and close it.
struct posix_spawn_file_actions_t {
    struct Open {
        int fd;
        std::wstring path;
        int flags;
    };
    std::vector<Open> opens;
};
typedef int posix_spawnattr_t;

namespace orv::test::compat {

// The children's process handles by process id, for waitpid and kill.
inline std::map<pid_t, HANDLE>& Children() {
    static std::map<pid_t, HANDLE> children;
    return children;
}

// One argument as the C runtime's parser reads it back: quoted, with the backslashes before a
// quote doubled.
inline void AppendQuoted(std::string& line, const std::string& arg) {
    // A backslash is copied as it comes and only counted, so a quote needs the run's count again
    // plus one to escape itself: a\"b has one backslash before the quote, gets two more, and
    // becomes "a\\\"b".
    line.push_back('"');
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
        } else if (c == '"') {
            line.append(slashes + 1, '\\');
            slashes = 0;
        } else {
            slashes = 0;
        }
        line.push_back(c);
    }
    line.append(slashes, '\\');
    line.push_back('"');
}

inline HANDLE OpenFor(const posix_spawn_file_actions_t::Open& open) {
    // The TRUE makes the handle inheritable; without it the child could not use the file.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const bool writes = (open.flags & (O_WRONLY | O_RDWR)) != 0;
    const DWORD disposition = (open.flags & O_CREAT) == 0   ? OPEN_EXISTING
                              : (open.flags & O_TRUNC) != 0 ? CREATE_ALWAYS
                                                            : OPEN_ALWAYS;
    return ::CreateFileW(open.path.c_str(), writes ? GENERIC_WRITE : GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace orv::test::compat

inline int posix_spawn_file_actions_init(posix_spawn_file_actions_t* actions) {
    actions->opens.clear();
    return 0;
}

inline int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t* actions) {
    actions->opens.clear();
    return 0;
}

inline int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd,
                                            const wchar_t* path, int flags, int) {
    actions->opens.push_back({fd, path, flags});
    return 0;
}

inline int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t* actions, int fd,
                                            const char* path, int flags, int mode) {
    return posix_spawn_file_actions_addopen(
        actions, fd, std::filesystem::path(path).wstring().c_str(), flags, mode);
}

inline int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                       const posix_spawnattr_t*, char* const argv[], char* const envp[]) {
    using namespace orv::test::compat;
    std::string line;
    for (size_t i = 0; argv[i] != nullptr; ++i) {
        if (i > 0) line.push_back(' ');
        AppendQuoted(line, argv[i]);
    }
    std::string block;
    for (size_t i = 0; envp != nullptr && envp[i] != nullptr; ++i) {
        block += envp[i];
        block.push_back('\0');
    }
    // Each entry ends in a NUL and one more ends the block: A=1 and B=2 give A=1, NUL, B=2, NUL,
    // NUL.
    block.push_back('\0');

    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    HANDLE std[3] = {::GetStdHandle(STD_INPUT_HANDLE), ::GetStdHandle(STD_OUTPUT_HANDLE),
                     ::GetStdHandle(STD_ERROR_HANDLE)};
    std::vector<HANDLE> opened;
    for (const auto& open :
         actions != nullptr ? actions->opens : std::vector<posix_spawn_file_actions_t::Open>{}) {
        HANDLE h = OpenFor(open);
        // Only descriptors 0 to 2 have a slot in std. On failure, the files opened so far are
        // closed before returning.
        if (h == INVALID_HANDLE_VALUE || open.fd < 0 || open.fd > 2) {
            for (HANDLE o : opened)
                ::CloseHandle(o);
            if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
            return ENOENT;
        }
        opened.push_back(h);
        std[open.fd] = h;
    }
    start.hStdInput = std[0];
    start.hStdOutput = std[1];
    start.hStdError = std[2];
    PROCESS_INFORMATION info{};
    // Handle inheritance must be on for the redirected files to reach the child. A null envp
    // passes no block, so the child gets the parent's environment.
    const BOOL made =
        ::CreateProcessA(path, line.data(), nullptr, nullptr, TRUE, 0,
                         envp != nullptr ? block.data() : nullptr, nullptr, &start, &info);
    // The child holds its own inherited copies by now, so the parent's are closed whether or not
    // the start succeeded.
    for (HANDLE o : opened)
        ::CloseHandle(o);
    if (!made) return ENOENT;
    ::CloseHandle(info.hThread);
    *pid = static_cast<pid_t>(info.dwProcessId);
    // The process handle stays open, which keeps the exit code readable after the child ends.
    Children()[*pid] = info.hProcess;
    return 0;
}
