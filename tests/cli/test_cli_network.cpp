// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli with a supply on a terminal server: a real ser2net in front of ovax-sim.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/cli/Cli_fixture.h"
#include "tests/port/Ser2net_server.h"

namespace {

TEST(cli_network, IdentifiesThroughBothKindsAndFromTheEnvironment)
{
    SKIP_WITHOUT_SER2NET();
    ser2net_server server;
    ASSERT_EQ(server.failure(), "");
    for (const std::string& name : {server.rfc2217_name(), server.tcp_name()}) {
        // ser2net takes a moment to let go of the device after a client leaves by the
        // other accepter: wait for it, boundedly, then check the answer.
        cli_result r;
        for (int i = 0; i < 100; ++i) {
            r = run_cli_with({"--port", name, "identify"});
            if (r.err.find("in use by another client") == std::string::npos)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a bounded poll of ser2net's state
        }
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_NE(r.out.find("Model: OV-1200"), std::string::npos) << name;
    }
    const cli_result env = run_cli_with({"read", "0x3E"}, server.tcp_name());
    EXPECT_EQ(env.status, 0) << env.err;
}

TEST(cli_network, CaptureHeaderNamesTheNetworkPort)
{
    SKIP_WITHOUT_SER2NET();
    ser2net_server server;
    ASSERT_EQ(server.failure(), "");
    temp_folder dir;
    const std::string capture = (dir.path / "net.jsonl").string();
    const cli_result r = run_cli_with({"--port", server.rfc2217_name(), "--capture", capture, "read", "0x3E"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::ifstream in(capture);
    std::string header;
    std::getline(in, header);
    EXPECT_NE(header.find("\"port\":\"" + server.rfc2217_name() + "\""), std::string::npos) << header;
}

// The terminal server goes away during a watch: as with a local device that goes, each
// read from then on fails at once with its code, and Ctrl-C ends the watch.
TEST(cli_network, ServerKilledDuringAWatch)
{
    SKIP_WITHOUT_SER2NET();
    ser2net_server server({"--mode", "untimed"});
    ASSERT_EQ(server.failure(), "");
    sim_process cli(BRONTEL_CLI_PATH,
                    {"--bus-timers", "off", "--port", server.tcp_name(), "watch", "0x3E", "--interval", "5"});
    ASSERT_NE(cli.first_line().find("watch 0x3E"), std::string::npos) << cli.error_output();
    const auto wait_for = [&](const std::string& text) {
        for (int i = 0; i < 300 && cli.rest_of_output().find(text) == std::string::npos; ++i)
            cli.wait(std::chrono::milliseconds(10));
        return cli.rest_of_output().find(text) != std::string::npos;
    };
    ASSERT_TRUE(wait_for("seq=2 "));
    server.kill_server();
    EXPECT_TRUE(wait_for(" error ")) << cli.rest_of_output();
    kill(cli.pid(), SIGINT);
    const auto status = cli.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0) << "the last read's code";
}

// The program as a shell sees it: the reason in words, exit status 69.
TEST(cli_network, UnreachableSupplyExits69WithTheReason)
{
    const std::string refused = "tcp://127.0.0.1:" + std::to_string(free_loopback_port());
    struct row {
        std::string port;
        std::string said;
    };
    const row rows[] = {
        {refused, refused + ": connection refused"},
        {"rfc2217://supply.invalid:2000", "rfc2217://supply.invalid:2000: host not found"},
    };
    for (const row& w : rows) {
        sim_process cli(BRONTEL_CLI_PATH, {"--port", w.port, "read", "0x3E"});
        EXPECT_EQ(cli.wait(), 69) << w.port;
        EXPECT_NE(cli.error_output().find("brontel-cli: cannot open " + w.said), std::string::npos)
            << cli.error_output();
    }
}

// A name server that never answers: the open gives up with the rest at 3 s.
TEST(cli_network, HangingNameLookupIsNoAnswerWithin3s)
{
    ::setenv("LD_PRELOAD", SLOW_RESOLVER_PATH, 1);
    const auto t0 = std::chrono::steady_clock::now();
    sim_process cli(BRONTEL_CLI_PATH, {"--port", "rfc2217://rack.slow.test:2000", "read", "0x3E"});
    ::unsetenv("LD_PRELOAD");
    EXPECT_EQ(cli.wait(), 69);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_NE(cli.error_output().find("rfc2217://rack.slow.test:2000: no answer from the host within 3 s"),
              std::string::npos)
        << cli.error_output();
    EXPECT_GE(ms, 2900);
    EXPECT_LT(ms, 6000);
}

} // namespace
