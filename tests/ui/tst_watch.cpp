// SPDX-License-Identifier: GPL-3.0-or-later
// The watch window polling the simulated supply on a pseudo-terminal, and one capture
// read through every view that shows register values.
#include <sstream>

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <nlohmann/json.hpp>

#include "cli/Cli.h"
#include "sim/Pty_supply.h"
#include "trace/Capture_file.h"
#include "trace/Register_map.h"
#include "trace/Watch_data.h"
#include "ui/Main.h"
#include "ui/Transactions_model.h"
#include "ui/Transactions_window.h"
#include "ui/Plot.h"
#include "ui/Watch_window.h"

namespace {

const QString sim_map = QStringLiteral(BRONTEL_SOURCE_DIR "/packaging/maps/ovax-sim.yaml");

// Settings for the simulated supply: each register of the map that has a default starts with it,
// and 0x21 then follows a sine around 12000 raw, 500 either way, so its readings lie in 11500 to
// 12500. bus_timered must match the cbTimers box of the window that talks to it.
supply_config sine_supply(bool bus_timered)
{
    supply_config cfg;
    cfg.bus_timered = bus_timered;
    const map_load m = load_register_map(sim_map.toStdString());
    for (const word_register& r : m.map.registers)
        if (r.default_value)
            cfg.words[r.code] = *r.default_value;
    std::string error;
    // The error text is not looked at: the option is a fixed literal, and the result is
    // dereferenced at once. The wave is set apart from cfg.words, so a default for 0x21 in the map
    // stays there beside it.
    cfg.waves[0x21] = parse_wave_option("0x21=sine:12000:500:1000", error)->wave;
    return cfg;
}

// The longest time the event loop went without serving a 5 ms timer.
class stall_meter {
public:
    // The clock starts before the timer because the first timeout calls restart(), which needs a
    // running clock. The slot captures this, so the meter has to stay where it was built.
    stall_meter()
    {
        timer.setInterval(5);
        // restart() returns the milliseconds since the last timeout and begins the next gap, so
        // the nominal 5 ms is part of each figure. A stall is recorded only at the first timeout
        // after it, so the event loop must run once more before worst_ms() is read.
        QObject::connect(&timer, &QTimer::timeout, [this] { worst = std::max(worst, clock.restart()); });
        clock.start();
        timer.start();
    }
    qint64 worst_ms() const { return worst; }

private:
    QTimer timer;
    QElapsedTimer clock;
    qint64 worst = 0;
};

// Counts the "Host:" marks in the whole monitor text. The total includes whatever was sent before,
// so the tests take a count first and compare differences.
int host_lines(const QPlainTextEdit* m)
{
    return static_cast<int>(m->toPlainText().count(QStringLiteral("Host:")));
}

// Finds a register by the code kept in the item's user data, not by its text, which depends on the
// map. Returns null when the code is not listed. An item without such data reads as 0 and would
// match code 0x00.
QListWidgetItem* item_of(QListWidget* list, std::uint8_t code)
{
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->data(Qt::UserRole).toUInt() == code)
            return list->item(i);
    return nullptr;
}

}  // namespace

// Qt Test runs the private slots in the order they are declared. The stored settings and the
// config directory carry over from one test to the next, so a test that counts on no map being
// remembered clears the settings first. A failed QVERIFY or QCOMPARE returns from its slot at once
// and skips the rest of it.
class tst_watch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        // The user's own settings stay as they are.
        QStandardPaths::setTestModeEnabled(true);
        // Nor do the user's maps take part.
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        // This comes after both redirections. Run before them, it could wipe the settings of
        // whoever runs the tests.
        QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).clear();
    }
    void cleanupTestCase() { QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).clear(); }

    void polls_a_sine_while_the_main_window_sends_data();
    void polls_a_sine_while_the_main_window_sends();
    void failed_polls_are_gaps_with_a_mark();
    void one_capture_reads_the_same_in_every_view();
    void markers_and_time_modes();
    void a_chosen_map_is_reported_and_remembered();
    void the_map_that_fits_the_supply_is_used();

private:
    // Stands for the user's configuration directory through XDG_CONFIG_HOME. It is created with
    // the test object, before initTestCase(), and removed with it.
    QTemporaryDir config;
};

// Qt Test pairs this with the test of the same name without "_data" and runs that test once per
// row. The column names must match the QFETCH names there.
void tst_watch::polls_a_sine_while_the_main_window_sends_data()
{
    QTest::addColumn<bool>("bus_timers");
    QTest::addColumn<int>("interval_ms");
    QTest::addColumn<int>("samples");
    // A bus-timered read ends with its 210 ms trailing read: the interval is above it.
    QTest::newRow("bus-timered") << true << 300 << 6;
    QTest::newRow("untimed") << false << 40 << 25;
}

void tst_watch::polls_a_sine_while_the_main_window_sends()
{
    QFETCH(bool, bus_timers);
    QFETCH(int, interval_ms);
    QFETCH(int, samples);
    // Declared before the window, so it is destroyed after it and the pseudo-terminal outlasts the
    // window's use of it.
    pty_supply sim(sine_supply(bus_timers));
    TCommandFrm w;
    w.cbTimers->setChecked(bus_timers);
    w.ComEd->setText(QString::fromStdString(sim.slave_path()));
    QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
    QCOMPARE(w.OpenBtn->text(), QStringLiteral("Close"));
    // Answers in place of the file dialog, which would otherwise wait for a user. The map has to
    // be chosen before VOUT is looked up, since the item's name and unit come from it.
    w.dialogs.choose_map = [](QWidget*) { return std::optional<QString>(sim_map); };
    w.RegisterMap1->trigger();
    w.Watch1->trigger();
    Watch_window& watch = *w.watch;
    QVERIFY(watch.isVisible());

    QListWidgetItem* vout = item_of(watch.RegisterList, 0x21);
    QVERIFY(vout);
    QCOMPARE(vout->text(), QStringLiteral("VOUT (0x21) [V]"));
    vout->setCheckState(Qt::Checked);
    watch.IntervalSE->setValue(interval_ms);
    // Taken after the port is open and the map chosen, so the differences below count only polls
    // and clicks.
    const int lines_before = host_lines(w.MonMem);

    stall_meter stalls;
    QTest::mouseClick(watch.StartBtn, Qt::LeftButton);
    QVERIFY(watch.watching());
    // Two samples show that polling is under way before the click below competes with it.
    QTRY_VERIFY_WITH_TIMEOUT(watch.store().size() >= 2, 10'000);

    // A click in the main window during the watch takes its turn between polls.
    w.DirGroup->button(0)->setChecked(true);
    w.CommandMEd->setText(QStringLiteral("0x3E"));
    QTest::mouseClick(w.cmdBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.MonMem->toPlainText().contains(QStringLiteral("<0x3E>")), 10'000);

    QTRY_VERIFY_WITH_TIMEOUT(watch.store().size() >= static_cast<std::size_t>(samples), 30'000);
    QElapsedTimer stopping;
    stopping.start();
    QTest::mouseClick(watch.StopBtn, Qt::LeftButton);
    // mouseClick() returns once the button's handler has run, so this is the time the stop itself
    // took. The limit below is 700 ms for the 300 ms row and 440 ms for the 40 ms row.
    const qint64 stop_ms = stopping.elapsed();
    QVERIFY(!watch.watching());
    QVERIFY(!w.watching());
    // One poll at most was still to finish.
    QVERIFY2(stop_ms < interval_ms + 400, qPrintable(QString::number(stop_ms)));
    const std::size_t kept = watch.store().size();
    // Three intervals are long enough for a poll that outlived the stop to add a sample.
    QTest::qWait(3 * interval_ms);
    QCOMPARE(watch.store().size(), kept);
    // Read after the wait, so a stall during the stop click has been recorded too. A stop may
    // therefore take longer than 50 ms only if it keeps serving the event loop meanwhile.
    QVERIFY2(stalls.worst_ms() <= 50, qPrintable(QString::number(stalls.worst_ms())));

    // Samples at the interval, the sine's values scaled, every one in the plot.
    const watch_store& store = watch.store();
    // The range check alone would pass on a constant reading, so at least one sample must also
    // differ from the first.
    bool moved = false;
    for (std::size_t i = 0; i < store.size(); ++i) {
        QVERIFY(store[i].ok());
        QVERIFY(store[i].raw >= 11500 && store[i].raw <= 12500);
        moved = moved || store[i].raw != store[0].raw;
    }
    QVERIFY(moved);
    // The span from first to last sample divided by the number of gaps, one less than the samples.
    // Six samples over 1500 ms give 1500 / 5 = 300 ms, and the 300 ms row accepts 270 to 450 ms.
    // The waits above ensure there are at least two samples, so the divisor is not zero.
    const double mean_ms = static_cast<double>(store[store.size() - 1].time_us - store[0].time_us) / 1000.0 /
                           static_cast<double>(store.size() - 1);
    QVERIFY2(mean_ms >= interval_ms * 0.9 && mean_ms <= interval_ms * 1.5, qPrintable(QString::number(mean_ms)));
    QCOMPARE(watch.plot().points(0x21), store.size());
    QCOMPARE(watch.plot().legend_name(0x21), QStringLiteral("VOUT [V]"));
    QCOMPARE(watch.stats_cell(0x21, Watch_window::col_failed), QStringLiteral("0"));
    QVERIFY(watch.stats_cell(0x21, Watch_window::col_last).endsWith(QStringLiteral(" V")));
    QVERIFY(watch.LinkLbl->text().startsWith(QStringLiteral("Shortest interval the link allows: ")));

    // The monitor shows every exchange: each poll and the click's read.
    QCOMPARE(host_lines(w.MonMem) - lines_before, static_cast<int>(store.size()) + 1);
    // And the engine is the main window's again.
    QTest::mouseClick(w.cmdBtn, Qt::LeftButton);
    // Checked without waiting: with the watch stopped, the click has to put its request in the
    // monitor before it returns.
    QCOMPARE(host_lines(w.MonMem) - lines_before, static_cast<int>(store.size()) + 2);
}

// Takes the supply from answering to silent and back within one watch, so the failed polls lie
// between good ones, then checks plot, statistics, stream and export against the same store.
void tst_watch::failed_polls_are_gaps_with_a_mark()
{
    QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).clear();  // no map remembered
    pty_supply sim(sine_supply(false));
    TCommandFrm w;
    w.cbTimers->setChecked(false);
    w.ComEd->setText(QString::fromStdString(sim.slave_path()));
    QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
    QCOMPARE(w.OpenBtn->text(), QStringLiteral("Close"));
    Watch_window& watch = *w.watch;
    // Without a map: a typed code, shown by its number. Every sample streams to a file.
    QTemporaryDir dir;
    const QString streamed = dir.filePath(QStringLiteral("stream.csv")),
                  exported = dir.filePath(QStringLiteral("all.csv"));
    QString asked;
    // One hook serves both save dialogs. The caption selects the file and is kept in asked, so the
    // test can tell which dialog was raised.
    watch.dialogs.save_path = [&](QWidget*, const QString& caption) {
        asked = caption;
        return std::optional<QString>(caption == QStringLiteral("Stream to CSV") ? streamed : exported);
    };
    watch.StreamCB->setChecked(true);
    watch.CodesEd->setText(QStringLiteral("0x22"));
    watch.IntervalSE->setValue(30);
    QTest::mouseClick(watch.StartBtn, Qt::LeftButton);
    QCOMPARE(asked, QStringLiteral("Stream to CSV"));
    QTRY_VERIFY_WITH_TIMEOUT(watch.store().size() >= 3, 10'000);
    sim.with_supply([](simulated_supply& s) { s.faults().silent = true; });
    QTRY_VERIFY_WITH_TIMEOUT(watch.plot().failed_marks(0x22) >= 2, 10'000);
    sim.with_supply([](simulated_supply& s) { s.faults().silent = false; });
    // The newest sample being good shows that the watch recovers by itself once the supply answers
    // again, without a restart.
    QTRY_VERIFY_WITH_TIMEOUT(watch.store()[watch.store().size() - 1].ok(), 10'000);
    QTest::mouseClick(watch.StopBtn, Qt::LeftButton);
    // Nothing below waits on the event loop, so the window is refreshed here before its plot and
    // table are compared with the store.
    watch.refresh();

    // Counted from the store because the number of polls that fall into the silent stretch depends
    // on timing.
    std::size_t failed = 0;
    for (std::size_t i = 0; i < watch.store().size(); ++i)
        failed += watch.store()[i].ok() ? 0 : 1;
    QCOMPARE(watch.plot().failed_marks(0x22), failed);
    QCOMPARE(watch.plot().points(0x22), watch.store().size());  // a failed poll is a NaN point: a gap
    QCOMPARE(watch.plot().legend_name(0x22), QStringLiteral("command 0x22"));
    QCOMPARE(watch.stats_cell(0x22, Watch_window::col_failed), QString::number(failed));

    // The stream and the export hold the same: the header, then every sample.
    QVERIFY(!watch.StreamCB->isChecked());
    QTest::mouseClick(watch.ExportBtn, Qt::LeftButton);
    QCOMPARE(asked, QStringLiteral("Export CSV"));
    // A file that cannot be opened reads as an empty string. Two such files would compare equal,
    // but the comparison with the expected rows below would then fail.
    auto read_all = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    const QString csv = read_all(exported);
    QCOMPARE(read_all(streamed), csv);
    std::string expected = watch_csv_header(watch.subject());
    for (std::size_t i = 0; i < watch.store().size(); ++i)
        expected += watch_csv_row(watch.subject(), watch.store()[i]);
    QCOMPARE(csv.toStdString(), expected);
    // The row of a failed poll: name and code, then empty cells for raw value, scaled value and
    // unit. A good sample has its raw value right after the code and cannot match.
    QVERIFY(csv.contains(QStringLiteral(",command 0x22,0x22,,,,")));

    // Closing the window ends its watch.
    QTest::mouseClick(watch.StartBtn, Qt::LeftButton);
    QVERIFY(w.watching());
    watch.close();
    QVERIFY(!w.watching());
    QVERIFY(!watch.watching());

    // A typed code that is not one is refused with a reason.
    watch.CodesEd->setText(QStringLiteral("0x22 0x1FF"));
    // One bad entry refuses the whole list: 0x22 is valid, but 0x1FF is above 0xFF, so no watch
    // starts.
    QTest::mouseClick(watch.StartBtn, Qt::LeftButton);
    QVERIFY(!watch.watching());
    QCOMPARE(watch.StatusLbl->text(),
             QStringLiteral("'0x1FF' is not a command code (0x00 to 0xFF) or a register of the map"));
}

// Reads 0x24 once through the command line and takes that JSON as the reference for the
// transactions view, the plot legend, the CSV row and the plain lookup. Raw 0x2EE0 is 12000, shown
// as 12.000 V.
void tst_watch::one_capture_reads_the_same_in_every_view()
{
    QTemporaryDir dir;
    const QString map_path = dir.filePath(QStringLiteral("bench.yaml"));
    // A copy, because the test overwrites the map later and the packaged file must stay as it is.
    QFile::copy(sim_map, map_path);
    const std::string capture = dir.filePath(QStringLiteral("c.jsonl")).toStdString();
    pty_supply sim(sine_supply(true));

    // brontel-cli: its JSON and its capture.
    std::ostringstream out, err;
    const int status = run_cli(
        {"--json", "--map", map_path.toStdString(), "--capture", capture, "--port", sim.slave_path(), "read", "0x24"},
        out, err);
    QCOMPARE(status, 0);
    const auto j = nlohmann::json::parse(out.str());
    const std::string text = j["text"];
    QCOMPARE(text, std::string("VSET 12.000 V (0x2EE0)"));

    // The map file changes afterwards: the capture still reads as it was made.
    {
        // The braces close the file, and so write it out, before the view opens the capture. A
        // view that went back to this file would show OTHER and mV.
        QFile f(map_path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("registers:\n  - {code: 0x24, name: OTHER, unit: mV}\n");
    }

    // The transactions view, with the capture opened.
    Transactions_window view;
    view.dialogs.open_path = [&](QWidget*) { return std::optional<QString>(QString::fromStdString(capture)); };
    view.OpenCaptureClick();
    QVERIFY(view.showing_capture());
    const transactions_model& m = view.shown();
    int row = -1;
    // Other exchanges in the capture are passed over. If several match, the last one is used, and
    // row stays -1 if none does.
    for (int r = 0; r < m.rowCount(); ++r)
        if (m.record(r).op == exchange_op::word_read && m.record(r).command == 0x24)
            row = r;
    QVERIFY(row >= 0);
    QCOMPARE(m.data(m.index(row, transactions_model::value)).toString().toStdString(), text);
    QCOMPARE(m.data(m.index(row, transactions_model::command)).toString().toStdString(),
             j["register"].get<std::string>());

    // The plot's legend and the CSV, from the capture's own map and record.
    const capture_contents c = open_capture(capture);
    QVERIFY(c.ok());
    watch_subject s;
    // The map is parsed from the text stored in the capture's header, not from the file on disk,
    // which by now says something else.
    s.map = std::make_shared<const register_map>(parse_register_map(c.header.map_text, c.header.map_name).map);
    s.codes = {0x24};
    const exchange_record& r = m.record(row);
    const watch_sample x{r.start_us, r.value, 0x24, 0};
    QWidget host;
    watch_plot plot(&host);
    plot.reset(s);
    plot.add(x);
    QCOMPARE(plot.legend_name(0x24).toStdString(),
             j["register"].get<std::string>() + " [" + j["unit"].get<std::string>() + "]");
    const std::string row_text = watch_csv_row(s, x);
    const std::string expected_cells =
        "," + j["register"].get<std::string>() + ",0x24," + std::to_string(j["value"].get<int>()) + "," +
        format_scaled(j["scaled"].get<double>(), 3) + "," + j["unit"].get<std::string>() + ",0\n";
    // Only the end of the row is compared, as it begins with the time. For this read the end is
    // ",VSET,0x24,12000,12.000,V,0". The size check comes first because the subtraction would wrap
    // around on a shorter row and compare() would throw.
    QVERIFY2(row_text.size() > expected_cells.size() &&
                 row_text.compare(row_text.size() - expected_cells.size(), expected_cells.size(), expected_cells) == 0,
             row_text.c_str());
    QCOMPARE(register_value(s.map.get(), 0x24, x.raw).text, text);
}

// Feeds the plot by hand, without a supply or a window, so that times and values are exact.
void tst_watch::markers_and_time_modes()
{
    watch_subject s;
    s.map = std::make_shared<const register_map>(load_register_map(sim_map.toStdString()).map);
    s.codes = {0x21, 0x23};
    s.start_us = 1'798'848'000'000'000;
    QWidget host;
    watch_plot plot(&host);
    plot.reset(s);
    plot.add({s.start_us + 1'000'000, 12000, 0x21, 0});
    plot.add({s.start_us + 1'010'000, 250, 0x23, 0});
    plot.add({s.start_us + 3'500'000, 12034, 0x21, 0});
    // 0xFFF6 is a negative reading: as a signed 16-bit word it is -10, which is -1.0 degrees at a
    // tenth of a degree per count. The earlier 250 is 25.0 degrees.
    plot.add({s.start_us + 3'510'000, 0xFFF6, 0x23, 0});
    // One axis per unit: VOUT on volts, TEMP on degrees.
    QCOMPARE(plot.widget()->yAxis->label(), QStringLiteral("V"));
    QCOMPARE(plot.widget()->yAxis2->label(), QString::fromUtf8("\u00B0C"));
    QCOMPARE(plot.marker_text(), QString());
    const double origin = static_cast<double>(s.start_us) / 1e6;
    plot.set_relative_time(true);
    // Markers are placed in absolute seconds even while times are shown relative to the start, so
    // origin is added here and the text still says 1.000 s.
    plot.set_marker(0, origin + 1.0);
    plot.set_marker(1, origin + 3.5);
    // VOUT goes from 12000 to 12034, which is 0.034 V, and TEMP from 25.0 to -1.0, which is -26.0.
    // The TEMP samples lie 10 ms after the markers, so each marker has to take the nearest sample:
    // the last one before B is still 250 and would give no change.
    QCOMPARE(
        plot.marker_text(),
        QString::fromUtf8("A 1.000 s  B 3.500 s  \u0394T 2.500 s  VOUT \u0394 0.034 V  TEMP \u0394 -26.0 \u00B0C"));
    plot.set_relative_time(false);
    QVERIFY(plot.marker_text().startsWith(QStringLiteral("A ") + plot.time_text(origin + 1.0) + QStringLiteral("  B ") +
                                          plot.time_text(origin + 3.5)));
    // The expected text is made in local time as well, so the check does not depend on the time
    // zone.
    QCOMPARE(plot.time_text(origin + 1.0),
             QDateTime::fromMSecsSinceEpoch((s.start_us + 1'000'000) / 1000).toString(QStringLiteral("HH:mm:ss.zzz")));
}

void tst_watch::a_chosen_map_is_reported_and_remembered()
{
    QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).clear();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("mine.yaml"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("name: mine\nregisters:\n  - {code: 0x40, name: LOAD, unit: W}\n  - {code: 0x41, nme: X}\n");
    }
    {
        TCommandFrm w;
        // Not listed before the choice, so its presence afterwards comes from the chosen map.
        QCOMPARE(item_of(w.watch->RegisterList, 0x40), nullptr);
        QString shown;
        w.dialogs.choose_map = [&](QWidget*) { return std::optional<QString>(path); };
        w.dialogs.message = [&](QWidget*, const QString&, const QString& text) { shown = text; };
        w.RegisterMap1->trigger();
        QCOMPARE(shown,
                 QStringLiteral("These entries were left out:\n%1:4:18: unknown field 'nme' in register\n").arg(path));
        QVERIFY(item_of(w.watch->RegisterList, 0x40));
        QCOMPARE(w.transactions->shown().map()->name, std::string("mine"));
    }
    // The first window is gone by now and no dialog is answered here, so this one can know the map
    // only from the stored settings. The map file still exists, because dir lives until the end of
    // the test.
    TCommandFrm again;
    QListWidgetItem* load = item_of(again.watch->RegisterList, 0x40);
    QVERIFY(load);
    QCOMPARE(load->text(), QStringLiteral("LOAD (0x40) [W]"));
    QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).clear();
}

void tst_watch::the_map_that_fits_the_supply_is_used()
{
    // No remembered map may be left to decide the choice, which here has to come from the model
    // and firmware the supply reports.
    QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).clear();
    QDir().mkpath(config.filePath(QStringLiteral("brontel/maps")));
    const QString path = config.filePath(QStringLiteral("brontel/maps/fits.yaml"));
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The file is in place before the window is built and the port opened. The quotes keep
        // 05.01 a string in YAML; bare, it could be read as a number and lose its leading zero.
        f.write(
            "name: fits\nmodels: [{model: OV-1200, firmware_min: '05.01'}]\nregisters: [{code: 0x30, name: FOO}]\n");
    }
    pty_supply sim(sine_supply(false));
    TCommandFrm w;
    w.cbTimers->setChecked(false);
    w.ComEd->setText(QString::fromStdString(sim.slave_path()));
    const int lines_before = host_lines(w.MonMem);
    QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
    QCOMPARE(w.OpenBtn->text(), QStringLiteral("Close"));
    QVERIFY(item_of(w.watch->RegisterList, 0x30));
    QCOMPARE(w.transactions->shown().map()->name, std::string("fits"));
    // Choosing it sent nothing.
    const int after_open = host_lines(w.MonMem);
    w.UpdateMonitor();
    QCOMPARE(host_lines(w.MonMem), after_open);
    QVERIFY(after_open >= lines_before);
    // The config directory is shared by the whole class, and a map left here would fit the
    // simulated supply of any test that ran later.
    QFile::remove(path);
}

// Supplies main() with a QApplication, which the widgets need. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(tst_watch)
#include "tst_watch.moc"
