// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "port/Serial_discovery.h"

class QAction;
class QMenu;

// Watches the open device while the window is connected, and for its return once it
// has gone. Only looks: it never opens, reads or writes the device itself.
//
// Connected: every 250 ms asks line_gone() (a zero-wait look at the open port) and
// signals gone() when the device has hung up or disappeared. Waiting for the device:
// only a device that can be known again is awaited: by its stable name (a by-id link,
// or a link the user opened, which its maker keeps for the device), or by its identity
// (USB vendor, product and serial number). Every 250 ms the watch looks for it; once
// it is present and is not the node that was there at the open (it was seen missing,
// or the system made the node anew), signals back(). A bare device name (a
// pseudo-terminal, a /dev/ttyUSBn without a by-id link or serial number) is not
// awaited at all: another device may get the same name. Idle otherwise: no timer runs.
class device_watch : public QObject {
    Q_OBJECT
public:
    device_watch(QObject* parent, std::function<bool()> line_gone);

    // A connection to port (as typed), whose device node is device_path, has opened.
    void watch(const std::string& port, const std::string& device_path);
    // The connection is lost: wait for the device to come back.
    void lost();
    // Watch nothing (closed by the user, or another port tried).
    void stop();

    bool connected() const { return state == watching::connection; }
    bool waiting() const { return state == watching::return_of_device; }
    // The port the watch is about, as the user typed it.
    const std::string& port() const { return port_text; }
    // The device node the port's stable name, or its identity, leads to now; empty when
    // it has neither (a link the user typed is opened as typed), or the device is not
    // there.
    std::string current_device() const;
    // Whether the device of the watched connection can be known again when it returns.
    bool awaitable() const { return how != known_by::nothing; }

    // The serial devices the system has, for knowing a device by its identity (tests
    // describe their own).
    std::function<std::vector<serial_device>()> list_devices = [] { return list_serial_devices(); };

    // The checkable "Reopen when it returns", appended to menu; kept between runs.
    QAction* add_reopen_item(QMenu* menu);
    bool reopen_when_back() const;

    static constexpr int period_ms = 250;

Q_SIGNALS:
    void gone();
    void back();

private:
    enum class watching { nothing, connection, return_of_device };
    enum class known_by { nothing, stable_name, own_link, identity };
    void tick();
    bool device_present() const;
    // Which node the watched name is now: the name's own and its target's inode and
    // change time; all zero when it does not exist.
    std::array<long long, 4> node_identity() const;
    const std::string& watched_name() const { return stable.empty() ? path : stable; }
    // Where the device with the watched identity is now; empty when it is not there.
    std::string device_with_identity() const;

    std::function<bool()> line_is_gone;
    QTimer timer;
    watching state = watching::nothing;
    std::string port_text;
    std::string path;
    std::string stable;  // stable name of the device when it has one
    known_by how = known_by::nothing;
    serial_device identity;  // known_by::identity: vendor, product and serial number
    bool seen_missing = false;
    std::array<long long, 4> opened_node{};
    QAction* reopen = nullptr;
};
