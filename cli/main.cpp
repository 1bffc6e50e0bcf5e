// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli: the engine from the shell. Everything but the process's own edges
// (arguments, environment, Ctrl-C) is in the brontel_cli library.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/Cli.h"

namespace {

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int)
{
    interrupted = true;
    // A second Ctrl-C ends the program at once.
    std::signal(SIGINT, SIG_DFL);
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, on_interrupt);
#ifdef SIGPIPE
    // A closed pipe (brontel-cli watch | head) ends output, not the program mid-exchange.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::vector<std::string> args(argv + 1, argv + argc);
    cli_environment env;
    if (const char* port = std::getenv("BRONTEL_PORT"))
        env.port = port;
    env.stop = &interrupted;
    return run_cli(args, std::cout, std::cerr, env);
}
