// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The fuzz target's input format, shared by the target (which replays an input) and
// the seed maker (which records one from the simulated supply).
//
// An input is one stream of tokens read front to back, as the driver and the port need
// them: the driver takes an operation and its arguments, the port takes what the line
// does at each call. A token is a byte; `escape` followed by `escape` is the byte
// `escape` itself, `escape` followed by anything else is a fault (a write refused, an
// answer that never came, an open that failed, a recovery that could not write). The
// end of the input is a fault too, and ends the run at the next operation.
//
// Port calls and their tokens:
//   open         one token: a fault fails the open
//   write_byte   one token: a fault refuses the byte; any value sends it
//   write        one token, likewise for the whole block
//   read_byte    one token: the answer, or a fault for a time-out
//   read(n)      a count k, then min(k, n) answer tokens (a fault ends them early)
//   read_waiting a count k, then k tokens: bytes already waiting on the line
//   resync       a count k: one sync byte goes out, k tokens come back; a fault
//                throws err_no_port before anything goes out
//   close        nothing

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fuzz_script {

inline constexpr std::uint8_t escape = 0xA5;
inline constexpr std::uint8_t fault_mark = 0x00;  // escape, then this, writes a fault

// Operations of the driver: the first token of each, modulo op_count.
enum op : std::uint8_t {
    op_word,          // command, read, low, high
    op_eeprom_word,   // address, read, low, high
    op_eeprom_byte,   // address, read, byte
    op_block,         // command, read, length low, length high (bit 0); a write's data bytes
    op_bus_switch,    // on
    op_set_modes,     // bit 0 bus timers, bit 1 checksums
    op_firmware,
    op_model,
    op_serial,
    op_refresh,
    op_connect,       // n: "COM<n>" (0: the empty name)
    op_scan,
    op_close,
    op_new_port,      // 0: detach the port (none attached); else attach a fresh one
    op_address,       // low, high
    op_drain,         // the monitor takes the log
    op_count
};

// Reads tokens from an input.
class reader {
public:
    reader(const std::uint8_t* data, std::size_t size) : at(data), end(data + size) {}
    // A byte, or none for a fault (or the end of the input).
    std::optional<std::uint8_t> token()
    {
        if (at == end)
            return std::nullopt;
        std::uint8_t b = *at++;
        if (b != escape)
            return b;
        if (at == end)
            return std::nullopt;
        b = *at++;
        if (b == escape)
            return escape;
        return std::nullopt;
    }
    // A byte where a fault means 0.
    std::uint8_t value() { return token().value_or(0); }
    bool done() const { return at == end; }

private:
    const std::uint8_t* at;
    const std::uint8_t* end;
};

// Writes tokens into an input.
struct writer {
    std::vector<std::uint8_t> out;
    void byte(std::uint8_t b)
    {
        out.push_back(b);
        if (b == escape)
            out.push_back(escape);
    }
    void fault()
    {
        out.push_back(escape);
        out.push_back(fault_mark);
    }
};

} // namespace fuzz_script
