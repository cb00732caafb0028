// orvtool: sets up and inspects virtual cards and the settings of the orv libraries.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/output.h"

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

}  // namespace

int main(int argc, char** argv) {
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
    app.add_flag("--json", output.json, "Print results as JSON on stdout");
    std::string config;
    app.add_option("--config", config,
                   "Settings file to read instead of $ORV_CONFIG, ~/.config/orv/orv.conf or "
                   "/etc/orv/orv.conf")
        ->type_name("FILE");

    orv::tool::AddVcardCommands(app, output, run);
#ifdef ORVTOOL_TOKEN_COMMANDS
    orv::tool::AddDeviceCommands(app, output, run);
    orv::tool::AddAppCommands(app, output, run);
    orv::tool::AddPinCommands(app, output, run);
    orv::tool::AddFileCommands(app, output, run);
    orv::tool::AddContainerCommands(app, output, run);
    orv::tool::AddCertCommands(app, output, run);
    orv::tool::AddDemoCommand(app, output, run);
#endif

    try {
        app.parse(argc, argv);
        // The settings code of the libraries finds the file through ORV_CONFIG.
        if (!config.empty()) ::setenv("ORV_CONFIG", config.c_str(), 1);
        if (!run) {
            std::string choices;
            for (const CLI::App* sub : Deepest(app)->get_subcommands({}))
                choices += (choices.empty() ? "" : ", ") + sub->get_name();
            std::fprintf(stderr, "orvtool: name a command: %s (see %s --help)\n", choices.c_str(),
                         CommandLine(app).c_str());
            return 2;
        }
        run();
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "orvtool: %s (see %s --help)\n", e.what(), CommandLine(app).c_str());
        return 2;
    } catch (const orv::tool::Failure& e) {
        std::fprintf(stderr, "orvtool: %s\n", e.what());
        return e.code();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvtool: unexpected error: %s\n", e.what());
        return 1;
    }
    return 0;
}
