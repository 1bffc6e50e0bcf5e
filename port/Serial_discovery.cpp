// SPDX-License-Identifier: GPL-3.0-or-later
#include "port/Serial_discovery.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// A missing key and an empty value look the same to callers. The lookup uses find because
// operator[] would insert and is not available on a const map.
std::string value_of(const device_properties& p, const char* key)
{
    auto it = p.find(key);
    return it == p.end() ? std::string() : it->second;
}

// udev's *_ENC values keep the device's own text with unsafe bytes as "\xNN".
std::string decode_enc(const std::string& s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // All four characters of an escape must be present, so a cut-off "\x2" at the end is
        // copied as it stands. Checking both digits first also means stoi cannot throw.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2]))
            && std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            // Together with the loop's own step this skips the whole escape: "A\x20B" becomes "A
            // B". Decoded bytes are not scanned again, so a decoded backslash cannot start a new
            // escape.
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string trimmed(std::string s)
{
    // Takes unsigned char because isspace is undefined for negative values, which bytes above 127
    // can be as plain char.
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    // The reverse search's base() is the position just past the last non-blank. For an all-blank
    // string that is begin(), so everything is erased.
    s.erase(std::find_if_not(s.rbegin(), s.rend(), space).base(), s.end());
    s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), space));
    return s;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The first of the keys that holds a non-blank value; *_ENC keys are decoded, and the
// database's "_" for spaces in ID_MODEL/ID_VENDOR is the last resort.
std::string first_of(const device_properties& p, std::initializer_list<const char*> keys)
{
    for (const char* key : keys) {
        std::string v = value_of(p, key);
        const std::string k = key;
        // The length test comes first because size() - 4 would wrap around for a shorter key and
        // make compare throw.
        if (k.size() > 4 && k.compare(k.size() - 4, 4, "_ENC") == 0)
            v = decode_enc(v);
        // Trimming has to follow decoding: a value of "\x20" is blank only once decoded, and then
        // the next key gets its turn.
        v = trimmed(v);
        if (!v.empty())
            return v;
    }
    return {};
}

// canonical needs the path to exist, so an empty result also stands for a dangling link or a
// missing device.
std::string resolved(const std::string& path)
{
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    return ec ? std::string() : p.string();
}

} // namespace

std::string serial_device::description() const
{
    std::string name = manufacturer;
    if (!product.empty())
        name += (name.empty() ? "" : " ") + product;
    std::vector<std::string> parts;
    if (!name.empty())
        parts.push_back(name);
    if (!serial.empty())
        parts.push_back("serial " + serial);
    // One known id is enough, and the colon stays: a vendor id of 0403 alone gives "USB 0403:".
    if (!vendor_id.empty() || !product_id.empty())
        parts.push_back("USB " + vendor_id + ":" + product_id);
    if (!driver.empty())
        parts.push_back("driver " + driver);
    if (parts.empty())
        return path;
    std::string line = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i)
        line += ", " + parts[i];
    return line;
}

// On false, `out` is left untouched; on true, it is wholly replaced, so nothing from an earlier
// device survives in it.
bool serial_device_from_properties(const device_properties& p, serial_device& out)
{
    std::string node = value_of(p, "DEVNAME");
    const std::string hardware = value_of(p, "hardware.SUBSYSTEM");
    // Virtual terminals and pseudo-terminals have no hardware above them.
    if (node.empty() || hardware.empty())
        return false;
    // Adds the folder to a bare kernel name: "ttyUSB0" becomes "/dev/ttyUSB0". The first character
    // can be read because an empty node has already returned.
    if (node[0] != '/')
        node = "/dev/" + node;
    const std::string base = fs::path(node).filename().string();
    // The 8250 driver makes ttyS nodes for UARTs that may not exist; those hang off the
    // platform device rather than a bus that found a port.
    if (base.rfind("ttyS", 0) == 0 && hardware == "platform")
        return false;

    out = serial_device{};
    out.path = node;
    // In these lists the order is the preference: the USB device's own attribute first, then the
    // udev property. Lower case makes ids comparable whichever source supplied them.
    out.vendor_id = lower(first_of(p, {"usb.idVendor", "ID_VENDOR_ID"}));
    out.product_id = lower(first_of(p, {"usb.idProduct", "ID_MODEL_ID"}));
    out.product = first_of(p, {"usb.product", "ID_MODEL_ENC", "ID_MODEL_FROM_DATABASE", "ID_MODEL"});
    out.manufacturer = first_of(p, {"usb.manufacturer", "ID_VENDOR_ENC", "ID_VENDOR_FROM_DATABASE", "ID_VENDOR"});
    out.serial = first_of(p, {"usb.serial", "ID_SERIAL_SHORT"});
    out.driver = first_of(p, {"ID_USB_DRIVER", "hardware.DRIVER"});
    return true;
}

std::vector<stable_name> list_stable_names(const std::string& folder)
{
    std::vector<stable_name> names;
    std::error_code ec;
    // Errors go to ec instead of being thrown. A missing folder ends the loop before its first
    // pass, and a failure midway keeps the names collected so far.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (!it->is_symlink(link_ec))
            continue;
        std::string target = resolved(it->path().string());
        if (!target.empty())
            names.push_back({it->path().string(), target});
    }
    // Directory order is unspecified. Sorting also settles which link stable_name_of returns when
    // two lead to the same device: the first by name.
    std::sort(names.begin(), names.end(), [](const stable_name& a, const stable_name& b) { return a.link < b.link; });
    return names;
}

std::string stable_name_of(const std::string& device_path, const std::vector<stable_name>& names)
{
    // Only this side needs resolving, since the targets from list_stable_names are already
    // canonical and a plain string comparison will do.
    const std::string target = resolved(device_path);
    if (target.empty())
        return {};
    for (const stable_name& n : names)
        if (n.target == target)
            return n.link;
    return {};
}
