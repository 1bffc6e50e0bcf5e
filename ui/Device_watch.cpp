/*
 * Polls one device with a single timer whose work depends on the state. watch() records which node
 * the name stands for; from then on tick() asks line_is_gone() and, on a loss, switches to waiting
 * and emits gone(). While waiting, it compares the name with the record and emits back() once the
 * device has returned. That leaves the watch idle, so the owner has to call watch() again after a
 * reopen. The menu item only stores the user's choice and does not steer the timer.
 */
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
    // QSettings cannot be copied; the return works because the object is built directly in the
    // caller. Naming both parts here makes the storage independent of the application's own name.
    return QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel"));
}

bool exists(const std::string& path)
{
    // With an error code the test does not throw from the timer's slot, and a path that cannot be
    // examined counts as absent.
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

} // namespace

device_watch::device_watch(QObject* parent, std::function<bool()> line_gone)
    : QObject(parent), line_is_gone(std::move(line_gone))
{
    timer.setInterval(period_ms);
    connect(&timer, &QTimer::timeout, this, &device_watch::tick);
}

void device_watch::watch(const std::string& port, const std::string& device_path)
{
    port_text = port;
    path = device_path;
    // Has to precede node_identity(), which goes by watched_name() and would otherwise use the
    // stable name left from the previous connection.
    stable = stable_name_of(device_path, list_stable_names());
    seen_missing = false;
    opened_node = node_identity();
    state = watching::connection;
    timer.start();
}

void device_watch::lost()
{
    // Without an earlier watch() there is nothing to wait for. After a stop() the port text
    // remains, so a later lost() can still wait for that device.
    if (state == watching::nothing && port_text.empty())
        return;
    state = watching::return_of_device;
    seen_missing = false;
    timer.start();
}

void device_watch::stop()
{
    state = watching::nothing;
    timer.stop();
}

bool device_watch::device_present() const
{
    return exists(watched_name());
}

std::array<long long, 4> device_watch::node_identity() const
{
    // On Windows the result stays all zero, so two looks never differ there and only an absence
    // seen by tick() counts as a return.
    std::array<long long, 4> id{};
#ifndef _WIN32
    struct stat name {}, target {};
    const std::string& n = watched_name();
    // A node made anew may get the freed inode back: its change time tells them apart.
    auto changed = [](const struct stat& st) {
#ifdef __linux__
        // Seconds and nanoseconds are joined into one number: 5 s and 7 ns give 5000000007.
        return static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
#else
        return static_cast<long long>(st.st_ctime);
#endif
    };
    // lstat() describes the name itself, which may be a symbolic link, and stat() the node it
    // leads to, so remaking either one changes the identity. A dangling link fails the second call
    // and leaves zeros.
    if (::lstat(n.c_str(), &name) == 0 && ::stat(n.c_str(), &target) == 0)
        id = {static_cast<long long>(name.st_ino), changed(name), static_cast<long long>(target.st_ino),
              changed(target)};
#endif
    return id;
}

std::string device_watch::current_device() const
{
    if (stable.empty())
        return {};
    std::error_code ec;
    const auto target = std::filesystem::canonical(stable, ec);
    return ec ? std::string() : target.string();
}

void device_watch::tick()
{
    if (state == watching::connection) {
        if (line_is_gone()) {
            // The state changes before the signal, so a slot already sees waiting() as true, and
            // its own stop() or watch() is not overwritten afterwards.
            lost();
            Q_EMIT gone();
        }
        return;
    }
    if (state != watching::return_of_device)
        return;
    // A node that never went away is no news: only a return after an absence counts.
    if (!device_present()) {
        seen_missing = true;
        return;
    }
    // Unplugged and plugged back between two looks: the system made its node anew.
    if (!seen_missing && node_identity() == opened_node)
        return;
    // Stopping comes first because a slot of back() may call watch(), whose freshly started timer
    // a later stop() would end.
    stop();
    Q_EMIT back();
}

QAction* device_watch::add_reopen_item(QMenu* menu)
{
    reopen = menu->addAction(QStringLiteral("&Reopen when it returns"));
    reopen->setObjectName(QStringLiteral("Reopen1"));
    reopen->setCheckable(true);
    // The stored choice is restored before the connection is made, so loading it does not write it
    // back. The menu owns the action, and the pointer kept here is valid only as long as that
    // action.
    reopen->setChecked(settings().value(reopen_key, false).toBool());
    connect(reopen, &QAction::toggled, this, [](bool on) { settings().setValue(reopen_key, on); });
    return reopen;
}

// False as long as add_reopen_item() has not been called.
bool device_watch::reopen_when_back() const
{
    return reopen && reopen->isChecked();
}
