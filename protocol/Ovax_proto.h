// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "port/Ovax_com.h"
#include "port/Ovax_com_except.h"
#include "protocol/Exchange_record.h"
#include "protocol/Listeners.h"
#include "protocol/Triplet.h"

// The record of one exchange:
//  first  - every byte the host put on the line, in order (sync bytes of a recovery too);
//  second - the supply's answers (one per byte handed over in bus-timers mode, the whole
//           reply otherwise);
//  third  - bytes received outside the answers proper: the answers of a recovery, then
//           the trailing bytes.
using transaction = triplet<vbyte, vbyte, vbyte>;

// What the engine knows of the supply from its latest identification, kept as it came
// and given without going to the line.
struct supply_identity {
    static constexpr std::size_t block_size = 16;
    // The firmware word, when its read brought the whole word.
    std::optional<std::uint16_t> firmware;
    // The identification block, byte for byte (zero bytes included), when all 16 came:
    // bytes 0 to 6 the model, 7 unused, 8 to 15 the serial number.
    std::optional<std::array<std::uint8_t, block_size>> block;
    bool crc_checksum = true;  // the checksum kind it chose: CRC-8, else additive

    bool complete() const { return firmware && block; }
    vbyte model_bytes() const;  // empty without the block
    vbyte serial_bytes() const;
};

// How the latest connect ended.
enum class connect_state : std::uint8_t {
    none,         // no connect yet
    identified,   // the port opened and the supply gave its whole identification
    no_answer,    // the port opened, but the identification did not come back whole
    open_failed,  // the port did not open (why says why)
    gone,         // the port opened, but the device went away during the open
};

struct connect_outcome {
    connect_state state = connect_state::none;
    std::string port;      // the name connect was given
    open_failure why;      // open_failed: the port's reason
    std::int8_t code = 0;  // no_answer: the read's code; err_no_reply when it ended short
    bool identified() const { return state == connect_state::identified; }
    bool port_open() const { return state == connect_state::identified || state == connect_state::no_answer; }
};

// The protocol engine: builds request frames, moves them over the attached port, judges
// the answers and logs every exchange. Single-threaded; every operation blocks until
// the supply has answered or the port's read time-outs have expired.
//
// Command operations return last_error widened to int (0 = success, see
// Ovax_com_except.h for the codes) and do not throw for line errors. The one exception
// that passes through is err_no_port from a recovery that cannot write its sync byte
// (device gone); the transaction of that exchange is logged before it leaves.
class ovax_protocol {
public:
    ovax_protocol();
    ~ovax_protocol();
    ovax_protocol(const ovax_protocol&) = delete;
    ovax_protocol& operator=(const ovax_protocol&) = delete;

    // Word commands. command: its low 8 bits are the command code. data: the word to
    // write, or where the word read is stored (left as passed when the reply is not
    // complete).
    int word_command(int command, bool read, std::uint16_t& data);
    // A word read that says whether the whole word came back: the word, or none (then
    // last_error says why; err_no_reply for a reply that ended short without an error).
    std::optional<std::uint16_t> read_word(int command);
    // Whether the latest word exchange (word_command, eeprom_word, eeprom_byte) carried
    // its whole word: for a read, the reply held it; for a write, it went out answered.
    bool last_word_complete() const { return word_complete; }
    // EEPROM word at an 8-bit address (selects it with 0xA0 unless cached, then 0xA1).
    int eeprom_word(std::uint8_t address, bool read, std::uint16_t& data);
    // EEPROM byte: the low byte of the word at the address. A write keeps the word's
    // previous low byte as the new high byte.
    int eeprom_byte(std::uint8_t address, bool read, std::uint8_t& data);
    // Block (string) command: a write sends all of data (length is ignored); a read asks
    // for length bytes (1 or more; std::invalid_argument otherwise) and leaves the data
    // bytes received in data. Never carries a checksum byte.
    int block_command(std::uint8_t command, bool read, vbyte& data, std::uint16_t length);

    // Switches the supply itself into bus-timered mode (on) or out of it: reads the mode
    // word (command 0x00), sets or clears its bit 0 and writes it back, in the modes in
    // force now (those the supply is still in). Writes nothing when the read fails, or
    // when it ends without error but short of a whole word; that case returns and leaves
    // err_no_reply, so the result always says whether the switch went out.
    int set_supply_bus_timers(bool on);

    // Stores both flags as given (checksums take effect only in bus-timered mode).
    void set_modes(bool bus_timers, bool checksums);
    // The host's rule for the two: checksums go only with bus timers.
    static bool modes_allowed(bool bus_timers, bool checksums) { return bus_timers || !checksums; }
    // set_modes for a pair the rule allows; false, changing nothing, for checksums
    // without bus timers. What the front ends call.
    bool apply_modes(bool bus_timers, bool checksums);
    void get_modes(bool& bus_timers, bool& checksums) const;
    bool is_open() const { return connected; }
    // Closes the attached port; the port object stays attached for the next connect.
    void close();

    // Cached; read with command 0x3E when not known yet. 0 when the read fails.
    std::uint16_t firmware_revision();
    // Model and serial-number texts from the 16-byte identification block (command
    // 0x3F), read on first use; empty when the read fails.
    std::string model();
    std::string serial_number();
    // Forgets the identification, the EEPROM address and the log, and reads again.
    std::int8_t refresh_identity();
    // The identification as last read; no I/O.
    supply_identity identity() const;

    // Opens the named port, re-synchronises the link and identifies the supply.
    // True when the port opened and the supply answered every identification read.
    bool connect(std::string name);
    // How the latest connect ended, for every front end to tell the same story: a true
    // connect whose identification came back short is no_answer here.
    const connect_outcome& last_connect() const { return connect_end; }
    // Tries "COM1" ... "COM15"; returns those where a supply answered. Leaves the port
    // closed.
    std::vector<std::string> scan_ports();

    // Attaches a port object the engine then owns, in place of the serial port that
    // the first connect would create; connect reuses it (close, then open). Meant for
    // tests and for ports of other kinds.
    void attach_port(std::unique_ptr<ovax_com> p) { port = std::move(p); }
    ovax_com* attached_port() const { return port.get(); }
    // How the first connect makes its port when none is attached; unset, a port that
    // opens serial devices ("COMn" found in /dev) and network ports by their names.
    void set_port_factory(port_factory make) { make_port = std::move(make); }
    // Why the latest connect could not open its port (reason none when it could, or
    // before any connect).
    open_failure open_error() const { return port ? port->open_error() : open_failure{}; }
    // The checksum kind that the last identification chose: true CRC-8, false additive.
    bool uses_crc_checksum() const { return crc_checksum; }
    const std::string& connected_port_name() const { return port_name; }

    // The supply's bus address; its low byte is byte 0 of every frame.
    int address = 0x12;
    // Outcome of the latest exchange or connect.
    std::int8_t last_error = err_none;
    // Called with copies of the three members of each exchange's transaction.
    std::function<void(vbyte, vbyte, vbyte)> observer;
    // Each listener is called with the fuller record of every entry the engine appends
    // to transaction_log, just before the operation that made it returns (or throws).
    // The engine keeps none of them. The listener stays until the subscription goes.
    [[nodiscard]] subscription subscribe_records(std::function<void(const exchange_record&)> listener)
    {
        return record_listeners.subscribe(std::move(listener));
    }
    // Exchanges not yet shown, oldest first. The window drains it after every handler;
    // for a caller that never does, the oldest entries go once there are more than
    // log_entries_limit of them, or more than log_bytes_limit bytes in all.
    std::deque<transaction> transaction_log;
    static constexpr std::size_t log_entries_limit = 4096;
    static constexpr std::size_t log_bytes_limit = 16u << 20;

    // Checksums over a byte sequence.
    static std::uint8_t crc8(const vbyte& bytes);
    static std::uint8_t additive_checksum(const vbyte& bytes);

private:
    // The request frame for the current address, modes and checksum kind. For a write,
    // data holds at least length bytes.
    vbyte build_request(std::uint8_t command, bool read, vbyte data, std::uint16_t length);
    std::uint8_t frame_checksum(vbyte& frame);
    std::uint8_t checksum(const vbyte& bytes) const;
    bool check_word_reply(const vbyte& sent, const vbyte& answered) const;

    // Times of one exchange as the record counts them, kept whether or not anyone
    // observes records (a few clock reads per exchange).
    struct exchange_clock;

    transaction exchange(vbyte frame, bool read, std::uint16_t length, exchange_record& rec);
    transaction exchange_timed(const vbyte& frame, bool read, exchange_record& rec, exchange_clock& clk);
    transaction exchange_untimed(const vbyte& frame, bool read, std::uint16_t length, exchange_clock& clk);
    // The untimed reply: as the port's read of count bytes, except that a reply that
    // never begins is given up after the request's own line time plus 210 ms.
    vbyte read_reply(std::size_t request_size, int count, exchange_clock& clk);
    void notify(const transaction& t) const;
    bool port_ready() const { return port && port->is_opened(); }
    // Takes bytes left on the line, and those still arriving with them, and logs them as
    // an entry of their own.
    void take_stray_bytes();
    // Appends t to transaction_log, within its bounds, and hands its record to the
    // record listeners.
    void log_transaction(transaction t, exchange_record& rec);
    void bound_log();
    exchange_record new_record(exchange_op op, std::uint8_t command, std::uint16_t length) const;

    // word_command's work; complete says whether the reply carried the whole word.
    int word_access(exchange_op op, int command, bool read, std::uint16_t& data, bool& complete,
                    std::int16_t eeprom = -1);
    int block_access(exchange_op op, std::uint8_t command, bool read, vbyte& data, std::uint16_t length);
    bool select_eeprom(std::uint8_t address);
    std::int8_t read_identity();

    bool bus_timers = true;
    bool checksums = true;
    std::uint32_t firmware_cache = 0;
    bool crc_checksum = true;
    std::uint16_t eeprom_address = 0xFFFF;
    bool connected = false;
    std::string port_name;
    std::string model_cache;
    std::string serial_cache;
    // The identity kept whole beside the texts.
    bool firmware_whole = false;
    std::optional<std::array<std::uint8_t, supply_identity::block_size>> id_block;
    bool word_complete = false;
    connect_outcome connect_end;
    listener_list<const exchange_record&> record_listeners;
    // Bytes in transaction_log as last counted, plus those appended since.
    std::size_t log_bytes = 0;
    std::unique_ptr<ovax_com> port;
    port_factory make_port;
    // What the engine is running its exchanges for, and how many it has run.
    exchange_context context = exchange_context::command;
    std::uint64_t records_made = 0;
};
