// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QLineEdit>

// A masked edit of the fixed "0x" and a number of required letter-or-digit places,
// "_" shown in empty places. Beyond the mask: a whole value typed or pasted over the
// field, with or without its "0x", lands in the places instead of being shifted by the
// fixed characters.
class hex_field : public QLineEdit {
public:
    hex_field(int places, QWidget* parent);

    int places() const { return place_count; }
    // Puts a whole value's places in the field as one change; false (and nothing
    // changed) when text is not a whole value.
    bool put_whole_value(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void paste_from(int clipboard_mode);

    int place_count;
};
