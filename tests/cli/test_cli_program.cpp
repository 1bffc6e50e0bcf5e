// SPDX-License-Identifier: GPL-3.0-or-later
// The brontel-cli program itself: arguments, exit status and Ctrl-C, as a shell sees them.

#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "tests/cli/Cli_fixture.h"

namespace {

TEST(cli_program, ExitStatusAsTheShellSeesIt)
{
    sim_supply supply;
    struct row {
        std::vector<std::string> args;
        int status;
    };
    const row rows[] = {
        {{"--port", supply.path(), "read", "0x3E"}, 0},
        {{"--port", supply.path(), "read", "0x3G"}, 64},
        {{"--port", "/nonexistent/tty", "read", "0x3E"}, 69},
        {{"--version"}, 0},
    };
    for (const row& r : rows) {
        sim_process cli(BRONTEL_CLI_PATH, r.args);
        EXPECT_EQ(cli.wait(), r.status) << r.args.back();
    }
}

TEST(cli_program, CtrlCEndsAWatchWithItsSummary)
{
    sim_supply supply({"--mode", "untimed"});
    sim_process cli(BRONTEL_CLI_PATH,
                    {"--bus-timers", "off", "--port", supply.path(), "watch", "0x3E", "--interval", "5"});
    ASSERT_NE(cli.first_line().find("watch 0x3E"), std::string::npos);
    // The first value is on the line once a second line of output has come.
    for (int i = 0; i < 200 && cli.rest_of_output().find("seq=2 ") == std::string::npos; ++i)
        cli.wait(std::chrono::milliseconds(10));
    ASSERT_NE(cli.rest_of_output().find("seq=2 "), std::string::npos);
    kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.wait(), 0);
    const std::string out = cli.rest_of_output();
    EXPECT_NE(out.find(" watch statistics ---\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" failed\nlatency min/median/max = "), std::string::npos) << out;
}

} // namespace
