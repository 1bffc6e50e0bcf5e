// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/Serial_discovery.h"

// No enumeration on this platform: Auto Detect tries the COM names only.
std::vector<serial_device> list_serial_devices(const std::string&)
{
    return {};
}
