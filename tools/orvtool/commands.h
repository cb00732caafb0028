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

}  // namespace orv::tool
