// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

// What brontel-cli takes from outside its arguments.
struct cli_environment {
    std::string port;                         // BRONTEL_PORT, used when --port is not given
    const std::atomic<bool>* stop = nullptr;  // set on Ctrl-C: a watch ends with its summary
};

// The whole program: parses args (without the program's name), runs the command,
// writes results to out and messages to err. Returns the exit status.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const cli_environment& env = {});
