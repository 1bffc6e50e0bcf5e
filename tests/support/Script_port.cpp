// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/Script_port.h"

#include <utility>

#include "port/Ovax_com_except.h"

// Answers the engine's port calls from queues the test fills beforehand, and logs what is written.
// Reads and writes work only after a successful open: until then writes are dropped and reads give
// nothing or 0.
bool script_port::open(std::string)
{
    opened = open_result;
    return opened;
}

void script_port::write_byte(std::uint8_t b)
{
    if (!opened)
        return;
    // Counted together with write(): 3 means the third call of either kind. The throw comes first,
    // so the failed byte never reaches wire.
    if (++writes == fail_write_at)
        throw ovax_com_except(err_timeout);
    wire.push_back(b);
    last_written = b;
}

std::uint8_t script_port::read_byte()
{
    if (!opened)
        return 0;
    // Each byte from write_byte is answered once; a further read_byte without a new write falls
    // back to byte_answers. An empty answer acts as a time-out.
    if (answer_for && last_written) {
        auto a = answer_for(*last_written);
        last_written.reset();
        if (a)
            return *a;
        throw ovax_com_except(err_timeout);
    }
    if (byte_answers.empty())
        throw ovax_com_except(err_timeout);
    std::uint8_t a = byte_answers.front();
    byte_answers.pop_front();
    return a;
}

void script_port::write(vbyte block)
{
    if (!opened)
        return;
    if (++writes == fail_write_at)
        throw ovax_com_except(err_timeout);
    wire.insert(wire.end(), block.begin(), block.end());
}

vbyte script_port::read(int count)
{
    continues_waiting = false;
    if (!opened)
        return {};
    ++reads;
    if (read_results.empty())
        return {};
    vbyte r = read_results.front();
    read_results.pop_front();
    if (r.size() > static_cast<std::size_t>(count))
        r.resize(static_cast<std::size_t>(count));
    return r;
}

// The sync byte is noted in sent before any throw, so the caller sees it even when recovery fails.
void script_port::resync(vbyte& sent, vbyte& received)
{
    sent.push_back(sync_byte);
    if (++resyncs == resync_throw_at)
        throw ovax_com_except(err_no_port);
    received.insert(received.end(), resync_answers.begin(), resync_answers.end());
}

vbyte script_port::read_waiting()
{
    continues_waiting = false;
    if (!opened || waiting.empty())
        return {};
    vbyte w = std::move(waiting.front());
    waiting.pop_front();
    continues_waiting = true;
    return w;
}

vbyte script_port::read_continued(int count)
{
    // A waiting entry is the whole burst: after it the line is quiet. After a read, the
    // next read result goes on with the reply.
    if (std::exchange(continues_waiting, false))
        return {};
    return read(count);
}
