// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QFont>
#include <QString>

class QWidget;

// The modal boxes the main window shows. Each has a working default; tests answer them
// without a modal loop.
struct brontel_dialogs {
    // A question with Yes (the default) and No; true for Yes.
    std::function<bool(QWidget* owner, const QString& caption, const QString& text)> ask;
    // The "Error!" box of a field that does not convert.
    std::function<void(const QString& text)> error;
    // The port chooser: the index of the chosen name, or -1. tooltips[i], when not
    // empty, describes names[i].
    std::function<int(QWidget* owner, const std::vector<std::string>& names, const std::vector<std::string>& tooltips)>
        choose_port;
    // The About box, shown modally.
    std::function<void(QWidget* owner)> about;
    // The font chooser: the chosen font, or nothing when cancelled.
    std::function<std::optional<QFont>(QWidget* owner, const QFont& current)> choose_font;
    // A register map file to open; nothing when cancelled.
    std::function<std::optional<QString>(QWidget* owner)> choose_map;
    // A message with one OK button.
    std::function<void(QWidget* owner, const QString& caption, const QString& text)> message;

    static brontel_dialogs standard();
};
