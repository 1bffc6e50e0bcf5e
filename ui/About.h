// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>

#include <QDialog>
#include <QUrl>

class QLabel;
class QPushButton;
class QTextEdit;

// What the About box says about who made Brontel and where to find it; a packager may
// change either here.
inline constexpr char brontel_web_address[] = "https://brontel.example.org/";
inline constexpr char brontel_copyright[] = "Copyright (C) 2026 the Brontel authors";

// The About box: names the tool and its purpose; its web label opens the address with
// the desktop's default handler.
class TfAbout : public QDialog {
    Q_OBJECT
public:
    explicit TfAbout(QWidget* owner);

    void weblabelClick();
    void bOkClick();

    // Opens an address with the desktop's handler; tests replace it.
    std::function<void(const QUrl&)> open_url;

    QTextEdit* Memo1;
    QLabel* weblabel;
    QLabel* Label1;
    QPushButton* bOk;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
