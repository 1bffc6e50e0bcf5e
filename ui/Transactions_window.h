// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <functional>
#include <optional>

#include <QMainWindow>

#include "trace/Capture_file.h"
#include "trace/Link_health.h"
#include "ui/Transactions_model.h"

class QAction;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QTableView;

// The boxes the transactions view shows. Each has a working default; tests answer them
// without a modal loop.
struct transactions_dialogs {
    // The file to save to; the standard chooser itself asks before a file is replaced.
    std::function<std::optional<QString>(QWidget* owner)> save_path;
    // The capture to open.
    std::function<std::optional<QString>(QWidget* owner)> open_path;
    // A message with one OK button.
    std::function<void(QWidget* owner, const QString& caption, const QString& text)> message;

    static transactions_dialogs standard();
};

// A window beside the main one with a row for every exchange the engine makes, live, or
// for those of an opened capture: decoded fields and raw bytes of the selected row below
// the table, the link's health at the foot.
class Transactions_window : public QMainWindow {
    Q_OBJECT
public:
    explicit Transactions_window(QWidget* parent = nullptr);

    transactions_dialogs dialogs = transactions_dialogs::standard();
    // The session's header for a saved capture (port, modes, model, serial number).
    std::function<capture_header()> session_header;

    // The register map live words are shown with; an opened capture keeps its own.
    void set_map(std::shared_ptr<const register_map> m);

    // A live exchange: a row at once, and its share of the link's health.
    void add(const exchange_record& r);
    // The monitor is about to draw the `waiting` newest exchanges; those before them that
    // it has not drawn were discarded and are marked as never shown.
    void monitor_rendering(std::size_t waiting);
    // A port is being opened: the health starts again from here.
    void reset_health();

    void SaveCaptureClick();
    void OpenCaptureClick();
    // Back from an opened capture to the live exchanges.
    void LiveClick();
    void FilterChange(int item);

    bool showing_capture() const { return model == &file; }
    const transactions_model& shown() const { return *model; }
    QString health_text() const;

    QAction* SaveCapture;
    QAction* OpenCapture;
    QAction* Live;
    QComboBox* FilterCB;
    QLabel* SourceLbl;
    QTableView* Table;
    QPlainTextEdit* DetailsMem;
    QLabel* HealthLbl;

private:
    void show_model(transactions_model* m);
    void refill_filter_choices();
    void add_command_choice(std::uint8_t code);
    void show_details();
    void show_health();

    transactions_model live;
    transactions_model file;
    transactions_model* model = &live;
    link_health live_health;
    link_health file_health;
    capture_header file_header;
    QString file_name;
    std::array<bool, 256> live_commands{};
    std::size_t unrendered_from = 0; // the first live row the monitor may still draw
};
