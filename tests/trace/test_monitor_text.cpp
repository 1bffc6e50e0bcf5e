// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor's notation without any widget: one row per layout case.
#include <string>

#include <gtest/gtest.h>

#include "trace/Monitor_text.h"

namespace {

// Checks how a transaction is drawn as a host line above a supply line, in the sequential and the
// interleaved layout. A drawn byte such as <0x01> is six characters wide, so the expected lines
// are padded in steps of six to keep the columns aligned. The table rows go through both
// monitor_text and append_monitor_lines.
std::string blanks(int fields)
{
    return std::string(6 * static_cast<std::size_t>(fields), ' ');
}

struct layout_case {
    const char* name;
    monitor_layout layout;
    // In order: bytes sent, drawn as <>, bytes answered, drawn as [], and extra bytes, drawn as
    // {}.
    vbyte first, second, third;
    std::string host_line, psu_line;
};

// GoogleTest calls this to print a parameter; without it a failure would show the struct as raw
// bytes.
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

const auto seq = monitor_layout::sequential;
const auto inter = monitor_layout::interleaved;

// In the sequential layout the answer starts after the last sent byte, so three sent bytes put 18
// blanks before it. Interleaved, an answer follows the byte it belongs to.
const layout_case cases[] = {
    {"worked example, sequential", seq, {0x01, 0x02, 0x03}, {0x00, 0x01}, {0x5A},
     "Host:<0x01><0x02><0x03>", "PSU :" + blanks(3) + "[0x00][0x01]{0x5A}"},
    {"worked example, interleaved", inter, {0x01, 0x02, 0x03}, {0x00, 0x01}, {0x5A},
     "Host:<0x01>" + blanks(1) + "<0x02>" + blanks(1) + "<0x03>",
     "PSU :" + blanks(1) + "[0x00]" + blanks(1) + "[0x01]" + blanks(1) + "{0x5A}"},
    {"all empty, sequential", seq, {}, {}, {}, "Host:", "PSU :"},
    {"all empty, interleaved", inter, {}, {}, {}, "Host:", "PSU :"},
    {"5 sent, 2 extra, sequential", seq, {1, 2, 3, 4, 5}, {}, {0xEE, 0xEF},
     "Host:<0x01><0x02><0x03><0x04><0x05>", "PSU :" + blanks(5) + "{0xEE}{0xEF}"},
    {"3 sent, 1 extra, interleaved", inter, {1, 2, 3}, {}, {0xA5},
     "Host:<0x01><0x02><0x03>", "PSU :" + blanks(1) + "{0xA5}" + blanks(2)},
    {"1 sent, 3 answers, interleaved", inter, {0x13}, {0x00, 0x05, 0x01}, {},
     "Host:<0x13>" + blanks(3), "PSU :" + blanks(1) + "[0x00][0x05][0x01]"},
    {"line feed and 0xFF as fields", seq, {0x0A, 0xFF}, {0xFF}, {0x0A},
     "Host:<0x0A><0xFF>", "PSU :" + blanks(2) + "[0xFF]{0x0A}"},
    {"timed word read", inter, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xAB}, {},
     "Host:<0x13>" + blanks(1) + "<0x3E>" + blanks(1) + "<0x02>" + blanks(1) + "<0x03>" + blanks(1) + "<0xFF>",
     "PSU :" + blanks(1) + "[0x00]" + blanks(1) + "[0x05]" + blanks(1) + "[0x01]" + blanks(1) + "[0xAB]" + blanks(1)},
};

class monitor_text_layouts : public testing::TestWithParam<layout_case> {};

TEST_P(monitor_text_layouts, three_lines)
{
    const layout_case& c = GetParam();
    const transaction t{c.first, c.second, c.third};
    // This form ends with an empty line; the appending one below doesn't, and it keeps the text
    // already there.
    EXPECT_EQ(monitor_text(t, c.layout), c.host_line + "\n" + c.psu_line + "\n\n");

    std::string out = "before\n";
    append_monitor_lines(out, t, c.layout);
    EXPECT_EQ(out, "before\n" + c.host_line + "\n" + c.psu_line + "\n");
}

INSTANTIATE_TEST_SUITE_P(table, monitor_text_layouts, testing::ValuesIn(cases));

TEST(monitor_text, layout_follows_the_bus_timers_flag)
{
    EXPECT_EQ(layout_for(true), monitor_layout::interleaved);
    EXPECT_EQ(layout_for(false), monitor_layout::sequential);
}

} // namespace
