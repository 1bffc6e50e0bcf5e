// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>

// A new pseudo-terminal: its master side, open read-write and close-on-exec, and the
// path of its slave. Throws std::runtime_error, with the system's reason, when none can
// be made; nothing is left open then.
struct pty_master {
    int fd;
    std::string slave_path;
};

pty_master open_pty_master();
