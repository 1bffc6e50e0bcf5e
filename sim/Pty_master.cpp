// SPDX-License-Identifier: GPL-3.0-or-later
#include "sim/Pty_master.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

// Opens a pseudo-terminal master, then grants and unlocks its slave, which a host could not open
// before that, and returns the descriptor for the caller to close.
pty_master open_pty_master()
{
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
    char name[128];
    if (grantpt(fd) != 0 || unlockpt(fd) != 0 || ptsname_r(fd, name, sizeof name) != 0) {
        // Saved first because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("cannot set up the pseudo-terminal: ") + std::strerror(e));
    }
    return {fd, name};
}
