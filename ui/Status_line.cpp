// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Status_line.h"

#include <QLabel>

#include "port/Ovax_ser_com.h"
#include "port/Port_open.h"
#include "port/Port_status_text.h"
#include "protocol/Ovax_proto.h"

QLabel* make_status_line(QWidget* parent)
{
    auto* line = new QLabel(parent);
    line->setObjectName(QStringLiteral("StatusST"));
    line->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    line->setFixedHeight(19);
    line->setContentsMargins(2, 0, 2, 0);
    // A long cure must not widen the window: the line cuts it, its tooltip holds it all.
    line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return line;
}

std::string device_path_of(const ovax_protocol& engine, const std::string& port)
{
    if (const auto* serial = serial_port_of(engine.attached_port()))
        return serial->device_path(port);
    return port;
}

std::string failed_open_text(const std::string& port, const open_failure& why, const std::string& device_path)
{
    return device_open_failure_text(port, why, device_path);
}

std::string with_open_note(const ovax_protocol& engine, const std::string& text)
{
    const auto* serial = serial_port_of(engine.attached_port());
    return serial && serial->took_stale_lock() ? text + "; " + stale_lock_note() : text;
}

std::string closed_text(const std::string& port)
{
    return port + ": closed";
}
