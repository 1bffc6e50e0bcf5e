// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target: the telnet parser on any byte stream, cut into feeds where the
// input says. The first byte chooses the feed size (1 to 256); the rest is the stream.
// Whatever the input, the parser must stay within its bounds: no more data out than
// came in, no subnegotiation longer than its limit, and the same result however the
// stream is cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "port/Telnet_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t feed = std::size_t{data[0]} + 1;
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;

    telnet::parser cut, whole;
    vbyte cut_data, whole_data;
    std::vector<telnet::event> cut_events, whole_events;
    for (std::size_t at = 0; at < length; at += feed) {
        const std::size_t n = length - at < feed ? length - at : feed;
        cut.feed(stream + at, n, cut_data, cut_events);
    }
    whole.feed(stream, length, whole_data, whole_events);

    if (cut_data != whole_data || !(cut_events == whole_events) || cut.mid_command() != whole.mid_command())
        std::abort();
    if (whole_data.size() > length)
        std::abort();
    for (const telnet::event& e : whole_events)
        if (e.payload.size() > telnet::max_subnegotiation)
            std::abort();
    // What is sent escaped comes back unchanged.
    const vbyte wire = telnet::escape(whole_data);
    telnet::parser back;
    vbyte again;
    std::vector<telnet::event> none;
    back.feed(wire.data(), wire.size(), again, none);
    if (again != whole_data || !none.empty())
        std::abort();
    return 0;
}
