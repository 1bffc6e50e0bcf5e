// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

// brontel-cli spy: a command of its own, with its own options, beside the engine's.

// Whether the arguments (without the program's name) ask for spy.
bool is_spy_command(const std::vector<std::string>& args);
// Runs the spy until Ctrl-C (env.stop) or until a port vanishes; the exit status.
int run_spy(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const cli_environment& env);
