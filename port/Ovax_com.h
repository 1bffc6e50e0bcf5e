// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Every frame, answer and data block travels as one of these.
using vbyte = std::vector<std::uint8_t>;

// Why the latest open() failed. A failed open still reports only by its result; this is
// kept beside it for whoever wants to say more.
enum class open_reason {
    none,
    no_such_device,
    permission_denied,
    held_by_another,
    not_serial,
    other,
    // A network port (rfc2217://, tcp://): a name that is no HOST:PORT, one that does not
    // resolve, a host that refused or did not answer, a server that refused the line
    // settings or serves another client, a connection that ended while opening.
    bad_address,
    host_not_found,
    connection_refused,
    no_answer,
    settings_refused,
    in_use_by_client,
    connection_lost,
};
struct open_failure {
    open_reason reason = open_reason::none;
    int system_code = 0;  // errno, or the Win32 error code; 0 when the system gave none
};
// The reason an open() that failed with this errno stands for.
open_failure open_failure_from_errno(int error);

// An abstract byte-stream port: all the protocol engine ever touches.
//
// Blocking and failures:
//  - open() reports by its result only, never by exception.
//  - write_byte(), write() and read_byte() throw ovax_com_except(err_timeout) when the
//    device refuses the bytes or (read_byte) nothing arrives within the read time-out.
//  - read() never throws: a result shorter than asked for is how a time-out shows.
//  - resync() throws ovax_com_except(err_no_port) when a sync byte cannot be written.
//  - A port that is not open does no I/O and raises nothing in write_byte, write, read,
//    read_byte and close; read() then returns nothing.
class ovax_com {
public:
    virtual ~ovax_com() = default;

    // Closes first if open, then opens the named device and sets up the line.
    virtual bool open(std::string name) = 0;
    // write_byte(b), then read_byte(); if the write throws, nothing is read.
    virtual std::uint8_t transfer_byte(std::uint8_t b);
    virtual void write_byte(std::uint8_t b) = 0;
    virtual std::uint8_t read_byte() = 0;
    virtual void close() = 0;
    virtual void write(vbyte block) = 0;
    virtual vbyte read(int count) = 0;
    // write(copy of block), then read(count); if the write throws, nothing is read.
    virtual vbyte write_read(vbyte block, int count);
    virtual int aux_query() = 0;
    // Sends 0xF0 until the peer answers a cycle with a chunk ending in 0xF0 or stays
    // silent. Appends what it sends to sent and what it receives to received.
    virtual void resync(vbyte& sent, vbyte& received) = 0;
    // A new port of the same kind for port_names[index], already asked to open.
    virtual std::unique_ptr<ovax_com> create(int index) = 0;

    // Takes the bytes already waiting on the line without waiting for more: stray bytes
    // left by an earlier exchange or by noise. Never throws; a port that is not open,
    // or a kind of port that cannot tell, returns nothing.
    virtual vbyte read_waiting();

    // Reads up to count more bytes of a reply that the latest read() has begun: as
    // read(count), except that the 20 ms of silence that end it run from the latest byte
    // already received, so a reply that has stopped costs no more than that. A kind of
    // port that keeps no times reads as read(count).
    virtual vbyte read_continued(int count) { return read(count); }
    // Takes a burst of bytes that may still be arriving, at most limit: what is waiting,
    // or a byte still on its way right after the latest one received (within two byte
    // times), and then what follows until the line has been quiet for 20 ms. On a line
    // that has been quiet it costs nothing. A kind of port that keeps no times takes
    // only what is waiting.
    virtual vbyte read_burst(int limit)
    {
        (void)limit;
        return read_waiting();
    }

    // Whether the open device has gone away (hung up, unplugged): a cheap look that
    // neither waits nor moves a byte, for whoever watches a connection. False when not
    // open, and for a kind of port that cannot tell.
    virtual bool line_gone();

    // When the bytes of the latest read() or read_byte() arrived, for exchange records.
    // count 0: nothing arrived, or this kind of port does not keep the times.
    struct arrival_times {
        int count = 0;
        std::chrono::steady_clock::time_point first{};
        std::chrono::steady_clock::time_point last{};
        std::chrono::microseconds max_gap{0};

        // bytes arrived now: the first and last times and the largest gap follow.
        void note(int bytes)
        {
            const auto t = std::chrono::steady_clock::now();
            if (count == 0)
                first = t;
            else
                max_gap = (std::max)(max_gap, std::chrono::duration_cast<std::chrono::microseconds>(t - last));
            last = t;
            count += bytes;
        }
    };
    const arrival_times& last_arrivals() const { return arrivals; }

    // Why the latest open() failed; reason none after one that succeeded.
    const open_failure& open_error() const { return open_failed; }

    bool is_opened() const { return opened; }
    const std::string& port_kind() const { return kind; }

    static constexpr std::uint8_t sync_byte = 0xF0;

protected:
    bool opened = false;
    std::string kind;
    arrival_times arrivals;
    open_failure open_failed;
};

// Makes the port an engine connects through, not yet open.
using port_factory = std::function<std::unique_ptr<ovax_com>()>;
