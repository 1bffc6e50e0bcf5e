// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/cli/Cli_fixture.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>

#include "cli/Cli.h"

// Calls run_cli inside the test's own process, with string streams in place of the real outputs.
// The port setting comes in as an argument, so the caller's environment is not read here. The two
// classes hold a running ovax-sim and a scratch folder, and throw if either cannot be set up.
cli_result run_cli_with(const std::vector<std::string>& args, const std::string& env_port)
{
    std::ostringstream out, err;
    cli_environment env;
    env.port = env_port;
    cli_result r;
    r.status = run_cli(args, out, err, env);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Members are built in declaration order: process must stay declared before device, whose value is
// read from it.
sim_supply::sim_supply(const std::vector<std::string>& args) : process(args), device(process.first_line())
{
    if (device.empty())
        throw std::runtime_error("ovax-sim gave no ready line: " + process.error_output());
}

temp_folder::temp_folder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "brontel-cli-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so path can be taken from pattern only afterwards.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

temp_folder::~temp_folder()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::string temp_folder::write(const std::string& name, const std::string& text) const
{
    auto p = path / name;
    std::ofstream(p) << text;
    return p.string();
}
