// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <deque>
#include <functional>
#include <optional>

#include "port/Ovax_com.h"

// A port that plays a script, for the cases no real peer can produce (a write that
// fails, a recovery that throws) and for checking the exact bytes a frame puts out.
// Everything written is recorded in wire, in order.
class script_port : public ovax_com {
public:
    script_port() { kind = "script"; }

    // Answers for read_byte, oldest first; when used up, read_byte times out.
    std::deque<std::uint8_t> byte_answers;
    // Or: compute each answer from the byte just written (takes precedence when set).
    std::function<std::optional<std::uint8_t>(std::uint8_t written)> answer_for;
    // Results for read(count), oldest first (cut to count); when used up, nothing.
    std::deque<vbyte> read_results;
    // The write call (1 = first write_byte/write) that throws err_timeout; 0 = none.
    int fail_write_at = 0;
    // resync appends one sync byte; the call numbered resync_throw_at (1 = first) then
    // throws err_no_port, the others append resync_answers and return.
    int resync_throw_at = 0;
    vbyte resync_answers;
    bool open_result = true;
    // What read_waiting finds, one entry per call, oldest first; when used up, nothing.
    std::deque<vbyte> waiting;

    vbyte wire;
    int writes = 0;
    int resyncs = 0;
    int reads = 0;

    bool open(std::string name) override;
    void write_byte(std::uint8_t b) override;
    std::uint8_t read_byte() override;
    void close() override { opened = false; }
    void write(vbyte block) override;
    vbyte read(int count) override;
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte& received) override;
    vbyte read_waiting() override;
    vbyte read_continued(int count) override;
    std::unique_ptr<ovax_com> create(int) override { return std::make_unique<script_port>(); }

private:
    std::optional<std::uint8_t> last_written;
    bool continues_waiting = false;
};
