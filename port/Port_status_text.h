#pragma once

#include <optional>
#include <string>

#include "port/Ovax_com.h"
#include "port/Port_holder.h"

// The status line's words for what happened to a port: why an open failed, with the
// cure, and that the device went away or came back. What a supply answered is worded
// in trace/Words.h.

// "/dev/ttyUSB0: no such device", "...: in use by another program (PID 1234, minicom)",
// and so on. The system's code is named for `other`; holder, when known, is named for
// `held_by_another`.
std::string open_failure_text(const std::string& port, const open_failure& why,
                              const std::optional<port_holder>& holder = std::nullopt);

// The open device disappeared, and came back.
std::string device_gone_text(const std::string& port);
std::string device_back_text(const std::string& port);
