#include "port/Port_status_text.h"

#include <cerrno>
#include <system_error>

std::string open_failure_text(const std::string& port, const open_failure& why,
                              const std::optional<port_holder>& holder)
{
    const int error_number = why.system_code;
    switch (why.reason) {
    case open_reason::no_such_device:
        return port + ": no such device";
    case open_reason::permission_denied:
        return port + ": permission denied: add your user to the 'dialout' group (`sudo usermod -aG dialout $USER`), "
                      "then log in again";
    case open_reason::held_by_another:
        if (!holder)
            return port + ": in use by another program";
        return port + ": in use by another program (PID " + std::to_string(holder->pid)
            + (holder->program.empty() ? "" : ", " + holder->program) + ")";
    case open_reason::not_serial:
        return port + ": not a serial device";
    case open_reason::none:
    case open_reason::other:
        break;
    }
    if (error_number == 0)
        return port + ": cannot open";
    return port + ": cannot open: " + std::generic_category().message(error_number);
}

std::string device_gone_text(const std::string& port)
{
    return port + ": device gone";
}

std::string device_back_text(const std::string& port)
{
    return port + ": device is back";
}
