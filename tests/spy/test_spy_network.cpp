// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli spy with its real port on a terminal server (ser2net in front of ovax-sim):
// the client on the spy's link is decoded as on a serial port.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tests/port/Ser2net_server.h"
#include "tests/sim/Sim_process.h"
#include "tests/spy/Record_compare.h"
#include "tests/support/Temp_dir.h"
#include "trace/Capture_file.h"

namespace {

using namespace std::chrono_literals;

TEST(spy_network, a_client_through_a_spy_on_a_network_port_is_decoded)
{
    SKIP_WITHOUT_SER2NET();
    ser2net_server server;
    ASSERT_EQ(server.failure(), "");
    temp_dir dir;
    const std::string link = (dir.path / "link").string(), made_file = (dir.path / "made.jsonl").string(),
                      seen_file = (dir.path / "seen.jsonl").string();
    sim_process spy(BRONTEL_CLI_PATH, {"spy", "--port", server.tcp_name(), "--link", link, "--capture", seen_file});
    ASSERT_NE(spy.first_line().find("spy: pass-through"), std::string::npos) << spy.error_output();
    sim_process client(BRONTEL_CLI_PATH, {"--port", link, "--capture", made_file, "read", "0x3E"});
    ASSERT_EQ(client.wait(30s), 0) << client.error_output();
    const capture_contents made = open_capture(made_file);
    ASSERT_TRUE(made.ok()) << made.error;
    capture_contents seen;
    for (int i = 0; i < 500 && seen.records.size() < made.records.size(); ++i) {
        std::this_thread::sleep_for(10ms);  // bounded: the last record waits for the line's silence
        seen = open_capture(seen_file);
    }
    kill(spy.pid(), SIGINT);
    EXPECT_EQ(spy.wait(), 0);
    EXPECT_EQ(seen.header.port, server.tcp_name());
    spy_compare::expect_same(made.records, seen.records, "tcp");
}

}  // namespace
