// What other users can see of a running orvtool: its command line keeps no PIN or key once the
// options are read.
#if defined(__linux__)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "frame/temp_dir.h"
#include "tools/run_tool.h"

namespace orv::test {
namespace {

namespace fs = std::filesystem;

std::string CommandLineOf(pid_t pid) {
    std::string text = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// orvtool is held after parsing its options: its settings file is a FIFO that nobody writes, so
// the first look at the settings waits until the test opens and closes the other end.
TEST(SecretArguments, PinsAndKeysLeaveTheCommandLineOnceRead) {
    TempDir dir;
    const fs::path fifo = dir.path() / "orv.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string config = "ORV_CONFIG=" + fifo.string();
    const char* args[] = {ORVTOOL_PROGRAM,  "pin",       "change",   "--app", "app1",
                          "--pin=PinA1234", "--new-pin", "PinB5678", nullptr};
    char* envp[] = {const_cast<char*>(config.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(
        ::posix_spawn(&pid, ORVTOOL_PROGRAM, nullptr, nullptr, const_cast<char**>(args), envp), 0);
    std::string seen = CommandLineOf(pid);
    for (int i = 0; i < 1000 && (seen.empty() || seen.find("PinB5678") != std::string::npos); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        seen = CommandLineOf(pid);
    }
    EXPECT_EQ(seen.find("PinA1234"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("PinB5678"), std::string::npos) << seen;
    EXPECT_NE(seen.find("--pin=xxxxxxxx --new-pin xxxxxxxx"), std::string::npos) << seen;
    EXPECT_NE(seen.find("pin change --app app1"), std::string::npos) << "the rest stays: " << seen;
    // A process that cannot be dumped has its /proc files owned by root.
    if (::geteuid() != 0) {
        struct stat st {};
        ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "not dumpable";
    }
    // Each library reads the settings for itself: the FIFO is opened and closed for every
    // reader that waits on it, until the tool gives up on the empty settings.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 3000 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "orvtool did not end";
    }
    EXPECT_TRUE(WIFEXITED(status));
}

}  // namespace
}  // namespace orv::test
#endif  // __linux__
