#pragma once

#include <array>
#include <functional>
#include <string>

#include <QObject>
#include <QTimer>

class QAction;
class QMenu;

// Watches the open device while the window is connected, and for its return once it
// has gone. Only looks: it never opens, reads or writes the device itself.
//
// Connected: every 250 ms asks line_gone() (a zero-wait look at the open port) and
// signals gone() when the device has hung up or disappeared. Waiting for the device:
// every 250 ms looks whether its stable name (or, without one, its path) exists; once
// it is present and is not the node that was there at the open (it was seen missing,
// or the system made the node anew), signals back(). Idle otherwise: no timer runs.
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
    // The device node the port's stable name leads to now; empty when it has none, or
    // the name does not resolve.
    std::string current_device() const;

    // The checkable "Reopen when it returns", appended to menu; kept between runs.
    QAction* add_reopen_item(QMenu* menu);
    bool reopen_when_back() const;

    static constexpr int period_ms = 250;

Q_SIGNALS:
    void gone();
    void back();

private:
    enum class watching { nothing, connection, return_of_device };
    void tick();
    bool device_present() const;
    // Which node the watched name is now: the name's own and its target's inode and
    // change time; all zero when it does not exist.
    std::array<long long, 4> node_identity() const;
    const std::string& watched_name() const { return stable.empty() ? path : stable; }

    std::function<bool()> line_is_gone;
    QTimer timer;
    watching state = watching::nothing;
    std::string port_text;
    std::string path;
    std::string stable;  // stable name of the device when it has one
    bool seen_missing = false;
    std::array<long long, 4> opened_node{};
    QAction* reopen = nullptr;
};
