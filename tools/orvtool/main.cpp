// orvtool: sets up and inspects virtual cards and the settings of the orv libraries.
#include <cstdio>
#include <cstdlib>

#include "tools/orvtool/commands.h"
#include "tools/orvtool/output.h"

int main(int argc, char** argv) {
    orv::tool::Output output;
    orv::tool::Action run;
    CLI::App app{
        "Sets up and inspects the virtual cards and the settings of the orv smart-card token "
        "libraries.",
        "orvtool"};
    app.require_subcommand(1);
    // Options of orvtool itself may also follow a subcommand: orvtool vcard info --json.
    app.fallthrough();
    app.add_flag("--json", output.json, "Print results as JSON on stdout");
    std::string config;
    app.add_option("--config", config,
                   "Settings file to read instead of $ORV_CONFIG, ~/.config/orv/orv.conf or "
                   "/etc/orv/orv.conf")
        ->type_name("FILE");

    orv::tool::AddVcardCommands(app, output, run);

    try {
        app.parse(argc, argv);
        // The settings code of the libraries finds the file through ORV_CONFIG.
        if (!config.empty()) ::setenv("ORV_CONFIG", config.c_str(), 1);
        if (run) run();
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "orvtool: %s (see orvtool --help)\n", e.what());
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
