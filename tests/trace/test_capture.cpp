// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "trace/Capture_file.h"
#include "trace/Exchange_decode.h"
#include "tests/trace/Records.h"

using namespace test_records;
namespace fs = std::filesystem;

namespace {

// Compares field by field with EXPECT, which doesn't end the test, so one run reports each field
// that differs by name. The list is written out by hand: a field added to the record has to be
// added here too, while `every_field_survives_a_capture_line` walks the record's own field list.
void expect_same(const exchange_record& a, const exchange_record& b)
{
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.start_us, b.start_us);
    EXPECT_EQ(a.request_done_us, b.request_done_us);
    EXPECT_EQ(a.first_answer_us, b.first_answer_us);
    EXPECT_EQ(a.last_answer_us, b.last_answer_us);
    EXPECT_EQ(a.max_gap_us, b.max_gap_us);
    EXPECT_EQ(a.end_us, b.end_us);
    EXPECT_EQ(a.op, b.op);
    EXPECT_EQ(a.context, b.context);
    EXPECT_EQ(a.command, b.command);
    EXPECT_EQ(a.eeprom_address, b.eeprom_address);
    EXPECT_EQ(a.length, b.length);
    EXPECT_EQ(a.value, b.value);
    EXPECT_EQ(a.value_valid, b.value_valid);
    EXPECT_EQ(a.bus_timers, b.bus_timers);
    EXPECT_EQ(a.checksums, b.checksums);
    EXPECT_EQ(a.crc_checksum, b.crc_checksum);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.recovery_cycles, b.recovery_cycles);
    EXPECT_EQ(a.recovery_bytes, b.recovery_bytes);
    EXPECT_EQ(a.bytes, b.bytes);
}

// Holds bytes that plain JSON text can't carry as they are: zero bytes, 0xC3, 0x7F and 0xFF, a
// backslash and a double quote. A writer that stopped at the first zero byte or forgot to escape
// would return a different model or serial number. `bus_timers` differs from the other two flags,
// so mixing it up with either one shows.
capture_header sample_header()
{
    capture_header h;
    h.tool = capture_tool();
    h.port = "/dev/pts/7";
    h.bus_timers = true;
    h.checksums = false;
    h.crc_checksum = false;
    h.model = {'U', '-', '1', '2', 0x00, 0xC3, 0x7F};
    h.serial_number = {'S', 'N', 0x00, 0x00, 0xFF, '\\', '"', '1'};
    return h;
}

// Other tests rely on the order of these four records. In a saved file the header is `lines[0]`
// and record i is `lines[i + 1]`, so the corruption tests, which edit `lines[2]`, work on the
// second record with its `result` of 2 and additive checksum.
std::vector<exchange_record> sample_records()
{
    std::vector<exchange_record> v;
    // An ordinary read that succeeded. The word arrives low byte first, so the answers 0x05, 0x01
    // give the value 0x0105 set below; the 0x00 before them acknowledges the address byte and 0xD6
    // is the checksum.
    exchange_record a = timed(make(exchange_op::firmware, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}),
                              5'123, 1'041);
    a.number = 1;
    a.start_us = 1'797'400'000'123'456;
    // The times stay in the order of a real exchange: request done at 4'000, first answer at
    // 5'123, last answer at 8'200, end at 218'000. All differ, so two of them swapped in the file
    // would show.
    a.request_done_us = 4'000;
    a.last_answer_us = 8'200;
    a.end_us = 218'000;
    a.value = 0x0105;
    a.value_valid = true;
    a.context = exchange_context::connect;
    v.push_back(a);

    // A failed write with its recovery: the two 0xF0 at the end of the sent bytes are the two
    // recovery cycles. Five bytes came in afterwards but `recovery_bytes` is 4, so the count has
    // to be stored and read as a field of its own, not worked out from the bytes.
    exchange_record b = recovered(make(exchange_op::eeprom_byte_write, 0xA1, {0x12, 0xA1, 0xF0, 0xF0}, {0x00, 0x81},
                                       {0xF0, 0x3C, 0xF0, 0x3C, 0xEE}, err_ack, additive),
                                  2, 4);
    b.number = 2;
    b.start_us = -5; // before 1970: a clock gone wrong still round-trips
    b.eeprom_address = 255;
    b.context = exchange_context::scan;
    // 65535 is the largest 16-bit length. It has nothing to do with the few bytes in this record:
    // the capture has to keep the field as given, without checking it against the data.
    b.length = 65535;
    v.push_back(b);

    // Each of the 256 byte values, used for all three parts of the third record, so that no value
    // can be lost or changed on its way through the hex text.
    vbyte all;
    for (int k = 0; k < 256; ++k)
        all.push_back(static_cast<std::uint8_t>(k));
    // Values at the edge of their types: -128 is the lowest signed 8-bit result, and the number
    // set next is 2^64 - 1. A reader that passed numbers through a double would lose that one,
    // since a double is exact only up to 2^53.
    exchange_record c = make(exchange_op::block_write, 0x00, all, all, all, -128, untimed);
    c.number = 18'446'744'073'709'551'615u;
    c.request_done_us = 2'147'483'647;
    c.recovery_cycles = 65535;
    v.push_back(c);
    // Sent and answers are empty here, so the round trip also covers parts without bytes, which
    // must come back empty and not as an error.
    v.push_back(make(exchange_op::stray, 0, {}, {}, {0xEE}));
    return v;
}

// Gives each test a folder of its own. GoogleTest builds a new fixture object for each test, so no
// file or path carries over from one test to the next.
class capture_files : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process number and the test's name together make the folder unique, so that tests
        // run in parallel, as separate processes, don't write into each other's files.
        dir = fs::temp_directory_path() /
              ("brontel-capture-" + std::to_string(::getpid()) + "-" + info->name());
        // A run that was killed before `TearDown` may have left a folder of the same name, once
        // process numbers repeat. Old files in it would make the saves with
        // `existing_file::refuse` fail.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const char* name) const { return (dir / name).string(); }

    // Opens in binary mode, so a carriage return would stay visible in the line. `getline` drops
    // the line end, which means that a missing line end after the last line can't be seen here; a
    // file that can't be opened gives an empty list.
    static std::vector<std::string> lines_of(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    static void write_text(const std::string& p, const std::string& text)
    {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. The text is therefore in place before the caller's next step.
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }

    fs::path dir;
};

} // namespace

TEST_F(capture_files, save_and_open_round_trip_byte_exact)
{
    const auto records = sample_records();
    std::string error;
    ASSERT_TRUE(save_capture(path("a.jsonl"), sample_header(), records, existing_file::refuse, error)) << error;
    const capture_contents c = open_capture(path("a.jsonl"));
    ASSERT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(c.header.tool, capture_tool());
    EXPECT_EQ(c.header.port, "/dev/pts/7");
    EXPECT_TRUE(c.header.bus_timers);
    EXPECT_FALSE(c.header.checksums);
    EXPECT_FALSE(c.header.crc_checksum);
    EXPECT_EQ(c.header.model, sample_header().model);
    EXPECT_EQ(c.header.serial_number, sample_header().serial_number);
    ASSERT_EQ(c.records.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same(c.records[i], records[i]);
    }
    // Saving what was read gives the same file again.
    ASSERT_TRUE(save_capture(path("b.jsonl"), c.header, c.records, existing_file::refuse, error)) << error;
    // Compares whole lines, so it also covers what `expect_same` doesn't look at, such as the
    // header line and the decoded text. The second file is made only from what was read out of the
    // first.
    EXPECT_EQ(lines_of(path("a.jsonl")), lines_of(path("b.jsonl")));
}

TEST_F(capture_files, a_line_shows_the_bytes_times_and_decode_for_a_reader)
{
    const std::string line = capture_record_line(sample_records()[0]);
    EXPECT_NE(line.find("\"time\":\"2026-12-16T"), std::string::npos) << line;
    EXPECT_NE(line.find("\"sent\":\"13 3E 02 03 FF\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"answers\":\"00 05 01 D6\""), std::string::npos) << line;
    // The revision is the low byte, then the high byte, each in decimal: 0x0105 has 0x05 low and
    // 0x01 high, hence 05.01, while the same word as one number is 261.
    EXPECT_NE(line.find("\"Value\":\"0x0105 (261): revision 05.01\""), std::string::npos) << line;
    // `capture_record_line` returns the line without its end; whoever writes it adds that. A line
    // end inside the text would split one record into two broken lines.
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(capture_files, reading_decodes_anew_and_ignores_stored_decodes)
{
    std::string error;
    ASSERT_TRUE(save_capture(path("a.jsonl"), sample_header(), sample_records(), existing_file::refuse, error));
    auto lines = lines_of(path("a.jsonl"));
    const auto at = lines[1].find("revision 05.01");
    ASSERT_NE(at, std::string::npos);
    // The replacement is as long as the 14 characters it overwrites and the JSON stays valid, so
    // nothing but the stored decode is changed. If the reader took that text over, 99.99 would
    // turn up in the last check.
    lines[1].replace(at, 14, "revision 99.99");
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    std::istringstream in(text);
    const capture_contents c = read_capture(in);
    ASSERT_TRUE(c.ok()) << c.error;
    EXPECT_EQ(decode(c.records[0]).value, "0x0105 (261): revision 05.01");
}

TEST_F(capture_files, live_writer_appends_and_each_line_is_on_disk_at_once)
{
    capture_writer w;
    ASSERT_TRUE(w.open(path("live.jsonl"), sample_header(), existing_file::refuse)) << w.error();
    const auto records = sample_records();
    ASSERT_TRUE(w.append(records[0]));
    ASSERT_TRUE(w.append(records[1]));
    // The writer is still open here, so what is read back can't depend on `close()` having flushed
    // anything. This is what keeps a live capture usable if the program ends abruptly.
    const capture_contents c = open_capture(path("live.jsonl"));
    ASSERT_TRUE(c.ok()) << c.error;
    ASSERT_EQ(c.records.size(), 2u);
    expect_same(c.records[1], records[1]);
    EXPECT_TRUE(w.close());
    // After `close()` an append reports failure by returning false; it neither throws nor opens
    // the file again.
    EXPECT_FALSE(w.append(records[2]));
}

TEST_F(capture_files, never_replaces_a_file_unless_asked)
{
    const std::string p = path("kept.jsonl");
    write_text(p, "precious\n");
    std::string error;
    EXPECT_FALSE(save_capture(p, sample_header(), sample_records(), existing_file::refuse, error));
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    capture_writer w;
    EXPECT_FALSE(w.open(p, sample_header(), existing_file::refuse));
    EXPECT_NE(w.error().find("already exists"), std::string::npos) << w.error();
    // Checked after both refused attempts, by `save_capture` and by the writer: neither may have
    // truncated or appended to the file before noticing that it exists.
    EXPECT_EQ(lines_of(p), std::vector<std::string>{"precious"});

    ASSERT_TRUE(save_capture(p, sample_header(), sample_records(), existing_file::replace, error)) << error;
    EXPECT_EQ(open_capture(p).records.size(), sample_records().size());
    EXPECT_FALSE(fs::exists(p + ".part"));
    // The same writer whose `open` was refused above is used again, so a failed `open` must leave
    // it able to open later. Replacing starts a new file: the records saved just before are gone.
    ASSERT_TRUE(w.open(p, sample_header(), existing_file::replace)) << w.error();
    w.close();
    EXPECT_TRUE(open_capture(p).records.empty());
}

TEST_F(capture_files, a_file_that_cannot_be_made_or_read_says_why)
{
    std::string error;
    // Uses `replace`, so the failure comes from the folder that doesn't exist and not from the
    // rule about existing files. Missing parent folders are not created.
    EXPECT_FALSE(save_capture(path("no/such/dir.jsonl"), sample_header(), {}, existing_file::replace, error));
    EXPECT_NE(error.find("no/such/dir.jsonl"), std::string::npos) << error;
    const capture_contents c = open_capture(path("missing.jsonl"));
    EXPECT_FALSE(c.ok());
    EXPECT_NE(c.error.find("cannot open"), std::string::npos) << c.error;
}

TEST_F(capture_files, a_cut_file_keeps_every_whole_line_before_the_cut)
{
    std::string error;
    ASSERT_TRUE(save_capture(path("a.jsonl"), sample_header(), sample_records(), existing_file::refuse, error));
    const auto lines = lines_of(path("a.jsonl"));
    // Header, two whole records, then half of the third.
    const std::string cut = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(0, lines[3].size() / 2);
    std::istringstream in(cut);
    const capture_contents c = read_capture(in);
    EXPECT_EQ(c.error_line, 4u);
    EXPECT_EQ(c.error, "line 4: the file ends in the middle of this line (it was cut short); "
                       "the 2 exchanges before it are kept.");
    ASSERT_EQ(c.records.size(), 2u);
    expect_same(c.records[1], sample_records()[1]);
}

TEST_F(capture_files, a_corrupt_line_is_named_and_what_came_before_is_kept)
{
    std::string error;
    ASSERT_TRUE(save_capture(path("a.jsonl"), sample_header(), sample_records(), existing_file::refuse, error));
    const auto lines = lines_of(path("a.jsonl"));
    // One way to damage the second record's line: the first occurrence of `find` is replaced by
    // `replace`. A null `find` means that `replace` stands for the whole line.
    struct corruption {
        const char* find;
        const char* replace;
        const char* message;
    };
    const corruption table[] = {
        {nullptr, "garbage", "line 3: this line is not a JSON object; the exchange before it is kept."},
        {"\"sent\":\"12 A1 F0 F0\"", "\"sent\":\"12 A1 F0 G0\"",
         "line 3: \"sent\" is not hex bytes like \"13 3E 02\"; the exchange before it is kept."},
        {"\"result\":2,", "", "line 3: \"result\" is missing; the exchange before it is kept."},
        {"\"result\":2", "\"result\":300", "line 3: \"result\" is out of range; the exchange before it is kept."},
        {"\"result\":2", "\"result\":\"2\"", "line 3: \"result\" is not a whole number; the exchange before it is kept."},
        {"\"op\":\"eeprom_byte_write\"", "\"op\":\"teleport\"",
         "line 3: \"op\" \"teleport\" is not an operation this tool knows; the exchange before it is kept."},
        {"\"checksum\":\"additive\"", "\"checksum\":\"md5\"",
         "line 3: \"checksum\" is neither \"crc8\" nor \"additive\"; the exchange before it is kept."},
    };
    for (const auto& t : table) {
        SCOPED_TRACE(t.message);
        std::string bad = lines[2];
        if (t.find) {
            const auto at = bad.find(t.find);
            // Guards the table itself: if the writer's format changed and the text were no longer
            // found, the line would stay intact and the case would test nothing.
            ASSERT_NE(at, std::string::npos);
            bad.replace(at, std::strlen(t.find), t.replace);
        } else {
            bad = t.replace;
        }
        // A good record follows the damaged one. The single record expected below shows that
        // reading stops at the bad line and doesn't skip over it.
        std::istringstream in(lines[0] + "\n" + lines[1] + "\n" + bad + "\n" + lines[3] + "\n");
        const capture_contents c = read_capture(in);
        EXPECT_EQ(c.error, t.message);
        EXPECT_EQ(c.error_line, 3u);
        EXPECT_EQ(c.records.size(), 1u);
    }
}

// Reading stops lexing a line at its "decoded" member: a line cut inside that member is
// still caught, and a member that another writer put after it is still found.
TEST_F(capture_files, the_decoded_member_is_skipped_but_the_line_still_checked)
{
    std::string error;
    ASSERT_TRUE(save_capture(path("a.jsonl"), sample_header(), sample_records(), existing_file::refuse, error));
    const auto lines = lines_of(path("a.jsonl"));
    const std::string head = lines[0] + "\n" + lines[1] + "\n";
    // The searched text is 11 characters long, so adding 14 keeps three characters of what stands
    // inside the decoded object and leaves its braces open.
    const std::string in_decoded = lines[2].substr(0, lines[2].find("\"decoded\":{") + 14);

    std::istringstream cut_mid_file(head + in_decoded + "\n" + lines[3] + "\n");
    capture_contents c = read_capture(cut_mid_file);
    EXPECT_EQ(c.error, "line 3: this line is not a JSON object; the exchange before it is kept.");

    // The same broken line as above, now without a line end and with nothing after it. That alone
    // changes the message from a malformed line to a file that was cut short.
    std::istringstream cut_at_end(head + in_decoded);
    c = read_capture(cut_at_end);
    EXPECT_EQ(c.error, "line 3: the file ends in the middle of this line (it was cut short); the exchange before it is kept.");

    std::string moved = lines[2];
    const auto at = moved.find("\"result\":2,");
    ASSERT_NE(at, std::string::npos);
    moved.erase(at, 11);
    // Inserts before the closing brace, the last character of the line, so the member now comes
    // after all others, "decoded" among them. The 11 characters erased above include the comma
    // that followed the member; the new text brings its own comma in front, so the JSON stays
    // valid.
    moved.insert(moved.size() - 1, ",\"result\":2");
    std::istringstream reordered(head + moved + "\n");
    c = read_capture(reordered);
    EXPECT_TRUE(c.ok()) << c.error;
    ASSERT_EQ(c.records.size(), 2u);
    expect_same(c.records[1], sample_records()[1]);
}

TEST_F(capture_files, a_header_that_is_not_ours_is_refused)
{
    const std::pair<std::string, std::string> table[] = {
        {"", "the file is empty: it holds no capture header."},
        {"{\"format\":\"pcap\"}\n", "line 1: this is not a Brontel capture (format \"pcap\"); no exchange came before it."},
        {"{\"format\":\"brontel-capture\",\"version\":2}\n",
         "line 1: capture format version 2 is not one this tool reads (1); no exchange came before it."},
        {"[1,2]\n", "line 1: this line is not a JSON object; no exchange came before it."},
    };
    for (const auto& [text, message] : table) {
        std::istringstream in(text);
        EXPECT_EQ(read_capture(in).error, message);
    }
}

TEST_F(capture_files, the_documented_example_opens)
{
    std::ifstream doc(std::string(BRONTEL_SOURCE_DIR) + "/docs/capture-format.md");
    if (!doc)
        GTEST_SKIP() << "the documentation is not reachable from here";
    std::string text, line;
    bool inside = false;
    while (std::getline(doc, line)) {
        // `rfind` with position 0 looks only at the start of the line, so this is a "starts with"
        // test. Fences of other blocks leave `inside` false; the first "```json" sets it, and the
        // next fence ends the loop, so later blocks are not read.
        if (line.rfind("```", 0) == 0) {
            if (inside)
                break;
            inside = line == "```json";
            continue;
        }
        if (inside)
            text += line + "\n";
    }
    std::istringstream in(text);
    const capture_contents c = read_capture(in);
    ASSERT_TRUE(c.ok()) << c.error;
    // Ties this test to the document: its first JSON block must be a header and two exchanges, the
    // second with a bad checksum. Whoever edits the example has to keep that or change these
    // checks.
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(decode(c.records[1]).checksum.state, checksum_state::bad);
}

// The capture writes and reads every field of the record's list: one missed on either
// path would come back at its default.
TEST(capture_fields, every_field_survives_a_capture_line)
{
    const exchange_record r = every_field_changed();
    const exchange_record fresh;
    const auto sent = field_texts(r), defaults = field_texts(fresh);
    // Checks the test's own premise: a field that still had its default would compare equal below
    // even if the capture had dropped it.
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_NE(sent[i], defaults[i]);
    std::istringstream in(capture_header_line(capture_header{}) + "\n" + capture_record_line(r) + "\n");
    const capture_contents c = read_capture(in);
    ASSERT_TRUE(c.ok()) << c.error;
    ASSERT_EQ(c.records.size(), 1u);
    EXPECT_EQ(field_texts(c.records[0]), sent);
    // The bytes are compared separately, because `field_texts` covers only what `visit_fields`
    // visits and `every_field_changed` sets the bytes apart from it.
    EXPECT_EQ(c.records[0].bytes, r.bytes);
}

// Only the "decoded" member goes unread: a line must still be one record and nothing more.
TEST_F(capture_files, a_line_holding_more_than_one_record_is_refused)
{
    std::string error;
    ASSERT_TRUE(save_capture(path("a.jsonl"), sample_header(), sample_records(), existing_file::refuse, error));
    const auto lines = lines_of(path("a.jsonl"));
    const std::string table[] = {
        lines[2] + lines[3],  // two records on one line
        lines[2] + " " + lines[3], lines[2] + "garbage", lines[2] + "}", lines[2] + ",{\"n\":9}",
    };
    for (const auto& bad : table) {
        // The cases share their beginning and differ only towards the end of the line, so the
        // trace shows the last 40 characters.
        SCOPED_TRACE(bad.substr(bad.size() - 40));
        std::istringstream in(lines[0] + "\n" + lines[1] + "\n" + bad + "\n" + lines[4] + "\n");
        const capture_contents c = read_capture(in);
        EXPECT_EQ(c.error, "line 3: this line is not a JSON object; the exchange before it is kept.");
        EXPECT_EQ(c.records.size(), 1u);
    }
    // Blanks after the record are still a whole line.
    std::istringstream padded(lines[0] + "\n" + lines[1] + " \t\r\n");
    // The carriage return before the line end counts as a blank too, so a record line that ends in
    // CRLF is accepted.
    EXPECT_TRUE(read_capture(padded).ok());
}

TEST_F(capture_files, a_directory_or_a_file_without_line_ends_is_not_a_capture)
{
    capture_contents c = open_capture(dir.string());
    EXPECT_EQ(c.error, "cannot open '" + dir.string() + "': is a directory");
    EXPECT_TRUE(c.records.empty());

    // An endless stream of zero bytes: read up to the bound, not until memory runs out.
    c = open_capture("/dev/zero");
    EXPECT_EQ(c.error, "line 1: longer than 16 MiB without a line end: this is not a capture; "
                       "no exchange came before it.");
    // `problem` is the bare finding; `error` is the same text followed by what became of the
    // exchanges before it.
    EXPECT_EQ(c.problem, "line 1: longer than 16 MiB without a line end: this is not a capture");
}

// Replacing a capture: the old file stays until the new one is whole, under a name of
// its own (a NAME.part of someone else's is left alone), with the old file's
// permissions, and through a symbolic link into the file it points to.
TEST_F(capture_files, replacing_keeps_the_mode_the_link_and_other_files)
{
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permissions and symbolic links";
#endif
    const std::string p = path("c.jsonl");
    write_text(p, "old\n");
    // Read and write for the owner only. New files usually get wider permissions, so a replacement
    // that didn't copy the old mode would be noticed below.
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    write_text(p + ".part", "someone else's\n");
    std::string error;
    ASSERT_TRUE(save_capture(p, sample_header(), sample_records(), existing_file::replace, error)) << error;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(open_capture(p).records.size(), sample_records().size());
    EXPECT_EQ(lines_of(p + ".part"), std::vector<std::string>{"someone else's"});
    // The two entries are the capture and the foreign ".part" file; any third one would be a
    // temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "no temporary left";

    const std::string link = path("link.jsonl");
    // The link's target is relative, so it counts from the folder that holds the link and not from
    // the test's working directory. A save that resolved it wrongly would miss `c.jsonl`.
    fs::create_symlink("c.jsonl", link);
    // Saves one record where the file held four, so the count read through `p` tells the new
    // content from the old.
    ASSERT_TRUE(save_capture(link, sample_header(), {sample_records()[0]}, existing_file::replace, error)) << error;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(open_capture(p).records.size(), 1u) << "written into the link's target";
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);

    const std::string dangling = path("dangling.jsonl");
    fs::create_symlink("missing/x.jsonl", dangling);
    EXPECT_FALSE(save_capture(dangling, sample_header(), sample_records(), existing_file::replace, error));
    // Compares only the start of the message, again by `rfind` at position 0; whatever follows
    // "cannot be followed" is left open.
    EXPECT_EQ(error.rfind("cannot replace '" + dangling +
                              "': it is a symbolic link to 'missing/x.jsonl', which "
                              "cannot be followed",
                          0),
              0u)
        << error;
    // The failed save must not have put a regular file in the link's place.
    EXPECT_TRUE(fs::is_symlink(dangling));
}
