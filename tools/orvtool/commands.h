// The command groups of orvtool. Each registers its subcommands on the application; when the
// command line selects one, its callback stores the work in `run`, which main runs after the
// whole line was parsed. A command reports its result on stdout (as JSON with --json) and throws
// Failure to stop with a one-line reason.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "tools/orvtool/output.h"

namespace orv::tool {

using Action = std::function<void()>;

void AddVcardCommands(CLI::App& app, const Output& output, Action& run);
// vcard serve, added to the vcard group: registered after AddVcardCommands.
void AddServeCommand(CLI::App& app, const Output& output, Action& run);

#ifdef ORVTOOL_TOKEN_COMMANDS
// The token commands, on the public interface of libJV_ICC_ORV.
void AddDeviceCommands(CLI::App& app, const Output& output, Action& run);  // list info label format
void AddAppCommands(CLI::App& app, const Output& output, Action& run);
void AddPinCommands(CLI::App& app, const Output& output, Action& run);
void AddFileCommands(CLI::App& app, const Output& output, Action& run);
void AddContainerCommands(CLI::App& app, const Output& output, Action& run);
void AddCertCommands(CLI::App& app, const Output& output, Action& run);
void AddDemoCommand(CLI::App& app, const Output& output, Action& run);
void AddKeyCommands(CLI::App& app, const Output& output, Action& run);    // key gen import ...
void AddSignCommands(CLI::App& app, const Output& output, Action& run);   // sign verify
void AddCryptCommands(CLI::App& app, const Output& output, Action& run);  // encrypt decrypt
void AddDigestCommand(CLI::App& app, const Output& output, Action& run);  // digest
void AddMacCommand(CLI::App& app, const Output& output, Action& run);     // mac
void AddAgreeCommand(CLI::App& app, const Output& output, Action& run);   // agree
#endif

#ifdef ORVTOOL_ISSUER_COMMANDS
// orvtool issuer ..., on the public interface of libJV_ICC_MNGR.
void AddIssuerCommands(CLI::App& app, const Output& output, Action& run);
#endif

}  // namespace orv::tool
