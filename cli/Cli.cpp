// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/Cli.h"

#include <exception>
#include <variant>

#include "cli/Command_line.h"
#include "cli/Session.h"
#include "cli/Spy.h"

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const cli_environment& env)
{
    // No exception of any kind ends the program with an abort: the session's port is
    // closed (and its lock let go) on the way out.
    try {
        if (is_spy_command(args))
            return run_spy(args, out, err, env);
        auto parsed = parse_command_line(args, out, err);
        if (const int* status = std::get_if<int>(&parsed))
            return *status;
        auto& [options, command] = std::get<parsed_command_line>(parsed);
        if (options.port.empty())
            options.port = env.port;
        cli_session session(options, out, err, env.stop);
        return session.execute(command);
    } catch (const std::exception& e) {
        err << "brontel-cli: internal error: " << e.what() << '\n';
    } catch (...) {
        err << "brontel-cli: internal error\n";
    }
    return exit_software;
}
