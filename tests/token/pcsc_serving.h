// The end-to-end tests through pcscd. With ORV_TEST_VPCD_PORT set (scripts/test-pcsc.sh sets it,
// with pcscd and vsmartcard's vpcd running), a test's card is not read by the embedded virtual
// readers: its settings name the "pcsc" backend, `orvtool vcard serve` puts the card behind
// vpcd's reader on that port, and the test runs once pcscd reports the card. Unset, nothing
// changes. One test process at a time: the reader holds one card.
#pragma once

#if defined(_WIN32)
#include <filesystem>
#include <string>

namespace orv::test {

// Windows has no pcscd: the tests always read their cards through the embedded readers.
class PcscServing {
  public:
    static std::string Port() { return {}; }
    void Start(const std::filesystem::path&) {}
    void Stop() {}
};

}  // namespace orv::test
#else
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orv/skf.h"

extern char** environ;

namespace orv::test {

class PcscServing {
  public:
    // The vpcd port the tests serve their cards on, or empty: the embedded readers.
    static std::string Port() {
        const char* port = std::getenv("ORV_TEST_VPCD_PORT");
        return port != nullptr ? port : "";
    }

    PcscServing() = default;
    PcscServing(const PcscServing&) = delete;
    PcscServing& operator=(const PcscServing&) = delete;
    ~PcscServing() { Stop(); }

    // When wanted: switches <dir>/orv.conf to the PC/SC readers, serves <dir>/card0.db and
    // waits until pcscd shows it.
    void Start(const std::filesystem::path& dir) {
        if (Port().empty()) return;
        const std::filesystem::path conf = dir / "orv.conf";
        std::ifstream in(conf);
        std::stringstream text;
        text << in.rdbuf();
        std::string settings = text.str();
        const std::string virtualLine = "backend = 'virtual'";
        const size_t at = settings.find(virtualLine);
        ASSERT_NE(at, std::string::npos) << "no backend line in " << conf;
        settings.replace(at, virtualLine.size(), "backend = 'pcsc'");
        std::ofstream(conf, std::ios::trunc) << settings;

        const std::string log = (dir / "serve.log").string();
        std::vector<std::string> args = {ORVTOOL_PROGRAM, "vcard",  "serve", "--dir",
                                         dir.string(),    "--port", Port()};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int rc = posix_spawn(&server_, argv[0], &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        ASSERT_EQ(rc, 0) << "cannot start " << ORVTOOL_PROGRAM;
        log_ = log;
        ASSERT_TRUE(WaitForCard(true)) << "pcscd shows no card; the server said:\n" << Read(log);
    }

    // Stops the server and waits until pcscd has seen the card go, so that the next test does
    // not meet this one's card.
    void Stop() {
        if (server_ <= 0) return;
        ::kill(server_, SIGTERM);
        int status = 0;
        ::waitpid(server_, &status, 0);
        server_ = 0;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the server did not stop cleanly:\n"
            << Read(log_);
        EXPECT_TRUE(WaitForCard(false)) << "pcscd still shows the card";
    }

  private:
    static std::string Read(const std::string& file) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Whether the token list (cards present) comes to be non-empty, or empty.
    static bool WaitForCard(bool present) {
        for (int i = 0; i < 400; ++i) {
            ULONG size = 0;
            const bool listed = ORV_EnumDev(TRUE, nullptr, &size) == SAR_OK && size > 1;
            if (listed == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t server_ = 0;
    std::string log_;
};

}  // namespace orv::test
#endif
