// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli with a register map: names, scaled values and units; watch of several
// registers with its CSV.

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/Cli_fixture.h"

namespace {

// Runs brontel-cli against a simulated supply and compares its exit status, output and error text
// with what a register map should give. Each test starts its own sim_supply and passes
// supply.path() as the port, so the tests share nothing but this map path. The cases go from a
// single read, as text and as JSON, through faulty maps and names to a watch of several registers,
// whose CSV is read back and matched line by line.
const std::string sim_map = BRONTEL_SOURCE_DIR "/packaging/maps/ovax-sim.yaml";

std::string read_file(const std::string& path)
{
    // A file that cannot be opened gives an empty string rather than an error, so a missing CSV
    // shows up as a failed comparison in the caller.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(cli_map, read_shows_name_scaled_value_and_unit)
{
    sim_supply supply({"--map", sim_map});
    cli_result r = run_cli_with({"--map", sim_map, "--port", supply.path(), "read", "0x21"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The raw word 0x2F02 is 12034; divided by 1000 it reads 12.034.
    EXPECT_EQ(r.out, "VOUT 12.034 V (0x2F02)\n");
    r = run_cli_with({"--json", "--map", sim_map, "--port", supply.path(), "read", "0x21"});
    // parse throws on anything but one complete JSON value, so this also checks that no plain text
    // is mixed into the output.
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["value"], 12034);
    EXPECT_EQ(j["register"], "VOUT");
    EXPECT_DOUBLE_EQ(j["scaled"].get<double>(), 12.034);
    EXPECT_EQ(j["unit"], "V");
    EXPECT_EQ(j["text"], "VOUT 12.034 V (0x2F02)");
    // A command the map does not describe reads as before.
    r = run_cli_with({"--map", sim_map, "--port", supply.path(), "read", "0x3E"});
    EXPECT_EQ(r.out, "0x0105\n");
}

TEST(cli_map, bad_maps_are_reported_and_their_good_entries_used)
{
    sim_supply supply({"--map", sim_map});
    temp_folder dir;
    const std::string partly =
        dir.write("partly.yaml", "registers:\n"
                                 "  - {code: 0x21, name: VOUT, divisor: 1000, unit: V, decimals: 3}\n"
                                 "  - {code: 0x22, name: IOUT, colour: red}\n");
    cli_result r = run_cli_with({"--map", partly, "--port", supply.path(), "read", "0x21"});
    // A bad entry costs a message but not the run: VOUT, from the line before it, is still named
    // and scaled.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "VOUT 12.034 V (0x2F02)\n");
    // 3:30 is the line and column, both counted from 1, at which the word colour starts in the
    // file written above.
    EXPECT_EQ(r.err, "brontel-cli: --map: " + partly + ":3:30: unknown field 'colour' in register\n");

    r = run_cli_with({"--map", dir.path.string() + "/none.yaml", "--port", supply.path(), "read", "0x21"});
    // Unlike a bad entry, a map that is not there at all fails the run.
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "brontel-cli: --map: " + dir.path.string() + "/none.yaml: no such register map\n");

    r = run_cli_with({"--map", sim_map, "--port", supply.path(), "watch", "VOUT", "NOPE", "--count", "1"});
    // VOUT is in the map, yet one unknown name is enough to refuse the whole watch.
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "brontel-cli: watch: no register 'NOPE' in the map ovax-sim\n");
}

TEST(cli_map, watch_of_several_registers_writes_the_csv)
{
    sim_supply supply({"--mode", "untimed", "--map", sim_map, "--wave", "0x22=ramp:1000:2000:1000"});
    temp_folder dir;
    const std::string csv = (dir.path / "w.csv").string();
    cli_result r = run_cli_with({"--bus-timers", "off", "--map", sim_map, "--port", supply.path(), "watch", "VOUT",
                                 "0x22", "0x3E", "--count", "3", "--interval", "0", "--csv", csv});
    EXPECT_EQ(r.status, 0) << r.err;
    // 0x22 was given by address and is listed as IOUT because the map describes it; 0x3E has no
    // entry and keeps its address.
    EXPECT_NE(r.out.find("watch VOUT, IOUT, 0x3E on "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" reg=VOUT value=12.034 V (0x2F02) latency="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" reg=0x3E value=0x0105 (261) latency="), std::string::npos) << r.out;
    // Three registers read --count 3 times each make the 9 exchanges.
    EXPECT_NE(r.out.find("9 sent, 9 answered, 0 failed\nVOUT: 3 sent, 3 answered\nIOUT: 3 sent, 3 answered\n"
                         "0x3E: 3 sent, 3 answered\n"),
              std::string::npos)
        << r.out;

    const std::string text = read_file(csv);
    EXPECT_EQ(text.rfind("# brontel-cli ", 0), 0u) << text;
    EXPECT_NE(
        text.find("# supply: model OV-1200, serial number SIM00001, firmware 05.01, port " + supply.path() + "\n"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("# map: ovax-sim (" + sim_map + ")\n"), std::string::npos);
    EXPECT_NE(text.find("# register IOUT (0x22): scaled = raw * 1 / 1000 + 0, unit A\n"), std::string::npos);
    // The lookahead leaves the closing newline unconsumed, so it can serve as the opening newline
    // of a row that follows directly.
    const std::regex vout_row("\n[-0-9T:.]+Z,[0-9]+\\.[0-9]{6},VOUT,0x21,12034,12.034,V,0(?=\n)");
    // The wave moves IOUT, so the pattern takes raw values from 1000 to 1999, where VOUT has one
    // fixed value.
    const std::regex iout_row("\n[-0-9T:.]+Z,[0-9]+\\.[0-9]{6},IOUT,0x22,1[0-9]{3},1\\.[0-9]{3},A,0(?=\n)");
    auto count = [&](const std::regex& re) {
        return std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator());
    };
    EXPECT_EQ(count(vout_row), 3);
    EXPECT_EQ(count(iout_row), 3);

    // An existing CSV is kept unless --force.
    r = run_cli_with({"--bus-timers", "off", "--map", sim_map, "--port", supply.path(), "watch", "VOUT", "--count", "1",
                      "--csv", csv});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "brontel-cli: --csv: " + csv + " exists; give --force to replace it\n");
    EXPECT_EQ(read_file(csv), text);
}

}  // namespace
