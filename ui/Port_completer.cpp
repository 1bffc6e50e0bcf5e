// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Port_completer.h"

#include <QCompleter>
#include <QEvent>
#include <QLineEdit>
#include <QSettings>
#include <QStandardItemModel>
#include <QStringList>

namespace {

const QString network_ports_key = QStringLiteral("ports/network");

QSettings settings()
{
    return QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel"));
}

} // namespace

void port_completer::remember_network_port(const std::string& name)
{
    QStringList kept = settings().value(network_ports_key).toStringList();
    const QString n = QString::fromStdString(name);
    kept.removeAll(n);
    kept.prepend(n);
    while (kept.size() > remembered_most)
        kept.removeLast();
    settings().setValue(network_ports_key, kept);
}

std::vector<std::string> port_completer::remembered_network_ports()
{
    std::vector<std::string> names;
    for (const QString& n : settings().value(network_ports_key).toStringList())
        names.push_back(n.toStdString());
    return names;
}

port_completer::port_completer(QLineEdit* field, device_source list)
    : QObject(field), edit(field), source(std::move(list)), model(new QStandardItemModel(this)),
      names(new QCompleter(model, this))
{
    // "USB" finds /dev/ttyUSB0 and the adapter's stable name alike.
    names->setFilterMode(Qt::MatchContains);
    names->setCaseSensitivity(Qt::CaseInsensitive);
    names->setCompletionMode(QCompleter::PopupCompletion);
    edit->setCompleter(names);
    edit->installEventFilter(this);
}

void port_completer::refresh()
{
    model->clear();
    auto add = [this](const std::string& name, const std::string& tip) {
        auto* item = new QStandardItem(QString::fromStdString(name));
        item->setToolTip(QString::fromStdString(tip));
        item->setEditable(false);
        model->appendRow(item);
    };
    for (const std::string& n : remembered_network_ports())
        add(n, "a supply on a terminal server, opened before");
    for (const serial_device& d : source()) {
        const std::string about = d.description();
        add(d.path, about);
        if (!d.by_id.empty())
            add(d.by_id, d.path + (about.empty() ? "" : ": " + about));
    }
}

bool port_completer::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == edit && event->type() == QEvent::FocusIn)
        refresh();
    return QObject::eventFilter(watched, event);
}
