// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "trace/Watch_data.h"
#include "trace/Watch_poller.h"
#include "ui/Watch_plot.h"

class QCheckBox;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTimer;

// The boxes the watch window shows; tests answer them without a modal loop.
struct watch_dialogs {
    // A file to write a CSV to; the standard chooser asks before replacing one.
    std::function<std::optional<QString>(QWidget* owner, const QString& caption)> save_path;
    std::function<void(QWidget* owner, const QString& caption, const QString& text)> message;

    static watch_dialogs standard();
};

// A window beside the main one that polls registers and plots them live: the map's
// registers (or command codes typed in) to tick, an interval, Start and Stop; the plot
// with pause, zoom, pan, absolute or relative time and two markers; per register the
// last, minimum, maximum and mean over the visible time, the achieved interval, its
// jitter and the failed polls. The polling itself is the main window's: it owns the
// engine and hands in the samples.
class Watch_window : public QWidget {
    Q_OBJECT
public:
    explicit Watch_window(QWidget* parent = nullptr);
    ~Watch_window() override;

    watch_dialogs dialogs = watch_dialogs::standard();
    // Set by the main window. start_polling: false when there is nothing to poll (no
    // open port), with a reason for the status line.
    std::function<bool(const watch_poller::plan& p, QString& why)> start_polling;
    std::function<void()> stop_polling;
    // The supply, port and map of a watch that starts now.
    std::function<watch_subject()> subject_now;
    std::function<std::optional<std::chrono::microseconds>()> shortest_interval;

    // The map whose registers are offered.
    void set_map(std::shared_ptr<const register_map> m);
    void add_samples(const std::vector<watch_sample>& samples);
    // The main window ended the polling (the port closed, a mode switch).
    void polling_ended();

    void StartBtnClick();
    void StopBtnClick();
    void ExportBtnClick();
    void StreamCBClick(bool on);
    void PauseCBClick(bool on);
    void RelativeCBClick(bool on);
    // Shows what came in: plot (unless paused), statistics, link figure.
    void refresh();

    bool watching() const { return active; }
    const watch_store& store() const { return kept; }
    const watch_subject& subject() const { return current; }
    watch_plot& plot() { return *graph; }
    // The registers ticked and typed, in list order; none when a typed code is bad
    // (why says which).
    std::optional<std::vector<std::uint8_t>> chosen_codes(QString& why) const;
    // The statistics table's text of a register's row and column.
    QString stats_cell(std::uint8_t code, int column) const;
    void set_marker(int which, std::optional<double> key);

    QListWidget* RegisterList;
    QLineEdit* CodesEd;
    QSpinBox* IntervalSE;
    QPushButton* StartBtn;
    QPushButton* StopBtn;
    QCheckBox* PauseCB;
    QCheckBox* RelativeCB;
    QPushButton* ExportBtn;
    QCheckBox* StreamCB;
    QTableWidget* StatsTable;
    QLabel* LinkLbl;
    QLabel* MarkerLbl;
    QLabel* StatusLbl;

    enum stats_column : int {
        col_register,
        col_last,
        col_min,
        col_max,
        col_mean,
        col_interval,
        col_jitter,
        col_failed,
        stats_columns
    };

protected:
    // Closing the window ends its watch: nothing polls unseen.
    void closeEvent(QCloseEvent* e) override;

private:
    void build();
    void fill_registers();
    void show_stats();
    void plot_clicked(QMouseEvent* e);
    void end_stream();

    std::shared_ptr<const register_map> words;
    std::unique_ptr<watch_plot> graph;
    watch_store kept;
    watch_subject current;
    watch_csv_writer stream;
    QTimer* ticker;
    bool active = false;
    bool dirty = false;
    QPoint pressed_at;
    int next_marker = 0;
};
