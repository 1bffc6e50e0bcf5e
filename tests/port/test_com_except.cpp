// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>

#include "port/Ovax_com_except.h"

// Checks that each error code gives its exact message, and that the exception keeps code and text
// when copied and can be caught as std::exception. Codes outside 1 to 5, negative ones included,
// must fall back to the general message.
TEST(ComExcept, MessageAndCodeForEveryCodeClass)
{
    struct row { std::int8_t code; const char* text; };
    const row rows[] = {
        {1, "CRC checksum on received packet was not valid."},
        {2, "Invalid acknowledge recieved from power supply."},
        {3, "No COM object has been attached to this ovax protocol engine."},
        {4, "COM device has timed out at 2 seconds delay."},
        {5, "This communication protocol does not support the requested feature."},
        {0, "Communications error."},
        {6, "Communications error."},
        {127, "Communications error."},
        {-1, "Communications error."},
        {static_cast<std::int8_t>(0x80), "Communications error."},
    };
    for (const row& r : rows) {
        ovax_com_except e(r.code);
        // The cast makes a failure print the code as a number; an int8_t would go out as a
        // character.
        EXPECT_STREQ(e.what(), r.text) << int(r.code);
        EXPECT_EQ(e.code, r.code);
        // Throwing may copy the exception, so a copy needs its own valid text.
        ovax_com_except copy = e;
        EXPECT_STREQ(copy.what(), r.text);
        EXPECT_EQ(copy.code, r.code);
    }
}

TEST(ComExcept, CaughtAsStdException)
{
    try {
        throw ovax_com_except(err_timeout);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "COM device has timed out at 2 seconds delay.");
    }
}
