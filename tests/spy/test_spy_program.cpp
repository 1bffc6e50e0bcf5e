// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli spy as a program between real programs: ovax-sim on a paced 9600-baud
// line as the supply, and as clients brontel-cli itself and a pyserial script that
// speaks the protocol on its own.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/sim/Sim_process.h"
#include "tests/spy/Record_compare.h"
#include "tests/support/Temp_dir.h"
#include "trace/Capture_file.h"

namespace {

using namespace std::chrono_literals;
using namespace spy_compare;

// Runs the simulated supply, the spy and a client as separate processes and compares what the spy
// decoded with what the client recorded or printed itself. The decoding tests start them in that
// order, because the spy needs the device name the supply prints first, and the client needs the
// link the spy has made by the time it prints its own first line. Results come back through
// capture files or the spy's JSON lines, and SIGINT then ends the spy. The remaining tests check
// its exit status when the supply vanishes or the command line cannot be used.
const char* const script_text = R"(read 0x3E
write 0x20 0x1234
read 0x20
eeprom write 0x10 0x5678
eeprom read 0x10
block write 0x21 hello
block read 0x21 5
)";

// The spy's capture, once it holds at least `count` records (bounded wait: the last
// record is handed on after the line's quarter-second silence).
capture_contents spy_records(const std::string& path, std::size_t count)
{
    capture_contents c;
    for (int i = 0; i < 500; ++i) {
        // The file is read afresh each time while the spy may still be adding to it. After about 5
        // s the last reading is returned even if it is short, so the caller has to check the
        // number of records, as expect_same does.
        c = open_capture(path);
        if (c.records.size() >= count)
            break;
        std::this_thread::sleep_for(10ms);
    }
    return c;
}

// The two lists are added to the arguments that all cases share. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct program_case {
    const char* name;
    std::vector<std::string> sim;
    std::vector<std::string> client;
};

class spy_program : public testing::TestWithParam<program_case> {};

TEST_P(spy_program, decodes_what_the_client_engine_made)
{
    const program_case& c = GetParam();
    temp_dir dir;
    const std::string link = (dir.path / "link").string(), script = (dir.path / "script").string(),
                      made_file = (dir.path / "made.jsonl").string(), seen_file = (dir.path / "seen.jsonl").string();
    std::ofstream(script) << script_text;

    std::vector<std::string> sim_args = {"--line-rate", "9600"};
    sim_args.insert(sim_args.end(), c.sim.begin(), c.sim.end());
    sim_process sim(OVAX_SIM_PATH, sim_args);
    const std::string device = sim.first_line();
    ASSERT_FALSE(device.empty());

    sim_process spy(BRONTEL_CLI_PATH, {"spy", "--port", device, "--link", link, "--capture", seen_file});
    ASSERT_NE(spy.first_line().find("spy: pass-through"), std::string::npos) << spy.error_output();

    std::vector<std::string> client_args = {"--port", link, "--capture", made_file};
    client_args.insert(client_args.end(), c.client.begin(), c.client.end());
    client_args.insert(client_args.end(), {"run", script});
    sim_process client(BRONTEL_CLI_PATH, client_args);
    // Only that the client ends is checked, not its status: against a supply that stays silent or
    // answers wrongly its commands may fail, and those failed exchanges are what is to be
    // compared.
    ASSERT_TRUE(client.wait(60s).has_value());

    const capture_contents made = open_capture(made_file);
    ASSERT_TRUE(made.ok()) << made.error;
    ASSERT_FALSE(made.records.empty());
    // Waits for as many records as the client made before SIGINT is sent, so that the last one is
    // closed by the line's silence and not by the spy's end.
    const capture_contents seen = spy_records(seen_file, made.records.size());
    kill(spy.pid(), SIGINT);
    EXPECT_EQ(spy.wait(), 0);
    EXPECT_NE(spy.rest_of_output().find("--- link health ---"), std::string::npos);

    ASSERT_TRUE(seen.ok()) << seen.error;
    EXPECT_EQ(seen.header.spy, "pass-through");
    EXPECT_EQ(seen.header.port, device);
    EXPECT_EQ(seen.header.client_side, link);
    expect_same(made.records, seen.records, c.name);
}

// The untimed case has to set both the supply and the client, which must agree on the mode. The
// later rows change the supply alone and leave the client at its defaults.
const program_case program_cases[] = {
    {"timed", {}, {}},
    {"untimed", {"--mode", "untimed"}, {"--bus-timers", "off"}},
    {"wrong_checksum", {"--wrong-checksum"}, {}},
    {"wrong_ack_at_2", {"--wrong-ack", "2"}, {}},
    {"extra_bytes", {"--extra-bytes", "2"}, {}},
    {"stopped_write", {"--stop-write-at", "2"}, {}},
    {"silent", {"--silent"}, {}},
};

INSTANTIATE_TEST_SUITE_P(sim, spy_program, testing::ValuesIn(program_cases),
                         [](const testing::TestParamInfo<program_case>& i) { return std::string(i.param.name); });

std::vector<nlohmann::json> json_lines(const std::string& text)
{
    std::vector<nlohmann::json> v;
    std::istringstream in(text);
    std::string line;
    // Empty lines are passed over; a line that is not JSON makes parse throw, which fails the
    // test.
    while (std::getline(in, line))
        if (!line.empty())
            v.push_back(nlohmann::json::parse(line));
    return v;
}

TEST(spy_program_clients, a_pyserial_client_is_decoded_and_its_settings_followed)
{
    temp_dir dir;
    const std::string link = (dir.path / "link").string();
    sim_process sim(OVAX_SIM_PATH, {"--line-rate", "9600"});
    const std::string device = sim.first_line();
    sim_process spy(BRONTEL_CLI_PATH, {"spy", "--port", device, "--link", link, "--json"});
    ASSERT_NE(spy.first_line().find("\"started\""), std::string::npos) << spy.error_output();

    sim_process client(PYTHON_PATH, {SERIAL_CLIENT_PATH, link});
    ASSERT_EQ(client.wait(30s), 0) << client.error_output();
    const std::string sent_line = client.first_line();
    const std::string answers_line = client.rest_of_output();
    ASSERT_EQ(sent_line, "sent 13 3E 02 03 FF");

    // Bounded wait for the record, which the line's silence hands on.
    std::vector<nlohmann::json> lines;
    // Points into lines, which is replaced on each round. That is sound because the loop ends as
    // soon as a record is found, and lines is not changed after that.
    const nlohmann::json* record = nullptr;
    for (int i = 0; i < 500 && !record; ++i) {
        std::this_thread::sleep_for(10ms);
        lines = json_lines(spy.rest_of_output());
        for (const auto& j : lines)
            if (j.contains("sent") && j["sent"] == "13 3E 02 03 FF")
                record = &j;
    }
    ASSERT_NE(record, nullptr) << spy.rest_of_output();
    // The client's second line is compared whole, its line end included, so anything further it
    // printed would fail the test as well.
    EXPECT_EQ("answers " + (*record)["answers"].get<std::string>() + "\n", answers_line);
    EXPECT_EQ((*record)["observed"], true);
    EXPECT_EQ((*record)["result"], 0);
    EXPECT_EQ((*record)["decoded"]["Checksum"], "CRC-8 0xD6 OK");
    std::vector<std::string> settings;
    for (const auto& j : lines)
        if (j.contains("event") && j["event"] == "line_settings")
            settings.push_back(j["text"]);
    // Exactly two events, 19200 first and then 9600: reporting unchanged settings again would make
    // the count wrong.
    ASSERT_EQ(settings.size(), 2u) << spy.rest_of_output();
    EXPECT_NE(settings[0].find("19200 8N1"), std::string::npos);
    EXPECT_NE(settings[1].find("9600 8N1"), std::string::npos);
    kill(spy.pid(), SIGINT);
    EXPECT_EQ(spy.wait(), 0);
}

TEST(spy_program_clients, a_supply_that_vanishes_ends_the_spy_with_device_gone)
{
    temp_dir dir;
    const std::string link = (dir.path / "link").string();
    sim_process sim(OVAX_SIM_PATH, {});
    const std::string device = sim.first_line();
    sim_process spy(BRONTEL_CLI_PATH, {"spy", "--port", device, "--link", link});
    ASSERT_NE(spy.first_line().find("spy: pass-through"), std::string::npos) << spy.error_output();
    sim.stop();
    // No signal is sent here: the spy has to end by itself, with the same status 69 as for a port
    // that cannot be opened.
    EXPECT_EQ(spy.wait(), 69);
    EXPECT_NE(spy.rest_of_output().find("gone"), std::string::npos) << spy.rest_of_output();
}

TEST(spy_program_clients, refuses_bad_command_lines_before_taking_a_port)
{
    temp_dir dir;
    const std::string taken = (dir.path / "taken.jsonl").string();
    std::ofstream(taken) << "keep me\n";
    struct row {
        std::vector<std::string> args;
        int status;
    };
    // Status 64 is for a command line that cannot be used, such as a link without a port, a single
    // tap, or taps together with a link. Status 69 is for well-formed ones whose port does not
    // open.
    const row rows[] = {
        {{"spy", "--link", "x"}, 64},
        {{"spy", "--tap", "a"}, 64},
        {{"spy", "--tap", "a", "--tap", "b", "--link", "x"}, 64},
        {{"spy", "--port", "/nonexistent/tty", "--link", "/nonexistent/link"}, 69},
        {{"spy", "--tap", "/nonexistent/a", "--tap", "/nonexistent/b"}, 69},
        // The capture in the way is named before the missing port.
        {{"spy", "--port", "/nonexistent/tty", "--link", "/nonexistent/link", "--capture", taken}, 64},
    };
    for (const row& r : rows) {
        sim_process cli(BRONTEL_CLI_PATH, r.args);
        EXPECT_EQ(cli.wait(), r.status) << r.args.back() << ": " << cli.error_output();
    }
    // A refused run must also leave the capture file that was in its way as it was.
    std::ifstream in(taken);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

}  // namespace
