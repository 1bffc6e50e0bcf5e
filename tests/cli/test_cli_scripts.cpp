// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli run: scripts of commands with expected values.

#include <string>

#include <gtest/gtest.h>

#include "tests/cli/Cli_fixture.h"

namespace {

// Runs whole scripts through brontel-cli run and checks the exit status, the printed results and
// the file and line named in errors. This script is used twice: once directly against a simulated
// supply, and once captured and then repeated against a replay of that capture. The other tests
// write short scripts of their own into a temp_folder, to show what stops a script midway and what
// keeps it from starting. Status 65 stands for both a mismatch and a bad line, so the messages
// tell them apart.
const char* const bench_script = R"(# A bench script: every command, expected values, both modes
identify
read 0x3E expect 0x0105
write 0x40 0x1234
eeprom write 0x10 0xBEEF
eeprom read 0x10 expect 0xBEEF
eeprom read 0x10 --byte expect 0xEF
block read 0x3F 16 expect --hex 4F 56 2D 31 32 30 30 00 53 49 4D 30 30 30 30 31
block read 0x3F 7 expect OV-1200

modes set --bus-timers off
read 0x3E expect 261
block write 0x40 "two words"
modes set --bus-timers on --checksums on
read 0x3E expect 0x0105
)";

TEST(cli_run, PassingScriptRunsEveryLine)
{
    sim_supply supply;
    temp_folder dir;
    cli_result r = run_cli_with({"--quiet", "--port", supply.path(), "run", dir.write("bench.txt", bench_script)});
    EXPECT_EQ(r.status, 0) << r.err;
    // The 16 byte block is OV-1200, a zero byte shown as a dot, and SIM00001: 7 + 1 + 8. The
    // --byte read gives 0xEF, the low byte of the word 0xBEEF. The writes print nothing.
    EXPECT_EQ(r.err, "");
    // Results only: the identification, three values, two blocks, two mode reports, a value.
    EXPECT_EQ(r.out,
              "Firmware revision: 05.01 (0x0105)\nModel: OV-1200\nSerial number: SIM00001\nChecksum: CRC-8\n"
              "0x0105\n0xBEEF\n0xEF\n"
              "4F 56 2D 31 32 30 30 00 53 49 4D 30 30 30 30 31  OV-1200.SIM00001\n"
              "4F 56 2D 31 32 30 30  OV-1200\n"
              "Host: bus timers off, checksums off (CRC-8)\nSupply: mode word 0x0000, non-bus-timered\n"
              "0x0105\n"
              "Host: bus timers on, checksums on (CRC-8)\nSupply: mode word 0x0001, bus-timered\n"
              "0x0105\n");
}

TEST(cli_run, StopsAtTheFirstMismatchWithItsLine)
{
    sim_supply supply;
    temp_folder dir;
    const std::string file = dir.write("bench.txt", "read 0x3E expect 0x0105\n\n"
                                                    "read 0x3E expect 0x0106\n"
                                                    "write 0x40 1\n");
    cli_result r = run_cli_with({"--port", supply.path(), "run", file});
    EXPECT_EQ(r.status, 65);
    // The second 0x0105 is the mismatching read: a value is printed even when it is not the
    // expected one.
    EXPECT_EQ(r.out, "0x0105\n0x0105\n");  // the write of line 4 never ran
    EXPECT_EQ(r.err, "brontel-cli: " + file + ":3: read gave 0x0105, expected 0x0106\n");
}

TEST(cli_run, MismatchInJson)
{
    sim_supply supply;
    temp_folder dir;
    // The supply holds 4F 56 at this address, so the second byte alone makes the mismatch.
    cli_result r = run_cli_with(
        {"--json", "--port", supply.path(), "run", dir.write("s", "block read 0x3F 2 expect --hex 4F 57\n")});
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.out.find(R"("line":1)"), std::string::npos) << r.out;
    // The mismatch is an object of its own, and its result field repeats the exit status.
    EXPECT_NE(r.out.find(R"({"command":"run","mismatch":true,"expected":"4F 57","got":"4F 56","result":65,"line":1})"),
              std::string::npos)
        << r.out;
}

TEST(cli_run, AFailedExchangeStopsTheScriptWithItsCode)
{
    // A wrong answer at offset 2: a refused write, only a corrupted byte in a read.
    sim_supply supply({"--wrong-ack", "2"});
    temp_folder dir;
    const std::string file = dir.write("s", "read 0x3E\nwrite 0x40 1\nread 0x3E\n");
    cli_result r = run_cli_with({"--checksums", "off", "--port", supply.path(), "run", file});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(file + ":2: write: error 2 (ack)"), std::string::npos) << r.err;
}

TEST(cli_run, BadLinesAreRefusedBeforeAnythingIsSent)
{
    temp_folder dir;
    struct row {
        const char* script;
        const char* message;
    };
    const row rows[] = {
        {"read 0x3E\nread 0x3G\n", ":2: '0x3G' is not a valid command address"},
        {"frobnicate\n", ":1: "},
        {"write 0x40 1 expect 1\n", ":1: 'expect' follows only read, eeprom read and block read"},
        {"read 1 expect\n", ":1: 'expect' needs a value"},
        {"read 1 expect 0x10000\n", ":1: '0x10000' is not a valid expected value"},
        {"eeprom read 1 --byte expect 0x100\n", ":1: '0x100'"},
        {"run other.txt\n", ":1: "},
        {"scan\n", ":1: "},
    };
    for (const row& r : rows) {
        const std::string file = dir.write("s", r.script);
        // The port does not exist: had the script started, the status would be 69.
        cli_result res = run_cli_with({"--port", "/nonexistent/tty", "run", file});
        EXPECT_EQ(res.status, 65) << r.script;
        EXPECT_NE(res.err.find(file + r.message), std::string::npos) << res.err;
    }
    // A script that cannot be found has a status of its own, again given before the port is tried.
    cli_result missing = run_cli_with({"--port", "/nonexistent/tty", "run", (dir.path / "none").string()});
    EXPECT_EQ(missing.status, 66);
}

// A bench session captured, then played again by ovax-sim on a desk: the same script
// passes with the same output, and the replay met no request it did not hold.
TEST(cli_run, CapturedScriptPassesAgainstItsReplay)
{
    // The help text tells whether this build can capture at all.
    if (run_cli_with({"--help"}).out.find("--capture") == std::string::npos)
        GTEST_SKIP() << "brontel-cli has no --capture yet";
    temp_folder dir;
    const std::string script = dir.write("bench.txt", bench_script);
    const std::string capture = (dir.path / "bench.jsonl").string();
    cli_result first;
    {
        // The block ends this supply before the replay starts, so the second run can be answered
        // by the capture alone.
        sim_supply supply;
        first = run_cli_with({"--quiet", "--capture", capture, "--port", supply.path(), "run", script});
        ASSERT_EQ(first.status, 0) << first.err;
    }
    sim_supply replay({"--replay", capture});
    // An empty path means that the replay did not start; stopping here shows its own error output
    // instead of a failed run later.
    ASSERT_FALSE(replay.path().empty()) << replay.process.error_output();
    const cli_result again = run_cli_with({"--quiet", "--port", replay.path(), "run", script});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, first.out);
    // Empty error output is the sign that the replay had nothing to report about the requests it
    // was sent.
    EXPECT_EQ(replay.process.error_output(), "");
}

} // namespace
