// Runs the built orvtool in a child process with a chosen environment (and, if given, a text on
// its standard input) and collects its exit code, standard output and standard error.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/temp_dir.h"

extern char** environ;

namespace orv::test {

struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

// `env` adds or replaces variables of this process's environment; an empty value removes one.
// Without `input` the tool shares this process's standard input.
inline ToolRun RunTool(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::optional<std::string>& input = std::nullopt) {
    TempDir scratch;
    const auto inFile = input ? scratch.Write("in", *input) : std::filesystem::path();
    const auto outFile = scratch.path() / "out";
    const auto errFile = scratch.path() / "err";
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
        if (value.empty())
            vars.erase(name);
        else
            vars[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : vars)
        envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = {ORVTOOL_PROGRAM};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argText)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT, 0600);
    ToolRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadAll(outFile);
    run.err = ReadAll(errFile);
    return run;
}

// The environment of a tool run on the virtual cards that `orvtool vcard init --dir dir/cards`
// made: a developer's own settings, PINs and keys never leak in (HOME is the test's directory).
inline std::map<std::string, std::string> CardsEnv(const std::filesystem::path& dir) {
    return {{"ORV_CONFIG", (dir / "cards" / "orv.conf").string()},
            {"HOME", dir.string()},
            {"XDG_CONFIG_HOME", ""},
            {"ORV_PIN", ""},
            {"ORV_ADMIN_PIN", ""},
            {"ORV_NEW_PIN", ""},
            {"ORV_DEVICE_KEY", ""}};
}

}  // namespace orv::test
