// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/Commands.h"
#include "sim/Simulated_peer.h"
#include "sim/Waveform.h"

// The simulated OVAX supply: what it answers to the host's bytes, with no clock and no
// I/O of its own. The caller hands it each byte with its arrival time and asks for the
// answers due by a given time; times are microseconds on any monotonic clock the caller
// chooses (a real one for the pseudo-terminal server, a virtual one in tests).

// Misbehaviour on demand, each switchable while the supply runs.
struct supply_faults {
    // Hears nothing and says nothing, as if unplugged.
    bool silent = false;
    // The answer at this frame offset is wrong (-1: never). Where that answer is an
    // acknowledge (offset 0 of a read, any offset of a write) the supply refuses the
    // frame: a write is not applied and the frame ends at once. Elsewhere in a read it
    // is a corrupted data byte. In untimed mode it is the answer byte at that index.
    int wrong_ack_at = -1;
    // The checksum byte of every word read is wrong.
    bool wrong_checksum = false;
    // Sync bytes are answered with 0xF0 followed by a stray byte, so the answer never
    // ends in 0xF0 and the host's recovery has to give up by its own bound.
    bool chatter = false;
    // Bytes (0xEE) sent after every frame's answers.
    int extra_bytes = 0;
    // Hangs up once this many bytes have arrived (0: never); the last one is not
    // answered and nothing is answered any more.
    std::uint64_t hang_up_after = 0;
    // Every answer goes out this much later.
    sim_time delay = 0;
    // Bus-timered write: answers 0xFF at this frame offset (-1: never) to stop the host
    // early; only the data bytes before it are taken.
    int stop_write_at = -1;
    // EEPROM writes (0xA1) to this address (-1: none) go wrong: dropped (acknowledged as
    // usual, the word stays as it was), corrupted (acknowledged, stored with its low byte
    // inverted) or refused (a wrong acknowledge to the command byte, nothing stored).
    int eeprom_drop_write = -1;
    int eeprom_corrupt_write = -1;
    int eeprom_refuse_write = -1;
};

struct supply_config {
    bool bus_timered = true;
    // Frames to any other address (bit 0 aside) go unanswered.
    std::uint8_t address = 0x12;
    // Up to 7 and 8 characters; shorter texts are padded with zero bytes. A model text
    // beginning with 'U' makes the supply use the additive checksum, any other CRC-8.
    std::string model = "OV-1200";
    std::string serial = "SIM00001";
    // None: revision 05.01, which a model beginning with 'U' answers as two ASCII digits
    // (0x3135, as such a supply must) and any other as the binary word 0x0105.
    std::optional<std::uint16_t> firmware;
    std::array<std::uint16_t, 256> eeprom = erased_eeprom();
    supply_faults faults;
    // Words the other commands hold from the start, as if written.
    std::map<std::uint8_t, std::uint16_t> words;
    // Commands whose word changes over time; a read gives the wave's value at the time
    // of its command byte, whatever was written.
    std::map<std::uint8_t, waveform> waves;

    bool u_model() const { return !model.empty() && model[0] == 'U'; }
    std::uint16_t firmware_word() const { return firmware ? *firmware : u_model() ? 0x3135 : 0x0105; }

    static std::array<std::uint16_t, 256> erased_eeprom()
    {
        std::array<std::uint16_t, 256> e;
        e.fill(0xFFFF);
        return e;
    }
};

// Commands:
//  0x00 mode word (bit 0 set = bus-timered); a write switches the mode once the write's
//       answers are out; the other bits are kept as written.
//  0x3E firmware word, 0x3F 16-byte identification block (model 7, one zero byte,
//       serial 8); both read-only.
//  0xA0 selects the EEPROM address (low byte of the word), 0xA1 the word there.
//  Any other command holds what was last written to it: a word when a write carried 2
//       data bytes (or 2 and a correct checksum byte), otherwise a block of the bytes
//       written. Never written: the word 0.
//
// Frames:
//  Bus-timered: every byte is answered by one byte at once. A read (address bit 0 set)
//  answers 0x00 to the address byte, then one data byte per further byte; a word's data
//  are low, high and the checksum over address, command, low, high; past the data it
//  answers 0x00. A 0xFF from offset 2 on ends a read unanswered. A write answers each
//  byte with its offset modulo 256 and is applied when the frame ends on silence
//  (bus_timer after the last byte in or out); a word write to 0x00, 0xA0 or 0xA1 whose
//  checksum byte is wrong is ignored.
//  Untimed: a frame is what arrives until untimed_silence passes; then a read is
//  answered by 0x00 and the data (2 bytes for a word, 16 for 0x3F, a block's length),
//  a write of L data bytes by L + 2 bytes 0, 1, 2, ...; frames shorter than 2 bytes go
//  unanswered.
//  Both: 0xF0 between frames is a sync byte and is answered 0xF0 at once.
class simulated_supply : public simulated_peer {
public:
    // Silence that ends an untimed frame: a host writes its frame in one go.
    static constexpr sim_time untimed_silence = 5 * sim_ms;
    // Silence that ends a bus-timered frame: a host sends each byte right after the
    // previous answer, and its recovery sends the next sync byte no sooner than 20 ms
    // after the last answer, by which time the frame must be over.
    static constexpr sim_time bus_timer = 15 * sim_ms;
    // Longer frames are not applied (nor answered, untimed).
    static constexpr std::size_t max_frame = 1024;
    static constexpr std::uint8_t sync_byte = 0xF0;
    static constexpr std::uint8_t end_byte = 0xFF;
    static constexpr std::uint8_t extra_byte = 0xEE;
    static constexpr std::uint8_t chatter_byte = 0x3C;

    explicit simulated_supply(supply_config cfg = {});

    // A byte from the host, arrived at `at` (times earlier than the supply's clock count
    // as now).
    void receive(std::uint8_t b, sim_time at) override;
    // Lets time pass without a byte: a frame whose silence ran out ends.
    void advance(sim_time now);
    // Advances to now and hands over, in order, at most max of the answers due by then.
    std::vector<supply_answer> take_answers(sim_time now,
                                            std::size_t max = std::numeric_limits<std::size_t>::max()) override;
    // When the next answer falls due or the open frame's silence runs out; none when
    // nothing will happen until another byte arrives.
    std::optional<sim_time> next_deadline() const override;
    // Drops answers not taken yet (the host flushed its line).
    void discard_answers() { answers.clear(); }

    supply_faults& faults() { return cfg.faults; }
    const supply_faults& faults() const { return cfg.faults; }
    const supply_config& config() const { return cfg; }

    // State, for inspection.
    bool bus_timered() const { return (mode & ovax_cmd::mode_bus_timers) != 0; }
    std::uint16_t mode_word() const { return mode; }
    std::uint16_t eeprom_word(std::uint8_t a) const { return cfg.eeprom[a]; }
    std::uint8_t eeprom_address() const { return eeprom_sel; }
    // What a command other than the fixed ones holds; none when never written.
    std::optional<sim_bytes> stored(std::uint8_t command) const;
    sim_bytes identification() const;
    bool in_frame() const { return frame.open; }
    bool hung_up() const override { return hung; }
    std::uint64_t bytes_received() const { return received; }
    std::size_t answers_pending() const { return answers.size(); }
    bool additive_checksum() const { return cfg.u_model(); }

    static std::uint8_t crc8(const sim_bytes& bytes);
    static std::uint8_t additive(const sim_bytes& bytes);
    // The supply's own checksum kind, by its model text.
    std::uint8_t checksum(const sim_bytes& bytes) const;

private:
    struct frame_state {
        bool open = false;
        bool ignored = false;   // not addressed to us
        bool read = false;
        bool overlong = false;
        bool stopped = false;   // a write the supply stopped with 0xFF
        std::size_t count = 0;  // bytes in the frame (more than are kept when overlong)
        std::uint8_t last_byte = 0;
        sim_bytes bytes;
        sim_bytes data;         // a bus-timered read's data, fixed at its command byte
        std::size_t taken = 0;  // a stopped write: bytes taken before the stop
        sim_time last_in = 0;
        sim_time last_out = 0;
    };

    void timed_byte(sim_time at);
    void end_frame_on_silence(sim_time at);
    void close_frame(sim_time at, bool completed);
    void answer_untimed(sim_time at);
    void apply_write(std::uint8_t address, std::uint8_t command, const sim_bytes& data,
                     bool may_carry_checksum);
    sim_bytes read_data(std::uint8_t command, sim_time at) const;
    std::optional<sim_time> silence_deadline() const;
    void emit(std::uint8_t b, sim_time at);
    static std::uint8_t wrong(std::uint8_t expected);
    bool refuses_eeprom_write(std::uint8_t command) const;

    supply_config cfg;
    std::uint16_t mode = 0;
    std::uint8_t eeprom_sel = 0;
    std::map<std::uint8_t, sim_bytes> registers;
    frame_state frame;
    std::deque<supply_answer> answers;
    sim_time clock = 0;
    sim_time last_due = 0;
    std::uint64_t received = 0;
    bool hung = false;
};
