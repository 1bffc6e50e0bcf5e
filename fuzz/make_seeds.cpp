// SPDX-License-Identifier: GPL-3.0-or-later
// Records the fuzz target's seed inputs from real exchanges: the engine's operations
// run against the simulated supply, and every answer, time-out and failure the line
// gave is written down in the target's input form (Fuzz_script.h).
//
// Usage: engine_fuzz_seeds FOLDER

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/Engine_driver.h"
#include "fuzz/Fuzz_script.h"
#include "port/Ovax_com_except.h"
#include "tests/support/Sim_port.h"

namespace {

// The simulated supply's port, writing down what each call gave.
class recording_port : public ovax_com {
public:
    // The configuration is taken by value, so each port has a simulated supply of its own, but the
    // writer and the tap are held by reference. Both must outlive the port; main() declares them
    // before the driver for that reason.
    recording_port(supply_config cfg, fuzz_script::writer& w, fuzz_driver::wire_tap& tap)
        : inner(std::move(cfg)), out(w), wire(tap)
    {
        kind = "REC";
    }

    // A refused open is written as a fault and not as a zero byte, and the caller still gets the
    // plain false that the simulation gave.
    bool open(std::string name) override
    {
        opened = inner.open(name);
        if (opened)
            out.byte(1);
        else
            out.fault();
        return opened;
    }
    // The tap gets the byte before the attempt, so it also holds bytes whose write failed. The 0
    // is recorded only after success: on failure guarded() has written the fault and rethrown, so
    // each call leaves exactly one outcome in the seed.
    void write_byte(std::uint8_t b) override
    {
        wire.sent.push_back(b);
        guarded([&] { inner.write_byte(b); });
        out.byte(0);
    }
    std::uint8_t read_byte() override
    {
        std::uint8_t a = 0;
        // If the read throws, the fault stands in the place of the answer byte and the lines after
        // this one do not run.
        guarded([&] { a = inner.read_byte(); });
        out.byte(a);
        return a;
    }
    void close() override
    {
        inner.close();
        opened = false;
    }
    void write(vbyte block) override
    {
        wire.sent.insert(wire.sent.end(), block.begin(), block.end());
        guarded([&] { inner.write(block); });
        out.byte(0);
    }
    vbyte read(int count) override { return written(inner.read(count)); }
    vbyte read_waiting() override { return written(inner.read_waiting()); }
    int aux_query() override { return 0; }
    // The simulation's own count of sync bytes is dropped: s is never used, and both the caller
    // and the tap see a single sync byte whatever the inner recovery did.
    void resync(vbyte& sent, vbyte& received) override
    {
        // The target's recovery sends one sync byte and takes what the count says.
        vbyte s, r;
        guarded([&] { inner.resync(s, r); });
        // The count goes out as one byte, so the cut must come before the bytes are handed to the
        // caller. Otherwise the engine would see more here than a replay of the seed could give
        // it.
        if (r.size() > 255)
            r.resize(255);
        sent.push_back(sync_byte);
        wire.sent.push_back(sync_byte);
        received.insert(received.end(), r.begin(), r.end());
        written(r);
    }
    std::unique_ptr<ovax_com> create(int) override { return nullptr; }

private:
    // The exception is passed on after it is recorded, so the engine takes the same failure path
    // while recording as it will when the seed is replayed. Exceptions of other types go through
    // unrecorded.
    void guarded(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const ovax_com_except&) {
            out.fault();
            throw;
        }
    }
    // Writes a count byte and then the bytes, so three bytes received take four in the seed and an
    // empty read takes a single 0. The shortened block is also what the caller gets, which keeps
    // the recorded run and its replay alike.
    vbyte written(vbyte got)
    {
        if (got.size() > 255)
            got.resize(255);
        out.byte(static_cast<std::uint8_t>(got.size()));
        for (std::uint8_t b : got)
            out.byte(b);
        return got;
    }

    sim_port inner;
    fuzz_script::writer& out;
    fuzz_driver::wire_tap& wire;
};

// One output file: the name becomes the file name as it stands, so two seeds with the same name
// would overwrite each other.
struct seed {
    const char* name;
    supply_config supply;
    std::vector<std::uint8_t> ops;  // operation tokens, taken in order as the driver asks
};

supply_config untimed_supply()
{
    supply_config c;
    c.bus_timered = false;
    return c;
}

using namespace fuzz_script;

std::vector<seed> seeds()
{
    supply_config u_model;
    u_model.model = "U-12";
    supply_config wrong_sum;
    wrong_sum.faults.wrong_checksum = true;
    supply_config wrong_ack;
    wrong_ack.faults.wrong_ack_at = 2;
    supply_config silent;
    silent.faults.silent = true;
    supply_config extra = untimed_supply();
    extra.faults.extra_bytes = 12;
    supply_config untimed_silent = untimed_supply();
    untimed_silent.faults.silent = true;
    // Shared by two seeds that differ only in the supply's model, so the same operations are
    // recorded against different answers.
    const std::vector<std::uint8_t> timed_session = {
        op_set_modes, 3, op_connect, 1, op_firmware, op_model, op_serial,
        op_word, 0x3E, 1, 0, 0, op_word, 0x40, 0, 0x34, 0x12, op_word, 0x40, 1, 0, 0,
        op_eeprom_word, 0x10, 0, 0xEF, 0xBE, op_eeprom_byte, 0x10, 1, 0, op_eeprom_byte, 0x10, 0, 0x7E,
        op_block, 0x41, 0, 3, 0, 'a', 'b', 'c', op_block, 0x41, 1, 3, 0, op_drain,
        op_set_modes, 1, op_word, 0x3E, 1, 0, 0, op_refresh, op_close};
    return {
        {"timed_session", {}, timed_session},
        {"timed_u_model", u_model, timed_session},
        {"untimed_session", untimed_supply(),
         {op_set_modes, 0, op_connect, 2, op_word, 0x3E, 1, 0, 0, op_word, 0x40, 0, 0x5A, 0xA5,
          op_eeprom_word, 0x20, 1, 0, 0, op_block, 0x3F, 1, 16, 0, op_block, 0x41, 0, 2, 0, 'h', 'i', op_close}},
        {"bus_switch_both_ways", {},
         {op_set_modes, 3, op_connect, 1, op_bus_switch, 0, op_set_modes, 0, op_word, 0x3E, 1, 0, 0,
          op_bus_switch, 1, op_set_modes, 3, op_word, 0x3E, 1, 0, 0}},
        {"wrong_checksum", wrong_sum, {op_set_modes, 3, op_connect, 1, op_word, 0x3E, 1, 0, 0, op_bus_switch, 0}},
        {"wrong_ack", wrong_ack, {op_set_modes, 3, op_connect, 1, op_word, 0x40, 0, 1, 2}},
        {"silent_timed", silent, {op_set_modes, 3, op_connect, 1, op_eeprom_byte, 3, 0, 9}},
        {"silent_untimed", untimed_silent, {op_set_modes, 0, op_connect, 1, op_block, 0x41, 0, 4, 0, 1, 2, 3, 4}},
        {"extra_bytes_untimed", extra, {op_set_modes, 0, op_connect, 1, op_model, op_word, 0x3E, 1, 0, 0}},
        {"scan", {}, {op_set_modes, 3, op_scan, op_connect, 0, op_new_port, 0, op_word, 0, 1, 0, 0}},
    };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine_fuzz_seeds FOLDER\n");
        return 2;
    }
    // Writer, tap and token position are new for each seed, so nothing recorded for one file leaks
    // into the next.
    for (const seed& s : seeds()) {
        writer w;
        fuzz_driver::wire_tap tap;
        std::size_t next_op = 0;
        fuzz_driver::session io;
        // A token is recorded at the moment the driver asks for it, which places it between the
        // port's answers in the order of use. Writing all the operations first would break that
        // order. After the last one the driver gets no value.
        io.token = [&]() -> std::optional<std::uint8_t> {
            if (next_op == s.ops.size())
                return std::nullopt;
            w.byte(s.ops[next_op]);
            return s.ops[next_op++];
        };
        // Every port of a seed is the same supply; a detached port stays detached.
        io.new_port = [&] { return std::make_unique<recording_port>(s.supply, w, tap); };
        io.tap = &tap;
        // The session is moved into the driver, but its callbacks still refer to this iteration's
        // locals, so the driver must not outlive the loop body.
        fuzz_driver::driver d(std::move(io));
        d.run();
        const std::string path = std::string(argv[1]) + "/" + s.name;
        // An existing file of that name is replaced, but the folder must already exist, since
        // opening a stream does not create one. The first failure ends the program and leaves the
        // files written before it in place.
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(w.out.data()), static_cast<std::streamsize>(w.out.size()));
        if (!f) {
            std::fprintf(stderr, "engine_fuzz_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
