// orvtool: sets up and inspects virtual cards and the settings of the orv libraries.
#include <openssl/crypto.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/output.h"
#include "tools/orvtool/platform.h"

namespace {

// The innermost command that the command line selected.
CLI::App* Deepest(CLI::App& app) {
    CLI::App* at = &app;
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (CLI::App* sub : at->get_subcommands()) {
            at = sub;
            deeper = true;
        }
    }
    return at;
}

// "orvtool vcard init": the command whose help fits an error.
std::string CommandLine(CLI::App& app) {
    std::string line;
    for (const CLI::App* at = Deepest(app); at != &app; at = at->get_parent())
        line = " " + at->get_name() + line;
    return "orvtool" + line;
}

// Our reasons start in lower case; CLI11 starts its own with a capital ("Value 0 not in range",
// "--size: Value ..."). A capital followed by a lower-case letter is lowered, at the start and
// after an option's name; acronyms such as "PIN" stay.
std::string LowerFirst(std::string text) {
    auto lower = [&text](size_t at) {
        if (at + 1 < text.size() && std::isupper(static_cast<unsigned char>(text[at])) &&
            std::islower(static_cast<unsigned char>(text[at + 1])))
            text[at] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at])));
    };
    lower(0);
    const size_t colon = text.find(": ");
    if (!text.empty() && text[0] == '-' && colon != std::string::npos && text.find(' ') > colon)
        lower(colon + 2);
    return text;
}

// A settings file named with --config must be one that can be read: falling back to others
// would quietly use settings the user did not ask for.
void CheckSettingsFile(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        throw orv::tool::Failure("cannot read the settings file " + path + ": it is a directory");
    std::ifstream in(path);
    if (!in)
        throw orv::tool::Failure("cannot read the settings file " + path + ": " +
                                 std::strerror(errno));
}

// The reason to refuse the first word after a command group that names none of its commands
// ("orvtool key frob"), or nothing; found before parsing: CLI11 would take it as a stray argument,
// and answer --help with the group's help as if the word were not there.
std::string UnknownCommand(CLI::App& app, int argc, char** argv) {
    CLI::App* at = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string arg(argv[i]);
        if (arg == "--") break;
        if (arg.size() > 1 && arg[0] == '-') {
            // An option's value is no command: skip it ("--config FILE key gen").
            if (arg.find('=') != std::string::npos) continue;
            for (const CLI::App* up = at; up != nullptr; up = up->get_parent()) {
                const CLI::Option* option = up->get_option_no_throw(arg);
                if (option == nullptr) continue;
                if (option->get_expected_min() > 0) ++i;
                break;
            }
            continue;
        }
        // Option groups are kept as subcommands too; they are none of the commands.
        const std::vector<CLI::App*> commands = at->get_subcommands(
            [](CLI::App* sub) { return dynamic_cast<CLI::Option_group*>(sub) == nullptr; });
        CLI::App* next = nullptr;
        for (CLI::App* sub : commands)
            if (sub->check_name(arg)) next = sub;
        if (next != nullptr) {
            at = next;
            continue;
        }
        const bool group = !commands.empty() && at->get_options([](const CLI::Option* o) {
                                                      return o->get_positional();
                                                  }).empty();
        if (!group) return {};
        std::string choices;
        for (const CLI::App* sub : commands)
            choices += (choices.empty() ? "" : ", ") + sub->get_name();
        std::string line;
        for (const CLI::App* up = at; up != &app; up = up->get_parent())
            line = " " + up->get_name() + line;
        return "unknown command \"" + arg + "\" for orvtool" + line + ": " + choices +
               " (see orvtool" + line + " --help)";
    }
    return {};
}

// Whether an option carries a PIN or a key: the PIN options, the device and session keys, and
// the issuer's --X-hex keys (--hex alone carries configuration data).
bool CarriesSecret(std::string_view name) {
    static constexpr std::string_view kNames[] = {"--pin",      "--new-pin", "--admin-pin",
                                                  "--peer-pin", "--key",     "--device-key"};
    for (std::string_view n : kNames)
        if (name == n) return true;
    constexpr std::string_view kHex = "-hex";
    return name.size() > 2 + kHex.size() && name.starts_with("--") && name.ends_with(kHex);
}

// Overwrites the values of secret options in the program's own argument area once they are
// parsed, which is what other users see of the command line (/proc/<pid>/cmdline, ps).
void HideSecretArguments(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--") break;
        const size_t eq = arg.find('=');
        if (eq != std::string_view::npos && CarriesSecret(arg.substr(0, eq))) {
            std::memset(argv[i] + eq + 1, 'x', arg.size() - eq - 1);
        } else if (CarriesSecret(arg) && i + 1 < argc) {
            ++i;
            std::memset(argv[i], 'x', std::strlen(argv[i]));
        }
    }
}

// A group of commands that one function registers, and the names of its top-level commands.
struct CommandGroup {
    std::array<std::string_view, 4> names;  // unused ones empty
    void (*add)(CLI::App&, const orv::tool::Output&, orv::tool::Action&);
};

void AddVcardGroup(CLI::App& app, const orv::tool::Output& output, orv::tool::Action& run) {
    orv::tool::AddVcardCommands(app, output, run);
#ifdef ORVTOOL_SERVE_COMMAND
    orv::tool::AddServeCommand(app, output, run);  // a vcard subcommand
#endif
}

// Every group, in the order that --help lists them.
constexpr CommandGroup kGroups[] = {
    {{"vcard"}, AddVcardGroup},
#ifdef ORVTOOL_TOKEN_COMMANDS
    {{"list", "info", "label", "format"}, orv::tool::AddDeviceCommands},
    {{"app"}, orv::tool::AddAppCommands},
    {{"pin"}, orv::tool::AddPinCommands},
    {{"file"}, orv::tool::AddFileCommands},
    {{"container"}, orv::tool::AddContainerCommands},
    {{"cert"}, orv::tool::AddCertCommands},
    {{"demo"}, orv::tool::AddDemoCommand},
    {{"key"}, orv::tool::AddKeyCommands},
    {{"sign", "verify"}, orv::tool::AddSignCommands},
    {{"encrypt", "decrypt"}, orv::tool::AddCryptCommands},
    {{"digest"}, orv::tool::AddDigestCommand},
    {{"mac"}, orv::tool::AddMacCommand},
    {{"agree"}, orv::tool::AddAgreeCommand},
#endif
#ifdef ORVTOOL_ISSUER_COMMANDS
    {{"issuer"}, orv::tool::AddIssuerCommands},
#endif
};

// The command word of the line: the first argument that is neither one of orvtool's own
// options nor --config's value; empty when the line has none or something else comes first.
std::string_view CommandWord(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--config") {
            ++i;
        } else if (arg != "--json" && arg != "--version" && !arg.starts_with("--config=")) {
            return arg.starts_with("-") ? std::string_view() : arg;
        }
    }
    return {};
}

// Registers the group of the line's command alone, as building every command's options costs
// more than a short command's work; all of them when the line names none of them (the
// overall help, a misspelt command, whose reason lists them all).
void AddCommands(CLI::App& app, int argc, char** argv, const orv::tool::Output& output,
                 orv::tool::Action& run) {
    const std::string_view word = CommandWord(argc, argv);
    // "orvtool --version" needs no command.
    if (word.empty() && argc == 2 && std::string_view(argv[1]) == "--version") return;
    for (const CommandGroup& group : kGroups) {
        for (std::string_view name : group.names) {
            if (name.empty() || name != word) continue;
            group.add(app, output, run);
            return;
        }
    }
    for (const CommandGroup& group : kGroups)
        group.add(app, output, run);
}

}  // namespace

int main(int argc, char** argv) {
    // OpenSSL starts without its configuration file: what orvtool and the virtual cards in this
    // process compute (SM2, SM3, SM4, SHA, the PEM and DER forms) is the default provider's,
    // which a configuration can only take away (a provider or property it makes the default),
    // and reading it costs more than a signature.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    // PINs and keys pass through this process: no core dump or other program of the user
    // gets to read them.
    orv::tool::platform::KeepMemoryPrivate();
    // Files pass through standard input and output as they are.
    orv::tool::platform::UseBinaryStandardStreams();
    orv::tool::Output output;
    orv::tool::Action run;
    CLI::App app{
        "Uses the orv smart-card tokens (orvtool demo walks through them), and sets up and "
        "inspects virtual cards and the settings of the libraries.",
        "orvtool"};
    // At most one command; a missing one is reported after parsing, so that a misspelt
    // command or option is named as such first.
    app.require_subcommand(0, 1);
    app.footer(
        "Exit status: 0 on success, 1 when a command fails (with its reason on one line), 2 "
        "for a mistake on the command line.");
    // Options of orvtool itself may also follow a subcommand: orvtool vcard info --json.
    app.fallthrough();
    app.set_version_flag("--version", "orvtool " ORVTOOL_VERSION, "Print orvtool's version");
    app.add_flag("--json", output.json, "Print results as JSON on stdout");
    std::string config;
    app.add_option("--config", config,
                   "Settings file to read instead of $ORV_CONFIG, ~/.config/orv/orv.conf or "
                   "/etc/orv/orv.conf")
        ->type_name("FILE");

    AddCommands(app, argc, argv, output, run);

    try {
        if (const std::string unknown = UnknownCommand(app, argc, argv); !unknown.empty()) {
            std::fprintf(stderr, "orvtool: %s\n", unknown.c_str());
            return 2;
        }
        app.parse(argc, argv);
        HideSecretArguments(argc, argv);
        if (!run) {
            std::string choices;
            for (const CLI::App* sub : Deepest(app)->get_subcommands({}))
                choices += (choices.empty() ? "" : ", ") + sub->get_name();
            std::fprintf(stderr, "orvtool: name a command: %s (see %s --help)\n", choices.c_str(),
                         CommandLine(app).c_str());
            return 2;
        }
        if (!config.empty()) {
            CheckSettingsFile(config);
            // The settings code of the libraries finds the file through ORV_CONFIG.
            orv::tool::platform::SetEnv("ORV_CONFIG", config.c_str());
        }
        run();
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "orvtool: %s (see %s --help)\n", LowerFirst(e.what()).c_str(),
                     CommandLine(app).c_str());
        return 2;
    } catch (const orv::tool::Failure& e) {
        std::fprintf(stderr, "orvtool: %s\n", LowerFirst(e.what()).c_str());
        return e.code();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvtool: unexpected error: %s\n", e.what());
        return 1;
    }
    return 0;
}
