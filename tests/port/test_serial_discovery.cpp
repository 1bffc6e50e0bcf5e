// SPDX-License-Identifier: GPL-3.0-or-later
// Discovery of the system's serial devices: the properties the system gives, turned into
// a device; stable names from a folder of links; the real enumeration on this machine.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "port/Serial_discovery.h"
#include "tests/support/Pty_pair.h"
#include "tests/support/Temp_dir.h"

namespace fs = std::filesystem;

// Checks how a map of udev and sysfs properties becomes a serial_device, how a device describes
// itself, and how a folder of links yields stable names. The early tests use literal data or links
// they build themselves to pseudo-terminals. The last one runs the real enumeration, so it asserts
// only what must hold for whatever devices turn up. Making a device from properties leaves by_id
// empty; stable names are looked up separately, by the device a path resolves to.
TEST(SerialDiscovery, PropertiesMakeADevice)
{
    struct row {
        const char* name;
        // Values are normalised on the way in: "2E8A" becomes "2e8a", "Pico " loses its trailing
        // space, "\x20" in an encoded name turns into a space, and the bare node name "ttyS0"
        // gains "/dev/".
        device_properties properties;
        // The verdict expected from the function. Where it is false, expected stays empty and is
        // not looked at.
        bool serial;
        // Filled by position: path, by_id, vendor id, product id, product, manufacturer, serial,
        // driver. All are strings, so reordering the members of serial_device would still compile
        // and silently shift these values.
        serial_device expected;
    } rows[] = {
        {"USB adapter known to udevd's database",
         {{"DEVNAME", "/dev/ttyUSB0"},
          {"ID_VENDOR_ID", "0403"},
          {"ID_MODEL_ID", "6001"},
          {"ID_VENDOR_ENC", "FTDI"},
          {"ID_MODEL_ENC", "FT232R\\x20USB\\x20UART"},
          {"ID_MODEL", "FT232R_USB_UART"},
          {"ID_SERIAL_SHORT", "A10K3BQZ"},
          {"ID_USB_DRIVER", "ftdi_sio"},
          {"hardware.SUBSYSTEM", "usb-serial"},
          {"hardware.DRIVER", "ftdi_sio"}},
         true,
         {"/dev/ttyUSB0", "", "0403", "6001", "FT232R USB UART", "FTDI", "A10K3BQZ", "ftdi_sio"}},
        {"USB adapter from sysfs alone, no udevd",
         {{"DEVNAME", "/dev/ttyACM0"},
          {"usb.idVendor", "2E8A"},
          {"usb.idProduct", "000a"},
          {"usb.product", "Pico "},
          {"usb.manufacturer", "Raspberry Pi"},
          {"usb.serial", "E6614C311B7F2A35"},
          {"hardware.SUBSYSTEM", "usb"},
          {"hardware.DRIVER", "cdc_acm"}},
         true,
         {"/dev/ttyACM0", "", "2e8a", "000a", "Pico", "Raspberry Pi", "E6614C311B7F2A35", "cdc_acm"}},
        {"sysfs text wins over the database's",
         {{"DEVNAME", "/dev/ttyUSB1"},
          {"usb.product", "USB-Serial Controller D"},
          {"ID_MODEL_FROM_DATABASE", "PL2303 Serial Port"},
          {"ID_VENDOR", "Prolific_Technology_Inc."},
          {"hardware.SUBSYSTEM", "usb-serial"}},
         true,
         {"/dev/ttyUSB1", "", "", "", "USB-Serial Controller D", "Prolific_Technology_Inc.", "", ""}},
        {"built-in UART, relative node name",
         {{"DEVNAME", "ttyS0"}, {"hardware.SUBSYSTEM", "pnp"}, {"hardware.DRIVER", "serial"}},
         true,
         {"/dev/ttyS0", "", "", "", "", "", "", "serial"}},
        {"8250 placeholder without a UART", {{"DEVNAME", "/dev/ttyS5"}, {"hardware.SUBSYSTEM", "platform"}}, false, {}},
        {"virtual console", {{"DEVNAME", "/dev/tty3"}}, false, {}},
        {"no node", {{"hardware.SUBSYSTEM", "usb"}}, false, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A new device for each row, so no field can carry over from the row before.
        serial_device d;
        // ASSERT leaves the whole test, so rows after a wrong verdict are not run.
        ASSERT_EQ(serial_device_from_properties(r.properties, d), r.serial);
        if (!r.serial)
            continue;
        const serial_device& e = r.expected;
        EXPECT_EQ(d.path, e.path);
        EXPECT_EQ(d.by_id, "");
        EXPECT_EQ(d.vendor_id, e.vendor_id);
        EXPECT_EQ(d.product_id, e.product_id);
        EXPECT_EQ(d.product, e.product);
        EXPECT_EQ(d.manufacturer, e.manufacturer);
        EXPECT_EQ(d.serial, e.serial);
        EXPECT_EQ(d.driver, e.driver);
    }
}

TEST(SerialDiscovery, DescriptionIsOneLine)
{
    // With each part present the order is manufacturer, product, serial, USB ids, driver. Absent
    // parts vanish along with their separators, as the UART below shows, and a device with nothing
    // but a path falls back to that path.
    serial_device usb{"/dev/ttyUSB0", "", "0403", "6001", "FT232R USB UART", "FTDI", "A10K3BQZ", "ftdi_sio"};
    EXPECT_EQ(usb.description(), "FTDI FT232R USB UART, serial A10K3BQZ, USB 0403:6001, driver ftdi_sio");
    serial_device uart{"/dev/ttyS0", "", "", "", "", "", "", "serial"};
    EXPECT_EQ(uart.description(), "driver serial");
    serial_device bare;
    bare.path = "/dev/ttyS1";
    EXPECT_EQ(bare.description(), "/dev/ttyS1");
}

TEST(SerialDiscovery, StableNamesFromAFolderOfLinks)
{
    temp_dir dir("brontel-by-id");
    pty_pair first, second;
    // The B link is made before the A link, so the order expected below is that of the link names,
    // not of creation.
    fs::create_symlink(second.slave_path(), dir.path / "usb-B_Adapter_2-if00-port0");
    fs::create_symlink(first.slave_path(), dir.path / "usb-A_Adapter_1-if00-port0");
    // Neither a link whose target is missing nor a regular file may be listed, which is why two
    // names are expected from four entries.
    fs::create_symlink(dir.path / "gone", dir.path / "usb-dangling");
    std::ofstream(dir.path / "not-a-link") << "x";

    const std::vector<stable_name> names = list_stable_names(dir.path.string());
    // Must be an ASSERT, since the lines below index into the vector.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].link, (dir.path / "usb-A_Adapter_1-if00-port0").string());
    EXPECT_EQ(names[0].target, fs::canonical(first.slave_path()).string());
    EXPECT_EQ(names[1].link, (dir.path / "usb-B_Adapter_2-if00-port0").string());

    EXPECT_EQ(stable_name_of(second.slave_path(), names), names[1].link);
    // Whatever way the device is spelt, it resolves to the same stable name.
    EXPECT_EQ(stable_name_of(names[0].link, names), names[0].link);
    // A live device that no link points to gives an empty name, and so does a path that doesn't
    // exist; neither is an error.
    pty_pair unnamed;
    EXPECT_EQ(stable_name_of(unnamed.slave_path(), names), "");
    EXPECT_EQ(stable_name_of("/nonexistent/ttyUSB9", names), "");

    EXPECT_TRUE(list_stable_names((dir.path / "missing").string()).empty());
}

// Runs on whatever machine the tests run on: the call succeeds, and every device it
// names is there, once.
TEST(SerialDiscovery, ThisMachinesDevicesExist)
{
    // An empty list is a valid result on a machine without serial devices; the loop then checks
    // nothing.
    const std::vector<serial_device> devices = list_serial_devices();
    std::set<std::string> seen;
    for (const serial_device& d : devices) {
        SCOPED_TRACE(d.path);
        EXPECT_TRUE(fs::exists(d.path));
        // insert reports false in second when the path was already there, so a device listed twice
        // fails here.
        EXPECT_TRUE(seen.insert(d.path).second);
        if (!d.by_id.empty()) {
            // Both sides are resolved because by_id is a link. canonical throws when a path
            // doesn't exist, so a dangling by_id fails the test too.
            EXPECT_EQ(fs::canonical(d.by_id), fs::canonical(d.path));
        }
        EXPECT_FALSE(d.description().empty());
    }
}
