// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/Simulated_supply.h"

#include <algorithm>

#include "protocol/Commands.h"

namespace {

// Plays the supply's side of the serial line on the caller's clock. receive gathers host bytes
// into a frame; a bus-timered supply answers them one by one in timed_byte, an untimed one answers
// the whole frame in answer_untimed once the line falls silent. emit queues answers with their due
// times and take_answers hands them over. Writes reach mode, eeprom_sel, the EEPROM or registers
// through apply_write, and read_data reads them back. advance has to run before a new byte is
// judged, because silence is what ends a write and applies it. Fixed commands are kept out of
// registers, so neither words nor waves override them.
bool fixed_command(std::uint8_t c)
{
    return c == ovax_cmd::modes || c == ovax_cmd::firmware || c == ovax_cmd::identification ||
           c == ovax_cmd::eeprom_select || c == ovax_cmd::eeprom_data;
}

sim_bytes word_bytes(std::uint16_t w)
{
    // Low byte first: 0x0105 gives 0x05, then 0x01.
    return {static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8)};
}

// The field has a fixed width: a short text is filled up with zeros, a long one cut. ABC in a
// width of 7 gives three letters and four zeros.
void put_text(sim_bytes& out, const std::string& text, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
}

} // namespace

// The frame rules below (checksums, acknowledges, the end byte, the reply layouts) are
// written here again on purpose, bit by bit rather than from a table, and not taken from
// protocol/Frame_rules.h: the simulated supply is the independent oracle the engine and
// the decoders are tested against, so a fault in the shared rules must not be copied
// into it.
simulated_supply::simulated_supply(supply_config c) : cfg(std::move(c))
{
    mode = cfg.bus_timered ? ovax_cmd::mode_bus_timers : 0;
    for (const auto& [command, word] : cfg.words)
        if (!fixed_command(command))
            registers[command] = word_bytes(word);
}

// Works from the top bit down and starts from 0. The cast drops the bit shifted out: the single
// byte 0x01 moves up to 0x80 in seven rounds, and the eighth gives 0x07.
std::uint8_t simulated_supply::crc8(const sim_bytes& bytes)
{
    std::uint8_t r = 0;
    for (std::uint8_t b : bytes) {
        r ^= b;
        for (int k = 0; k < 8; ++k)
            r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x07 : r << 1);
    }
    return r;
}

std::uint8_t simulated_supply::additive(const sim_bytes& bytes)
{
    unsigned s = 0;
    for (std::uint8_t b : bytes)
        s += b;
    // The checksum brings the sum to a multiple of 256: 0x12 and 0x21 add up to 0x33 and give
    // 0xCD. The outer mask turns 256 into 0 when the sum is already such a multiple.
    return static_cast<std::uint8_t>((256 - (s & 0xFF)) & 0xFF);
}

std::uint8_t simulated_supply::checksum(const sim_bytes& bytes) const
{
    return additive_checksum() ? additive(bytes) : crc8(bytes);
}

std::uint8_t simulated_supply::wrong(std::uint8_t expected)
{
    // Never 0xFF: to a write that would read as a legitimate "stop".
    auto v = static_cast<std::uint8_t>(expected ^ 0x80);
    // 0x02 goes out as 0x82; 0x7F would turn into 0xFF, so 0x7E is sent, which is still wrong.
    return v == end_byte ? 0x7E : v;
}

std::optional<sim_bytes> simulated_supply::stored(std::uint8_t command) const
{
    auto it = registers.find(command);
    if (it == registers.end())
        return std::nullopt;
    return it->second;
}

sim_bytes simulated_supply::identification() const
{
    sim_bytes id;
    put_text(id, cfg.model, 7);
    id.push_back(0);
    put_text(id, cfg.serial, 8);
    return id;
}

sim_bytes simulated_supply::read_data(std::uint8_t command, sim_time at) const
{
    if (auto w = cfg.waves.find(command); w != cfg.waves.end() && !fixed_command(command))
        return word_bytes(w->second.value_at(at));
    switch (command) {
    case ovax_cmd::modes: return word_bytes(mode);
    case ovax_cmd::firmware: return word_bytes(cfg.firmware_word());
    case ovax_cmd::identification: return identification();
    case ovax_cmd::eeprom_select: return word_bytes(eeprom_sel);
    case ovax_cmd::eeprom_data: return word_bytes(cfg.eeprom[eeprom_sel]);
    default: break;
    }
    auto s = stored(command);
    return s ? *s : word_bytes(0);
}

void simulated_supply::emit(std::uint8_t b, sim_time at)
{
    // Answers leave in order, even when the delay is changed while some are queued.
    sim_time due = std::max(at + cfg.faults.delay, last_due);
    last_due = due;
    answers.push_back({b, due});
    // The bus timer runs from when the answer leaves, so a long delay does not end the frame while
    // the host still waits for it.
    frame.last_out = due;
}

std::optional<sim_time> simulated_supply::silence_deadline() const
{
    if (!frame.open)
        return std::nullopt;
    if (!bus_timered())
        return frame.last_in + untimed_silence;
    return std::max(frame.last_in, frame.last_out) + bus_timer;
}

std::optional<sim_time> simulated_supply::next_deadline() const
{
    if (hung)
        return std::nullopt;
    std::optional<sim_time> d = silence_deadline();
    if (!answers.empty() && (!d || answers.front().due < *d))
        d = answers.front().due;
    return d;
}

void simulated_supply::advance(sim_time now)
{
    now = std::max(now, clock);
    // The frame ends at its own deadline, not at now, so its answers get the same times however
    // late the caller asks.
    if (auto d = silence_deadline(); d && *d <= now)
        end_frame_on_silence(*d);
    clock = now;
}

std::vector<supply_answer> simulated_supply::take_answers(sim_time now, std::size_t max)
{
    advance(now);
    std::vector<supply_answer> out;
    while (!answers.empty() && answers.front().due <= clock && out.size() < max) {
        out.push_back(answers.front());
        answers.pop_front();
    }
    return out;
}

void simulated_supply::receive(std::uint8_t b, sim_time at)
{
    at = std::max(at, clock);
    advance(at);
    // A silent supply returns before the count below, so with both faults set it does not hang up.
    if (hung || cfg.faults.silent)
        return;
    ++received;
    if (cfg.faults.hang_up_after != 0 && received >= cfg.faults.hang_up_after) {
        hung = true;
        answers.clear();
        frame = frame_state{};
        return;
    }
    if (!frame.open) {
        // A sync byte counts as one only between frames; inside a frame it is handled like other
        // bytes.
        if (b == sync_byte) {
            emit(sync_byte, at);
            if (cfg.faults.chatter)
                emit(chatter_byte, at);
            return;
        }
        frame = frame_state{};
        frame.open = true;
        frame.read = (b & 1) != 0;
        // Bit 0 is the direction, so address 0x12 answers to 0x12 (write) and 0x13 (read). A frame
        // for another address stays open until silence, so that its later bytes are not mistaken
        // for an address.
        frame.ignored = (b & 0xFE) != (cfg.address & 0xFE);
    }
    ++frame.count;
    if (frame.bytes.size() < max_frame)
        frame.bytes.push_back(b);
    else
        frame.overlong = true;
    frame.last_byte = b;
    frame.last_in = at;
    if (bus_timered())
        timed_byte(at);
}

void simulated_supply::timed_byte(sim_time at)
{
    if (frame.ignored || frame.stopped)
        return;
    const std::size_t i = frame.count - 1;
    const std::uint8_t b = frame.last_byte;
    const bool faulty = cfg.faults.wrong_ack_at >= 0 && static_cast<std::size_t>(cfg.faults.wrong_ack_at) == i;
    std::uint8_t answer = 0;
    bool acknowledge = true;
    if (frame.read) {
        // From offset 2 on, 0xFF closes a read without an answer; at offset 1 it would be the
        // command.
        if (i >= 2 && b == end_byte) {
            close_frame(at, true);
            return;
        }
        // The data is fetched once, on the command byte, so a waveform cannot change between the
        // two bytes of a word. Data of another length gets no checksum.
        if (i == 1) {
            frame.data = read_data(b, at);
            if (frame.data.size() == 2) {
                std::uint8_t k = checksum({frame.bytes[0], b, frame.data[0], frame.data[1]});
                frame.data.push_back(cfg.faults.wrong_checksum ? static_cast<std::uint8_t>(~k) : k);
            }
        }
        acknowledge = (i == 0);
        // Answers run one behind the offset: for a word, the command byte gets data[0], offset 2
        // data[1], offset 3 the checksum, and later bytes 0.
        if (i >= 1)
            answer = (i - 1 < frame.data.size()) ? frame.data[i - 1] : 0x00;
    } else {
        answer = static_cast<std::uint8_t>(i & 0xFF);
        if (i == 1 && refuses_eeprom_write(b)) {
            emit(wrong(answer), at);
            close_frame(at, false);
            return;
        }
        if (cfg.faults.stop_write_at >= 0 && static_cast<std::size_t>(cfg.faults.stop_write_at) == i && !faulty) {
            emit(end_byte, at);
            frame.stopped = true;
            // The byte that got 0xFF is not taken. Stopping at 3 leaves the address, the command
            // and one data byte to be applied on silence.
            frame.taken = i;
            return;
        }
    }
    if (faulty) {
        emit(wrong(answer), at);
        if (acknowledge) {
            // A refused frame is over: the next byte starts afresh (a sync byte gets 0xF0).
            close_frame(at, false);
        }
        return;
    }
    emit(answer, at);
}

void simulated_supply::close_frame(sim_time at, bool completed)
{
    if (completed)
        for (int k = 0; k < cfg.faults.extra_bytes; ++k)
            emit(extra_byte, at);
    frame = frame_state{};
}

void simulated_supply::end_frame_on_silence(sim_time at)
{
    if (!bus_timered()) {
        answer_untimed(at);
        return;
    }
    // A read that ends on silence was given up by the host: nothing to do. A write is
    // applied now, with the bytes taken before a stop.
    bool completed = false;
    if (!frame.read && !frame.ignored && !frame.overlong) {
        completed = true;
        std::size_t n = frame.stopped ? frame.taken : frame.bytes.size();
        if (n >= 2) {
            // close_frame clears the frame, so what the write needs is copied out first.
            const std::uint8_t address = frame.bytes[0];
            const std::uint8_t command = frame.bytes[1];
            sim_bytes data(frame.bytes.begin() + 2, frame.bytes.begin() + static_cast<std::ptrdiff_t>(n));
            close_frame(at, completed);
            apply_write(address, command, data, true);
            return;
        }
    }
    close_frame(at, completed);
}

void simulated_supply::answer_untimed(sim_time at)
{
    // The frame is closed before anything else, so the early return below leaves none open whose
    // deadline would come up again.
    frame_state f = std::move(frame);
    frame = frame_state{};
    if (f.ignored || f.overlong || f.bytes.size() < 2)
        return;
    const std::uint8_t command = f.bytes[1];
    sim_bytes reply;
    sim_bytes data;
    // A read gets 0x00 for the address byte and then the data, with no checksum; a write of two
    // data bytes gets 0, 1, 2, 3.
    if (f.read) {
        reply.push_back(0x00);
        sim_bytes d = read_data(command, at);
        reply.insert(reply.end(), d.begin(), d.end());
    } else {
        data.assign(f.bytes.begin() + 2, f.bytes.end());
        for (std::size_t i = 0; i < data.size() + 2; ++i)
            reply.push_back(static_cast<std::uint8_t>(i & 0xFF));
    }
    bool refused = false;
    const int n = cfg.faults.wrong_ack_at;
    if (n >= 0 && static_cast<std::size_t>(n) < reply.size()) {
        reply[static_cast<std::size_t>(n)] = wrong(reply[static_cast<std::size_t>(n)]);
        refused = refused || !f.read || n == 0;
    }
    if (!f.read && refuses_eeprom_write(command)) {
        reply[1] = wrong(reply[1]);
        refused = true;
    }
    for (std::uint8_t b : reply)
        emit(b, at);
    for (int k = 0; k < cfg.faults.extra_bytes; ++k)
        emit(extra_byte, at);
    // Applied after its answers are queued, so that a mode switch takes effect after them.
    if (!f.read && !refused)
        apply_write(f.bytes[0], command, data, false);
}

bool simulated_supply::refuses_eeprom_write(std::uint8_t command) const
{
    return command == ovax_cmd::eeprom_data && cfg.faults.eeprom_refuse_write == eeprom_sel;
}

void simulated_supply::apply_write(std::uint8_t address, std::uint8_t command, const sim_bytes& data,
                                   bool may_carry_checksum)
{
    std::optional<std::uint16_t> word;
    if (data.size() == 2) {
        word = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
    } else if (data.size() == 3 && may_carry_checksum) {
        // With the right checksum the word counts and the third byte is dropped; without it, the
        // three bytes sent to an ordinary register are kept as raw data.
        if (checksum({address, command, data[0], data[1]}) == data[2])
            word = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
        else if (fixed_command(command))
            return;  // a word whose checksum does not match is not taken
    }
    switch (command) {
    case ovax_cmd::modes:
        if (word)
            mode = *word;
        return;
    case ovax_cmd::firmware:
    case ovax_cmd::identification:
        return;
    case ovax_cmd::eeprom_select:
        if (word)
            eeprom_sel = static_cast<std::uint8_t>(*word & 0xFF);
        return;
    case ovax_cmd::eeprom_data:
        if (!word || cfg.faults.eeprom_drop_write == eeprom_sel)
            return;
        // Under this fault 0x1234 is stored as 0x12CB. The drop check above comes first and wins
        // when both name one address.
        cfg.eeprom[eeprom_sel] =
            cfg.faults.eeprom_corrupt_write == eeprom_sel ? static_cast<std::uint16_t>(*word ^ 0x00FF) : *word;
        return;
    default:
        registers[command] = word ? word_bytes(*word) : data;
        return;
    }
}
