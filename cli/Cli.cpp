#include "cli/Cli.h"

#include <variant>

#include "cli/Command_line.h"
#include "cli/Session.h"
#include "cli/Spy.h"

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const cli_environment& env)
{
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
}
