// SPDX-License-Identifier: GPL-3.0-or-later
// brontel-cli's endings: interrupts, unreadable scripts, too-long arguments, output that
// cannot be written, a device that goes away, a capture that fails part-way, the scan,
// and the messages and JSON objects each ending leaves.

#include <csignal>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/Cli.h"
#include "tests/cli/Cli_fixture.h"

namespace {

namespace fs = std::filesystem;

// Options for the simulator. A test that uses them must also give brontel-cli --bus-timers off, or
// the two ends would not match.
const std::vector<std::string> untimed = {"--mode", "untimed"};

// Each line must be a whole JSON document. parse throws on anything else, an empty line included,
// and that fails the test. Empty text gives an empty vector.
std::vector<nlohmann::json> json_lines(const std::string& text)
{
    std::vector<nlohmann::json> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        v.push_back(nlohmann::json::parse(line));
    return v;
}

// brontel-cli run by a shell, for what only a process shows: a closed pipe, a full
// disk, a file-size limit.
sim_process shell(const std::string& script)
{
    // bash by name, since one script needs pipefail. Scripts that start the program with exec
    // replace the shell, so wait returns the program's own status.
    return sim_process("/bin/bash", {"-c", script});
}

// Keeps spaces and dollar signs in a path from the shell. The text must hold no single quote, as
// none is escaped.
std::string quoted(const std::string& s)
{
    return "'" + s + "'";
}

TEST(cli_interrupt, CtrlCInAScriptSaysWhereAndExits130)
{
    sim_supply supply(untimed);
    temp_folder dir;
    // Without the interrupt, line 2 would end the run with 65.
    const std::string file = dir.write("s", "watch 0x3E --interval 5\nread 0x3E expect 0x0106\n");
    sim_process cli(BRONTEL_CLI_PATH, {"--bus-timers", "off", "--port", supply.path(), "run", file});
    ASSERT_NE(cli.first_line().find("watch 0x3E"), std::string::npos);
    for (int i = 0; i < 500 && cli.rest_of_output().find("seq=2 ") == std::string::npos; ++i)
        cli.wait(std::chrono::milliseconds(10));
    ASSERT_NE(cli.rest_of_output().find("seq=2 "), std::string::npos);
    kill(cli.pid(), SIGINT);
    EXPECT_EQ(cli.wait(), 130);
    EXPECT_NE(cli.rest_of_output().find(" watch statistics ---\n"), std::string::npos);
    EXPECT_NE(cli.error_output().find(file + ":1: interrupted by Ctrl-C; the script stopped after this line"),
              std::string::npos)
        << cli.error_output();
}

TEST(cli_run, ADirectoryIsAScriptThatCannotBeRead)
{
    temp_folder dir;
    // Neither the script nor the port can be used. 66 rather than 69 shows that the script is read
    // before the port is opened.
    cli_result r = run_cli_with({"--port", "/nonexistent/tty", "run", dir.path.string()});
    EXPECT_EQ(r.status, 66);
    EXPECT_EQ(r.err, "brontel-cli: cannot read script " + dir.path.string() + ": is a directory\n");
}

TEST(cli_run, ByteOrderMarkAndCommentsAfterACommand)
{
    sim_supply supply;
    temp_folder dir;
    // The three bytes in front are the UTF-8 byte order mark. The escape ends at the r because r
    // is no hex digit; a first word starting with a to f would be taken into it. The # inside the
    // quotes is data, 0x23 in the bytes read back, while the others start comments.
    const std::string file =
        dir.write("s", "\xEF\xBB\xBFread 0x3E expect 0x0105 # the firmware\nblock write 0x40 \"a # b\"  # quoted\n"
                       "block read 0x40 5 expect --hex 61 20 23 20 62 # the same\n");
    cli_result r = run_cli_with({"--quiet", "--port", supply.path(), "run", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // With --quiet just the values are left: one line for each read and none for the block write.
    EXPECT_EQ(r.out, "0x0105\n61 20 23 20 62  a # b\n");
}

TEST(cli_block_write, LongerThanAFrameCarriesIsRefusedBeforeTheOpen)
{
    // The port does not exist: had it been tried, the status would be 69.
    cli_result r = run_cli_with({"--port", "/nonexistent/tty", "block", "write", "0x40", std::string(65536, 'A')});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "brontel-cli: argument 6: a block write carries at most 65535 bytes; this one has 65536\n");
    // One byte less is within the limit, so this run gets as far as the port and fails there with
    // 69. The pair fixes the limit at exactly 65535.
    EXPECT_EQ(run_cli_with({"--port", "/nonexistent/tty", "block", "write", "0x40", std::string(65535, 'A')}).status,
              69);
    temp_folder dir;
    // The same limit inside a script, with 1 MiB of text. It is reported with file and line, and
    // with the script status 65 instead of 64.
    const std::string file = dir.write("s", "block write 0x40 " + std::string(1 << 20, 'A') + "\n");
    r = run_cli_with({"--port", "/nonexistent/tty", "run", file});
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.err.find(file + ":1: a block write carries at most 65535 bytes"), std::string::npos);
}

// A stream that refuses every byte, and throws for it as its caller asked.
class refusing_buffer : public std::streambuf {
protected:
    // The buffer has no room of its own, so each character written ends up here. Returning eof
    // makes the stream set badbit.
    int_type overflow(int_type) override { return traits_type::eof(); }
};

TEST(cli_guard, AnExceptionEndsWithAStatusNotAnAbort)
{
    sim_supply supply(untimed);
    refusing_buffer refused;
    std::ostream out(&refused);
    // With this mask the first failed write throws std::ios_base::failure instead of leaving just
    // a flag, which gives run_cli an exception to deal with.
    out.exceptions(std::ios::badbit);
    std::ostringstream err;
    // Called inside the test process, because a stream object of the test's own cannot be handed
    // to a separate program. An exception that got out would fail the test.
    const int status = run_cli({"--bus-timers", "off", "--port", supply.path(), "read", "0x3E"}, out, err);
    EXPECT_EQ(status, 70);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the text.
    EXPECT_EQ(err.str().rfind("brontel-cli: internal error: ", 0), 0u) << err.str();
}

TEST(cli_output, AResultThatCannotBeWrittenEndsTheRun)
{
    sim_supply supply(untimed);
    const std::string cli = std::string(BRONTEL_CLI_PATH) + " --bus-timers off --port " + quoted(supply.path());
    // Every write to /dev/full fails as on a full disk. The failed output decides the status,
    // although the read itself had a supply to answer it.
    sim_process full = shell("exec " + cli + " read 0x3E > /dev/full");
    EXPECT_EQ(full.wait(), 74);
    EXPECT_NE(full.error_output().find("cannot write standard output"), std::string::npos) << full.error_output();
    // A watch into a pipe whose reader has gone: it stops instead of polling on.
    sim_process piped = shell("set -o pipefail; " + cli + " watch 0x3E --interval 5 | head -3 > /dev/null");
    EXPECT_EQ(piped.wait(std::chrono::seconds(20)), 74);
}

TEST(cli_watch, DeviceGoneEndsWithTheSummaryAndThePortsWords)
{
    // Both modes must report the loss of the device in the same way, with the same status and
    // words.
    for (bool timed : {true, false}) {
        std::vector<std::string> sim = {"--hang-up-after", "60"};
        std::vector<std::string> cli = {"watch", "0x3E", "--interval", "0", "--count", "1000"};
        if (!timed) {
            sim.insert(sim.end(), untimed.begin(), untimed.end());
            cli.insert(cli.begin(), {"--bus-timers", "off"});
        }
        sim_supply supply(sim);
        // The port is known only once the supply runs, so it is added last, but at the front: the
        // connection options stand before the command. Untimed, the list is --port, the path,
        // --bus-timers off, watch and the rest.
        cli.insert(cli.begin(), {"--port", supply.path()});
        cli_result r = run_cli_with(cli);
        EXPECT_EQ(r.status, 3) << timed;
        EXPECT_NE(r.out.find(" watch statistics ---\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(supply.path() + ": device gone"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("No COM object"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("seq=1000 "), std::string::npos) << "the watch went on after the device had gone";
    }
}

TEST(cli_capture, FailingPartWayExits73)
{
    sim_supply supply(untimed);
    temp_folder dir;
    const std::string file = (dir.path / "cut.jsonl").string();
    // A 4 KiB file-size limit (its signal ignored, as a shell's trap '' XFSZ does).
    sim_process p =
        shell("trap '' XFSZ; ulimit -f 4; exec " + std::string(BRONTEL_CLI_PATH) + " --capture " + quoted(file) +
              " --bus-timers off --port " + quoted(supply.path()) + " --quiet watch 0x3E --interval 0 --count 40");
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), 73);
    // Something was written first, so the capture failed part-way and not when the file was made.
    EXPECT_GT(fs::file_size(file), 0u);
    EXPECT_NE(p.error_output().find("File too large"), std::string::npos) << p.error_output();
}

TEST(cli_capture, AFileThatCannotBeMadeSendsNothing)
{
    sim_supply supply;
    temp_folder dir;
    // The folder in the middle is missing, so the file cannot be created even though the supply is
    // there and would answer.
    const std::string file = (dir.path / "no-such-folder" / "x.jsonl").string();
    cli_result r = run_cli_with({"--trace", "--capture", file, "--port", supply.path(), "read", "0x3E"});
    EXPECT_EQ(r.status, 73);
    // --trace would print a "Host:" line for anything sent. None means that the capture file is
    // tried before the bus is used.
    EXPECT_EQ(r.err.find("Host:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--capture: cannot create " + file), std::string::npos) << r.err;
}

TEST(cli_port, ScanTriesTheAdaptersToo)
{
    sim_supply com2;
    sim_supply adapter;
    temp_folder dir;
    // The device folder stands in for /dev. Linux counts serial ports from 0 and COM names count
    // from 1, so ttyS1 is listed as COM2.
    fs::create_symlink(com2.path(), dir.path / "ttyS1");
    fs::create_directories(dir.path / "serial" / "by-id");
    const fs::path by_id = dir.path / "serial" / "by-id" / "usb-Test_Adapter_A1-if00-port0";
    fs::create_symlink(adapter.path(), by_id);
    cli_result r = run_cli_with({"--device-folder", dir.path.string(), "scan"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Serial ports come before adapters, and an adapter is listed by its by-id link, not by the
    // terminal the link points to.
    EXPECT_EQ(r.out, "COM2\n" + by_id.string() + "\n");
}

// Shared by two tests that put different words in front of args: the command-line test a port, the
// JSON test --json. The JSON test leaves err empty and does not look at it.
struct message_case {
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
};

TEST(cli_command_line, NamesTheWordAndItsRealPosition)
{
    // Positions count the two --port words put in front, so the first word of a case is argument
    // 3. Two cases hold 0x1FF twice: as --address 0x1FF read 0x1FF the command address, argument
    // 6, is named, and with read 1 the bus address, argument 4. The position thus cannot come from
    // searching for the text.
    const message_case cases[] = {
        {{"frobnicate", "3"}, 64, "argument 3: 'frobnicate' is not a command"},
        {{"READ", "0x3E"}, 64, "argument 3: 'READ' is not a command"},
        {{"eeprom", "peek", "1"}, 64, "argument 4: 'peek' is not a command of eeprom (read, write, snapshot, diff, restore)"},
        {{"--address", "0x1FF", "read", "0x1FF"}, 64, "argument 6: '0x1FF' is not a valid command address"},
        {{"--address", "0x1FF", "read", "1"}, 64, "argument 4: '0x1FF' is not a valid bus address"},
        {{"--capture", "", "read", "1"}, 64, "--capture needs a file name"},
        {{"read", "0x3E", "extra", "words"}, 64, "argument 5: 'extra', 'words' are not expected"},
    };
    for (const message_case& c : cases) {
        std::vector<std::string> args = {"--port", "/nonexistent/tty"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        cli_result r = run_cli_with(args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // An empty --port is refused, not replaced by BRONTEL_PORT.
    sim_supply supply;
    // The second argument stands for BRONTEL_PORT and names a supply that would answer, so falling
    // back to it would give status 0 instead of 64.
    cli_result r = run_cli_with({"--port", "", "read", "0x3E"}, supply.path());
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("--port needs a port name"), std::string::npos) << r.err;
    temp_folder dir;
    r = run_cli_with({"--port", "/nonexistent/tty", "run", dir.write("s", "read 1\nfrobnicate 3\n")});
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.err.find(":2: 'frobnicate' is not a command"), std::string::npos) << r.err;
    r = run_cli_with({"--port", "/nonexistent/tty", "run", dir.write("s", "read 1 more words\n")});
    EXPECT_EQ(r.status, 65);
    EXPECT_NE(r.err.find(":1: 'more', 'words' are not expected"), std::string::npos) << r.err;
}

TEST(cli_json, EveryEndingIsOneObjectWithItsResult)
{
    sim_supply supply(untimed);
    temp_folder dir;
    // Covers a port that does not open, an unreadable script, a bad argument, a short block and a
    // success, so the closing object is checked for endings before and after the supply is
    // reached.
    const message_case cases[] = {
        {{"--port", "/nonexistent/tty", "read", "0x3E"}, 69, ""},
        {{"--port", "/nonexistent/tty", "run", dir.path.string()}, 66, ""},
        {{"--port", "/nonexistent/tty", "read", "0x3G"}, 64, ""},
        {{"--bus-timers", "off", "--port", supply.path(), "block", "read", "0x40", "4"}, 6, ""},
        {{"--bus-timers", "off", "--port", supply.path(), "watch", "0x3E", "--count", "1", "--interval", "0"}, 0, ""},
    };
    for (const message_case& c : cases) {
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        cli_result r = run_cli_with(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto lines = json_lines(r.out);
        ASSERT_FALSE(lines.empty()) << r.err;
        // The last object repeats the exit status, so a reader of the output alone learns how the
        // run ended.
        EXPECT_EQ(lines.back()["result"], c.status) << r.out;
        // A failure must print its closing object and nothing else. The watch that succeeds may
        // print its readings ahead of it, so its lines are not counted.
        if (c.status != 0) {
            EXPECT_EQ(lines.size(), 1u) << r.out;
        }
    }
}

TEST(cli_block_read, AShortBlockExits6WithItsBytes)
{
    // The simulated supply holds two bytes at 0x40 until something is written there.
    sim_supply supply(untimed);
    cli_result r = run_cli_with({"--bus-timers", "off", "--port", supply.path(), "block", "read", "0x40", "4"});
    EXPECT_EQ(r.status, 6);
    // The bytes that did arrive are still printed, with a dot for each one that has no printable
    // character. The shortfall shows in the status and on standard error.
    EXPECT_EQ(r.out, "00 00  ..\n");
    EXPECT_NE(r.err.find("2 of 4 bytes came back"), std::string::npos) << r.err;
}

}  // namespace
