// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/Ovax_com.h"

#include <cerrno>

// Gives default bodies to ports that do not override them, and sorts errno values into open
// reasons. The combined exchange calls go through the port's own virtual write and read, so its
// time-outs and exceptions apply unchanged.
std::uint8_t ovax_com::transfer_byte(std::uint8_t b)
{
    write_byte(b);
    return read_byte();
}

vbyte ovax_com::write_read(vbyte block, int count)
{
    write(block);
    return read(count);
}

vbyte ovax_com::read_waiting()
{
    return {};
}

bool ovax_com::line_gone()
{
    return false;
}

open_failure open_failure_from_errno(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV: return {open_reason::no_such_device, error};
    case EACCES:
    case EPERM:
    case EROFS: return {open_reason::permission_denied, error};
    case EBUSY:  // another opener set TIOCEXCL
    case EWOULDBLOCK: return {open_reason::held_by_another, error};
    case ENOTTY:
    case EISDIR: return {open_reason::not_serial, error};
    // The errno travels beside the reason, so an unlisted one can still be reported.
    default: return {open_reason::other, error};
    }
}
