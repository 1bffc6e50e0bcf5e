// SPDX-License-Identifier: GPL-3.0-or-later
// The telnet stream taken apart: data, escapes and commands, whole or split anywhere.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "port/Telnet_parser.h"

namespace {

using telnet::event;
using k = telnet::event::kind;

// Runs byte streams through the telnet parser and compares the data bytes and events that come
// out. Each table case goes to a fresh parser in two feeds, once for every possible cut, so the
// state kept between feeds is tested along with the decoding. feed appends to the caller's data
// and events, which lets the results of both calls be compared as one. Separate tests cover
// one-byte feeds and the round trip through escape.
struct stream_case {
    const char* name;
    vbyte in;
    vbyte data;
    std::vector<event> events;
    // True for streams that end with a command still open, where the parser is waiting for more
    // bytes.
    bool mid_command = false;
};

// The payload byte is not 0xFF, so it needs no doubling and the payload length is exactly the
// count given. The 0x07 after the closing pair must come out as data, which shows that the parser
// has left the subnegotiation.
vbyte long_subnegotiation(std::size_t payload)
{
    vbyte s = {0xFF, 0xFA, 44};
    s.insert(s.end(), payload, 0x41);
    s.insert(s.end(), {0xFF, 0xF0, 0x07});
    return s;
}

std::vector<stream_case> cases()
{
    // The limit counts payload bytes without the option byte: exactly this many are delivered, one
    // more gives the too-long event with an empty payload.
    const std::size_t most = telnet::max_subnegotiation;
    // In CommandInsideSubnegotiationEndsIt, 0xFF 0xFB abandons the open subnegotiation without an
    // event and is itself swallowed, so the 0x22 after it is plain data and not an option number.
    return {
        {"PlainData", {0x12, 0x3E, 0x00}, {0x12, 0x3E, 0x00}, {}},
        {"EscapedFF", {0x01, 0xFF, 0xFF, 0x02}, {0x01, 0xFF, 0x02}, {}},
        {"FrameEndingInFF", {0x13, 0x3E, 0x02, 0xFF, 0xFF}, {0x13, 0x3E, 0x02, 0xFF}, {}},
        {"Negotiation",
         {0xFF, 0xFB, 0x03, 0xFF, 0xFD, 44, 0xFF, 0xFC, 1, 0xFF, 0xFE, 0},
         {},
         {{k::server_will, 3, {}}, {k::server_do, 44, {}}, {k::server_wont, 1, {}}, {k::server_dont, 0, {}}}},
        {"UnknownOptionIsAnEventLikeAnyOther", {0xFF, 0xFD, 0x99, 0x05}, {0x05}, {{k::server_do, 0x99, {}}}},
        {"BaudAnswer",
         {0xFF, 0xFA, 44, 101, 0, 0, 0x25, 0x80, 0xFF, 0xF0},
         {},
         {{k::subnegotiation, 44, {101, 0, 0, 0x25, 0x80}}}},
        {"EscapeInsideSubnegotiation",
         {0xFF, 0xFA, 44, 106, 0xFF, 0xFF, 0xFF, 0xF0},
         {},
         {{k::subnegotiation, 44, {106, 0xFF}}}},
        {"EmptySubnegotiation", {0xFF, 0xFA, 44, 0xFF, 0xF0, 0x09}, {0x09}, {{k::subnegotiation, 44, {}}}},
        {"LongestSubnegotiation", long_subnegotiation(most), {0x07}, {{k::subnegotiation, 44, vbyte(most, 0x41)}}},
        {"OverlongSubnegotiationSaidOnceAndDropped",
         long_subnegotiation(most + 1),
         {0x07},
         {{k::subnegotiation_too_long, 44, {}}}},
        {"EndlessSubnegotiationSaidWithoutItsEnd",
         [] {
             vbyte s = {0xFF, 0xFA, 44};
             // Has to exceed max_subnegotiation, or the too-long event would not come.
             s.insert(s.end(), 10000, 0x55);
             return s;
         }(),
         {},
         {{k::subnegotiation_too_long, 44, {}}},
         true},
        {"NopAndGoAheadDropped", {0x01, 0xFF, 0xF1, 0x02, 0xFF, 0xF9, 0x03}, {0x01, 0x02, 0x03}, {}},
        {"StrayIacBeforeAPlainByteDropsBoth", {0x01, 0xFF, 0x41, 0x02}, {0x01, 0x02}, {}},
        {"SeOutsideSubnegotiationDropped", {0xFF, 0xF0, 0x11}, {0x11}, {}},
        {"CommandInsideSubnegotiationEndsIt", {0xFF, 0xFA, 44, 101, 0xFF, 0xFB, 0x22}, {0x22}, {}},
        {"StopsInsideACommand", {0x01, 0xFF}, {0x01}, {}, true},
        {"StopsInsideANegotiation", {0xFF, 0xFD}, {}, {}, true},
    };
}

class telnet_streams : public testing::TestWithParam<stream_case> {};

// Each stream whole, and cut at every point into two feeds: the same data and events.
TEST_P(telnet_streams, SameWholeOrSplitAnywhere)
{
    const stream_case& c = GetParam();
    // Both ends are included: a cut at 0 or at the full size makes one feed empty, which covers
    // the whole stream in a single call.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
        telnet::parser p;
        vbyte data;
        std::vector<event> events;
        p.feed(c.in.data(), cut, data, events);
        p.feed(c.in.data() + cut, c.in.size() - cut, data, events);
        EXPECT_EQ(data, c.data) << "cut at " << cut;
        EXPECT_EQ(events, c.events) << "cut at " << cut;
        EXPECT_EQ(p.mid_command(), c.mid_command) << "cut at " << cut;
    }
}

// The case name becomes part of the test name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(port, telnet_streams, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<stream_case>& i) { return std::string(i.param.name); });

// Byte by byte: escapes split across reads.
TEST(telnet_parser, OneByteAFeed)
{
    // Reads as an escaped 0xFF, a subnegotiation with payload 107, 0x30, then another escaped
    // 0xFF, so two data bytes surround one event.
    const vbyte in = {0xFF, 0xFF, 0xFF, 0xFA, 44, 107, 0x30, 0xFF, 0xF0, 0xFF, 0xFF};
    telnet::parser p;
    vbyte data;
    std::vector<event> events;
    for (std::uint8_t b : in)
        p.feed(&b, 1, data, events);
    EXPECT_EQ(data, (vbyte{0xFF, 0xFF}));
    EXPECT_EQ(events, (std::vector<event>{{k::subnegotiation, 44, {107, 0x30}}}));
}

TEST(telnet_parser, EscapeDoublesEveryFF)
{
    EXPECT_EQ(telnet::escape({0x12, 0xFF, 0xFF, 0x00}), (vbyte{0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(telnet::escape({}), vbyte{});
    // What goes out escaped comes back as it was.
    vbyte all;
    // The counter is an int because a std::uint8_t would wrap to 0 after 255 and the loop would
    // never end.
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<std::uint8_t>(i));
    const vbyte wire = telnet::escape(all);
    telnet::parser p;
    vbyte data;
    std::vector<event> events;
    p.feed(wire.data(), wire.size(), data, events);
    EXPECT_EQ(data, all);
    // An event here would mean that a data byte had been taken for a command.
    EXPECT_TRUE(events.empty());
}

} // namespace
