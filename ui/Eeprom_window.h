// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QMainWindow>

#include "trace/Eeprom_snapshot.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;
class ovax_protocol;

// The boxes the EEPROM view shows. Each has a working default; tests answer them without
// a modal loop.
struct eeprom_dialogs {
    // The file to save to; the standard chooser itself asks before a file is replaced.
    std::function<std::optional<QString>(QWidget* owner)> save_path;
    std::function<std::optional<QString>(QWidget* owner, const QString& caption)> open_path;
    // A question with Yes and No (No the default: writing is not undone by a key press).
    std::function<bool(QWidget* owner, const QString& caption, const QString& text)> confirm;
    std::function<void(QWidget* owner, const QString& caption, const QString& text)> message;

    static eeprom_dialogs standard();
};

// A window beside the main one with a row per EEPROM address: its name from the register
// map, the word on the supply, the word in an opened snapshot and whether they agree.
// Reads and restores go through the main window's engine one word per turn of the event
// loop, so the window stays responsive, Cancel takes effect between words, and the
// monitor and the transactions view show every exchange as it happens.
class Eeprom_window : public QMainWindow {
    Q_OBJECT
public:
    // after_exchanges: draws what the engine logged (the main window's UpdateMonitor).
    Eeprom_window(ovax_protocol& engine, std::function<void()> after_exchanges, QWidget* parent = nullptr);
    ~Eeprom_window() override;

    eeprom_dialogs dialogs = eeprom_dialogs::standard();
    // The register map that names the addresses; null: unnamed words.
    std::function<const register_map*()> current_map;
    // True while another owner has the engine (a watch polls it from its own thread):
    // this view then starts nothing and stops what it runs before its next word.
    std::function<bool()> engine_taken;

    void ReadAllClick();
    void CancelClick();
    void SaveSnapshotClick();
    void OpenSnapshotClick();
    void CompareFilesClick();
    void RestoreClick();

    bool busy() const;
    // The supply's words as last read (or the second file's, when two files are compared).
    const std::optional<eeprom_snapshot>& left_side() const { return left; }
    const std::optional<eeprom_snapshot>& file_side() const { return right; }
    // The last restore's dry-run text, as the confirmation showed it.
    const QString& last_plan_text() const { return plan_text; }
    QString status_text() const;

    QTableWidget* Table;
    QPushButton* ReadAllBtn;
    QPushButton* CancelBtn;
    QPushButton* SaveBtn;
    QPushButton* OpenBtn;
    QPushButton* CompareBtn;
    QPushButton* RestoreBtn;
    QCheckBox* AllowModelCB;
    QCheckBox* AllowSerialCB;
    QCheckBox* AllowIdentityCB;
    QCheckBox* AllowCalibrationCB;
    QProgressBar* Progress;
    QLabel* StatusLbl;

Q_SIGNALS:
    // A read or restore has ended (done, cancelled or failed).
    void finished();

private:
    enum class job { none, read_all, read_for_restore, restore };
    void start_read(job kind, eeprom_range range);
    void step();
    void end_job(const QString& status);
    void begin_restore();
    void fill_table();
    void set_busy(bool on);
    eeprom_names names() const;

    ovax_protocol& engine;
    std::function<void()> drawn;
    engine_eeprom_port port;
    QTimer* stepper;
    job running = job::none;
    std::unique_ptr<snapshot_run> reading;
    std::unique_ptr<restore_run> restoring;
    std::optional<eeprom_snapshot> left;   // the supply (or a second file)
    std::optional<eeprom_snapshot> right;  // the opened snapshot
    bool left_is_file = false;
    QString right_name;
    QString plan_text;
    QString undo_name;
};
