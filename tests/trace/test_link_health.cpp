// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "trace/Link_health.h"
#include "tests/trace/Records.h"

using namespace test_records;

namespace {

// Feeds hand-made exchange records to link_health and checks the counters and the status line
// built from them. The records differ in error code, recovery and measured latency, as these
// decide which counters move. No port or engine is involved.
exchange_record good_read(std::int32_t latency_us)
{
    return timed(make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}),
                 latency_us, 1'000);
}

} // namespace

TEST(link_health, text_in_the_status_line_shape)
{
    link_health h;
    EXPECT_EQ(h.text(), "0 exchanges");
    for (std::int32_t us : {400, 5'100, 5'100, 6'000, 7'000, 4'000, 5'000, 5'200, 5'100})
        h.add(good_read(us));
    // A failed exchange with a measured time still gives a latency sample, here the maximum of
    // 210.3 ms. The timeout after it has no time and adds none, hence 12 exchanges but 11 samples.
    h.add(timed(recovered(make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xF0}, {0x00, 0x05, 0x01, 0xD7},
                               {0xF0}, err_crc),
                          1, 1),
                210'300, 1'000));
    h.add(recovered(make(exchange_op::word_read, 0x3E, {0x13, 0xF0}, {}, {}, err_timeout), 1, 0));
    h.add(good_read(5'150));
    // Stray bytes are no exchange.
    h.add(make(exchange_op::stray, 0, {}, {}, {0xEE}));
    EXPECT_EQ(h.text(), "12 exchanges, 2 failed (code 1: 1, code 4: 1), 1 checksum failure, 2 recoveries, "
                        "latency 0.4 / 5.1 / 210.3 ms (min / median / max)");
    EXPECT_EQ(h.exchanges(), 12u);
    EXPECT_EQ(h.latency_samples(), 11u);
    // Sorted, the sixth of the eleven samples is 5'100; the single slow one doesn't shift it.
    EXPECT_EQ(h.latency_median(), 5'100);
}

TEST(link_health, counts_without_latency_and_singular_words)
{
    link_health h;
    h.add(make(exchange_op::word_read, 0x3E, {0x13, 0x3E}, {}, {}, err_no_reply, untimed));
    EXPECT_EQ(h.text(), "1 exchange, 1 failed (code 6: 1), 0 checksum failures, 0 recoveries, no latency measured");
    h.clear();
    EXPECT_EQ(h.text(), "0 exchanges");
}

TEST(link_health, median_of_an_even_count_is_the_mean_of_the_middle_two)
{
    link_health h;
    // Out of order, to exercise both halves.
    for (std::int32_t us : {9'000, 1'000, 3'000, 7'000, 5'000, 2'000})
        h.add(good_read(us));
    EXPECT_EQ(h.latency_min(), 1'000);
    EXPECT_EQ(h.latency_max(), 9'000);
    // Sorted, the middle two of the six are 3'000 and 5'000, so the median is a value that was
    // never added.
    EXPECT_EQ(h.latency_median(), 4'000.0);
    EXPECT_EQ(h.text(), "6 exchanges, 0 failed, 0 checksum failures, 0 recoveries, "
                        "latency 1.0 / 4.0 / 9.0 ms (min / median / max)");
}
