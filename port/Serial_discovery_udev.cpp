// SPDX-License-Identifier: GPL-3.0-or-later
// Linux: the serial devices from libudev. libudev reads sysfs and, where udevd runs,
// its database (ID_* properties from the hardware database); without udevd the USB
// attributes read from sysfs still name the adapter.

#include "port/Serial_discovery.h"

#include <algorithm>
#include <memory>

#include <libudev.h>
#include <sys/stat.h>

namespace {

struct udev_deleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using udev_ptr = std::unique_ptr<T, udev_deleter>;

void put(device_properties& p, const std::string& key, const char* value)
{
    if (value)
        p[key] = value;
}

device_properties properties_of(udev_device* dev)
{
    device_properties p;
    for (udev_list_entry* e = udev_device_get_properties_list_entry(dev); e; e = udev_list_entry_get_next(e))
        put(p, udev_list_entry_get_name(e), udev_list_entry_get_value(e));
    put(p, "DEVNAME", udev_device_get_devnode(dev));

    // Parents belong to their child: no unref.
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
        for (const char* attr : {"idVendor", "idProduct", "product", "manufacturer", "serial"})
            put(p, std::string("usb.") + attr, udev_device_get_sysattr_value(usb, attr));
    }
    // Newer kernels put serial-base port devices between a ttyS and its UART.
    udev_device* hw = udev_device_get_parent(dev);
    while (hw && udev_device_get_subsystem(hw) && std::string(udev_device_get_subsystem(hw)) == "serial-base")
        hw = udev_device_get_parent(hw);
    if (hw) {
        put(p, "hardware.SUBSYSTEM", udev_device_get_subsystem(hw));
        put(p, "hardware.DRIVER", udev_device_get_driver(hw));
    }
    return p;
}

} // namespace

std::vector<serial_device> list_serial_devices(const std::string& by_id_folder)
{
    std::vector<serial_device> devices;
    udev_ptr<udev> context(udev_new());
    if (!context)
        return devices;
    udev_ptr<udev_enumerate> scan(udev_enumerate_new(context.get()));
    if (!scan || udev_enumerate_add_match_subsystem(scan.get(), "tty") < 0 || udev_enumerate_scan_devices(scan.get()) < 0)
        return devices;

    const std::vector<stable_name> names = list_stable_names(by_id_folder);
    for (udev_list_entry* e = udev_enumerate_get_list_entry(scan.get()); e; e = udev_list_entry_get_next(e)) {
        udev_ptr<udev_device> dev(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(e)));
        serial_device d;
        if (!dev || !serial_device_from_properties(properties_of(dev.get()), d))
            continue;
        // sysfs may know devices that have no node here (a container's /dev).
        struct stat st {};
        if (::stat(d.path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            continue;
        d.by_id = stable_name_of(d.path, names);
        devices.push_back(std::move(d));
    }
    std::sort(devices.begin(), devices.end(), [](const serial_device& a, const serial_device& b) { return a.path < b.path; });
    return devices;
}
