// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/Exchange_record.h"
#include "protocol/Frame_rules.h"
#include "trace/Words.h"

// What one exchange means, worked out from its record: from the bytes wherever they tell
// (so a capture taken with an older decoder reads right with this one), and from the
// record's fields for what the bytes cannot tell (direction of an ambiguous address
// byte, the modes, the recovery's share of the bytes). Decoding is on demand: a view
// keeps records and decodes the rows it shows.

// Between two answer bytes the supply may take at most this long.
inline constexpr auto between_bytes_limit_us = static_cast<std::int32_t>(frame_rules::between_bytes_limit.count());

enum class checksum_state : std::uint8_t {
    none,     // the frame layout carries no checksum
    ok,       // received equals expected
    bad,      // received differs from expected
    missing,  // the layout carries one, but the exchange ended before it was on the line
};

struct checksum_verdict {
    checksum_kind kind = checksum_kind::none;
    checksum_state state = checksum_state::none;
    bool has_expected = false;
    std::uint8_t expected = 0;
    std::uint8_t received = 0; // the byte on the line (for a write, the host's own)
    bool from_host = false;    // a write's checksum, sent by the host
};

// The acknowledge rules of a bus-timered exchange.
struct ack_verdict {
    bool checked = false;    // bus-timered frames only; untimed replies are not judged
    int wrong_at = -1;       // frame offset whose answer broke the rules
    std::uint8_t sent = 0;   // the byte at that offset
    std::uint8_t answer = 0; // what came back
    std::uint8_t expected = 0;
    int stopped_at = -1;     // a write the supply ended early with 0xFF (not an error)
    int unanswered_at = -1;  // the byte that got no answer (time-out)
};

struct decoded_field {
    std::string label;
    std::string text;
};

struct decoded_exchange {
    std::string operation;     // "word read", "block write", "stray bytes", ...
    bool has_address = false;
    std::uint8_t address_byte = 0; // the address is address_byte & 0xFE, bit 0 the read bit
    bool read = false;
    bool has_command = false;
    std::uint8_t command = 0;
    std::string command_name;  // "firmware revision", "command 0x5A"; empty without a frame
    std::string value;         // one line: the word, the block, the identification
    checksum_verdict checksum;
    ack_verdict ack;
    std::int8_t result = 0;
    std::string result_text;   // "OK" or "code 4: COM device has timed out ..."
    std::optional<std::int32_t> latency_us;
    std::optional<std::int32_t> max_gap_us;
    bool gap_over_limit = false;
    std::uint16_t recovery_cycles = 0;
    vbyte recovery_discarded;  // what the recovery received and threw away
    vbyte trailing;            // bytes after the reply (and after any recovery)
    vbyte stray;               // an exchange_op::stray or undecoded record's bytes
    std::string explanation;   // what happened, in sentences a user understands

    bool failed() const { return result != 0 || checksum.state == checksum_state::bad; }
    // Label and text of every field that applies, in reading order, for a details pane
    // and for a capture's human-readable part.
    std::vector<decoded_field> fields() const;
};

struct register_map;
// With a register map, the words of the registers it describes read by their names and
// scaled values (register_value in trace/Register_map.h).
decoded_exchange decode(const exchange_record& r, const register_map* map = nullptr);

// Parts of decode, cheap enough for every record of a long run.
checksum_verdict judge_checksum(const exchange_record& r);
// Last request byte to first answer byte; in a bus-timered exchange, whose answers come
// while the request is still going out, first byte out to first answer byte.
std::optional<std::int32_t> reply_latency_us(const exchange_record& r);

// Pieces the columns of a table can use without a full decode.
std::string_view operation_name(exchange_op op);      // "word read"
std::string_view operation_key(exchange_op op);       // "word_read" (captures)
std::optional<exchange_op> operation_from_key(std::string_view key);
std::string_view context_key(exchange_context c);     // "command", "connect", "scan"
std::optional<exchange_context> context_from_key(std::string_view key);
std::string command_name(std::uint8_t command);       // "supply modes", "command 0x5A"
// The command code of the frame, if it got that far (the bytes, else the record's field).
std::optional<std::uint8_t> command_of(const exchange_record& r);
std::string_view undecoded_reason_key(undecoded_reason reason);  // "not_a_frame" (captures)
std::optional<undecoded_reason> undecoded_reason_from_key(std::string_view key);
// Why observed bytes are undecoded, as a sentence.
std::string_view undecoded_reason_text(undecoded_reason reason);
// "CRC-8 0xD6 OK", "additive bad: expected 0xA9, received 0xAA", "none".
std::string checksum_text(const checksum_verdict& v);
// The firmware revision word as the window shows it ("%02i.%02i"), with the digit
// subtraction of a "U" model (additive checksum kind).
std::string firmware_text(std::uint16_t word, bool u_model);
// The same for the supply's model text: a "U" model is one whose text begins with "U".
std::string model_firmware_text(std::uint16_t word, const std::string& model);
