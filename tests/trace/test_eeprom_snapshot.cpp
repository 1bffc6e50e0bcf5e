// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "protocol/Ovax_proto.h"
#include "tests/support/Sim_port.h"
#include "tests/support/Temp_dir.h"
#include "trace/Eeprom_snapshot.h"

namespace {

// Takes snapshots of a simulated supply's EEPROM through the protocol engine, saves and compares
// them, and restores them onto the supply. A snapshot of the wanted state and one of the live
// state go into plan_restore, and carry_out_restore then writes the plan through an eeprom_port.
// The simulator starts from a known word at each address, so the checks can compute what should be
// read back. The comparison and guard tests use hand-built snapshots and need no engine. The fault
// tests arm the simulator only after the plan is made, so the fault hits the restore itself.
std::array<std::uint16_t, 256> known_eeprom()
{
    std::array<std::uint16_t, 256> e;
    // Each address gets its own word, from 0x1000 at 0 to 0x16F9 at 255 (0x1000 + 1785), so a word
    // read from the wrong address can't match by chance.
    for (std::size_t a = 0; a < e.size(); ++a)
        e[a] = static_cast<std::uint16_t>(0x1000 + a * 7);
    return e;
}

// An engine connected to an in-process supply on a virtual clock.
struct supply_on_engine {
    // The flag goes to both the supply and the engine, because the two ends must use the same mode
    // to understand each other. It overwrites bus_timered in the cfg passed in, and the eeprom
    // contents are overwritten too.
    explicit supply_on_engine(bool bus_timered, supply_config cfg = {})
    {
        cfg.bus_timered = bus_timered;
        cfg.eeprom = known_eeprom();
        auto p = std::make_unique<sim_port>(cfg);
        // Taken before the move below, as p can't be used to reach the port afterwards.
        port = p.get();
        engine.attach_port(std::move(p));
        engine.set_modes(bus_timered, bus_timered);
        // An ASSERT can't be used in a constructor because it returns from the function, so a
        // failed connect is recorded and the test body still runs.
        EXPECT_TRUE(engine.connect("sim"));
    }
    simulated_supply& supply() { return port->supply(); }
    // The port adapter lives only for this call, and the identity comes from the connected engine.
    // Both ends of a range count, and the default range covers the 256 addresses.
    eeprom_snapshot snapshot(eeprom_range r = {})
    {
        engine_eeprom_port ep(engine);
        return take_snapshot(ep, identity_of(engine), r);
    }

    ovax_protocol engine;
    // Not an owning pointer: the port was handed to the engine, so this is valid only while the
    // engine keeps it.
    sim_port* port = nullptr;
};

// The real supply cannot be made to fail a single address's read: this one fails where told.
class failing_reads : public eeprom_port {
public:
    // Keeps a reference to the wrapped port, which must therefore outlive this object.
    failing_reads(eeprom_port& to, std::uint8_t at) : inner(to), bad(at) {}
    int read_word(std::uint8_t a, std::optional<std::uint16_t>& w) override
    {
        if (a == bad) {
            // Clears whatever the caller's variable held, so that an old word can't pass for the
            // result of the failed read.
            w.reset();
            return err_timeout;
        }
        return inner.read_word(a, w);
    }
    // Writes are passed on for the bad address as well; only its reads fail.
    int write_word(std::uint8_t a, std::uint16_t w) override { return inner.write_word(a, w); }

private:
    eeprom_port& inner;
    std::uint8_t bad;
};

// Gives one address to each class: 0x00 identity, 0x10 calibration, 0x20 setting. Other addresses
// get a default eeprom_naming, which the comparison treats as an ordinary difference and not as
// specific to a unit.
eeprom_names classes_for_test()
{
    return [](std::uint8_t a, std::optional<std::uint16_t>) {
        if (a == 0x00)
            return eeprom_naming{"SERIAL_LO", eeprom_class::identity, {}};
        if (a == 0x10)
            return eeprom_naming{"VOUT_TRIM", eeprom_class::calibration, {}};
        if (a == 0x20)
            return eeprom_naming{"VOUT_LIMIT", eeprom_class::setting, {}};
        return eeprom_naming{};
    };
}

class SnapshotBothModes : public ::testing::TestWithParam<bool> {};

TEST_P(SnapshotBothModes, EveryWordEqualsTheSupplysAndTwoExchangesAnAddress)
{
    supply_on_engine s(GetParam());
    int exchanges = 0;
    // Subscribed once the fixture has connected, so the exchanges of connecting stay out of the
    // count. The 512 expected below are then two for each of the 256 addresses, with none spent on
    // the identity.
    auto sub = s.engine.subscribe_records([&](const exchange_record&) { ++exchanges; });
    const eeprom_snapshot snap = s.snapshot();
    EXPECT_TRUE(snap.complete);
    ASSERT_EQ(snap.cells.size(), 256u);
    for (const auto& [a, c] : snap.cells) {
        ASSERT_TRUE(c.word) << int(a);
        EXPECT_EQ(*c.word, known_eeprom()[a]) << int(a);
    }
    EXPECT_EQ(exchanges, 2 * 256);
    // Only the first seven elements are compared; whatever follows them in the model field doesn't
    // matter here.
    EXPECT_EQ(std::string(snap.model.begin(), snap.model.begin() + 7), "OV-1200");
    EXPECT_EQ(snap.bus_timers, GetParam());
}

TEST_P(SnapshotBothModes, RestoreWritesOnlyWhatDiffersAndUndoPutsItBack)
{
    supply_on_engine s(GetParam());
    const eeprom_snapshot original = s.snapshot({0x00, 0x3F});
    eeprom_snapshot wanted = original;
    // With the known contents, 0x05 goes from 0x1023 (0x1000 + 5 * 7) to 0xBEEF and 0x20 from
    // 0x10E0 to 0x0042. The other 62 words of the range stay equal and must not be planned.
    wanted.cells[0x05].word = 0xBEEF;
    wanted.cells[0x20].word = 0x0042;
    const eeprom_snapshot live = s.snapshot({0x00, 0x3F});
    // No names are given, so no address counts as identity or calibration and the default
    // permissions are enough.
    const restore_plan plan = plan_restore(wanted, live, {}, {});
    ASSERT_EQ(plan.writes.size(), 2u);
    EXPECT_EQ(plan.writes[0].address, 0x05);
    EXPECT_EQ(plan.writes[0].from, known_eeprom()[5]);
    EXPECT_EQ(plan.writes[0].to, 0xBEEF);

    std::vector<std::uint8_t> written;
    // Listens to the engine and not to the report, so the later check covers the writes really
    // sent: one for each planned address, in ascending order.
    auto sub = s.engine.subscribe_records([&](const exchange_record& r) {
        if (r.op == exchange_op::eeprom_word_write)
            written.push_back(static_cast<std::uint8_t>(r.eeprom_address));
    });
    // Built from the live snapshot taken before the restore, since the old words are gone from the
    // supply once the plan is carried out.
    const eeprom_snapshot undo = undo_snapshot(live, plan);
    engine_eeprom_port ep(s.engine);
    const restore_report r = carry_out_restore(ep, plan, wanted);
    EXPECT_TRUE(r.ok()) << r.failure;
    EXPECT_TRUE(r.final_read);
    EXPECT_EQ(written, (std::vector<std::uint8_t>{0x05, 0x20}));
    EXPECT_EQ(s.supply().eeprom_word(0x05), 0xBEEF);

    // The way back is planned against a fresh reading. The earlier live snapshot still holds the
    // old words, so a plan made from it would find nothing to write.
    const restore_plan back = plan_restore(undo, s.snapshot({0x00, 0x3F}), {}, {});
    EXPECT_TRUE(carry_out_restore(ep, back, undo).ok());
    EXPECT_TRUE(compare_snapshots(original, s.snapshot({0x00, 0x3F})).same(true));
}

INSTANTIATE_TEST_SUITE_P(Modes, SnapshotBothModes, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "BusTimered" : "Untimed"; });

TEST(Snapshot, AWordThatCannotBeReadIsUnreadableWithItsCodeNotZero)
{
    supply_on_engine s(false);
    engine_eeprom_port ep(s.engine);
    failing_reads fr(ep, 0x03);
    // Both ends count, so {0, 7} gives eight cells. The failure at 3 leaves a cell with no word
    // and an error code, and reading goes on with 4.
    const eeprom_snapshot snap = take_snapshot(fr, identity_of(s.engine), {0, 7});
    ASSERT_EQ(snap.cells.size(), 8u);
    EXPECT_FALSE(snap.cells.at(3).word);
    EXPECT_EQ(snap.cells.at(3).error, err_timeout);
    EXPECT_TRUE(snap.cells.at(4).word);

    std::string error;
    // A trip through the JSON text must keep the missing word missing and its code intact, not
    // turn it into a zero that a restore could write.
    const auto back = parse_snapshot(snapshot_json(snap), "mem", error);
    ASSERT_TRUE(back) << error;
    EXPECT_FALSE(back->cells.at(3).word);
    EXPECT_EQ(back->cells.at(3).error, err_timeout);
    EXPECT_EQ(back->model, snap.model);
}

TEST(Snapshot, AHangUpStopsItIncomplete)
{
    supply_config cfg;
    supply_on_engine s(true, cfg);
    // Counted from the bytes already received, because connecting has used some. The line drops 40
    // bytes into the snapshot, far short of the whole EEPROM.
    s.supply().faults().hang_up_after = s.supply().bytes_received() + 40;
    const eeprom_snapshot snap = s.snapshot();
    EXPECT_FALSE(snap.complete);
    EXPECT_LT(snap.cells.size(), 256u);
    ASSERT_FALSE(snap.cells.empty());
    // Cells are ordered by address, so the last one is where reading stopped. Unlike the single
    // timeout above, a lost port ends the snapshot.
    EXPECT_EQ(snap.cells.rbegin()->second.error, err_no_port);
}

TEST(Snapshot, SavedFileReadsBackAndIsNeverReplacedUnasked)
{
    temp_dir dir;
    supply_on_engine s(false);
    const eeprom_snapshot snap = s.snapshot({0x10, 0x1F});
    const std::string path = dir.path.string() + "/unit.json";
    std::string error;
    ASSERT_TRUE(save_snapshot(path, snap, false, error, classes_for_test())) << error;
    // The third argument permits replacing a file. Without it a second save to the same path must
    // fail and say that the file exists.
    EXPECT_FALSE(save_snapshot(path, snap, false, error));
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    EXPECT_TRUE(save_snapshot(path, snap, true, error)) << error;
    const auto back = load_snapshot(path, error);
    ASSERT_TRUE(back) << error;
    EXPECT_TRUE(compare_snapshots(snap, *back).same(true));
    EXPECT_EQ(back->firmware, snap.firmware);
    // Only the file: no temporary left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path.string()), {}), 1);
}

TEST(Snapshot, BadFilesAreRefusedWithTheReason)
{
    // Each row pairs an input with a fragment that its error must contain. The address 0x100, for
    // instance, is one above the highest 8-bit address and is reported as word 1, so entries are
    // counted from one.
    struct row {
        const char* text;
        const char* reason;
    } rows[] = {
        {"not json", "not JSON"},
        {R"({"format":"brontel-capture"})", "not an EEPROM snapshot"},
        {R"({"format":"brontel-eeprom-snapshot","version":2})", "version 2"},
        {R"({"format":"brontel-eeprom-snapshot","version":1,"supply":{"model_bytes":"4F","serial_number_bytes":"","firmware":"0x0105"},"words":[{"address":"0x100","word":"0x0001"}]})",
         "word 1: \"address\""},
        {R"({"format":"brontel-eeprom-snapshot","version":1,"supply":{"model_bytes":"4F","serial_number_bytes":"","firmware":"0x0105"},"words":[{"address":"0x01","word":"0x0001"},{"address":"0x01","word":"0x0002"}]})",
         "appears twice"},
        {R"({"format":"brontel-eeprom-snapshot","version":1,"supply":{"model_bytes":"ZZ","serial_number_bytes":"","firmware":"0x0105"},"words":[]})",
         "hex byte pairs"},
    };
    for (const row& r : rows) {
        std::string error;
        EXPECT_FALSE(parse_snapshot(r.text, "f.json", error)) << r.text;
        EXPECT_NE(error.find(r.reason), std::string::npos) << error;
        // Searching backwards from position 0 can match only at the very start, so this checks
        // that the message begins with the source name.
        EXPECT_EQ(error.rfind("f.json: ", 0), 0u) << error;
    }
    temp_dir dir;
    std::string error;
    EXPECT_FALSE(load_snapshot(dir.path.string(), error));
    EXPECT_NE(error.find("is a directory"), std::string::npos) << error;
}

// An address given without a word becomes an unreadable cell with err_timeout. If an address is
// listed twice, the later entry wins. Model and serial number are left at their defaults.
eeprom_snapshot with_words(std::initializer_list<std::pair<std::uint8_t, std::optional<std::uint16_t>>> words)
{
    eeprom_snapshot s;
    for (const auto& [a, w] : words)
        s.cells[a] = eeprom_cell{w, w ? 0 : err_timeout};
    return s;
}

TEST(Diff, ClassesUnreadableAndOneSidedAddresses)
{
    const auto a = with_words({{0x00, 0x1111}, {0x10, 0x2222}, {0x20, 0x3333}, {0x21, 0x4444}, {0x30, std::nullopt}, {0x40, 1}});
    const auto b = with_words({{0x00, 0x1112}, {0x10, 0x2223}, {0x20, 0x3334}, {0x21, 0x4444}, {0x30, 0x0001}, {0x41, 1}});
    // Of the addresses on both sides, 0x20 and 0x30 differ, 0x00 and 0x10 differ but belong to the
    // unit, and 0x21 is equal: 2 + 2 + 1 gives the five compared. 0x40 and 0x41 are each on one
    // side only and aren't counted.
    const eeprom_diff d = compare_snapshots(a, b, classes_for_test());
    ASSERT_EQ(d.differing.size(), 2u);
    EXPECT_EQ(d.differing[0].address, 0x20);
    EXPECT_EQ(d.differing[0].naming.name, "VOUT_LIMIT");
    EXPECT_EQ(d.differing[1].address, 0x30); // unreadable on one side: cannot be equal
    ASSERT_EQ(d.unit_specific.size(), 2u);
    EXPECT_EQ(d.unit_specific[0].address, 0x00);
    EXPECT_EQ(d.unit_specific[1].address, 0x10);
    ASSERT_EQ(d.only_a.size(), 1u);
    EXPECT_EQ(d.only_a[0].address, 0x40);
    ASSERT_EQ(d.only_b.size(), 1u);
    EXPECT_EQ(d.only_b[0].address, 0x41);
    EXPECT_EQ(d.compared, 5u);
    EXPECT_EQ(d.equal, 1u);

    // The last argument turns the separate treatment off, so 0x00 and 0x10 join 0x20 and 0x30 in
    // one list.
    const eeprom_diff all = compare_snapshots(a, b, classes_for_test(), true);
    EXPECT_EQ(all.differing.size(), 4u);
    EXPECT_TRUE(all.unit_specific.empty());

    const auto c = with_words({{0x00, 0x1112}, {0x10, 0x2223}});
    const auto e = with_words({{0x00, 0x1111}, {0x10, 0x2222}});
    // Only identity and calibration words differ here. same(false) overlooks them, while
    // same(true) counts them.
    EXPECT_TRUE(compare_snapshots(c, e, classes_for_test()).same(false));
    EXPECT_FALSE(compare_snapshots(c, e, classes_for_test()).same(true));
}

TEST(Restore, GuardsRefuseOtherSuppliesAndUnitSpecificAddresses)
{
    auto file = with_words({{0x00, 0x1111}, {0x10, 0x2222}, {0x20, 0x3333}, {0x21, std::nullopt}});
    auto live = with_words({{0x00, 0x1112}, {0x10, 0x2223}, {0x20, 0x3334}, {0x21, 0x0005}});
    // Both sides need the same model and serial number at first, or the whole plan would be
    // refused before the classes of single addresses matter.
    file.model = live.model = {'O', 'V'};
    file.serial_number = live.serial_number = {'1'};

    restore_plan p = plan_restore(file, live, classes_for_test(), {});
    EXPECT_TRUE(p.refusal.empty());
    ASSERT_EQ(p.writes.size(), 1u);
    EXPECT_EQ(p.writes[0].address, 0x20);
    ASSERT_EQ(p.refused.size(), 2u);
    EXPECT_EQ(p.unreadable, (std::vector<std::uint8_t>{0x21}));

    restore_permissions both;
    both.identity = both.calibration = true;
    // Three and not four: the permissions admit 0x00 and 0x10 beside 0x20, but the file has no
    // word to write at 0x21.
    EXPECT_EQ(plan_restore(file, live, classes_for_test(), both).writes.size(), 3u);

    live.model = {'U', '-'};
    p = plan_restore(file, live, classes_for_test(), {});
    EXPECT_NE(p.refusal.find("model"), std::string::npos);
    restore_permissions model;
    model.other_model = true;
    EXPECT_TRUE(plan_restore(file, live, classes_for_test(), model).refusal.empty());

    // Puts the model back, so that the serial number is the only thing left to cause a refusal.
    live.model = file.model;
    live.serial_number = {'2'};
    EXPECT_NE(plan_restore(file, live, classes_for_test(), {}).refusal.find("serial number"), std::string::npos);
}

struct fault_row {
    const char* name;
    // Points to the member of supply_faults that holds the address to spoil, so one test body
    // serves the different kinds of fault.
    int supply_faults::*field;
    bool bus_timered;
    const char* says;
};

class RestoreFaults : public ::testing::TestWithParam<fault_row> {};

TEST_P(RestoreFaults, EachInjectedFaultStopsTheRunAndIsReported)
{
    const fault_row& row = GetParam();
    supply_on_engine s(row.bus_timered);
    const eeprom_snapshot live = s.snapshot({0x00, 0x0F});
    eeprom_snapshot wanted = live;
    // One write before the faulty address, one on it and one after. This shows that the first is
    // verified, the second reported and the third never sent.
    for (std::uint8_t a : {std::uint8_t{0x02}, std::uint8_t{0x06}, std::uint8_t{0x09}})
        wanted.cells[a].word = static_cast<std::uint16_t>(0xA500 + a);
    const restore_plan plan = plan_restore(wanted, live, {}, {});
    ASSERT_EQ(plan.writes.size(), 3u);
    // Set after the snapshot and the plan, so that only the restore meets the fault.
    s.supply().faults().*row.field = 0x06;

    engine_eeprom_port ep(s.engine);
    const restore_report r = carry_out_restore(ep, plan, wanted);
    EXPECT_FALSE(r.ok());
    ASSERT_TRUE(r.failed);
    EXPECT_EQ(*r.failed, 0x06);
    // For a corrupted write the word sent to 0x06 is 0xA506, and 0xA5F9 is that word with its low
    // byte inverted.
    EXPECT_NE(r.failure.find(row.says), std::string::npos) << r.failure;
    EXPECT_EQ(r.verified, (std::vector<std::uint8_t>{0x02}));
    EXPECT_EQ(r.not_written, (std::vector<std::uint8_t>{0x09}));
    EXPECT_EQ(s.supply().eeprom_word(0x09), known_eeprom()[9]);
}

// A refused write is reported as a failed acknowledgement only in the timed mode. In the untimed
// mode it shows up when the word is read back, just like a dropped write.
INSTANTIATE_TEST_SUITE_P(
    Faults, RestoreFaults,
    ::testing::Values(fault_row{"DroppedTimed", &supply_faults::eeprom_drop_write, true, "read back"},
                      fault_row{"DroppedUntimed", &supply_faults::eeprom_drop_write, false, "read back"},
                      fault_row{"CorruptedTimed", &supply_faults::eeprom_corrupt_write, true, "read back 0xA5F9"},
                      fault_row{"CorruptedUntimed", &supply_faults::eeprom_corrupt_write, false, "read back 0xA5F9"},
                      fault_row{"RefusedTimed", &supply_faults::eeprom_refuse_write, true, "failed (ack)"},
                      fault_row{"RefusedUntimed", &supply_faults::eeprom_refuse_write, false, "read back"}),
    [](const ::testing::TestParamInfo<fault_row>& i) { return std::string(i.param.name); });

TEST(Range, ParsesAndRefuses)
{
    // Both ends belong to the range, so 0 to 255 is 256 addresses and a single number is a range
    // of one.
    EXPECT_EQ(parse_eeprom_range("0-255")->size(), 256u);
    EXPECT_EQ(parse_eeprom_range("0x10-0x1F")->first, 0x10);
    EXPECT_EQ(parse_eeprom_range("7")->size(), 1u);
    // Refused are empty text, missing or non-numeric ends, a first address above the last, an end
    // past 255 and a second dash.
    for (const char* bad : {"", "-", "5-3", "0-256", "a-b", "1-2-3", "0x-1"})
        EXPECT_FALSE(parse_eeprom_range(bad)) << bad;
}

} // namespace
