// SPDX-License-Identifier: GPL-3.0-or-later
// The status line's words for every way an open can end.

#include <gtest/gtest.h>

#include <cerrno>

#include "port/Port_status_text.h"

// Pins down the exact status-line strings and the errno classification behind them. The first
// table compares whole strings, so a change in wording or punctuation fails here. The second hands
// raw error numbers to open_failure_from_errno and looks at the reason alone. Rows are checked
// with EXPECT, so one bad row doesn't hide the rest.
TEST(PortStatusText, EveryOutcomeInWords)
{
    // The expected strings spell this path out again, so the two must change together.
    const std::string port = "/dev/ttyUSB0";
    struct row {
        std::string got;
        std::string expected;
    } rows[] = {
        {open_failure_text(port, {open_reason::permission_denied, EACCES}),
         "/dev/ttyUSB0: permission denied: add your user to the 'dialout' group (`sudo usermod -aG dialout $USER`), "
         "then log in again"},
        {open_failure_text(port, {open_reason::held_by_another, EBUSY}, port_holder{1234, "minicom"}),
         "/dev/ttyUSB0: in use by another program (PID 1234, minicom)"},
        {open_failure_text(port, {open_reason::held_by_another, EBUSY}, port_holder{1234, ""}),
         "/dev/ttyUSB0: in use by another program (PID 1234)"},
        {open_failure_text(port, {open_reason::held_by_another, 0}), "/dev/ttyUSB0: in use by another program"},
        {open_failure_text(port, {open_reason::no_such_device, ENOENT}), "/dev/ttyUSB0: no such device"},
        {open_failure_text(port, {open_reason::not_serial, ENOTTY}), "/dev/ttyUSB0: not a serial device"},
        {open_failure_text(port, {open_reason::other, EIO}), "/dev/ttyUSB0: cannot open: Input/output error"},
        {open_failure_text(port, {open_reason::other, 0}), "/dev/ttyUSB0: cannot open"},
        {device_gone_text(port), "/dev/ttyUSB0: device gone"},
        {device_back_text(port), "/dev/ttyUSB0: device is back"},
    };
    for (const row& r : rows)
        EXPECT_EQ(r.got, r.expected);
}

TEST(PortStatusText, OpenErrnoNamesTheFailure)
{
    // Several error numbers share a reason: EBUSY and EWOULDBLOCK both mean the port is held,
    // ENOTDIR counts as a missing device and EISDIR as something not serial. Zero, with no system
    // error to go by, must land in other.
    struct row {
        int error_number;
        open_reason why;
    } rows[] = {
        {ENOENT, open_reason::no_such_device}, {ENODEV, open_reason::no_such_device},
        {ENXIO, open_reason::no_such_device},  {EACCES, open_reason::permission_denied},
        {EPERM, open_reason::permission_denied}, {EBUSY, open_reason::held_by_another},
        {EWOULDBLOCK, open_reason::held_by_another},    {ENOTTY, open_reason::not_serial},
        {ENOTDIR, open_reason::no_such_device}, {EISDIR, open_reason::not_serial},
        {EIO, open_reason::other},             {0, open_reason::other},
    };
    // Rows have no name, so the number streamed here is what identifies a failing one.
    for (const row& r : rows)
        EXPECT_EQ(open_failure_from_errno(r.error_number).reason, r.why) << "errno " << r.error_number;
}
