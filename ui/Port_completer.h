// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>

#include "port/Serial_discovery.h"

class QCompleter;
class QLineEdit;
class QStandardItemModel;

// Offers the system's serial devices as completions in a port field: each device by its
// path and by its stable name, with its description as the tooltip; before them the
// network ports opened before. The field stays a
// plain text field; the list is read again whenever it gains the focus.
class port_completer : public QObject {
    Q_OBJECT
public:
    using device_source = std::function<std::vector<serial_device>()>;

    explicit port_completer(QLineEdit* field, device_source list = [] { return list_serial_devices(); });

    // Reads the devices again, and the network ports opened before.
    void refresh();
    // A network port (rfc2217://, tcp://) that opened: offered first from then on. The
    // latest few are kept in the settings, newest first.
    static void remember_network_port(const std::string& name);
    static std::vector<std::string> remembered_network_ports();
    static constexpr int remembered_most = 10;
    QCompleter* completer() const { return names; }
    // Where the devices come from (tests give their own).
    void set_source(device_source list) { source = std::move(list); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* edit;
    device_source source;
    QStandardItemModel* model;
    QCompleter* names;
};
