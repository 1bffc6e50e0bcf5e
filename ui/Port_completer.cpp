/*
 * Feeds a line edit's completer from a device source through one item model. The constructor only
 * wires the parts together and reads no devices; the event filter refills the model on focus-in,
 * so the list is empty until then unless a caller refreshes it sooner.
 */
#include "ui/Port_completer.h"

#include <QCompleter>
#include <QEvent>
#include <QLineEdit>
#include <QStandardItemModel>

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
    for (const serial_device& d : source()) {
        const std::string about = d.description();
        add(d.path, about);
        // A stable name gives the device a second row, whose tooltip is the path, then ": " and
        // the description if there is one.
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
