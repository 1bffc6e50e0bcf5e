// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Runs the engine's public operations as an input names them and checks, after each,
// what must hold whatever the line did. A broken rule ends the process at once
// (abort), so that the fuzzer keeps the input.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/Fuzz_script.h"
#include "port/Ovax_com_except.h"
#include "protocol/Ovax_proto.h"

namespace fuzz_driver {

// The operation running, for the report of a broken rule.
inline int current_op = -1;

[[noreturn]] inline void broken(const char* rule)
{
    std::fprintf(stderr, "engine rule broken in operation %d: %s\n", current_op, rule);
    std::abort();
}

// A plain function and not assert, so the rules are also checked in builds that define NDEBUG.
inline void check(bool holds, const char* rule)
{
    if (!holds)
        broken(rule);
}

inline bool defined_code(int code)
{
    return code == err_none || code == err_crc || code == err_ack || code == err_no_port || code == err_timeout ||
           code == err_no_reply;
}

// What the port saw during one operation: every byte it was asked to put on the line.
struct wire_tap {
    // Emptied before each operation and compared after it with the first parts of the records. The
    // port must add a byte even when it then refuses it, because refused bytes count on both
    // sides.
    vbyte sent;
};

// Where the driver's operation tokens come from, and how a fresh port is made.
struct session {
    // An empty result stands for a fault or for the end of the input.
    std::function<std::optional<std::uint8_t>()> token;
    std::function<std::unique_ptr<ovax_com>()> new_port;
    // Must be set, and must be the tap that the ports from new_port write to: step uses it without
    // a null test.
    wire_tap* tap = nullptr;
};

// Owns one engine and feeds it operations, while two callbacks collect what the engine reports.
// Both callbacks capture this, so a driver has to stay at the address where it was built.
class driver {
public:
    explicit driver(session s) : io(std::move(s))
    {
        engine.attach_port(io.new_port());
        // Collects the raw bytes of the exchanges; step compares them at its end with the records,
        // which reach the driver by the other callback.
        engine.observer = [this](vbyte f, vbyte s, vbyte t) { seen.push_back({std::move(f), std::move(s), std::move(t)}); };
        records_sub = engine.subscribe_records([this](const exchange_record& r) {
            // This runs inside the engine's call, so the log entry has to be appended before the
            // record is announced.
            check(!engine.transaction_log.empty() && engine.transaction_log.back() == r.bytes,
                  "a record holds the log entry just appended");
            // The count starts at 0 and is not reset between operations, so the first record is
            // number 1 and a gap shows even across operations.
            check(r.number == last_number + 1, "records are numbered one by one");
            last_number = r.number;
            check(defined_code(r.result), "a record's result is a defined code");
            check(r.start_us > 0 && r.end_us >= 0, "a record has its start and end");
            check(r.request_done_us >= -1 && r.first_answer_us >= -1 && r.max_gap_us >= -1,
                  "a record's times are offsets or -1");
            // Both times are -1 or neither is. A single answer at 120 gives 120 and 120 and
            // passes; -1 with 300 breaks the rule.
            check((r.first_answer_us < 0) == (r.last_answer_us < 0) && r.last_answer_us >= r.first_answer_us,
                  "the last answer is not before the first");
            records.push_back(r);
        });
    }

    // Runs operations until the input ends.
    void run()
    {
        // The modulo makes every byte a valid operation: with 16 operations, token 18 runs number
        // 2, op_eeprom_byte.
        while (auto op = io.token())
            step(static_cast<fuzz_script::op>(*op % fuzz_script::op_count));
    }

private:
    // A missing token counts as 0, so an operation begun just before the input ends still gets all
    // its arguments.
    std::uint8_t value() { return io.token().value_or(0); }

    // Takes a snapshot of the log size and modes, runs one operation with its own checks, then
    // applies the rules common to all operations. Those common rules also run after an
    // ovax_com_except, so an operation cut short gets no exemption.
    void step(fuzz_script::op op)
    {
        using namespace fuzz_script;
        current_op = op;
        // The three collections cover one operation only; anything left from the last one would
        // upset the comparisons at the end.
        seen.clear();
        records.clear();
        io.tap->sent.clear();
        const std::size_t log_before = engine.transaction_log.size();
        bool timers = false, sums = false;
        engine.get_modes(timers, sums);
        bool may_clear_log = false;
        try {
            switch (op) {
            case op_word: {
                const std::uint8_t cmd = value();
                const bool read = value() & 1;
                std::uint16_t w = static_cast<std::uint16_t>(value() | (value() << 8));
                const std::uint16_t before = w;
                returned(engine.word_command(cmd, read, w));
                const exchange_record* rec = nullptr;
                // Stray records may stand among the others, so they are passed over and the last
                // remaining record is taken as the command's own.
                for (const exchange_record& r : records)
                    if (r.op != exchange_op::stray)
                        rec = &r;
                check(rec != nullptr, "a word command makes its record");
                // A read changes the word only when its reply carried the whole word.
                check(read && rec->value_valid ? w == rec->value : w == before,
                      "a word command leaves the word unless one came back whole");
                break;
            }
            case op_eeprom_word: {
                const std::uint8_t a = value();
                const bool read = value() & 1;
                std::uint16_t w = static_cast<std::uint16_t>(value() | (value() << 8));
                returned(engine.eeprom_word(a, read, w));
                break;
            }
            case op_eeprom_byte: {
                const std::uint8_t a = value();
                const bool read = value() & 1;
                std::uint8_t b = value();
                returned(engine.eeprom_byte(a, read, b));
                break;
            }
            case op_block: {
                const std::uint8_t cmd = value();
                const bool read = value() & 1;
                // Nine bits of length, 0 to 511, so the input can ask for blocks longer than one
                // byte can count.
                const auto length = static_cast<std::uint16_t>(value() | ((value() & 1) << 8));
                vbyte data;
                if (!read)
                    for (std::uint16_t i = 0; i < length; ++i)
                        data.push_back(value());
                try {
                    returned(engine.block_command(cmd, read, data, length));
                    check(!read || data.size() <= length, "a block read of N returns at most N bytes");
                } catch (const std::invalid_argument&) {
                    check(read && length == 0, "only a block read of nothing is refused");
                    check(engine.transaction_log.size() == log_before, "a refused block logs nothing");
                }
                break;
            }
            case op_bus_switch: {
                const bool on = value() & 1;
                returned(engine.set_supply_bus_timers(on));
                std::vector<const exchange_record*> words;
                // Strays are left out, so words[0] is the read and words[1], if present, the
                // write.
                for (const exchange_record& r : records)
                    if (r.op != exchange_op::stray)
                        words.push_back(&r);
                check(!words.empty() && words.size() <= 2, "the switch is one read and at most one write");
                if (words.size() == 2) {
                    const exchange_record& rd = *words[0];
                    check(rd.result == err_none && rd.value_valid, "the switch writes only a word it read whole");
                    // Only bit 0 may differ from the word read: 0x0006 switched on must be written
                    // as 0x0007, and 0x0007 switched off as 0x0006.
                    const auto want = static_cast<std::uint16_t>(on ? rd.value | 1u : rd.value & ~1u);
                    check(words[1]->command == 0x00 && words[1]->value == want, "the switch writes bit 0 changed");
                } else if (engine.last_error == err_none) {
                    broken("a switch that wrote nothing reports it");
                }
                break;
            }
            case op_set_modes: {
                const std::uint8_t m = value();
                const bool allowed = engine.apply_modes(m & 1, (m & 2) != 0);
                check(allowed == ovax_protocol::modes_allowed(m & 1, (m & 2) != 0), "checksums only with bus timers");
                engine.set_modes(m & 1, (m & 2) != 0);
                // Takes the baseline anew, since this operation may change the modes on purpose;
                // the check after the switch would otherwise compare with the old ones.
                engine.get_modes(timers, sums);
                break;
            }
            case op_firmware:
                // The result is not looked at; the common checks below are the test here.
                engine.firmware_revision();
                break;
            case op_model: {
                std::string m = engine.model();
                check(m.empty() || m.size() == 7, "a model text is 7 bytes or empty");
                break;
            }
            case op_serial: {
                std::string s = engine.serial_number();
                check(s.empty() || s.size() == 8, "a serial number is 8 bytes or empty");
                break;
            }
            case op_refresh:
                // Set before the call, so the looser log check applies even if the call throws.
                may_clear_log = true;
                returned(engine.refresh_identity());
                break;
            case op_connect: {
                const std::uint8_t n = value();
                may_clear_log = true;
                if (!engine.attached_port())
                    break;  // would make a serial port on the machine's own devices
                // A token of 3 asks for "COM3"; 0 asks for the empty name.
                const bool ok = engine.connect(n ? "COM" + std::to_string(n) : std::string());
                // Success is held to both conditions; a failed connect only has to meet the common
                // checks.
                check(!ok || (engine.last_error == err_none && engine.is_open()), "a connect that succeeded is open");
                break;
            }
            case op_scan: {
                may_clear_log = true;
                if (!engine.attached_port())
                    break;
                auto found = engine.scan_ports();
                check(found.size() <= 15 && !engine.is_open(), "a scan leaves the port closed");
                break;
            }
            case op_close:
                if (engine.attached_port())
                    engine.close();
                break;
            case op_new_port:
                if (value() == 0) {
                    engine.close();
                    engine.attach_port(nullptr);
                } else {
                    engine.attach_port(io.new_port());
                }
                break;
            case op_address:
                engine.address = value() | (value() << 8);
                break;
            case op_drain:
                may_clear_log = true;
                engine.transaction_log.clear();
                check(ovax_protocol::crc8({}) == 0 && ovax_protocol::additive_checksum({}) == 0,
                      "checksums of nothing are 0");
                break;
            // Not reached, because run reduces the token modulo op_count; it completes the switch
            // over the enum.
            case op_count:
                break;
            }
        } catch (const ovax_com_except& e) {
            // The one failure that leaves the engine: a recovery that could not write.
            check(e.code == err_no_port, "only err_no_port passes through the engine");
        }
        check(defined_code(engine.last_error), "last_error is a defined code");
        bool timers_now = false, sums_now = false;
        engine.get_modes(timers_now, sums_now);
        check(timers_now == timers && sums_now == sums, "the modes are restored on every path");

        // One log entry per record, each equal to it; the bytes observer saw every
        // exchange's entry (it is not told of the recovery that opens a connect).
        const std::size_t added = engine.transaction_log.size() - std::min(engine.transaction_log.size(), log_before);
        // The log keeps its bounds: there the oldest entries make room for the new.
        std::size_t log_bytes = 0;
        for (const transaction& t : engine.transaction_log)
            log_bytes += t.first.size() + t.second.size() + t.third.size();
        check(engine.transaction_log.size() <= ovax_protocol::log_entries_limit, "the log keeps its bound");
        // Half the byte limit already counts as the bound, because a log that has just dropped old
        // entries can hold less than its limit.
        const bool at_bound = log_before + records.size() > ovax_protocol::log_entries_limit ||
                              log_bytes > ovax_protocol::log_bytes_limit / 2;
        if (may_clear_log || at_bound) {
            // Entries may have been dropped or cleared, so only the upper limit can be checked:
            // the old entries plus one for each record.
            check(engine.transaction_log.size() <= records.size() + log_before, "no log entry without a record");
        } else {
            // With 10 entries before and 3 records there must be 13. The size test is needed as
            // well: a log shrinking from 5 to 4 without records gives added as 0, which alone
            // would match.
            check(engine.transaction_log.size() >= log_before && added == records.size(),
                  "each exchange adds exactly one log entry");
        }
        std::vector<transaction> exchanged;
        vbyte first_all;
        for (const exchange_record& r : records) {
            // The opening recovery of a connect is not sent to the observer, so it is left out of
            // this list, yet its bytes did go out and are still counted in first_all.
            if (r.op != exchange_op::connect_resync)
                exchanged.push_back(r.bytes);
            first_all.insert(first_all.end(), r.bytes.first.begin(), r.bytes.first.end());
        }
        // Order counts as well as content, and stray records are part of both lists.
        check(exchanged == seen, "the observer saw each exchange as it was logged");
        check(first_all == io.tap->sent, "first holds exactly the bytes put on the line");
    }

    // The command runs as the argument, so last_error is read straight after it, before another
    // engine call can change it.
    void returned(int r)
    {
        check(r == engine.last_error, "a command returns last_error");
    }

    session io;
    ovax_protocol engine;
    std::vector<transaction> seen;
    std::vector<exchange_record> records;
    std::uint64_t last_number = 0;
    // Declared last and so destroyed first, while the engine and the lists its callback uses still
    // exist.
    subscription records_sub;
};

} // namespace fuzz_driver
