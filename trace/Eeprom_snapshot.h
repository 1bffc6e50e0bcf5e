// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "port/Ovax_com.h"
#include "trace/Register_map.h"

class ovax_protocol;

// EEPROM snapshots: every word of a supply's EEPROM (or a range of it) with the supply
// it came from, saved as JSON (docs/eeprom-snapshot.md), compared with another snapshot
// or with the supply, and put back with guards, an undo file and verification.

// What a register map says about an EEPROM address. Without a map every address is an
// unnamed word.
struct eeprom_naming {
    std::string name;                      // empty: no name
    std::optional<eeprom_class> cls;       // none: the map does not class it
    std::string value_text;                // the word as the map shows it ("12.034 V"); empty: none
    // Units that must differ between supplies: a diff lists them apart, a restore refuses
    // them unless told.
    bool unit_specific() const { return cls == eeprom_class::identity || cls == eeprom_class::calibration; }
};
// Names an address and, where given, a word at it.
using eeprom_names = std::function<eeprom_naming(std::uint8_t address, std::optional<std::uint16_t> word)>;
// The names of a register map's EEPROM entries; map may be null (every address unnamed).
eeprom_names names_from(const register_map* map);
// A map's identity for a snapshot: "fnv1a64:" and 16 hex digits of its text.
std::string map_hash(const register_map& map);

struct eeprom_cell {
    std::optional<std::uint16_t> word; // none: it could not be read
    int error = 0;                     // why not: the read's result code
};

struct eeprom_snapshot {
    std::string tool;                  // the program that took it
    std::string time;                  // UTC, ISO 8601
    vbyte model;                       // the supply's identification texts, byte for byte
    vbyte serial_number;
    std::uint16_t firmware = 0;
    bool bus_timers = true;
    bool checksums = true;
    std::string map_name;              // the register map used, empty for none
    std::string map_hash;
    bool complete = true;              // false: stopped before its range was read
    std::map<std::uint8_t, eeprom_cell> cells;
};

// The addresses first to last.
struct eeprom_range {
    std::uint8_t first = 0;
    std::uint8_t last = 255;
    std::size_t size() const { return static_cast<std::size_t>(last) - first + 1; }
};
// "A-B" (each decimal or 0x hex, A <= B <= 255) or a single address; empty when not.
std::optional<eeprom_range> parse_eeprom_range(const std::string& text);

// How the snapshot code reaches the supply's EEPROM.
class eeprom_port {
public:
    virtual ~eeprom_port() = default;
    // The word at the address: its result code, word set only when a whole word came back.
    virtual int read_word(std::uint8_t address, std::optional<std::uint16_t>& word) = 0;
    virtual int write_word(std::uint8_t address, std::uint16_t word) = 0;
};

// The engine's EEPROM words (selecting each address as its cache needs).
class engine_eeprom_port : public eeprom_port {
public:
    explicit engine_eeprom_port(ovax_protocol& e) : engine(e) {}
    int read_word(std::uint8_t address, std::optional<std::uint16_t>& word) override;
    int write_word(std::uint8_t address, std::uint16_t word) override;

private:
    ovax_protocol& engine;
};

// The supply's side of a snapshot that is not its EEPROM.
struct snapshot_identity {
    vbyte model;
    vbyte serial_number;
    std::uint16_t firmware = 0;
    bool bus_timers = true;
    bool checksums = true;
    std::string map_name;
    std::string map_hash;
};
snapshot_identity identity_of(const ovax_protocol& engine);

struct snapshot_progress {
    std::size_t done = 0;
    std::size_t total = 0;
    double elapsed_s = 0;
    double remaining_s = 0;   // estimated from the pace so far
};

// A snapshot read one address at a time, for a caller that stays responsive between
// reads (the window) or stops on request (Ctrl-C).
class snapshot_run {
public:
    snapshot_run(eeprom_port& port, const snapshot_identity& who, eeprom_range range);
    // These addresses only, in order (a sparse snapshot, such as an undo file's).
    snapshot_run(eeprom_port& port, const snapshot_identity& who, std::vector<std::uint8_t> addresses);
    // Reads the next address. False once nothing is left to read: the range is done, or
    // the device is gone (the last cell's code then is err_no_port).
    bool step();
    bool done() const { return finished; }
    const eeprom_snapshot& snapshot() const { return snap; }
    eeprom_snapshot take() { return std::move(snap); }
    snapshot_progress progress() const;

private:
    eeprom_port& port;
    std::vector<std::uint8_t> addresses;
    std::size_t next = 0;
    bool finished = false;
    eeprom_snapshot snap;
    std::chrono::steady_clock::time_point started;
};

// Reads every address of the range in order. A word that cannot be read is recorded as
// unreadable with its code. Stops early (complete false) when *stop becomes true or the
// device is gone (the last code then is err_no_port).
eeprom_snapshot take_snapshot(eeprom_port& port, const snapshot_identity& who, eeprom_range range,
                              const std::function<void(const snapshot_progress&)>& progress = {},
                              const std::atomic<bool>* stop = nullptr);

// The JSON text of a snapshot; names come from the map where given.
std::string snapshot_json(const eeprom_snapshot& s, const eeprom_names& names = {});
// Writes the snapshot to path, whole or not at all: through a temporary file in the same
// folder renamed over the target. Refuses an existing path unless replace. False with
// error set when it cannot.
bool save_snapshot(const std::string& path, const eeprom_snapshot& s, bool replace, std::string& error,
                   const eeprom_names& names = {});
// Reads a snapshot file; none with error saying why (file, and what is wrong where).
std::optional<eeprom_snapshot> load_snapshot(const std::string& path, std::string& error);
std::optional<eeprom_snapshot> parse_snapshot(const std::string& text, const std::string& source,
                                              std::string& error);

// One address where two sides differ, or that only one side has.
struct eeprom_difference {
    std::uint8_t address = 0;
    std::optional<eeprom_cell> a, b;   // none: that side does not hold the address
    eeprom_naming naming;
};
struct eeprom_diff {
    std::vector<eeprom_difference> differing;    // held by both, not equal (or unreadable)
    std::vector<eeprom_difference> only_a, only_b;
    std::vector<eeprom_difference> unit_specific; // identity and calibration: expected to differ
    std::size_t compared = 0;                    // addresses both sides hold
    std::size_t equal = 0;
    // Equal when nothing that counts differs: unit-specific addresses count with all.
    bool same(bool all) const
    {
        return differing.empty() && only_a.empty() && only_b.empty() && (!all || unit_specific.empty());
    }
};
// Compares two snapshots address by address. Unit-specific addresses are listed apart
// unless all, when they count as any other.
eeprom_diff compare_snapshots(const eeprom_snapshot& a, const eeprom_snapshot& b, const eeprom_names& names = {},
                              bool all = false);

// What a restore may do that it refuses by default.
struct restore_permissions {
    bool other_model = false;
    bool other_serial = false;
    bool identity = false;
    bool calibration = false;
};

struct planned_write {
    std::uint8_t address = 0;
    std::uint16_t from = 0;   // on the supply now
    std::uint16_t to = 0;     // in the file
    eeprom_naming naming;
};
struct restore_plan {
    std::vector<planned_write> writes;      // only the differing addresses, in order
    std::vector<planned_write> refused;     // differing but of a class not permitted
    std::vector<std::uint8_t> unreadable;   // unreadable in the file or on the supply: left alone
    std::string refusal;                    // why the whole restore is refused (model, serial); empty: not
    bool other_model = false;               // the refusal is of the model (else of the serial number)
};
// The writes that bring the supply (live) to the file's words.
restore_plan plan_restore(const eeprom_snapshot& file, const eeprom_snapshot& live, const eeprom_names& names,
                          const restore_permissions& allowed);

struct restore_report {
    std::vector<std::uint8_t> verified;     // written and read back equal
    std::optional<std::uint8_t> failed;     // the address where it stopped
    std::string failure;                    // what went wrong there (or in the final compare)
    int code = 0;                           // the engine's code of a failed exchange, else 0
    std::vector<std::uint8_t> not_written;  // planned, never attempted
    std::vector<eeprom_difference> final_differences; // the full re-read against the file
    bool final_read = false;                // the full re-read ran
    bool ok() const { return !failed && failure.empty(); }
};
// Carries out a plan one step at a time: each step writes one word, reads it back and
// compares, stopping at the first fault; then each step re-reads one address of the
// file and compares (refused and unreadable addresses aside). The caller has saved the
// undo snapshot first.
class restore_run {
public:
    restore_run(eeprom_port& port, restore_plan plan, const eeprom_snapshot& file);
    // False once the run is over (done, or stopped at a fault).
    bool step();
    // Ends the run before its next step: what is left is reported as not written.
    void stop();
    bool done() const { return finished; }
    const restore_report& report() const { return rep; }
    std::size_t steps_done() const { return write_index + final_index; }
    std::size_t steps_total() const { return plan.writes.size() + final_addresses.size(); }

private:
    void fail_at(std::uint8_t address, std::string why, int code);
    eeprom_port& port;
    restore_plan plan;
    const eeprom_snapshot& file;
    std::vector<std::uint8_t> final_addresses;
    std::size_t write_index = 0;
    std::size_t final_index = 0;
    bool finished = false;
    restore_report rep;
};
restore_report carry_out_restore(eeprom_port& port, const restore_plan& plan, const eeprom_snapshot& file,
                                 const std::atomic<bool>* stop = nullptr);

// The undo snapshot: the supply's words now at the addresses the plan changes.
eeprom_snapshot undo_snapshot(const eeprom_snapshot& live, const restore_plan& plan);

// "0x1A"; a cell as "0x1234" or "unreadable (timeout)".
std::string address_text(std::uint8_t a);
std::string cell_text(const std::optional<eeprom_cell>& c);
