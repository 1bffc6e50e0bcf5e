// SPDX-License-Identifier: GPL-3.0-or-later
#include "protocol/Frame_rules.h"

#include <array>

namespace frame_rules {

namespace {

// Entry i is what remains of i after eight shift steps, so crc8 needs one lookup per byte. Entry 1
// reaches 0x80 after seven steps and becomes 0x07 at the eighth.
constexpr std::array<std::uint8_t, 256> make_crc_table()
{
    std::array<std::uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        auto r = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x07 : r << 1);
        t[static_cast<std::size_t>(i)] = r;
    }
    return t;
}
constexpr auto crc_table = make_crc_table();

} // namespace

// An empty span gives 0.
std::uint8_t crc8(bytes b)
{
    std::uint8_t r = 0;
    for (std::uint8_t x : b)
        r = crc_table[static_cast<std::uint8_t>(r ^ x)];
    return r;
}

// Bytes 01 02 sum to 03 and give FD; carries past eight bits are dropped.
std::uint8_t additive_checksum(bytes b)
{
    std::uint8_t s = 0;
    for (std::uint8_t x : b)
        s = static_cast<std::uint8_t>(s + x);
    return static_cast<std::uint8_t>(-s);
}

std::uint8_t checksum(bytes b, bool crc)
{
    return crc ? crc8(b) : additive_checksum(b);
}

// A bus-timered word takes 5 bytes with checksums and 4 without; a 16-byte block takes 18. An
// untimed read is 2 bytes whatever its length.
std::size_t request_size(bool read, bool word, std::uint16_t length, const frame_modes& m)
{
    if (!m.bus_timers)
        return read ? 2u : 2u + length;
    return 2u + length + (word && m.checksums ? 1u : 0u);
}

std::optional<std::uint8_t> expected_ack(bool read, std::size_t offset)
{
    if (read)
        return offset == 0 ? std::optional<std::uint8_t>(read_ack) : std::nullopt;
    return static_cast<std::uint8_t>(offset & 0xFF);
}

// Equality is tested first, so a write's 0xFF at offset 255 is ok, while at offset 3 it is
// stopped.
ack_state judge_ack(bool read, std::size_t offset, std::uint8_t answer)
{
    const std::optional<std::uint8_t> want = expected_ack(read, offset);
    if (!want || answer == *want)
        return ack_state::ok;
    if (!read && write_stopped_at(offset, answer))
        return ack_state::stopped;
    return ack_state::wrong;
}

std::size_t expected_answers(bool read, bool word, std::uint16_t length, std::size_t frame_size, const frame_modes& m)
{
    if (!m.bus_timers)
        return read ? length + 1u : length + 2u;
    if (read)
        return word ? word_reply_answers(m) : length + 1u;
    // Every byte of a write is acknowledged, its checksum included.
    return frame_size;
}

// The reply's acknowledge byte is not covered by the checksum.
std::uint8_t word_reply_checksum(std::uint8_t address_byte, std::uint8_t command, std::uint8_t low, std::uint8_t high,
                                 bool crc)
{
    const std::array<std::uint8_t, 4> b{address_byte, command, low, high};
    return checksum(b, crc);
}

std::optional<std::uint16_t> whole_word(bytes sent, bytes answers, const frame_modes& m)
{
    // This exact size test also keeps the indexing below in range, since answers[3] is read only
    // in the four-byte layout.
    if (answers.size() != word_reply_answers(m))
        return std::nullopt;
    if (word_checksums(m) &&
        (sent.size() < 2 || word_reply_checksum(sent[0], sent[1], answers[1], answers[2], m.crc) != answers[3]))
        return std::nullopt;
    // Low byte first: answers 00 34 12 give 0x1234. answers[0] is not judged here.
    return static_cast<std::uint16_t>(answers[1] | (answers[2] << 8));
}

} // namespace frame_rules
