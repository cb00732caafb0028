// waitpid and kill for the children that compat posix_spawn started; a status holds the exit
// code as POSIX lays it out, so WIFEXITED / WEXITSTATUS read it unchanged.
#pragma once

#include <spawn.h>
#include <windows.h>

#define WIFEXITED(s) (((s)&0x7f) == 0)
#define WEXITSTATUS(s) (((s) >> 8) & 0xff)
#define WIFSIGNALED(s) (((s)&0x7f) != 0)
#define WTERMSIG(s) ((s)&0x7f)
#define SIGTERM_COMPAT 15

inline pid_t waitpid(pid_t pid, int* status, int) {
    auto& children = orv::test::compat::Children();
    auto it = children.find(pid);
    if (it == children.end()) return -1;
    ::WaitForSingleObject(it->second, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(it->second, &code);
    ::CloseHandle(it->second);
    children.erase(it);
    if (status != nullptr) *status = static_cast<int>((code & 0xff) << 8);
    return pid;
}
