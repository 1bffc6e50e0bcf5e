#include "port/Port_status_text.h"

#include "port/Net_com.h"

#include <cerrno>
#include <cstdio>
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
    case open_reason::bad_address:
        return port + ": not a network port: write rfc2217://HOST:PORT or tcp://HOST:PORT";
    case open_reason::host_not_found:
        return port + ": host not found";
    case open_reason::connection_refused:
        return port + ": connection refused";
    case open_reason::no_answer:
        return port + ": no answer from the host within 3 s";
    case open_reason::settings_refused:
        return port + ": the server refused the line settings";
    case open_reason::in_use_by_client:
        return port + ": the port is in use by another client";
    case open_reason::connection_lost:
        return port + ": connection lost";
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
    if (is_network_port_name(port))
        return port + ": connection lost";
    return port + ": device gone";
}

std::string device_back_text(const std::string& port)
{
    return port + ": device is back";
}

std::string round_trip_text(std::chrono::microseconds round_trip)
{
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(round_trip.count()) / 1000.0);
    std::string text = std::string("round trip ") + ms + " ms";
    if (round_trip >= ovax_net_com::slow_round_trip)
        text += ": too slow for Bus Timers (a bus-timered supply's answer must come within 20 ms of the byte "
                "before): switch Bus Timers off";
    return text;
}
