// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <memory>
#include <string>

#include "fuzz/Engine_driver.h"
#include "fuzz/Fuzz_script.h"
#include "port/Ovax_com.h"
#include "port/Ovax_com_except.h"

// A port whose line is the fuzz input (see Fuzz_script.h). Time-outs cost nothing: the
// input says at once that an answer never came. Any I/O on a port that is not open is
// a broken rule: the engine must not touch a port it has not opened.
class fuzz_port : public ovax_com {
public:
    fuzz_port(fuzz_script::reader& in, fuzz_driver::wire_tap& tap) : input(in), wire(tap) { kind = "FUZZ"; }

    bool open(std::string) override
    {
        opened = input.token().has_value();
        return opened;
    }
    void write_byte(std::uint8_t b) override
    {
        must_be_open();
        wire.sent.push_back(b);
        if (!input.token())
            throw ovax_com_except(err_timeout);
    }
    std::uint8_t read_byte() override
    {
        must_be_open();
        if (auto t = input.token())
            return *t;
        throw ovax_com_except(err_timeout);
    }
    void close() override { opened = false; }
    void write(vbyte block) override
    {
        must_be_open();
        wire.sent.insert(wire.sent.end(), block.begin(), block.end());
        if (!input.token())
            throw ovax_com_except(err_timeout);
    }
    vbyte read(int count) override
    {
        must_be_open();
        fuzz_driver::check(count >= 0, "a read asks for 0 bytes or more");
        return take(std::min<int>(input.value(), count));
    }
    vbyte read_waiting() override
    {
        must_be_open();
        return take(input.value());
    }
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte& received) override
    {
        must_be_open();
        auto k = input.token();
        if (!k)
            throw ovax_com_except(err_no_port);
        sent.push_back(sync_byte);
        wire.sent.push_back(sync_byte);
        vbyte got = take(*k);
        received.insert(received.end(), got.begin(), got.end());
    }
    std::unique_ptr<ovax_com> create(int) override { return std::make_unique<fuzz_port>(input, wire); }

private:
    void must_be_open() const { fuzz_driver::check(opened, "no port call on a closed port"); }
    vbyte take(int count)
    {
        vbyte got;
        for (int i = 0; i < count; ++i) {
            auto t = input.token();
            if (!t)
                break;
            got.push_back(*t);
        }
        return got;
    }

    fuzz_script::reader& input;
    fuzz_driver::wire_tap& wire;
};
