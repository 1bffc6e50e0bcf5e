// SPDX-License-Identifier: GPL-3.0-or-later
// eeprom snapshot, diff and restore against ovax-sim on pseudo-terminals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/cli/Cli_fixture.h"
#include "trace/Eeprom_snapshot.h"

namespace {

// Address a holds 0x3000 + a.
std::string eeprom_text()
{
    // std::hex stays set on the stream, so the words come out as bare hex digits with no 0x in
    // front. Each row holds 16 words: a = 15 ends the first row with 300f, and a = 16 starts the
    // next with 3010.
    std::ostringstream s;
    for (int a = 0; a < 256; ++a)
        s << std::hex << (0x3000 + a) << (a % 16 == 15 ? "\n" : " ");
    return s.str();
}

// EEPROM word writes (0xA1 to the supply's write address) in a --trace, either layout.
std::size_t eeprom_writes(const std::string& trace)
{
    // The space is optional because one trace layout puts a blank between the bytes and the other
    // does not. The 0x12 straight after "Host:" is what marks a write: the dry-run test wants no
    // match here and still finds a <0xA1> elsewhere in the trace.
    const std::regex write(R"(Host:<0x12> *<0xA1>)");
    // The {} is the end iterator, so the distance is the number of matches, 0 for an empty trace.
    // The iterators point to the regex, which therefore has to be a named object that outlives
    // them.
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(trace.begin(), trace.end(), write), {}));
}

// A supply with a known EEPROM, and the ovax-sim map where brontel-cli looks first.
class EepromCli : public ::testing::Test {
protected:
    // Runs before each test on a new fixture object, so each test has its own folder and EEPROM
    // file. The folders must exist before copy_file, which creates none and throws if the copy
    // fails.
    void SetUp() override
    {
        std::filesystem::create_directories(dir.path / "config/brontel/maps");
        std::filesystem::copy_file(std::string(BRONTEL_SOURCE_DIR) + "/packaging/maps/ovax-sim.yaml",
                                   dir.path / "config/brontel/maps/ovax-sim.yaml");
        // The last argument replaces a value that is already set, so the configuration folder of
        // whoever runs the tests is not consulted. The variable is not put back afterwards; the
        // next SetUp points it at its own folder.
        setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
        eeprom = dir.write("eeprom.txt", eeprom_text());
    }
    // Options for the simulator. A timed supply gets no --mode and so relies on the simulator's
    // default. The extra options, such as a model, a serial number or a fault, go last.
    std::vector<std::string> sim_args(bool timed, std::vector<std::string> more = {}) const
    {
        std::vector<std::string> a = {"--eeprom", eeprom};
        if (!timed)
            a.insert(a.end(), {"--mode", "untimed"});
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Puts the connection options ahead of the command words. timed has to be the value given to
    // sim_args, so that both ends of the line speak the same mode. With false and {"eeprom",
    // "diff", a, "live"} the result is --port, the port, --bus-timers off, then the four words.
    static std::vector<std::string> cli(bool timed, const std::string& port, std::vector<std::string> args)
    {
        std::vector<std::string> a = {"--port", port, "--bus-timers", timed ? "on" : "off"};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    }
    // A file that does not load is recorded as a failure, and the caller gets an empty snapshot.
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns one. Callers check the number of cells before they reach into them.
    eeprom_snapshot load(const std::string& path) const
    {
        std::string error;
        auto s = load_snapshot(path, error);
        EXPECT_TRUE(s) << error;
        return s ? *s : eeprom_snapshot{};
    }
    // A file of the supply's words with some changed.
    std::string changed_file(const std::string& from, std::initializer_list<std::pair<std::uint8_t, std::uint16_t>> words,
                             const std::string& name) const
    {
        // Starting from a loaded snapshot keeps its model, serial number and map name, which
        // restore and diff look at. Only the listed words change.
        eeprom_snapshot s = load(from);
        // An address missing from the source file would be added as a new cell, so the tests take
        // a snapshot range that covers the addresses they change.
        for (auto [a, w] : words)
            s.cells[a].word = w;
        std::string error;
        const std::string path = (dir.path / name).string();
        // A name may be used twice in one test: the diff test saves c.json two times into the same
        // folder, and the second save has to succeed as well.
        EXPECT_TRUE(save_snapshot(path, s, true, error)) << error;
        return path;
    }

    temp_folder dir;
    std::string eeprom;
};

// The parameter is true for a bus-timered connection and false for an untimed one. The tests pass
// it to both sim_args and cli.
class EepromCliModes : public EepromCli, public ::testing::WithParamInterface<bool> {};

TEST_P(EepromCliModes, SnapshotHoldsEveryWordOfTheSupplyWithNamesFromTheMap)
{
    sim_supply sim(sim_args(GetParam()));
    const std::string file = (dir.path / "snap.json").string();
    // Both ends of the range are included: 0 to 0x2F is 0x30 addresses, the 48 words expected
    // below.
    const cli_result r = run_cli_with(cli(GetParam(), sim.path(), {"eeprom", "snapshot", file, "--range", "0-0x2F"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("saved 48 words"), std::string::npos) << r.out;
    const eeprom_snapshot s = load(file);
    ASSERT_EQ(s.cells.size(), 48u);
    for (const auto& [a, c] : s.cells) {
        // The word of a cell is optional. This stops the test before the next line would read an
        // empty one.
        ASSERT_TRUE(c.word);
        EXPECT_EQ(*c.word, 0x3000 + a);
    }
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.map_name, "ovax-sim");
    EXPECT_EQ(s.bus_timers, GetParam());
    // The file is read as plain text here, not through load, to pin its form on disk: the order of
    // the keys, the hex strings and the lack of spaces. A parser would accept other forms.
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find(R"({"address":"0x10","word":"0x3010","name":"VOUT_GAIN","class":"calibration"})"),
              std::string::npos)
        << text;
}

TEST_P(EepromCliModes, RestoreDryRunReadsOnlyThenWriteChangesOnlyWhatDiffersAndUndoPutsItBack)
{
    sim_supply sim(sim_args(GetParam()));
    const std::string orig = (dir.path / "orig.json").string();
    // Eight words are saved and two of them changed, so a restore that wrote more than the
    // differences would show in the count of writes.
    ASSERT_EQ(run_cli_with(cli(GetParam(), sim.path(), {"eeprom", "snapshot", orig, "--range", "0x20-0x27"})).status, 0);
    const std::string wanted = changed_file(orig, {{0x21, 0x1111}, {0x26, 0x2222}}, "wanted.json");

    cli_result r = run_cli_with(cli(GetParam(), sim.path(), {"--trace", "eeprom", "restore", wanted}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("would write  0x21  VSET_POWER_ON (setting)   0x3021 -> 0x1111"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("dry run: 2 words would be written; nothing was written"), std::string::npos) << r.out;
    // No writes in the trace would also be true of an empty trace. The check after this one closes
    // that gap by asking for the traffic of the EEPROM reads.
    EXPECT_EQ(eeprom_writes(r.err), 0u) << "a dry run wrote an EEPROM word";
    EXPECT_NE(r.err.find("<0xA1>"), std::string::npos) << "no EEPROM read in the trace";

    const std::string undo = (dir.path / "undo.json").string();
    r = run_cli_with(cli(GetParam(), sim.path(), {"--trace", "eeprom", "restore", wanted, "--write", "--undo", undo}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(eeprom_writes(r.err), 2u) << r.err;
    EXPECT_NE(r.out.find("restored and verified 2 words"), std::string::npos) << r.out;
    // The undo file holds the old values of just the words that were to change, two of the eight:
    // 0x21 goes back to 0x3021, its value before the write.
    const eeprom_snapshot u = load(undo);
    ASSERT_EQ(u.cells.size(), 2u);
    EXPECT_EQ(*u.cells.at(0x21).word, 0x3021);

    // Here "live" stands for the supply's present contents. Status 0 from diff means no difference
    // that counts, so this reads the restored words back in a separate run.
    r = run_cli_with(cli(GetParam(), sim.path(), {"eeprom", "diff", wanted, "live"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = run_cli_with(cli(GetParam(), sim.path(), {"eeprom", "restore", undo, "--write"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing with the first snapshot shows that the undo brought all eight words back, the two
    // changed ones included.
    r = run_cli_with(cli(GetParam(), sim.path(), {"eeprom", "diff", orig, "live"}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The function turns the parameter into the last part of the test name. Such names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Modes, EepromCliModes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "BusTimered" : "Untimed"; });

TEST_F(EepromCli, DiffListsDifferencesApartFromUnitSpecificOnesAndSaysSoInItsStatus)
{
    sim_supply sim(sim_args(false));
    const std::string a = (dir.path / "a.json").string();
    ASSERT_EQ(run_cli_with(cli(false, sim.path(), {"eeprom", "snapshot", a, "--range", "0-0x2F"})).status, 0);
    // One changed word of each kind: 0x00 and 0x10 are specific to a unit, 0x21 is a setting. How
    // many of them count depends on whether a map is at hand.
    const std::string b = changed_file(a, {{0x00, 0x9999}, {0x10, 0x8888}, {0x21, 0x7777}}, "b.json");

    cli_result r = run_cli_with({"eeprom", "diff", a, a});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("48 addresses compared: 48 equal, 0 differ (the same)"), std::string::npos) << r.out;

    // File against file needs no port; the map comes with the supply, so without one
    // every address is unnamed and counts.
    r = run_cli_with({"eeprom", "diff", a, b});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("3 differ"), std::string::npos) << r.out;

    // Against the supply, named by its map: the serial number and the calibration words
    // are expected to differ between units.
    r = run_cli_with(cli(false, sim.path(), {"eeprom", "diff", b, "live"}));
    // The status comes from 0x21 alone. The other two words are listed apart and do not raise it,
    // as the next comparison shows with a file where just 0x00 is changed.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("0x21  VSET_POWER_ON (setting)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("expected to differ between units"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 differ, 2 expected to differ between units"), std::string::npos) << r.out;
    r = run_cli_with(cli(false, sim.path(), {"eeprom", "diff", changed_file(a, {{0x00, 1}}, "c.json"), "live"}));
    EXPECT_EQ(r.status, 0) << r.out;
    // The same file as before, but --all makes the unit-specific word count, and the status goes
    // from 0 to 1.
    r = run_cli_with(cli(false, sim.path(), {"eeprom", "diff", changed_file(a, {{0x00, 1}}, "c.json"), "live", "--all"}));
    EXPECT_EQ(r.status, 1) << r.out;

    r = run_cli_with(cli(false, sim.path(), {"--json", "eeprom", "diff", "live", "live"}));
    EXPECT_EQ(r.status, 0) << r.err;
    // Takes the text from the last opening brace, which is the closing summary. This holds as long
    // as that object has no object inside it.
    const auto last = nlohmann::json::parse(r.out.substr(r.out.rfind('{')));
    EXPECT_EQ(last["compared"], 256);
    EXPECT_EQ(last["result"], 0);

    r = run_cli_with({"eeprom", "diff", a, (dir.path / "missing.json").string()});
    EXPECT_EQ(r.status, 66) << r.err;
}

TEST_F(EepromCli, RestoreRefusesAnotherModelAndUnitSpecificWordsUnlessTold)
{
    sim_supply sim(sim_args(false));
    const std::string mine = (dir.path / "mine.json").string();
    ASSERT_EQ(run_cli_with(cli(false, sim.path(), {"eeprom", "snapshot", mine, "--range", "0x0F-0x21"})).status, 0);
    // One calibration word and one setting, both inside the saved range, so a single restore has
    // something to refuse and something to write.
    const std::string cal = changed_file(mine, {{0x10, 0x0101}, {0x21, 0x0202}}, "cal.json");
    cli_result r = run_cli_with(cli(false, sim.path(), {"eeprom", "restore", cal, "--write"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("refused  0x10  VOUT_GAIN (calibration)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("restored and verified 1 word;"), std::string::npos) << r.out;
    // Again one word, but the other one: 0x21 already holds 0x0202 from the run before, so just
    // 0x10 is left to write.
    r = run_cli_with(cli(false, sim.path(), {"eeprom", "restore", cal, "--write", "--allow-calibration"}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("restored and verified 1 word;"), std::string::npos) << r.out;

    // A second simulator with its own port, started from the same EEPROM file. The model recorded
    // in the snapshot is the first supply's, so the restore ends with 77.
    sim_supply other(sim_args(false, {"--model", "U-1200"}));
    r = run_cli_with(cli(false, other.path(), {"eeprom", "restore", cal, "--write"}));
    EXPECT_EQ(r.status, 77);
    EXPECT_NE(r.err.find("refused: the snapshot is of model 'OV-1200', the supply is 'U-1200' (--allow-other-model"),
              std::string::npos)
        << r.err;
    // The model matches here and the serial number does not, which makes the serial check the one
    // that refuses. The override then lets the same command through.
    sim_supply twin(sim_args(false, {"--serial", "SIM00002"}));
    r = run_cli_with(cli(false, twin.path(), {"eeprom", "restore", cal, "--write"}));
    EXPECT_EQ(r.status, 77);
    EXPECT_NE(r.err.find("serial number"), std::string::npos) << r.err;
    r = run_cli_with(cli(false, twin.path(), {"eeprom", "restore", cal, "--write", "--allow-other-serial"}));
    EXPECT_EQ(r.status, 0) << r.err;
}

// One row of the fault table. name becomes the end of the test name, option is the simulator's
// switch for the fault, and says is the text expected right after "stopped at 0x25: ".
struct fault_case {
    const char* name;
    const char* option;
    bool timed;
    int status;
    const char* says;
};

class EepromCliFaults : public EepromCli, public ::testing::WithParamInterface<fault_case> {};

TEST_P(EepromCliFaults, RestoreStopsAtTheFaultAndSaysWhatWasWrittenAndWhereTheUndoIs)
{
    const fault_case& f = GetParam();
    sim_supply sim(sim_args(f.timed, {f.option, "0x25"}));
    const std::string orig = (dir.path / "orig.json").string();
    ASSERT_EQ(run_cli_with(cli(f.timed, sim.path(), {"eeprom", "snapshot", orig, "--range", "0x20-0x27"})).status, 0);
    // One word before the fault, one on it and one after it, so the report must put 0x22 under
    // written, 0x25 under stopped and 0x27 under not written.
    const std::string wanted = changed_file(orig, {{0x22, 0xAA22}, {0x25, 0xAA25}, {0x27, 0xAA27}}, "wanted.json");
    const cli_result r = run_cli_with(cli(f.timed, sim.path(), {"eeprom", "restore", wanted, "--write"}));
    EXPECT_EQ(r.status, f.status) << r.err;
    EXPECT_NE(r.err.find("stopped at 0x25: " + std::string(f.says)), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("written and verified: 0x22"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not written: 0x27"), std::string::npos) << r.err;
    // No --undo was given, so the path of the undo file is known only from the message. The match
    // keeps iterators into r.err, which has to stay alive and unchanged while undo is used.
    std::smatch undo;
    ASSERT_TRUE(std::regex_search(r.err, undo, std::regex("undo snapshot: (\\S+-undo-\\S+\\.json)"))) << r.err;
    // Three cells, not one: the undo covers all the words that were to be written, even 0x27,
    // which was not reached.
    EXPECT_EQ(load(undo[1]).cells.size(), 3u);
}

// A dropped write leaves the old 0x3025, and a corrupted one comes back with its low byte
// inverted, 0x25 to 0xDA. A refusal shows as a failed acknowledge with bus timers, status 2.
// Without them it is noticed at the read-back, so it looks like a dropped write and gives 76.
INSTANTIATE_TEST_SUITE_P(
    Faults, EepromCliFaults,
    ::testing::Values(fault_case{"DroppedUntimed", "--eeprom-drop-write", false, 76, "wrote 0xAA25, read back 0x3025"},
                      fault_case{"CorruptedTimed", "--eeprom-corrupt-write", true, 76, "wrote 0xAA25, read back 0xAADA"},
                      fault_case{"RefusedTimed", "--eeprom-refuse-write", true, 2, "the write of 0xAA25 failed (ack)"},
                      fault_case{"RefusedUntimed", "--eeprom-refuse-write", false, 76,
                                 "wrote 0xAA25, read back 0x3025"}),
    [](const ::testing::TestParamInfo<fault_case>& i) { return std::string(i.param.name); });

TEST_F(EepromCli, CtrlCStopsASnapshotLeavingOnlyAPartFileThatSaysSo)
{
    sim_supply sim(sim_args(true));
    const std::string file = (dir.path / "snap.json").string();
    // Run as a process of its own because the test sends it a signal. The local name hides the
    // fixture's cli function, so the arguments are spelled out.
    sim_process cli(BRONTEL_CLI_PATH, {"--trace", "--port", sim.path(), "eeprom", "snapshot", file});
    // A few words read (bus-timered: some 0.44 s a word), then Ctrl-C.
    auto hosts = [&cli] {
        const std::string e = cli.error_output();
        std::size_t n = 0;
        for (std::size_t at = e.find("Host:"); at != std::string::npos; at = e.find("Host:", at + 1))
            ++n;
        return n;
    };
    // Polls for at most 1000 times 10 ms, about 10 s. All 256 words at 0.44 s would take nearly
    // two minutes, so the signal comes well before the snapshot could finish.
    for (int i = 0; i < 1000 && hosts() < 8; ++i)
        cli.wait(std::chrono::milliseconds(10));
    // Without this check a slow start would let the signal arrive before any word was read, and
    // the part file would have nothing to show.
    ASSERT_GE(hosts(), 8u) << cli.error_output();
    kill(cli.pid(), SIGINT);
    // 130 is 128 plus 2, the number of SIGINT.
    EXPECT_EQ(cli.wait(std::chrono::seconds(5)), 130);
    EXPECT_FALSE(std::filesystem::exists(file));
    const eeprom_snapshot part = load(file + ".part");
    EXPECT_FALSE(part.complete);
    EXPECT_GE(part.cells.size(), 1u);
    EXPECT_LT(part.cells.size(), 256u);
    EXPECT_NE(cli.error_output().find("what was read is in " + file + ".part (marked incomplete)"), std::string::npos)
        << cli.error_output();
}

TEST_F(EepromCli, SnapshotNeverReplacesAFileUnaskedAndSaysBeforeTheLine)
{
    const std::string file = dir.write("taken.json", "{}");
    // The port does not exist either. Status 64, not the 69 of a port that cannot be opened, shows
    // that the file is checked first.
    cli_result r = run_cli_with({"--port", "/nonexistent/port", "eeprom", "snapshot", file});
    EXPECT_EQ(r.status, 64) << r.err;
    EXPECT_NE(r.err.find("exists (--force replaces it)"), std::string::npos) << r.err;
    r = run_cli_with({"eeprom", "snapshot", file, "--range", "9-3"});
    EXPECT_EQ(r.status, 64) << r.err;
}

} // namespace
