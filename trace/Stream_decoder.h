// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/Exchange_record.h"

// Turns the two byte streams of a link that another program drives (host to supply,
// supply to host), fed in chunks as they arrive, into the exchange records the engine
// makes for its own traffic, each marked observed. Every byte ends up in exactly one
// record: bytes that make no frame become an undecoded record with the reason.
//
// Decisions depend on the bytes, their order and their times only, never on how they
// were cut into chunks. A record is handed on once the bytes that follow (or a silence)
// show that it is over: a frame's trailing bytes belong to it until the host starts
// the next frame or the line has been quiet for idle_us.
//
// Not thread-safe: feed it from one thread (or under one lock).

enum class stream_side : std::uint8_t { host, supply };

struct stream_decoder_timing {
    // Silence after which a bus-timered write frame, whose length the bytes do not
    // tell, is over; the engine waits at least its 210 ms trailing read between frames.
    std::int64_t frame_gap_us = 50'000;
    // Silence after which whatever is open is over: longer than a recovery's cycle.
    std::int64_t idle_us = 250'000;
};

class stream_decoder {
public:
    using record_sink = std::function<void(exchange_record)>;

    explicit stream_decoder(record_sink sink, stream_decoder_timing timing = {});
    ~stream_decoder();
    stream_decoder(const stream_decoder&) = delete;
    stream_decoder& operator=(const stream_decoder&) = delete;

    // Bytes of one side that arrived at time_us (microseconds since 1970, one clock for
    // both sides). Times must not go backwards.
    void feed(stream_side side, std::int64_t time_us, const std::uint8_t* data, std::size_t size);
    void feed(stream_side side, std::int64_t time_us, const vbyte& bytes)
    {
        feed(side, time_us, bytes.data(), bytes.size());
    }
    // Nothing arrived up to now_us: ends what a silence this long ends.
    void idle(std::int64_t now_us);
    // When idle() would next end something; none while nothing is open.
    std::optional<std::int64_t> deadline() const;
    // Both streams have ended: hands on whatever is still open.
    void finish();

    // The checksum kind the traffic has shown so far: from an identification block,
    // else from which kind made a checksum hold; CRC-8 until either is seen.
    bool crc_checksum() const;

private:
    struct state;
    void byte(stream_side side, std::int64_t t, std::uint8_t b);
    void close();

    record_sink sink;
    stream_decoder_timing timing;
    std::unique_ptr<state> s;
};
