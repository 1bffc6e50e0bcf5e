// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/Port_status_text.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>

#include <filesystem>
#endif

#include "port/Net_com.h"

namespace {

// The new group counts only for sessions started afterwards, hence the advice to log in again.
std::string dialout_cure(const std::string& port)
{
    return port + ": permission denied: add your user to the 'dialout' group (`sudo usermod -aG dialout $USER`), "
                  "then log in again";
}

// Gives "PID 1234, minicom", or just "PID 1234" when the program's name could not be read.
std::string pid_text(const port_holder& p)
{
    return "PID " + std::to_string(p.pid) + (p.program.empty() ? "" : ", " + p.program);
}

}  // namespace

// Works from its arguments alone and never looks at the device; reasons without words of their own
// leave the switch and are described by the system code.
std::string open_failure_text(const std::string& port, const open_failure& why,
                              const std::optional<port_holder>& holder)
{
    const int error_number = why.system_code;
    switch (why.reason) {
    case open_reason::no_such_device:
        return port + ": no such device";
    case open_reason::permission_denied: return dialout_cure(port);
    case open_reason::held_by_another:
        if (!holder)
            return port + ": in use by another program";
        return port + ": in use by another program (" + pid_text(*holder) + ")";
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
    // Zero means no system code was recorded, and the generic text for it would read like a
    // success.
    if (error_number == 0)
        return port + ": cannot open";
    return port + ": cannot open: " + std::generic_category().message(error_number);
}

bool is_terminal_device(const std::string& device_path)
{
    // stat follows links, so a stable by-id name is judged by the node it points to.
    struct stat st {};
    if (::stat(device_path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
#ifdef __linux__
    // Every terminal, serial or pseudo, belongs to the tty class; /dev/null and the
    // like do not.
    std::error_code ec;
    // st_rdev is the number of the device the node stands for, not of the file system it lies on.
    // For a node numbered 188:0 the link read is /sys/dev/char/188:0/subsystem, and the last part
    // of its target is the class name.
    const auto subsystem = std::filesystem::read_symlink("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                                             std::to_string(minor(st.st_rdev)) + "/subsystem",
                                                         ec);
    // When the link cannot be read, a character device still counts as a terminal, so the caller
    // keeps the dialout advice.
    return ec || subsystem.filename() == "tty";
#else
    return true;
#endif
}

// Goes from the most certain finding to the least: one nameable holder, then several users, then
// only the line's other end, then nothing found. Each step relies on the earlier ones having
// returned.
std::string held_text(const std::string& port, const port_users& users)
{
    if (const auto holder = users.holder())
        return open_failure_text(port, {open_reason::held_by_another, 0}, holder);
    if (!users.users().empty()) {
        std::string list;
        // Walks all openers rather than users(), so the other end is listed too, but marked. With
        // nameless users 10 and 20 and other end 30 the list reads "PID 10; PID 20; PID 30, the
        // line's other end".
        for (const port_holder& p : users.openers) {
            const bool end = std::find(users.other_end.begin(), users.other_end.end(), p.pid) != users.other_end.end();
            list += (list.empty() ? "" : "; ") + pid_text(p) + (end ? ", the line's other end" : "");
        }
        return port + ": in use by another program (open in " + list + ")";
    }
    if (!users.other_end.empty()) {
        // A locked line that nobody but its other end has open: the program that
        // locked it has ended, and the lock stays until that end lets go.
        std::string ends;
        for (int pid : users.other_end) {
            // Starts with the bare PID; a name is added only if that process also appears among
            // the openers, since other_end carries numbers alone.
            port_holder end{pid, {}};
            for (const port_holder& p : users.openers)
                if (p.pid == pid)
                    end = p;
            ends += (ends.empty() ? "" : "; ") + pid_text(end);
        }
        // When some processes could not be inspected, the last clause limits the claim, as one of
        // them may be the real holder.
        return port + ": in use by another program, or left locked by one that has ended; only the line's other end (" +
               ends + ") has it open" + (users.complete ? "" : " among the processes this user can see");
    }
    return port + ": in use by another program";
}

// The port's name goes into the words, while device_path is what gets examined. The search for
// users runs after the open has failed, so it describes the device at that later moment, and a
// holder that has ended since may no longer be found.
std::string device_open_failure_text(const std::string& port, const open_failure& why, const std::string& device_path)
{
    switch (why.reason) {
    case open_reason::held_by_another: return held_text(port, find_port_users(device_path));
    case open_reason::permission_denied:
        if (!is_terminal_device(device_path))
            return port + ": permission denied";
        // A real terminal goes on to the general text, which carries the dialout cure.
        break;
    default: break;
    }
    return open_failure_text(port, why);
}

std::string stale_lock_note()
{
    return "opened past a lock left by a program that has ended";
}

std::string stale_lock_text(const std::string& port)
{
    return port + ": " + stale_lock_note();
}

std::string device_gone_text(const std::string& port)
{
    // The name alone decides the wording, so this works without a port object.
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
    // Large enough for any 64-bit count of microseconds shown as milliseconds with one decimal, at
    // most 19 characters with the sign. For example, 400 microseconds becomes "0.4".
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(round_trip.count()) / 1000.0);
    std::string text = std::string("round trip ") + ms + " ms";
    // Compares the exact duration, not the rounded text, and a round trip equal to the limit
    // already gets the warning.
    if (round_trip >= ovax_net_com::slow_round_trip)
        text += ": too slow for Bus Timers (a bus-timered supply's answer must come within 20 ms of the byte "
                "before): switch Bus Timers off";
    return text;
}
