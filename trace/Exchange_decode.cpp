// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Exchange_decode.h"

#include "trace/Register_map.h"

#include <algorithm>
#include <cstdio>

#include "port/Ovax_com_except.h"
#include "protocol/Commands.h"
#include "protocol/Frame_rules.h"

namespace {

// Turns a recorded exchange with the supply into plain statements: operation, address, command,
// value, checksum and acknowledge verdicts, timing and one explanation in sentences. decode() is
// the way in; stray, undecoded and connect_resync records hold no frame to judge, so it words them
// from their raw bytes and returns early. For the others it fixes the direction, cuts the record
// into a frame_view, and then runs the checksum, acknowledge and value steps in that order, since
// later steps read what earlier ones put into the decoded_exchange. fields() flattens the result
// into label and text rows. The key functions translate enumerators to fixed strings and back.
struct op_names {
    exchange_op op;
    std::string_view key;
    std::string_view name;
};

// Searched from the top by operation_name, operation_key and operation_from_key, so the order of
// rows carries no meaning but each key must stay unique. An operation without a row reads as
// "unknown operation" with the key "unknown", and that key does not translate back.
constexpr op_names op_table[] = {
    {exchange_op::word_read, "word_read", "word read"},
    {exchange_op::word_write, "word_write", "word write"},
    {exchange_op::eeprom_select, "eeprom_select", "EEPROM select"},
    {exchange_op::eeprom_word_read, "eeprom_word_read", "EEPROM word read"},
    {exchange_op::eeprom_word_write, "eeprom_word_write", "EEPROM word write"},
    {exchange_op::eeprom_byte_read, "eeprom_byte_read", "EEPROM byte read"},
    {exchange_op::eeprom_byte_write, "eeprom_byte_write", "EEPROM byte write"},
    {exchange_op::block_read, "block_read", "block read"},
    {exchange_op::block_write, "block_write", "block write"},
    {exchange_op::firmware, "firmware", "firmware read"},
    {exchange_op::identification, "identification", "identification read"},
    {exchange_op::connect_resync, "connect_resync", "link recovery"},
    {exchange_op::stray, "stray", "stray bytes"},
    {exchange_op::undecoded, "undecoded", "undecoded bytes"},
};

// A key's position is the numeric value of its exchange_context, in both directions. Reordering
// this list without the enumeration would silently swap meanings.
constexpr std::string_view context_keys[] = {"command", "connect", "scan"};

std::string word_text(std::uint16_t w)
{
    return hex_word(w) + " (" + std::to_string(w) + ")";
}

std::string plural(std::size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Word operations carry one 16-bit word, and this answer decides where the data bytes are cut, how
// many answers are expected and whether a checksum is judged. The default is true, so a new
// operation with another layout must be listed among the false cases.
bool is_word_op(exchange_op op)
{
    switch (op) {
    case exchange_op::block_read:
    case exchange_op::block_write:
    case exchange_op::identification:
    case exchange_op::connect_resync:
    case exchange_op::stray:
    case exchange_op::undecoded: return false;
    default: return true;
    }
}

// The operations whose command byte is reached on behalf of an EEPROM address; for them the
// register map's name and scaling of the command are not used. eeprom_select is left out on
// purpose of this test: it counts as an ordinary word command here.
bool is_eeprom_op(exchange_op op)
{
    return op == exchange_op::eeprom_word_read || op == exchange_op::eeprom_word_write ||
           op == exchange_op::eeprom_byte_read || op == exchange_op::eeprom_byte_write;
}

// The direction. Most operations fix it; a byte write also fetches the current word
// first, so there the address byte's read bit tells.
bool reads(const exchange_record& r)
{
    switch (r.op) {
    case exchange_op::word_read:
    case exchange_op::eeprom_word_read:
    case exchange_op::eeprom_byte_read:
    case exchange_op::block_read:
    case exchange_op::firmware:
    case exchange_op::identification: return true;
    // Bit 0 of the first host byte is the read bit: 0x17 is a read, 0x16 a write. With no host
    // bytes the record counts as a write.
    case exchange_op::eeprom_byte_write: return !r.bytes.first.empty() && (r.bytes.first[0] & 1) != 0;
    default: return false;
    }
}

// The bytes from up to, not including, to, cut down to what exists. Callers rely on this for
// truncated exchanges: asking for 1 to 3 of a two-byte reply gives one byte, and a start past the
// end gives an empty vector.
vbyte slice(const vbyte& v, std::size_t from, std::size_t to)
{
    // from has to be limited first, because std::clamp needs its lower bound to be no greater than
    // its upper one.
    from = std::min(from, v.size());
    to = std::clamp(to, from, v.size());
    return vbyte(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(to));
}

frame_rules::frame_modes modes_of(const exchange_record& r)
{
    return {r.bus_timers, r.checksums, r.crc_checksum};
}

std::uint8_t checksum_of(const exchange_record& r, const vbyte& bytes)
{
    return frame_rules::checksum(bytes, r.crc_checksum);
}

std::string kind_name(checksum_kind k)
{
    return std::string(checksum_kind_name(k));
}

// The identification block's text fields end at their first zero byte, as the window
// shows them.
std::string id_text(const vbyte& block, std::size_t from, std::size_t count)
{
    // The string_view below points into this copy, so it must be a named local that outlives the
    // call.
    const vbyte part = slice(block, from, from + count);
    return printable_text(up_to_zero(std::string_view(reinterpret_cast<const char*>(part.data()), part.size())));
}

struct frame_view {
    vbyte sent;      // the frame bytes that went out (end byte included, sync bytes not)
    vbyte data;      // a word's or a block's data bytes, as they travelled
    // How many answer bytes the frame rules call for; used to tell a short reply from a full one.
    std::size_t expected_answers = 0;
};

// The frame bytes that went out and the data bytes as they travelled.
frame_view view_frame(const exchange_record& r, bool read)
{
    frame_view f;
    const vbyte& first = r.bytes.first;
    // In bus-timered mode the sync bytes of a recovery are stored behind the frame in the same
    // vector. They are taken off the end so that they are not judged as frame bytes: 7 host bytes
    // with 2 recovery cycles leave a frame of 5. The minimum keeps the subtraction below from
    // wrapping when more cycles than bytes are recorded.
    const std::size_t sync = r.bus_timers ? std::min<std::size_t>(r.recovery_cycles, first.size()) : 0;
    f.sent = slice(first, 0, first.size() - sync);
    const vbyte& ans = r.bytes.second;
    const bool word = is_word_op(r.op);
    // Depends on the length of f.sent, so the sync bytes must be gone by now.
    f.expected_answers = frame_rules::expected_answers(read, word, r.length, f.sent.size(), modes_of(r));
    // Answer 0 of a read belongs to the address byte, so data starts at 1; a written frame opens
    // with address and command, so data starts at 2. A word takes two bytes from there, which
    // leaves its checksum byte out.
    if (read)
        f.data = slice(ans, 1, word ? 3 : ans.size());
    else
        f.data = slice(f.sent, 2, word ? 4 : f.sent.size());
    return f;
}

// Words the value into d.value. Needs d.read, d.has_command, d.command and d.checksum filled in
// already: they choose the wording and whether a word that was read is marked as not trusted.
void decode_value(const exchange_record& r, const frame_view& f, decoded_exchange& d, const register_map* map)
{
    const vbyte& ans = r.bytes.second;
    const bool word = is_word_op(r.op);
    if (!word) {
        // Only a block of the full identification length is split into texts: bytes 0 to 6 are the
        // model and 8 to 15 the serial number, with byte 7 in neither. A shorter one falls through
        // to the hex dump, which also says how many bytes are lacking.
        if (d.read && d.command == ovax_cmd::identification && f.data.size() == ovax_cmd::identification_length) {
            d.value = "model \"" + id_text(f.data, 0, 7) + "\", serial number \"" + id_text(f.data, 8, 8) + "\"";
            return;
        }
        d.value = f.data.empty() ? std::string("no data") : hex_bytes(f.data) + " \"" + printable_text(f.data) + "\"";
        if (d.read && f.data.size() < r.length)
            d.value += ", " + std::to_string(f.data.size()) + " of " + std::to_string(r.length) + " bytes";
        return;
    }

    std::optional<std::uint16_t> w;
    std::string note;
    // The low byte travels first: data 0x34 0x12 is the word 0x1234. If a write broke off before
    // both data bytes went out, the word the record holds is shown instead, with a note that it
    // was not sent in full. A read has no such fallback, since its word can only come from the
    // reply.
    if (f.data.size() >= 2) {
        w = static_cast<std::uint16_t>(f.data[0] | (f.data[1] << 8));
    } else if (!d.read && r.value_valid) {
        w = r.value;
        note = ", not sent in full";
    }
    if (!w) {
        d.value = d.read ? "no word: the reply has " + plural(ans.size(), "byte", "bytes") + " of " +
                               std::to_string(f.expected_answers)
                         : std::string("no word");
        return;
    }
    // A register the map describes reads as every view shows it: name, scaled value, raw.
    if (map && d.has_command && !is_eeprom_op(r.op) && map->find(d.command)) {
        // Returns here, so the fixed notes for known commands further down apply only where the
        // map has no entry.
        d.value = register_value(map, d.command, *w).text;
        if (d.checksum.state == checksum_state::bad && d.read)
            note += ", not trusted: checksum bad";
        d.value += note;
        return;
    }
    d.value = word_text(*w);
    // The record's checksum kind decides how the firmware word is read: without CRC it is taken as
    // a U model, whose word carries an offset that firmware_text subtracts.
    if (d.has_command) {
        if (d.command == ovax_cmd::modes)
            d.value += (*w & ovax_cmd::mode_bus_timers) ? ": bus-timered mode" : ": non-bus-timered mode";
        else if (d.command == ovax_cmd::firmware && d.read)
            d.value += ": revision " + firmware_text(*w, !r.crc_checksum);
        else if (d.command == ovax_cmd::eeprom_select)
            d.value += ": EEPROM address " + hex_byte(static_cast<std::uint8_t>(*w & 0xFF));
    }
    // A negative eeprom_address means that none is known. The command is tested too, so the
    // address is added only to the data word itself and not to another command within the same
    // operation.
    if (is_eeprom_op(r.op) && r.eeprom_address >= 0 && d.command == ovax_cmd::eeprom_data)
        d.value += " at EEPROM address " + hex_byte(static_cast<std::uint8_t>(r.eeprom_address));
    // Only a word that was read is doubted; a written word is known from the host's own side.
    if (d.checksum.state == checksum_state::bad && d.read)
        note += ", not trusted: checksum bad";
    d.value += note;
}

// Compares the checksum byte on the line with the one computed from the other bytes. The verdict
// is left at its defaults when the modes carry no word checksums or the operation is not a word.
checksum_verdict judge_checksum(const exchange_record& r, const frame_view& f, bool read)
{
    checksum_verdict c;
    if (!(frame_rules::word_checksums(modes_of(r)) && is_word_op(r.op)))
        return c;
    c.kind = r.crc_checksum ? checksum_kind::crc8 : checksum_kind::additive;
    const vbyte& s = f.sent;
    // A read's checksum covers the request's address and command bytes together with the two data
    // bytes of the reply. Three answers are enough to compute it and the fourth is the byte
    // received, so a reply of exactly three is "missing" but can still state what was expected.
    if (read) {
        const vbyte& a = r.bytes.second;
        if (a.size() >= 3) {
            c.has_expected = true;
            c.expected = frame_rules::word_reply_checksum(s[0], s[1], a[1], a[2], r.crc_checksum);
        }
        if (a.size() >= 4) {
            c.received = a[3];
            c.state = c.received == c.expected ? checksum_state::ok : checksum_state::bad;
        } else {
            c.state = checksum_state::missing;
        }
        return c;
    }
    // In a write the host sends the checksum: it covers frame bytes 0 to 3 and travels as byte 4.
    // from_host makes checksum_text say "sent" rather than "OK", as the supply has confirmed
    // nothing by it.
    c.from_host = true;
    if (s.size() >= 4) {
        c.has_expected = true;
        c.expected = checksum_of(r, slice(s, 0, 4));
    }
    if (s.size() >= 5) {
        c.received = s[4];
        c.state = c.received == c.expected ? checksum_state::ok : checksum_state::bad;
    } else {
        c.state = checksum_state::missing;
    }
    return c;
}

// Finds the first answer that breaks the acknowledge rules. In bus-timered mode answer i belongs
// to frame byte i, which is why one index serves both vectors. In the other mode nothing is
// judged, checked stays unset and fields() leaves the row out.
void decode_ack(const exchange_record& r, const frame_view& f, decoded_exchange& d)
{
    if (!r.bus_timers || f.sent.empty())
        return;
    ack_verdict& k = d.ack;
    k.checked = true;
    const vbyte& a = r.bytes.second;
    for (std::size_t i = 0; i < a.size() && i < f.sent.size(); ++i) {
        const frame_rules::ack_state state = frame_rules::judge_ack(d.read, i, a[i]);
        if (state == frame_rules::ack_state::wrong) {
            k.wrong_at = static_cast<int>(i);
            k.sent = f.sent[i];
            k.answer = a[i];
            k.expected = frame_rules::expected_ack(d.read, i).value_or(0);
            break;
        }
        if (state == frame_rules::ack_state::stopped) {
            k.stopped_at = static_cast<int>(i);
            break;
        }
        // A read's later answers are data: only its address byte is judged.
        if (d.read)
            break;
    }
    // The number of answers is also the index of the first byte left without one: 3 answers to a
    // 5-byte frame mean byte 3 went unanswered. Only a timeout is read this way; other results may
    // leave fewer answers for other reasons.
    if (r.result == err_timeout && a.size() < f.sent.size()) {
        k.unanswered_at = static_cast<int>(a.size());
        k.sent = f.sent[a.size()];
    }
}

// Needs recovery_cycles and recovery_discarded set. Success is read from the last discarded byte
// alone: a sync byte there means the supply echoed back in step, whatever came before it.
std::string recovery_sentence(const decoded_exchange& d)
{
    std::string s = "The link recovery sent " + plural(d.recovery_cycles, "sync byte", "sync bytes");
    const vbyte& got = d.recovery_discarded;
    // Must come before back(), which is undefined on an empty vector.
    if (got.empty())
        return s + " and the line stayed silent.";
    s += " and discarded " + plural(got.size(), "byte", "bytes") + " (" + hex_bytes(got) + ")";
    if (got.back() == ovax_com::sync_byte)
        return s + "; the supply answered 0xF0, the link is in step again.";
    return s + "; the answers never ended in 0xF0, so it gave up: the line is chattering.";
}

// Words the result code, success included, with the bytes that explain it. Reads d.ack and
// d.checksum, so both must be judged first; the frame_view matters only for err_none, which lets
// the connect_resync case pass an empty one for a failure.
std::string failure_sentence(const exchange_record& r, const decoded_exchange& d, const frame_view& f)
{
    const ack_verdict& k = d.ack;
    switch (r.result) {
    case err_none: {
        if (k.stopped_at >= 0)
            return "The supply ended the write early with 0xFF at byte " + std::to_string(k.stopped_at) +
                   "; the bytes after it were not sent (not an error).";
        // A short untimed reply still arrives here as success, so the shortfall is put into words.
        // For bus-timered exchanges this count is not compared.
        if (!r.bus_timers && r.bytes.second.size() < f.expected_answers)
            return "Completed, but the reply is short: " + std::to_string(r.bytes.second.size()) + " of " +
                   std::to_string(f.expected_answers) + " bytes (untimed replies are not checked).";
        return "Completed.";
    }
    // The detailed sentence needs a verdict the kept bytes support; without one only the result
    // code is reported.
    case err_crc:
        if (d.checksum.state == checksum_state::bad)
            return std::string("The reply's checksum byte was ") + hex_byte(d.checksum.received) + " where " +
                   kind_name(d.checksum.kind) + " gives " + hex_byte(d.checksum.expected) +
                   ": a byte was corrupted on the way, so the word is not trusted.";
        return "The reply's checksum did not match: the word is not trusted.";
    case err_ack:
        // The address byte of a read comes first because index 0 would also satisfy the general
        // test below. A negative wrong_at means that no judged answer was wrong.
        if (k.wrong_at == 0 && d.read)
            return "The supply answered the address byte " + hex_byte(k.sent) + " with " + hex_byte(k.answer) +
                   ", not the acknowledge 0x00: it refused the request.";
        if (k.wrong_at >= 0)
            return "The supply answered byte " + std::to_string(k.wrong_at) + " (" + hex_byte(k.sent) + ") with " +
                   hex_byte(k.answer) + ", not " + hex_byte(k.expected) + ": it refused the frame.";
        return "The supply's answer broke the acknowledge rules.";
    case err_no_port:
        return "No port was open, or the device has gone: nothing went out.";
    case err_timeout:
        if (k.unanswered_at >= 0)
            return "No answer came to byte " + std::to_string(k.unanswered_at) + " (" + hex_byte(k.sent) +
                   ") in time: the supply is silent, has hung up, or answers too late.";
        return "The port timed out: the supply is silent, has hung up, or answers too late.";
    case err_unsupported:
        return "The port does not support what was asked.";
    case err_no_reply:
        // Here third holds what came in after the failed request, not recovery bytes; decode
        // clears d.trailing in the untimed case so they are not told twice.
        if (!r.bytes.third.empty())
            return "Writing the request failed; " + plural(r.bytes.third.size(), "byte", "bytes") +
                   " came in afterwards (" + hex_bytes(r.bytes.third) + ").";
        return "The supply answered nothing: it is silent, has another address, or is in the other mode.";
    default:
        return "The exchange ended with the unknown code " + std::to_string(r.result) + ".";
    }
}

} // namespace

std::string_view operation_name(exchange_op op)
{
    for (const auto& o : op_table)
        if (o.op == op)
            return o.name;
    return "unknown operation";
}

std::string_view operation_key(exchange_op op)
{
    for (const auto& o : op_table)
        if (o.op == op)
            return o.key;
    return "unknown";
}

// The match is exact, including case. An unknown key gives nullopt, which leaves it to the caller
// to decide what to do with it.
std::optional<exchange_op> operation_from_key(std::string_view key)
{
    for (const auto& o : op_table)
        if (o.key == key)
            return o.op;
    return std::nullopt;
}

// A value outside the list gives "unknown" instead of reading past the array.
std::string_view context_key(exchange_context c)
{
    const auto i = static_cast<std::size_t>(c);
    return i < std::size(context_keys) ? context_keys[i] : "unknown";
}

std::optional<exchange_context> context_from_key(std::string_view key)
{
    for (std::size_t i = 0; i < std::size(context_keys); ++i)
        if (context_keys[i] == key)
            return static_cast<exchange_context>(i);
    return std::nullopt;
}

// The fixed names used without a register map. decode() replaces the name by the map's where the
// map describes the command and the operation is not an EEPROM one.
std::string command_name(std::uint8_t command)
{
    switch (command) {
    case ovax_cmd::modes: return "supply modes";
    case ovax_cmd::firmware: return "firmware revision";
    case ovax_cmd::identification: return "identification";
    case ovax_cmd::eeprom_select: return "EEPROM address";
    case ovax_cmd::eeprom_data: return "EEPROM data";
    default: return "command " + hex_byte(command);
    }
}

// The command byte as it went out, or the one the record names when the frame did not get that
// far. None for records that are not a frame.
std::optional<std::uint8_t> command_of(const exchange_record& r)
{
    if (r.op == exchange_op::stray || r.op == exchange_op::connect_resync || r.op == exchange_op::undecoded)
        return std::nullopt;
    // Sync bytes of a recovery follow the frame: the command byte is the frame's only
    // when the frame got that far.
    const std::size_t sync = r.bus_timers ? std::min<std::size_t>(r.recovery_cycles, r.bytes.first.size()) : 0;
    // Three host bytes with 2 recovery cycles are one frame byte and two sync bytes: first[1]
    // would then be a sync byte, so the record's own command is used.
    if (r.bytes.first.size() - sync >= 2)
        return r.bytes.first[1];
    return r.command;
}

// Indexed by the numeric value of undecoded_reason, like context_keys. Here an out-of-range value
// gives "none", which is itself a valid key and translates back to the first reason.
constexpr std::string_view reason_keys[] = {"none", "not_a_frame", "cut_short", "unanswered"};

std::string_view undecoded_reason_key(undecoded_reason reason)
{
    const auto i = static_cast<std::size_t>(reason);
    return i < std::size(reason_keys) ? reason_keys[i] : "none";
}

std::optional<undecoded_reason> undecoded_reason_from_key(std::string_view key)
{
    for (std::size_t i = 0; i < std::size(reason_keys); ++i)
        if (reason_keys[i] == key)
            return static_cast<undecoded_reason>(i);
    return std::nullopt;
}

std::string_view undecoded_reason_text(undecoded_reason reason)
{
    switch (reason) {
    case undecoded_reason::not_a_frame: return "The host's bytes do not follow any frame layout.";
    case undecoded_reason::cut_short: return "The host stopped in the middle of a read frame, before its end byte.";
    case undecoded_reason::unanswered:
        return "No supply answered these host bytes, in the middle of bus-timered traffic.";
    default: return "These bytes make no frame.";
    }
}

// Words a verdict from the side that sent the checksum: a matching one reads "sent" for the host
// and "OK" for the supply, an absent one "not sent" or "missing". The expected value is added to
// an absent one only when enough bytes were there to compute it.
std::string checksum_text(const checksum_verdict& v)
{
    const std::string kind = kind_name(v.kind);
    switch (v.state) {
    case checksum_state::ok: return kind + " " + hex_byte(v.received) + (v.from_host ? " sent" : " OK");
    case checksum_state::bad:
        return kind + " bad: expected " + hex_byte(v.expected) + ", received " + hex_byte(v.received);
    case checksum_state::missing:
        return kind + (v.from_host ? " not sent" : " missing") +
               (v.has_expected ? ": expected " + hex_byte(v.expected) : std::string());
    default: return "none";
    }
}

// The low byte is printed before the dot and the high byte after it. A U model's word has 0x30
// added in each byte: 0x3235 less 0x3030 is 0x0205, shown as "05.02", the same text another model
// gives for 0x0205.
std::string firmware_text(std::uint16_t word, bool u_model)
{
    int r = word;
    if (u_model)
        r -= 0x3030;
    char s[32];
    std::snprintf(s, sizeof s, "%02i.%02i", r & 0xFF, r >> 8);
    return s;
}

// For callers that know the model text: a leading capital U selects the offset form, and an empty
// model counts as not U.
std::string model_firmware_text(std::uint16_t word, const std::string& model)
{
    return firmware_text(word, !model.empty() && model[0] == 'U');
}

// None when no answer was timed, which a negative time marks. With the request done at 900 and the
// first answer at 1500 the latency is 600; with the first answer at 400 and the request done at
// 3000 it is 400.
std::optional<std::int32_t> reply_latency_us(const exchange_record& r)
{
    if (r.first_answer_us < 0)
        return std::nullopt;
    // In a bus-timered exchange the answers interleave with the request, so the first
    // answer comes before the last request byte: count from the first byte out.
    const bool after_request = r.request_done_us >= 0 && r.request_done_us <= r.first_answer_us;
    return r.first_answer_us - (after_request ? r.request_done_us : 0);
}

// For callers that need the verdict alone: rebuilds the direction and the frame view that decode()
// would have at hand, and so reaches the same verdict.
checksum_verdict judge_checksum(const exchange_record& r)
{
    if (r.op == exchange_op::stray || r.op == exchange_op::connect_resync || r.op == exchange_op::undecoded)
        return {};
    const bool read = reads(r);
    return judge_checksum(r, view_frame(r, read), read);
}

// Timing is filled in before the early returns, so the records without a frame carry it too. map
// may be null; names and values then come from the fixed texts.
decoded_exchange decode(const exchange_record& r, const register_map* map)
{
    decoded_exchange d;
    d.operation = operation_name(r.op);
    d.result = r.result;
    d.result_text = result_text(r.result);
    const vbyte& first = r.bytes.first;
    const vbyte& third = r.bytes.third;

    d.latency_us = reply_latency_us(r);
    // A negative gap means none was measured; max_gap_us then stays empty and fields() shows no
    // row for it.
    if (r.max_gap_us >= 0) {
        d.max_gap_us = r.max_gap_us;
        d.gap_over_limit = r.max_gap_us > between_bytes_limit_us;
    }

    // Only the two receiving vectors are joined, in the order second, third; what is in first does
    // not show up in the text.
    if (r.op == exchange_op::stray) {
        d.stray = r.bytes.second;
        d.stray.insert(d.stray.end(), third.begin(), third.end());
        d.value = hex_bytes(d.stray);
        d.explanation = plural(d.stray.size(), "stray byte was", "stray bytes were") +
                        " waiting on the line before the next exchange (" + hex_bytes(d.stray) +
                        "): late or extra answers of an earlier exchange, or noise.";
        return d;
    }

    // Unlike a stray record this one keeps the host's bytes too, joined in front of the supply's.
    // d.value still tells the two sides apart, which the joined bytes cannot.
    if (r.op == exchange_op::undecoded) {
        d.stray = r.bytes.first;
        d.stray.insert(d.stray.end(), r.bytes.second.begin(), r.bytes.second.end());
        d.stray.insert(d.stray.end(), third.begin(), third.end());
        d.value = "host " + (first.empty() ? std::string("nothing") : hex_bytes(first)) + ", supply " +
                  (r.bytes.second.empty() && third.empty()
                       ? std::string("nothing")
                       : hex_bytes(r.bytes.second) + (r.bytes.second.empty() || third.empty() ? "" : " ") +
                             hex_bytes(third));
        d.explanation = std::string(undecoded_reason_text(r.reason)) + " The bytes are kept as they came.";
        // Nothing was exchanged, so nothing succeeded: the result says what the bytes are.
        std::string key(undecoded_reason_key(r.reason));
        std::replace(key.begin(), key.end(), '_', ' ');
        d.result_text = "undecoded: " + key;
        return d;
    }

    // A recovery count of zero means the record did not count separately: each host byte is then
    // taken as a sync byte and everything in third as discarded. With a count, third is split
    // after recovery_bytes.
    if (r.op == exchange_op::connect_resync) {
        d.recovery_cycles = r.recovery_cycles ? r.recovery_cycles : static_cast<std::uint16_t>(first.size());
        const std::size_t got = r.recovery_cycles ? r.recovery_bytes : third.size();
        d.recovery_discarded = slice(third, 0, got);
        d.trailing = slice(third, got, third.size());
        d.explanation = "On open: " + recovery_sentence(d);
        if (r.result != err_none)
            d.explanation += " " + failure_sentence(r, d, frame_view{});
        return d;
    }

    // Set before the judging steps, which read d.read to choose between the two layouts.
    d.read = reads(r);
    const frame_view f = view_frame(r, d.read);
    d.recovery_cycles = r.recovery_cycles;
    // third starts with what the recovery discarded, and the rest came after the reply: 5 bytes
    // with recovery_bytes 3 give 3 discarded and 2 trailing. The minimum covers a count larger
    // than the bytes kept.
    const std::size_t discarded = std::min<std::size_t>(r.recovery_bytes, third.size());
    d.recovery_discarded = slice(third, 0, discarded);
    d.trailing = slice(third, discarded, third.size());
    if (!r.bus_timers && r.result == err_no_reply) {
        // After a failed untimed write, third is what came in afterwards.
        d.trailing.clear();
    }

    if (!f.sent.empty()) {
        d.has_address = true;
        d.address_byte = f.sent[0];
    }
    if (auto c = command_of(r)) {
        d.has_command = true;
        d.command = *c;
        d.command_name = command_name(*c);
        // The condition guards the lookup: find runs only with a map present and outside EEPROM
        // operations, whose data command keeps its fixed name.
        if (const word_register* reg = map && !is_eeprom_op(r.op) ? map->find(*c) : nullptr)
            d.command_name = reg->name;
    }

    // This order is needed: decode_value looks at the checksum verdict to mark a word as not
    // trusted, and failure_sentence reads both verdicts.
    d.checksum = judge_checksum(r, f, d.read);
    decode_ack(r, f, d);
    decode_value(r, f, d, map);

    d.explanation = failure_sentence(r, d, f);
    // The sentence for err_none says nothing of the checksum, so a mismatch the exchange let pass
    // is added here. For err_crc it is already in the sentence.
    if (r.result == err_none && d.checksum.state == checksum_state::bad)
        d.explanation += std::string(" Yet the checksum is bad: ") + checksum_text(d.checksum) + ".";
    if (d.recovery_cycles > 0)
        d.explanation += " " + recovery_sentence(d);
    if (!d.trailing.empty())
        d.explanation += " " + plural(d.trailing.size(), "more byte", "more bytes") + " came after the reply (" +
                         hex_bytes(d.trailing) + "): the supply sent more than was asked for, or answered late.";
    // The 20 ms here and in fields() is plain text, while the test uses between_bytes_limit_us; a
    // change of the limit has to touch all of them.
    if (d.gap_over_limit)
        d.explanation += " A gap of " + format_ms(*d.max_gap_us) + " ms between answer bytes broke the 20 ms rule.";
    return d;
}

// Rows come in a fixed order, and those without content are left out. Operation, Result and
// Explanation are there for every record.
std::vector<decoded_field> decoded_exchange::fields() const
{
    std::vector<decoded_field> out;
    out.push_back({"Operation", operation});
    // Bit 0 is the direction and is masked off the address: 0x17 reads as address 0x16, read.
    if (has_address)
        out.push_back({"Address byte", hex_byte(address_byte) + ": address " + hex_byte(address_byte & 0xFE) +
                                            ((address_byte & 1) ? ", read" : ", write")});
    if (has_command)
        out.push_back({"Command", hex_byte(command) + " " + command_name});
    // Stray and undecoded records fill stray, so their value is labelled as bytes rather than as a
    // value.
    if (!value.empty())
        out.push_back({stray.empty() ? "Value" : "Bytes", value});
    if (has_command)
        out.push_back({"Checksum", checksum_text(checksum)});
    if (ack.checked) {
        // One finding is shown, by rank: a wrong answer before a missing one, and a missing one
        // before an early stop.
        std::string a = "all answers as expected";
        if (ack.wrong_at >= 0)
            a = "byte " + std::to_string(ack.wrong_at) + " (" + hex_byte(ack.sent) + ") answered " + hex_byte(ack.answer) +
                ", expected " + hex_byte(ack.expected);
        else if (ack.unanswered_at >= 0)
            a = "byte " + std::to_string(ack.unanswered_at) + " (" + hex_byte(ack.sent) + ") got no answer";
        else if (ack.stopped_at >= 0)
            a = "stopped by the supply with 0xFF at byte " + std::to_string(ack.stopped_at);
        out.push_back({"Acknowledge", a});
    }
    out.push_back({"Result", result_text});
    if (latency_us)
        out.push_back({"Latency", format_ms(*latency_us, 3) + " ms"});
    if (max_gap_us)
        out.push_back({"Largest gap", format_ms(*max_gap_us, 3) + " ms" +
                                          (gap_over_limit ? ", over the 20 ms limit" : ", within the 20 ms limit")});
    if (recovery_cycles > 0)
        out.push_back({"Recovery", plural(recovery_cycles, "sync byte", "sync bytes") + ", discarded " +
                                       (recovery_discarded.empty() ? std::string("nothing")
                                                                   : hex_bytes(recovery_discarded))});
    if (!trailing.empty())
        out.push_back({"Trailing bytes", hex_bytes(trailing)});
    out.push_back({"Explanation", explanation});
    return out;
}
