// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDialog>
#include <QObject>

#include "protocol/Exchange_record.h"
#include "spy/Link_spy.h"
#include "ui/Transactions_window.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTimer;

// What the user asked the spy to watch.
struct spy_request {
    bool tap = false;
    QString real_port;    // pass-through: the supply's port
    QString link;         // pass-through: the link made for the client
    QString host_side;    // tap: the port that hears the host
    QString supply_side;  // tap: the port that hears the supply
};

// "Spy on a Link": pass-through (the real port, with completions, and the link's name)
// or tap (two receive-only ports). Hands back a plain value.
class TSpyDlg : public QDialog {
    Q_OBJECT
public:
    explicit TSpyDlg(QWidget* parent = nullptr);
    spy_request request() const;

    QRadioButton* PassRB;
    QRadioButton* TapRB;
    QLineEdit* RealPortEd;
    QLineEdit* LinkEd;
    QLineEdit* HostSideEd;
    QLineEdit* SupplySideEd;

private:
    void ModeClick();
};

// The spy's records and events, carried from its own thread onto the window's.
class spy_bridge : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    spy_callbacks callbacks();
Q_SIGNALS:
    void record(exchange_record r);
    void event(int kind, QString text);
};

// The transactions view in its spy mode: live rows of the spied exchanges, the link's
// health, Save Capture, and a status line naming both ends and the program holding the
// link. Closing it, or Stop, ends the spy and releases both ports.
class Spy_window : public Transactions_window {
    Q_OBJECT
public:
    // Starts the spy; spy_error when it cannot.
    explicit Spy_window(const spy_request& r, QWidget* parent = nullptr);
    ~Spy_window() override;

    void StopClick();
    bool spying() const { return spy && spy->running(); }
    // The status line: both ends, the program holding the link, the latest event.
    QString status_text() const;
    void refresh_status();

    QAction* Stop;
    QLabel* SpyStatusLbl;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void on_event(int kind, const QString& text);

    spy_bridge bridge;
    std::unique_ptr<link_spy> spy;
    QString ends;
    QString last_event;
    QTimer* holder_timer;
};
