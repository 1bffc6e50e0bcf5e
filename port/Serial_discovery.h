// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <map>
#include <string>
#include <vector>

// The serial devices the system has, for completions and for Auto Detect. Listing opens
// nothing: a device is described from what the system says about it.

struct serial_device {
    std::string path;          // the device node, e.g. "/dev/ttyUSB0"
    std::string by_id;         // its stable name under /dev/serial/by-id/, empty if none
    std::string vendor_id;     // USB vendor id, four lower-case hex digits, empty if not USB
    std::string product_id;    // USB product id, likewise
    std::string product;       // e.g. "FT232R USB UART"
    std::string manufacturer;  // e.g. "FTDI"
    std::string serial;        // the adapter's serial number
    std::string driver;        // e.g. "ftdi_sio", "cdc_acm", "serial"

    // One line for a tooltip, e.g.
    // "FTDI FT232R USB UART, serial A10K3BQZ, USB 0403:6001, driver ftdi_sio".
    std::string description() const;
};

// Where the system keeps the stable names of serial adapters.
inline constexpr const char* serial_by_id_folder = "/dev/serial/by-id";

// Every serial device present, sorted by path, each with its stable name from
// by_id_folder when it has one. Empty when the platform offers no enumeration or when
// enumeration fails.
std::vector<serial_device> list_serial_devices(const std::string& by_id_folder = serial_by_id_folder);

// A stable name and the device node it resolves to.
struct stable_name {
    std::string link;    // e.g. "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3BQZ-if00-port0"
    std::string target;  // e.g. "/dev/ttyUSB0"
};

// The links in folder that resolve to an existing device, sorted by link. A folder that
// does not exist gives an empty list; dangling links are left out.
std::vector<stable_name> list_stable_names(const std::string& folder = serial_by_id_folder);

// The stable name of device_path among names ("" if none). Paths are compared after
// resolving links, so "/dev/ttyUSB0" finds the link whatever way it was spelt.
std::string stable_name_of(const std::string& device_path, const std::vector<stable_name>& names);

// What the system says about one tty device, as key/value pairs: the device's own
// properties (DEVNAME, ID_VENDOR_ID, ID_MODEL_ENC, ID_SERIAL_SHORT, ID_USB_DRIVER, ...),
// the attributes of the USB device above it under "usb." (usb.idVendor, usb.idProduct,
// usb.product, usb.manufacturer, usb.serial), and the subsystem and driver of the
// nearest hardware above it under "hardware." (hardware.SUBSYSTEM, hardware.DRIVER).
using device_properties = std::map<std::string, std::string>;

// Turns one device's properties into a serial_device; false when they describe no
// serial hardware (a virtual terminal, a ttyS placeholder without a UART behind it).
// by_id is left empty.
bool serial_device_from_properties(const device_properties& properties, serial_device& out);
