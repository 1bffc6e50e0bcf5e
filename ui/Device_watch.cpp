// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Device_watch.h"

#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <QAction>
#include <QMenu>
#include <QSettings>

#include "port/Serial_discovery.h"

namespace {

const QString reopen_key = QStringLiteral("device/reopenWhenItReturns");

QSettings settings()
{
    return QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel"));
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool exists(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

// Follows links to the end, so a by-id link and the node it points to compare equal. A failure
// gives an empty string, and two failures would compare equal too, so callers must rule out empty
// first.
std::string canonical_or_empty(const std::string& path)
{
    std::error_code ec;
    const auto p = std::filesystem::canonical(path, ec);
    return ec ? std::string() : p.string();
}

bool is_link(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_symlink(path, ec);
}

// Vendor, product and serial number together tell one adapter from every other.
bool has_identity(const serial_device& d)
{
    return !d.vendor_id.empty() && !d.product_id.empty() && !d.serial.empty();
}

bool same_identity(const serial_device& a, const serial_device& b)
{
    return a.vendor_id == b.vendor_id && a.product_id == b.product_id && a.serial == b.serial;
}

} // namespace

device_watch::device_watch(QObject* parent, std::function<bool()> line_gone)
    : QObject(parent), line_is_gone(std::move(line_gone))
{
    timer.setInterval(period_ms);
    connect(&timer, &QTimer::timeout, this, &device_watch::tick);
}

// Picks the surest way to know the device again: a stable name, then a link the user typed, then
// the USB identity. An adapter listed without a serial number stays known_by::nothing.
void device_watch::watch(const std::string& port, const std::string& device_path)
{
    port_text = port;
    path = device_path;
    stable = stable_name_of(device_path, list_stable_names());
    identity = {};
    how = known_by::nothing;
    if (!stable.empty()) {
        how = known_by::stable_name;
    } else if (is_link(device_path)) {
        how = known_by::own_link;
    } else {
        const std::string node = canonical_or_empty(device_path);
        for (const serial_device& d : list_devices ? list_devices() : std::vector<serial_device>{})
            if (!node.empty() && canonical_or_empty(d.path) == node && has_identity(d)) {
                identity = d;
                how = known_by::identity;
            }
    }
    seen_missing = false;
    // Must follow the setting of path and stable, since node_identity looks at the name these two
    // give.
    opened_node = node_identity();
    state = watching::connection;
    timer.start();
}

// Does nothing if no port was ever watched. Otherwise it starts the wait afresh, with seen_missing
// cleared, so that an absence noted earlier does not count.
void device_watch::lost()
{
    if (state == watching::nothing && port_text.empty())
        return;
    // Whatever gets this name next may be another device: it is not awaited.
    if (how == known_by::nothing) {
        stop();
        return;
    }
    state = watching::return_of_device;
    seen_missing = false;
    timer.start();
}

// Leaves the port, its names and the identity in place, so a slot of back() can still ask port()
// and current_device().
void device_watch::stop()
{
    state = watching::nothing;
    timer.stop();
}

bool device_watch::device_present() const
{
    return exists(watched_name());
}

// Looks at the name itself with lstat and at its target with stat, so a link made anew shows up as
// well as a new node. Without these calls, on Windows, the result stays zero and a return is
// noticed by an absence or, for an identity, a changed path.
std::array<long long, 4> device_watch::node_identity() const
{
    std::array<long long, 4> id{};
#ifndef _WIN32
    struct stat name {}, target {};
    const std::string& n = watched_name();
    // A node made anew may get the freed inode back: its change time tells them apart.
    auto changed = [](const struct stat& st) {
#ifdef __linux__
        // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
        return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
#else
        return static_cast<long long>(st.st_ctime);
#endif
    };
    if (::lstat(n.c_str(), &name) == 0 && ::stat(n.c_str(), &target) == 0)
        id = {static_cast<long long>(name.st_ino), changed(name), static_cast<long long>(target.st_ino),
              changed(target)};
#endif
    return id;
}

std::string device_watch::device_with_identity() const
{
    for (const serial_device& d : list_devices ? list_devices() : std::vector<serial_device>{})
        if (has_identity(d) && same_identity(d, identity) && exists(d.path))
            return canonical_or_empty(d.path);
    return {};
}

std::string device_watch::current_device() const
{
    switch (how) {
    case known_by::stable_name: return canonical_or_empty(stable);
    case known_by::identity: return device_with_identity();
    case known_by::own_link:
    case known_by::nothing: break;
    }
    return {};
}

void device_watch::tick()
{
    if (state == watching::connection) {
        if (line_is_gone()) {
            // The state changes before the signal, so a slot of gone() already sees from waiting()
            // whether the device is awaited.
            lost();
            Q_EMIT gone();
        }
        return;
    }
    if (state != watching::return_of_device)
        return;
    if (how == known_by::identity) {
        const std::string at = device_with_identity();
        if (at.empty()) {
            seen_missing = true;
            return;
        }
        // Not news if the adapter was never missed, sits at the same path and has the same node.
        // One that moved from ttyUSB0 to ttyUSB1 between two looks fails the path test and is
        // reported at once.
        if (!seen_missing && at == canonical_or_empty(path) && node_identity() == opened_node)
            return;
        // Stopping comes first, because a slot of back() may call watch(), whose timer a later
        // stop() would end.
        stop();
        Q_EMIT back();
        return;
    }
    // A node that never went away is no news: only a return after an absence counts.
    if (!device_present()) {
        seen_missing = true;
        return;
    }
    // Unplugged and plugged back between two looks: the system made its node anew.
    if (!seen_missing && node_identity() == opened_node)
        return;
    stop();
    Q_EMIT back();
}

QAction* device_watch::add_reopen_item(QMenu* menu)
{
    reopen = menu->addAction(QStringLiteral("&Reopen when it returns"));
    reopen->setObjectName(QStringLiteral("Reopen1"));
    reopen->setCheckable(true);
    // Set before the connection below, so that loading the setting does not write it back.
    reopen->setChecked(settings().value(reopen_key, false).toBool());
    connect(reopen, &QAction::toggled, this, [](bool on) { settings().setValue(reopen_key, on); });
    return reopen;
}

bool device_watch::reopen_when_back() const
{
    // False as long as add_reopen_item has not been called.
    return reopen && reopen->isChecked();
}
