// SPDX-License-Identifier: GPL-3.0-or-later
// Every command of brontel-cli through its library against ovax-sim on a pseudo-terminal:
// output and exit status, both modes, both checksum kinds, faults, JSON, watch figures.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/Cli_fixture.h"
#include "port/Ovax_com_except.h"
#include "trace/Capture_file.h"
#include "trace/Words.h"

namespace {

// Drives brontel-cli inside the test process and compares its exit status, standard output and
// standard error with expected text. Commands that need a supply talk to an ovax-sim started by
// the same test, so no device state passes from one test to another. One table pairs simulator
// options with a command and its result, and a second holds command lines that must be refused.
// The remaining tests parse JSON lines, read a capture file back or match trace and watch text,
// where a fixed table row would not do.
struct command_case {
    const char* name;
    std::vector<std::string> sim;  // ovax-sim's options
    std::vector<std::string> cli;  // brontel-cli's arguments after --port
    int status;
    std::string out;               // standard output, exactly
    std::string err;               // a part of standard error; empty: none at all
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// command_case. Without it a failing row would be shown as the raw bytes of the struct.
void PrintTo(const command_case& c, std::ostream* os)
{
    *os << c.name;
}

// These strings and option lists must stay above command_cases. Objects in one source file are
// initialised from top to bottom, and the table copies them while it is being built.
const std::string ident_timed =
    "Firmware revision: 05.01 (0x0105)\nModel: OV-1200\nSerial number: SIM00001\nChecksum: CRC-8\n";
// Sixteen bytes: seven for OV-1200, one zero byte, eight for SIM00001. The zero byte shows as a
// dot in the text column.
const std::string ident_block = "4F 56 2D 31 32 30 30 00 53 49 4D 30 30 30 30 31  OV-1200.SIM00001\n";
const std::vector<std::string> untimed = {"--mode", "untimed"};
// The expected texts put the low byte of the revision first. 0x0105 reads as 05.01, and 0x3231,
// whose bytes are the characters 2 and 1, reads as 01.02.
const std::vector<std::string> additive = {"--model", "U-12", "--firmware", "0x3231"};

// Host and supply must agree on the mode, so a row with an untimed supply also passes --bus-timers
// off, save where the mismatch is the point. A timed host that gets no answer ends with 4, an
// untimed one with 6. Numbers go in as decimal or hex and come out as hex: 4660 is 0x1234, and 62
// is 0x3E. In the block writes, hello and world make 5 + 1 + 5 = 11 bytes, since one byte joins
// them, while 48, 0x65 and 6C6C make 1 + 1 + 2 = 4.
const command_case command_cases[] = {
    {"IdentifyTimed", {}, {"identify"}, 0, ident_timed, ""},
    {"IdentifyUntimed", untimed, {"--bus-timers", "off", "identify"}, 0, ident_timed, ""},
    {"IdentifyAdditive", additive, {"identify"}, 0,
     "Firmware revision: 01.02 (0x3231)\nModel: U-12\nSerial number: SIM00001\nChecksum: additive\n", ""},
    {"ReadTimedCrc", {}, {"read", "0x3E"}, 0, "0x0105\n", ""},
    {"ReadTimedAdditive", additive, {"read", "62"}, 0, "0x3231\n", ""},
    {"ReadChecksumsOff", {}, {"--checksums", "off", "read", "0x3E"}, 0, "0x0105\n", ""},
    {"ReadUntimed", untimed, {"--bus-timers", "off", "read", "0x3E"}, 0, "0x0105\n", ""},
    {"ReadOtherAddress", {"--address", "0x20"}, {"--address", "0x20", "read", "0x3E"}, 0, "0x0105\n", ""},
    {"WriteTimed", {}, {"write", "0x40", "0x1234"}, 0, "wrote 0x1234 to 0x40\n", ""},
    {"WriteAdditive", {"--model", "U-12"}, {"write", "0x40", "4660"}, 0, "wrote 0x1234 to 0x40\n", ""},
    {"WriteUntimedQuiet", untimed, {"--bus-timers", "off", "--quiet", "write", "0x40", "1"}, 0, "", ""},
    {"EepromReadWord", {}, {"eeprom", "read", "0x10"}, 0, "0xFFFF\n", ""},
    {"EepromReadByte", {}, {"eeprom", "read", "0x10", "--byte"}, 0, "0xFF\n", ""},
    {"EepromWriteByte", {}, {"eeprom", "write", "16", "0x34", "--byte"}, 0, "wrote 0x34 to EEPROM 0x10\n", ""},
    {"EepromWriteUntimed", untimed, {"--bus-timers", "off", "eeprom", "write", "1", "0xBEEF"}, 0,
     "wrote 0xBEEF to EEPROM 0x01\n", ""},
    {"BlockReadTimed", {}, {"block", "read", "0x3F", "16"}, 0, ident_block, ""},
    {"BlockReadUntimed", untimed, {"--bus-timers", "off", "block", "read", "0x3F", "16"}, 0, ident_block, ""},
    {"BlockReadPart", {}, {"block", "read", "0x3F", "3"}, 0, "4F 56 2D  OV-\n", ""},
    {"BlockWriteText", {}, {"block", "write", "0x40", "hello", "world"}, 0, "wrote 11 bytes to 0x40\n", ""},
    {"BlockWriteHex", untimed, {"--bus-timers", "off", "block", "write", "0x40", "--hex", "48", "0x65", "6C6C"}, 0,
     "wrote 4 bytes to 0x40\n", ""},
    {"ModesTimed", {}, {"modes"}, 0, "Host: bus timers on, checksums on (CRC-8)\nSupply: mode word 0x0001, bus-timered\n",
     ""},
    {"ModesUntimedAdditive", {"--mode", "untimed", "--model", "U-12"}, {"--bus-timers", "off", "modes"}, 0,
     "Host: bus timers off, checksums off (additive)\nSupply: mode word 0x0000, non-bus-timered\n", ""},
    {"ModesSetOff", {}, {"modes", "set", "--bus-timers", "off"}, 0,
     "Host: bus timers off, checksums off (CRC-8)\nSupply: mode word 0x0000, non-bus-timered\n", ""},
    {"ModesSetOn", untimed, {"--bus-timers", "off", "modes", "set", "--bus-timers", "on", "--checksums", "on"}, 0,
     "Host: bus timers on, checksums on (CRC-8)\nSupply: mode word 0x0001, bus-timered\n", ""},
    // Faults.
    {"WrongChecksum", {"--wrong-checksum"}, {"read", "0x3E"}, 1, "", "read: error 1 (crc)"},
    {"WrongAcknowledge", {"--wrong-ack", "2"}, {"write", "0x40", "1"}, 2, "", "write: error 2 (ack)"},
    {"SilentTimed", {"--silent"}, {"read", "0x3E"}, 4, "", "port open, no answer from the supply"},
    {"SilentUntimed", {"--silent", "--mode", "untimed"}, {"--bus-timers", "off", "identify"}, 6, "",
     "error 6 (no_reply)"},
    {"WrongMode", untimed, {"identify"}, 4, "", "port open, no answer from the supply: check the cable"},
    // Host untimed, supply bus-timered: every identification read gets part of its reply.
    {"IdentifyIncomplete", {}, {"--bus-timers", "off", "identify"}, 6, "",
     "the Bus Timers setting: No reply, or an incomplete one"},
    {"ModesSetChecksumsWithoutTimers", untimed, {"--bus-timers", "off", "modes", "set", "--checksums", "on"}, 64, "",
     "modes set: --checksums on needs --bus-timers on"},
    {"OtherAddressUnanswered", {"--address", "0x20"}, {"read", "0x3E"}, 4, "", "no answer from the supply"},
};

// Needs no set-up of its own; it only ties the parameter type to the test below.
class cli_command_table : public testing::TestWithParam<command_case> {};

TEST_P(cli_command_table, OutputAndStatus)
{
    const command_case& c = GetParam();
    // A new simulator for each row: a word written or a mode changed by one row cannot alter the
    // result of the next.
    sim_supply supply(c.sim);
    std::vector<std::string> args = {"--port", supply.path()};
    // --port is a global option, so it goes in front and the row's own global options and
    // subcommand follow it.
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    cli_result r = run_cli_with(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    // An empty part has to be compared exactly. Searching for an empty string succeeds in any
    // text, so the find below would let unexpected messages pass.
    if (c.err.empty())
        EXPECT_EQ(r.err, "");
    else
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

// The row's name becomes the last part of the test's name. GoogleTest accepts only letters, digits
// and underscores there and wants each name once, so a new row needs a name of its own in that
// form.
INSTANTIATE_TEST_SUITE_P(cli, cli_command_table, testing::ValuesIn(command_cases),
                         [](const testing::TestParamInfo<command_case>& p) { return std::string(p.param.name); });

// Splits the output at newlines and parses each line by itself. The newline that ends the last
// line adds no entry, so two objects give a vector of two and empty output gives an empty one. A
// blank line in between would throw, which GoogleTest reports as a failure.
std::vector<nlohmann::json> json_lines(const std::string& text)
{
    std::vector<nlohmann::json> v;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        v.push_back(nlohmann::json::parse(line));  // throws on anything that is not one object a line
    return v;
}

// --- The port ------------------------------------------------------------------------

TEST(cli_port, FromTheEnvironmentWhenNotGiven)
{
    sim_supply supply;
    // The second argument stands in for the port from the environment. The process's real
    // environment is left alone, so tests cannot disturb each other through it.
    EXPECT_EQ(run_cli_with({"read", "0x3E"}, supply.path()).out, "0x0105\n");
    // --port wins over the environment.
    EXPECT_EQ(run_cli_with({"--port", supply.path(), "read", "0x3E"}, "/nonexistent").status, 0);
}

TEST(cli_port, CannotOpenGivesItsReasonAnd69)
{
    temp_folder dir;
    const std::string file = dir.write("plain", "not a tty");
    struct row {
        std::string port;
        std::string reason;
    };
    // The two rows fail for different reasons: the first path does not exist, while the second
    // does but is an ordinary file. Both must give the same status and differ only in the reason.
    for (const row& r : {row{(dir.path / "missing").string(), ": no such device"}, row{file, ": not a serial device"}}) {
        cli_result res = run_cli_with({"--port", r.port, "read", "0x3E"});
        EXPECT_EQ(res.status, 69) << r.port;
        EXPECT_EQ(res.err, "brontel-cli: cannot open " + r.port + r.reason + "\n");
        EXPECT_EQ(res.out, "");
    }
}

TEST(cli_port, ScanAndPortsLookInTheGivenFolderOnly)
{
    sim_supply answering;
    sim_supply silent({"--silent"});
    temp_folder dir;
    // The links give the pseudo-terminals names that the COM numbering knows, with the number one
    // higher than in the device name. When dir goes out of scope the links are removed, not the
    // terminals they point to.
    std::filesystem::create_symlink(answering.path(), dir.path / "ttyS1");  // COM2
    std::filesystem::create_symlink(silent.path(), dir.path / "ttyS4");     // COM5
    const std::string folder = dir.path.string();
    cli_result scan = run_cli_with({"--device-folder", folder, "scan"});
    EXPECT_EQ(scan.status, 0);
    // COM5 is there too, but its simulator stays silent. Scan must therefore list the ports where
    // a supply answers, not every device in the folder.
    EXPECT_EQ(scan.out, "COM2\n");
    // What the system has: whatever the machine, every path listed exists.
    cli_result ports = run_cli_with({"--json", "ports"});
    // No --device-folder here, so the result depends on the machine. A machine without serial
    // ports gives no lines, and the loop then has nothing to check.
    EXPECT_EQ(ports.status, 0);
    for (const auto& device : json_lines(ports.out))
        EXPECT_TRUE(std::filesystem::exists(device["path"].get<std::string>())) << device;
    // COM names open in that folder too.
    EXPECT_EQ(run_cli_with({"--device-folder", folder, "--port", "COM2", "read", "0x3E"}).out, "0x0105\n");
}

// --- JSON, trace ---------------------------------------------------------------------

TEST(cli_json, EveryResultParsesBack)
{
    sim_supply supply(additive);
    const std::vector<std::string> port = {"--json", "--port", supply.path()};
    // Puts the shared options in front of the subcommand and expects exactly one JSON line back.
    // The checks are EXPECT and not ASSERT because ASSERT returns without a value, which a lambda
    // with a result cannot do.
    auto run = [&](std::vector<std::string> a) {
        a.insert(a.begin(), port.begin(), port.end());
        cli_result r = run_cli_with(a);
        EXPECT_EQ(r.status, 0) << r.err;
        auto lines = json_lines(r.out);
        EXPECT_EQ(lines.size(), 1u);
        // A null value keeps lines[0] from being read when there is no line. Looking up a key in
        // it gives null again, so the comparisons below fail in the ordinary way instead of
        // crashing.
        return lines.empty() ? nlohmann::json{} : lines[0];
    };
    auto id = run({"identify"});
    EXPECT_EQ(id["model"], "U-12");
    EXPECT_EQ(id["serial"], "SIM00001");
    EXPECT_EQ(id["checksum"], "additive");
    EXPECT_EQ(id["firmware"], 0x3231);
    EXPECT_EQ(id["firmware_text"], "01.02");
    auto rd = run({"read", "0x3E"});
    EXPECT_EQ(rd["command"], "read");
    // The value is a JSON number and hex is a string, so a reader can take either without
    // converting.
    EXPECT_EQ(rd["value"], 0x3231);
    EXPECT_EQ(rd["hex"], "0x3231");
    EXPECT_EQ(rd["result"], 0);
    EXPECT_EQ(run({"eeprom", "write", "7", "0xBEEF"})["value"], 0xBEEF);
    // Depends on the write just before it: both runs open the same simulator, which keeps the word
    // between them.
    EXPECT_EQ(run({"eeprom", "read", "7"})["value"], 0xBEEF);
    auto blk = run({"block", "read", "0x3F", "16"});
    // The model field is eight bytes wide. U-12 fills four, and four zero bytes follow before the
    // serial number, which the text form shows as four dots.
    EXPECT_EQ(blk["bytes"], "55 2D 31 32 00 00 00 00 53 49 4D 30 30 30 30 31");
    EXPECT_EQ(blk["text"], "U-12....SIM00001");
    auto modes = run({"modes"});
    EXPECT_EQ(modes["bus_timers"], true);
    EXPECT_EQ(modes["mode_word"], 1);
}

// An identification that came back short is no answer in every form of output.
TEST(cli_identify, IncompleteIsNoAnswerInJsonAndScripts)
{
    sim_supply supply;  // bus-timered; the host untimed
    cli_result j = run_cli_with({"--json", "--bus-timers", "off", "--port", supply.path(), "identify"});
    EXPECT_EQ(j.status, 6);
    auto lines = json_lines(j.out);
    // ASSERT, because the lines below index the first element and would read past the end of an
    // empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["command"], "identify");
    EXPECT_EQ(lines[0]["result"], 6);
    EXPECT_NE(lines[0]["error"].get<std::string>().find("port open, no answer from the supply"), std::string::npos);
    // A partial reply must not leak out as a result: the object holds the error and no
    // identification fields.
    EXPECT_FALSE(lines[0].contains("firmware"));

    temp_folder dir;
    cli_result s = run_cli_with(
        {"--bus-timers", "off", "--port", supply.path(), "run", dir.write("s", "identify\nread 0x3E\n")});
    EXPECT_EQ(s.status, 6);
    EXPECT_EQ(s.out, "");
    // The 1 between the colons is the line of the script that failed, here identify.
    EXPECT_NE(s.err.find(":1: identify: error 6 (no_reply)"), std::string::npos) << s.err;
}

TEST(cli_json, FailureIsAnObjectToo)
{
    sim_supply supply({"--wrong-checksum"});
    cli_result r = run_cli_with({"--json", "--port", supply.path(), "read", "0x3E"});
    EXPECT_EQ(r.status, 1);
    auto lines = json_lines(r.out);
    ASSERT_EQ(lines.size(), 1u);
    // The result in the object and the exit status carry the same code, so a caller may use either
    // one.
    EXPECT_EQ(lines[0]["result"], 1);
    EXPECT_EQ(lines[0]["error"], "read 0x3E: CRC checksum on received packet was not valid.");
}

TEST(cli_trace, EveryExchangeInTheMonitorsNotation)
{
    sim_supply supply;
    cli_result r = run_cli_with({"--trace", "--port", supply.path(), "read", "0x3E"});
    // The trace goes to standard error. Standard output stays as it is without --trace, so it can
    // still be piped.
    EXPECT_EQ(r.out, "0x0105\n");
    // The read with checksums, last after the identification reads.
    const std::string read_lines = "Host:<0x13>      <0x3E>      <0x02>      <0x03>      <0xFF>\n"
                                   "PSU :      [0x00]      [0x05]      [0x01]      [0xD6]      \n\n";
    // The sizes are unsigned. Were the trace shorter than read_lines, the subtraction below would
    // wrap to a huge position and substr would throw, so this check has to come first and stop the
    // test.
    ASSERT_GE(r.err.size(), read_lines.size());
    EXPECT_EQ(r.err.substr(r.err.size() - read_lines.size()), read_lines);
    EXPECT_NE(r.err.find("Host:<0x13>      <0x3F>"), std::string::npos);
    // Connect's own recovery opens the trace.
    EXPECT_EQ(r.err.rfind("Host:<0xF0>\nPSU :      {0xF0}\n\n", 0), 0u) << r.err;
}

// --- capture -------------------------------------------------------------------------

TEST(cli_capture, EveryExchangeReadsBackWithItsHeader)
{
    sim_supply supply;
    temp_folder folder;
    const std::string file = (folder.path / "bench.jsonl").string();
    cli_result r = run_cli_with({"--capture", file, "--port", supply.path(), "read", "0x3E"});
    ASSERT_EQ(r.status, 0) << r.err;

    // Opened only after the run has returned, so the file is read as a later user would find it.
    const capture_contents c = open_capture(file);
    ASSERT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(c.header.port, supply.path());
    // The header holds the model without its padding: seven bytes here, though the block read from
    // the supply has a zero byte after them.
    EXPECT_EQ(c.header.model, (vbyte{'O', 'V', '-', '1', '2', '0', '0'}));
    EXPECT_EQ(c.header.serial_number, (vbyte{'S', 'I', 'M', '0', '0', '0', '0', '1'}));
    EXPECT_TRUE(c.header.crc_checksum);
    EXPECT_TRUE(c.header.bus_timers);
    EXPECT_TRUE(c.header.checksums);
    // Connect's exchanges, written before the header was known, come first and in order.
    ASSERT_GE(c.records.size(), 3u);
    EXPECT_EQ(c.records.front().op, exchange_op::connect_resync);
    // Numbers start at 1 and have no gaps: the record at index 0 is number 1. A lost or reordered
    // exchange would show here.
    for (std::size_t i = 0; i < c.records.size(); ++i)
        EXPECT_EQ(c.records[i].number, i + 1);
    const exchange_record& read = c.records.back();
    EXPECT_EQ(read.op, exchange_op::word_read);
    EXPECT_EQ(read.context, exchange_context::command);
    EXPECT_EQ(read.result, 0);
    EXPECT_TRUE(read.value_valid);
    EXPECT_EQ(read.value, 0x0105);
    // The same five host bytes that the trace test expects for this read.
    EXPECT_EQ(read.bytes.first, (vbyte{0x13, 0x3E, 0x02, 0x03, 0xFF}));
}

TEST(cli_capture, AnExistingFileIsReplacedOnlyWithForce)
{
    sim_supply supply;
    temp_folder folder;
    const std::string file = folder.write("kept.jsonl", "earlier capture\n");
    cli_result r = run_cli_with({"--capture", file, "--port", supply.path(), "read", "0x3E"});
    // Refusing to overwrite counts as a bad command line, so the status is 64 and not that of a
    // file that cannot be written.
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "brontel-cli: --capture: " + file + " exists; give --force to replace it\n");
    std::ifstream kept(file);
    // Reads the whole file back, to show that the refused run did not shorten or empty it before
    // giving its message.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "earlier capture\n");

    // The same command with only --force added, so the change in the result comes from that option
    // alone.
    r = run_cli_with({"--capture", file, "--force", "--port", supply.path(), "read", "0x3E"});
    ASSERT_EQ(r.status, 0) << r.err;
    const capture_contents c = open_capture(file);
    ASSERT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(c.records.back().value, 0x0105);
}

TEST(cli_capture, AFileThatCannotBeWrittenStopsBeforeTheCommand)
{
    sim_supply supply;
    temp_folder folder;
    // The folder above the file is never created, so opening the file for writing must fail
    // whatever the user's rights.
    const std::string file = (folder.path / "no-such-folder" / "x.jsonl").string();
    cli_result r = run_cli_with({"--capture", file, "--port", supply.path(), "write", "0x40", "1"});
    EXPECT_EQ(r.status, 73);
    // A write that had been carried out would have printed its wrote line here.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("brontel-cli: --capture: "), std::string::npos) << r.err;
}

// --- watch ---------------------------------------------------------------------------

TEST(cli_watch, TwentyReadsAndTheirSummary)
{
    sim_supply supply(untimed);
    cli_result r = run_cli_with(
        {"--json", "--bus-timers", "off", "--port", supply.path(), "watch", "0x3E", "--count", "20", "--interval", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = json_lines(r.out);
    // Twenty reads and one summary. ASSERT protects the fixed indexes up to 20 used below.
    ASSERT_EQ(lines.size(), 21u);
    std::vector<double> latencies;
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(lines[i]["seq"], i + 1);
        EXPECT_EQ(lines[i]["value"], 0x0105);
        // Gathered so that the summary can be checked against the very figures printed, since real
        // latencies differ from run to run.
        latencies.push_back(lines[i]["latency_ms"].get<double>());
    }
    // Sorting puts the minimum first and the maximum last, and the two middle values side by side
    // for the median.
    std::sort(latencies.begin(), latencies.end());
    const nlohmann::json& s = lines[20];
    EXPECT_EQ(s["summary"], true);
    EXPECT_EQ(s["sent"], 20);
    EXPECT_EQ(s["answered"], 20);
    EXPECT_EQ(s["failed"], 0);
    EXPECT_TRUE(s["failures"].empty());
    EXPECT_DOUBLE_EQ(s["latency_ms"]["min"].get<double>(), latencies.front());
    EXPECT_DOUBLE_EQ(s["latency_ms"]["max"].get<double>(), latencies.back());
    // With an even count the median is the mean of the two middle values: for 20 sorted entries
    // these are the tenth and eleventh, at indexes 9 and 10.
    EXPECT_DOUBLE_EQ(s["latency_ms"]["median"].get<double>(), (latencies[9] + latencies[10]) / 2);
}

TEST(cli_watch, FailuresCountedByCodeAndTheLastOneIsTheStatus)
{
    sim_supply supply({"--wrong-checksum"});
    cli_result r = run_cli_with({"--quiet", "--port", supply.path(), "watch", "62", "--count", "2", "--interval", "0"});
    EXPECT_EQ(r.status, 1);
    // --quiet drops the line for each read but keeps the statistics. The command was given as 62
    // and is shown as 0x3E. Both reads failed with code 1, hence code 1: 2, and no latency line
    // follows as nothing was answered.
    EXPECT_EQ(r.out, "--- 0x3E on " + supply.path() + " watch statistics ---\n2 sent, 0 answered, 2 failed (code 1: 2)\n");
}

TEST(cli_watch, TextLinesWithTimeAndLatency)
{
    sim_supply supply(untimed);
    cli_result r = run_cli_with(
        {"--bus-timers", "off", "--port", supply.path(), "watch", "0x3E", "--count", "2", "--interval", "10"});
    EXPECT_EQ(r.status, 0);
    const std::string n = "[0-9]+\\.[0-9]{3}";
    // Times and latencies vary, so they are matched by shape only, while the value is fixed:
    // 0x0105 is 1 * 256 + 5 = 261. The class [12] takes either number, so the order of the two
    // lines is not checked here.
    const std::string line = "seq=[12] time=[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} value=0x0105 \\(261\\) latency=" + n +
                             " ms\n";
    // regex_match must cover the whole output, so an extra line anywhere fails. The dot does not
    // match a newline, which keeps each .* within its own line.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("watch 0x3E on .* every 10 ms \\(Ctrl-C to stop\\)\n" + line + line +
                                                   "--- 0x3E on .* watch statistics ---\n"
                                                   "2 sent, 2 answered, 0 failed\n"
                                                   "latency min/median/max = " +
                                                   n + "/" + n + "/" + n + " ms\n")))
        << r.out;
}

// --- Bad command lines ---------------------------------------------------------------

struct bad_line {
    // Follows --port and its value, which the test puts in front. This shifts the argument numbers
    // that the messages give.
    std::vector<std::string> args;
    std::string err;  // a part of the message
};

// Rows have no name, so the arguments themselves tell which one failed. The first row has none and
// prints as nothing.
void PrintTo(const bad_line& b, std::ostream* os)
{
    for (const auto& a : b.args)
        *os << a << ' ';
}

class cli_bad_command_line : public testing::TestWithParam<bad_line> {};

TEST_P(cli_bad_command_line, RefusedWith64BeforeAnythingIsSent)
{
    // The port does not exist: had anything been tried, the status would be 69.
    std::vector<std::string> args = {"--port", "/nonexistent/tty"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    cli_result r = run_cli_with(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(GetParam().err), std::string::npos) << r.err;
}

// Argument numbers count from 1 and include --port and its value: in read 0x100 the word read is
// argument 3 and 0x100 is argument 4. Several rows sit just outside a limit, such as 0x100 and 256
// where 255 is the largest, or a length of 0 where 1 is the smallest. 3E is refused because a
// command address in hex needs its 0x, unlike the bytes after --hex.
const bad_line bad_lines[] = {
    {{}, "A subcommand is required"},
    {{"frobnicate"}, "A subcommand is required"},
    {{"read"}, "CMD is required"},
    {{"read", "0x100"}, "argument 4: '0x100' is not a valid command address (0 to 255, or 0x00 to 0xFF)"},
    {{"read", "3E"}, "argument 4: '3E'"},
    {{"write", "0x40", "70000"}, "argument 5: '70000' is not a valid word"},
    {{"write", "0x40", "-1"}, "'-1'"},
    {{"--address", "0x1FF", "read", "1"}, "argument 4: '0x1FF' is not a valid bus address"},
    {{"--bus-timers", "maybe", "read", "1"}, "maybe"},
    {{"--bus-timers", "off", "--checksums", "on", "read", "1"}, "--checksums on needs --bus-timers on"},
    {{"eeprom", "write", "1", "0x100", "--byte"}, "'0x100' is not a valid byte"},
    {{"eeprom", "read", "256"}, "not a valid EEPROM address"},
    {{"block", "read", "0x3F", "0"}, "'0' is not a valid length (1 to 65535"},
    {{"block", "write", "0x40"}, "needs a TEXT or --hex BYTES"},
    {{"block", "write", "0x40", "--hex", "4G"}, "'4G' is not a valid hex byte"},
    {{"modes", "set"}, "needs --bus-timers on|off or --checksums on|off"},
    {{"modes", "set", "--checksums", "on", "--bus-timers", "off"}, "--checksums on needs --bus-timers on"},
    {{"watch", "1", "--count", "0"}, "'0' is not a valid count"},
    {{"watch", "1", "--interval", "x"}, "'x' is not a valid interval"},
};

// Without a name function the rows are numbered from 0, so inserting one in the middle renumbers
// those after it.
INSTANTIATE_TEST_SUITE_P(cli, cli_bad_command_line, testing::ValuesIn(bad_lines));

TEST(cli_command_line, NoPortIsABadCommandLine)
{
    // No second argument, so the port from the environment is empty and counts as not set.
    cli_result r = run_cli_with({"read", "0x3E"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, "brontel-cli: no port: give --port NAME or set BRONTEL_PORT\n");
}

TEST(cli_command_line, HelpAndVersion)
{
    cli_result help = run_cli_with({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"--port", "BRONTEL_PORT", "watch", "64  bad command line", "69  the port cannot be opened"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    // The option works, as the scan test shows, but the help text must not mention it.
    EXPECT_EQ(help.out.find("--device-folder"), std::string::npos);
    cli_result version = run_cli_with({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("brontel-cli ", 0), 0u);
}

} // namespace

// --- Words ---------------------------------------------------------------------------

// A code reads the same in brontel-cli as in the transactions view and the decoder.
TEST(cli_words, NoReplyReadsAsEverywhereElse)
{
    sim_supply supply({"--silent", "--mode", "untimed"});
    const cli_result r = run_cli_with({"--port", supply.path(), "--bus-timers", "off", "read", "0x3E"});
    EXPECT_EQ(r.status, err_no_reply);
    // Taken from the shared table and not spelled out here, so a change of wording there must show
    // up in the command's output too.
    const std::string sentence(words_for_result(err_no_reply).sentence);
    EXPECT_NE(r.err.find("error 6 (no_reply): "), std::string::npos) << r.err;
    // The newline after the sentence makes it the end of the message: nothing may be added behind
    // it.
    EXPECT_NE(r.err.find(": " + sentence + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(result_text(err_no_reply), "code 6: " + sentence);
}
