// SPDX-License-Identifier: GPL-3.0-or-later
// The ovax-sim program itself: options, link, signals, trace, EEPROM file.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "port/Ovax_ser_com.h"
#include "protocol/Ovax_proto.h"
#include "sim/Eeprom_file.h"
#include "sim/Sim_options.h"
#include "tests/sim/Sim_process.h"
#include "tests/support/Temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Starts ovax-sim as a child process and judges it from outside: by its exit code, its two output
// streams and what it leaves on disk. Where the simulator is to run, first_line() is read first,
// because it yields the device name that an ovax_protocol or ovax_ser_com then connects to. The
// run is then ended with stop() or a signal, and wait() or stop() gives the exit code. Two tests
// start no process: one searches the manual page, the other calls parse_eeprom_text directly.
class bad_command_line : public testing::TestWithParam<std::vector<std::string>> {};

TEST_P(bad_command_line, ClearMessageAndExitCode2)
{
    sim_process p(GetParam());
    EXPECT_EQ(p.wait(), 2);
    std::string err = p.error_output();
    // rfind with position 0 can match at the very start only, so this tests for a prefix: nothing
    // may come before the program's name.
    EXPECT_EQ(err.rfind("ovax-sim: ", 0), 0u) << err;
    EXPECT_NE(err.find("--help"), std::string::npos) << err;
    // first_line() was not called, so this covers the whole of the output: a refused command line
    // prints no device name.
    EXPECT_TRUE(p.rest_of_output().empty());
}

// Each vector is one whole command line. 0x10000 is the first value that no longer fits in 16
// bits.
INSTANTIATE_TEST_SUITE_P(sim, bad_command_line,
                         testing::Values(std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-z"},
                                         std::vector<std::string>{"--mode", "fast"},
                                         std::vector<std::string>{"--model", "TOO-LONG"},
                                         std::vector<std::string>{"--firmware", "0x10000"},
                                         std::vector<std::string>{"--delay", "-5"},
                                         std::vector<std::string>{"--replay", "/nonexistent/capture.jsonl"},
                                         std::vector<std::string>{"--replay", "x.jsonl", "--silent"},
                                         std::vector<std::string>{"--mode", "untimed", "--replay", "x.jsonl"},
                                         std::vector<std::string>{"--wrong-ack"},
                                         std::vector<std::string>{"--hang-up-after", "0"},
                                         std::vector<std::string>{"--eeprom", "/nonexistent/eeprom.txt"},
                                         std::vector<std::string>{"--wave", "0x21=square:1"},
                                         std::vector<std::string>{"--map", "/nonexistent/map.yaml"},
                                         std::vector<std::string>{"stray"}));

TEST(ovax_sim_program, HelpExplainsAndExits0)
{
    sim_process p({"--help"});
    EXPECT_EQ(p.wait(), 0);
    // first_line() has already taken the first line off the output, so the two parts are joined to
    // search the whole text.
    std::string out = p.first_line() + p.rest_of_output();
    // Every option the parser takes, from the list it is built from.
    for (const sim_option& o : sim_options()) {
        // The search text runs from the last "--" to the end of names, so a value placeholder
        // after the long option has to appear too. An entry without a long form would make substr
        // throw, as rfind then returns npos.
        EXPECT_NE(out.find(o.names.substr(o.names.rfind("--"))), std::string::npos) << o.names;
        EXPECT_NE(out.find(o.help), std::string::npos) << o.names;
    }
    EXPECT_NE(out.find("--help"), std::string::npos);
}

TEST(ovax_sim_program, ManualPageNamesEveryOption)
{
    std::ifstream in(std::string(BRONTEL_SOURCE_DIR) + "/packaging/man/ovax-sim.1.in");
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as an empty string. Stopping here reports that once,
    // instead of once for each option.
    ASSERT_FALSE(page.empty());
    for (const sim_option& o : sim_options()) {
        std::string roff;
        // Dashes in a manual page are written \- so that they are not set as hyphens; an option
        // --link is therefore looked up as \-\-link.
        for (char c : o.names.substr(o.names.rfind("--")))
            roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(page.find(roff), std::string::npos) << o.names;
    }
}

TEST(ovax_sim_program, LinkThatCannotBeMade)
{
    temp_dir dir;
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the program starts.
    std::ofstream(dir.path / "taken") << "x";
    // Two ways to fail: the folder for the link does not exist, and the name is already taken by
    // an ordinary file.
    for (fs::path link : {dir.path / "no-such-folder" / "psu", dir.path / "taken"}) {
        sim_process p({"--link", link.string()});
        EXPECT_EQ(p.wait(), 2) << link;
        EXPECT_NE(p.error_output().find(link.string()), std::string::npos) << p.error_output();
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path / "taken")) << "an existing file is left alone";
}

TEST(ovax_sim_program, LinkMadeAndRemovedOnInterrupt)
{
    temp_dir dir;
    fs::path link = dir.path / "psu";
    sim_process p({"--link", link.string()});
    // The device name doubles as the sign that the program is up; the link is expected to exist by
    // the time it is printed.
    std::string device = p.first_line();
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(fs::read_symlink(link), device);

    ovax_protocol e;
    EXPECT_TRUE(e.connect(link.string())) << "the link leads to the supply";
    e.close();

    // The signal is sent directly instead of through stop(). Exit code 0 then shows that SIGINT
    // was handled and did not simply kill the process.
    kill(p.pid(), SIGINT);
    EXPECT_EQ(p.wait(), 0);
    // symlink_status looks at the link itself. Following it would report a leftover link as absent
    // once its device has gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(ovax_sim_program, TraceAndEepromFile)
{
    temp_dir dir;
    fs::path file = dir.path / "eeprom.txt";
    // Mixes the accepted forms: a comment line, bare hex, a 0x prefix, and a comma as separator.
    // The words land at addresses 0, 1 and 2.
    std::ofstream(file) << "# words from address 0\n1234 0x00FF, beef\n";
    sim_process p({"--trace", "--eeprom", file.string()});
    std::string device = p.first_line();
    ASSERT_FALSE(device.empty());
    {
        // The raw port lives in its own block so that it is gone before ovax_protocol opens the
        // same device.
        ovax_ser_com port;
        ASSERT_TRUE(port.open(device));
        EXPECT_EQ(port.transfer_byte(0x13), 0x00);
    }
    ovax_protocol e;
    e.set_modes(true, true);
    ASSERT_TRUE(e.connect(device));
    std::uint16_t w = 0;
    // Addresses count from 0, so word 2 is the third in the file, beef.
    EXPECT_EQ(e.eeprom_word(2, true, w), err_none);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(e.eeprom_word(3, true, w), err_none);
    EXPECT_EQ(w, 0xFFFF) << "not in the file: erased";

    EXPECT_EQ(p.stop(), 0);
    std::string trace = p.rest_of_output();
    // The text begins at " ms" because the time before it differs from run to run.
    EXPECT_NE(trace.find(" ms  Host: <0x13>\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" ms  PSU : [0x00]\n"), std::string::npos) << trace;
}

struct eeprom_text_case {
    const char* text;
    bool valid;
};

TEST(eeprom_file, Parsing)
{
    const eeprom_text_case cases[] = {
        {"", true},
        {"1 2 3 # comment 4\n", true},
        {"0x1,0X2\n\n ffff", true},
        {"12345", false},
        {"0x", false},
        {"12g4", false},
        {"-1", false},
    };
    for (const auto& c : cases) {
        if (c.valid)
            EXPECT_NO_THROW(parse_eeprom_text(c.text, "t")) << c.text;
        else
            EXPECT_THROW(parse_eeprom_text(c.text, "t"), std::runtime_error) << c.text;
    }
    // The 4 stands in a comment and is skipped, so 0x10 becomes word 3; places without a word read
    // as 0xFFFF.
    eeprom_words w = parse_eeprom_text("1 2 3 # 4\n0x10", "t");
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[3], 0x10);
    EXPECT_EQ(w[4], 0xFFFF);

    std::string too_many;
    for (int i = 0; i < 257; ++i)
        too_many += "0 ";
    try {
        parse_eeprom_text("1\n" + too_many, "words.txt");
        ADD_FAILURE() << "257 words";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "words.txt:2: more than 256 words");
    }
}

} // namespace

namespace {

TEST(ovax_sim_program, MapDefaultsAndAWave)
{
    sim_process p({"--mode", "untimed", "--map", BRONTEL_SOURCE_DIR "/packaging/maps/ovax-sim.yaml", "--wave",
                   "0x23=constant:-15"});
    const std::string device = p.first_line();
    ASSERT_FALSE(device.empty()) << p.error_output();
    ovax_protocol e;
    // The host's modes have to match the --mode untimed given to the program.
    e.set_modes(false, false);
    ASSERT_TRUE(e.connect(device));
    std::uint16_t vout = 0, temp = 0;
    EXPECT_EQ(e.word_command(0x21, true, vout), err_none);
    EXPECT_EQ(vout, 12034) << "the map's default";
    EXPECT_EQ(e.word_command(0x23, true, temp), err_none);
    // -15 as a 16-bit two's complement word is 0x10000 - 15 = 0xFFF1.
    EXPECT_EQ(temp, 0xFFF1) << "the wave wins over the default";
    EXPECT_EQ(p.stop(), 0);
}

} // namespace
