// SPDX-License-Identifier: GPL-3.0-or-later
// The EEPROM view against the simulated supply on a real pseudo-terminal: Read All,
// Cancel, Open Snapshot and the dry-run list of a restore.
#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "sim/Pty_supply.h"
#include "trace/Eeprom_snapshot.h"
#include "ui/Eeprom_window.h"
#include "ui/Main.h"

namespace {

// Each word carries its own address on top of 0x2000, so a word that lands in the wrong row gives
// itself away: address 0x03 holds 0x2003 and 0xFF holds 0x20FF.
supply_config known_supply()
{
    supply_config cfg;
    cfg.bus_timered = false;
    for (std::size_t a = 0; a < cfg.eeprom.size(); ++a)
        cfg.eeprom[a] = static_cast<std::uint16_t>(0x2000 + a);
    return cfg;
}

// Drives the real main window up to an open EEPROM view and answers the view's dialogs from its
// own fields. The lambdas hold this, so a rig must stay where it was built; view is a borrowed
// pointer that w.eeprom_view owns.
struct eeprom_rig {
    TCommandFrm w;
    Eeprom_window* view = nullptr;
    QStringList messages;
    QStringList confirmations;
    bool confirm = false;
    QString next_path;

    explicit eeprom_rig(const std::string& port)
    {
        // Timers and port name are in place before the click that opens the port. The view's
        // dialogs are replaced before a test can click anything in it, so no real box blocks the
        // run.
        w.cbTimers->setChecked(false);
        w.ComEd->setText(QString::fromStdString(port));
        QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
        w.show();
        w.Eeprom1->trigger();
        view = w.eeprom_view.get();
        view->dialogs.open_path = [this](QWidget*, const QString&) { return std::optional<QString>(next_path); };
        view->dialogs.save_path = [this](QWidget*) { return std::optional<QString>(next_path); };
        view->dialogs.message = [this](QWidget*, const QString&, const QString& t) { messages << t; };
        view->dialogs.confirm = [this](QWidget*, const QString&, const QString& t) {
            confirmations << t;
            return confirm;
        };
    }
    // Runs the event loop until the view reports finished, at most ms milliseconds. An idle view
    // returns true at once: its signal came before the spy existed, and waiting for another would
    // run into the timeout.
    bool wait_done(int ms = 30000)
    {
        QSignalSpy done(view, &Eeprom_window::finished);
        return view->busy() ? done.wait(ms) : true;
    }
    // Rows are addresses; column 2 shows the supply's word, 3 the snapshot's and 4 the comparison.
    // The item must exist, as it is not tested for null.
    QString cell(int row, int column) const { return view->Table->item(row, column)->text(); }
};

} // namespace

// Each slot builds its own simulated supply and then the rig, so no state passes from one test to
// the next. The supply is declared first and so destroyed last, after the window that talks to it.
class eeprom_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void read_all_fills_the_table_and_the_monitor();
    void cancel_stops_between_words();
    void open_snapshot_and_dry_run_list();
    void gives_way_to_a_watch();
};

void eeprom_test::read_all_fills_the_table_and_the_monitor()
{
    pty_supply sim(known_supply());
    eeprom_rig r(sim.slave_path());
    QVERIFY(r.w.engine.is_open());
    // Taken once the port is open, so only the lines of the read count; the text area's empty last
    // line drops out of the difference.
    const int lines_before = r.w.MonMem->blockCount();
    QTest::mouseClick(r.view->ReadAllBtn, Qt::LeftButton);
    QVERIFY(r.view->busy());
    QVERIFY(r.wait_done());
    QCOMPARE(r.view->left_side()->cells.size(), std::size_t{256});
    QCOMPARE(r.cell(0x00, 2), QStringLiteral("0x2000"));
    QCOMPARE(r.cell(0xFF, 2), QStringLiteral("0x20FF"));
    QVERIFY2(r.view->status_text().startsWith("Read 256 words, 0 unreadable"), qPrintable(r.view->status_text()));
    // Every exchange in the monitor: a select and a read per address, three lines each.
    QCOMPARE(r.w.MonMem->blockCount() - lines_before, 2 * 256 * 3);
    QVERIFY(r.view->SaveBtn->isEnabled());
}

void eeprom_test::cancel_stops_between_words()
{
    pty_supply sim(known_supply());
    eeprom_rig r(sim.slave_path());
    QTest::mouseClick(r.view->ReadAllBtn, Qt::LeftButton);
    // At least three words must be in before the click, so that the cancel falls in the middle of
    // a run.
    QTRY_VERIFY_WITH_TIMEOUT(r.view->Progress->value() >= 3, 10000);
    QTest::mouseClick(r.view->CancelBtn, Qt::LeftButton);
    QVERIFY(!r.view->busy());
    const std::size_t read = r.view->left_side()->cells.size();
    QVERIFY(read >= 3 && read < 256);
    QVERIFY(!r.view->left_side()->complete);
    QVERIFY(r.view->status_text().startsWith("Cancelled after"));
    // No more exchanges once cancelled.
    const int lines = r.w.MonMem->blockCount();
    // Keeps the event loop turning, so a step still queued would run and add its lines.
    QTest::qWait(100);
    QCOMPARE(r.w.MonMem->blockCount(), lines);
}

void eeprom_test::open_snapshot_and_dry_run_list()
{
    pty_supply sim(known_supply());
    QTemporaryDir dir;
    eeprom_snapshot file;
    file.model = {'O', 'V', '-', '1', '2', '0', '0'};
    file.serial_number = {'S', 'I', 'M', '0', '0', '0', '0', '1'};
    file.firmware = 0x0105;
    // These eight words equal the supply's own, so the two changed below are the only differences
    // and the plan has two lines.
    for (std::uint8_t a = 0; a < 8; ++a)
        file.cells[a] = eeprom_cell{static_cast<std::uint16_t>(0x2000 + a), 0};
    file.cells[3].word = 0xBEEF;
    file.cells[6].word = 0x1234;
    const QString path = dir.filePath("good.json");
    std::string error;
    QVERIFY(save_snapshot(path.toStdString(), file, false, error));

    eeprom_rig r(sim.slave_path());
    r.next_path = path;
    QTest::mouseClick(r.view->OpenBtn, Qt::LeftButton);
    QCOMPARE(r.cell(3, 3), QStringLiteral("0xBEEF"));
    QVERIFY(r.view->RestoreBtn->isEnabled());

    // The plan is made before the question is asked, so declining still leaves the list and the
    // comparison column to check.
    r.confirm = false;
    QTest::mouseClick(r.view->RestoreBtn, Qt::LeftButton);
    QVERIFY(r.wait_done());
    QVERIFY2(r.confirmations.size() == 1, qPrintable(r.view->status_text()));
    QCOMPARE(r.view->last_plan_text(), QStringLiteral("0x03: 0x2003 -> 0xBEEF\n0x06: 0x2006 -> 0x1234"));
    QCOMPARE(r.cell(3, 4), QStringLiteral("differs"));
    QCOMPARE(r.cell(4, 4), QStringLiteral("equal"));
    // Declined: nothing written, no undo file.
    QCOMPARE(sim.with_supply([](simulated_supply& s) { return s.eeprom_word(3); }), 0x2003);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 1);

    r.confirm = true;
    QTest::mouseClick(r.view->RestoreBtn, Qt::LeftButton);
    QVERIFY(r.wait_done());
    QVERIFY2(r.view->status_text().startsWith("Restored and verified 2 words"), qPrintable(r.view->status_text()));
    QCOMPARE(sim.with_supply([](simulated_supply& s) { return s.eeprom_word(3); }), 0xBEEF);
    QCOMPARE(sim.with_supply([](simulated_supply& s) { return s.eeprom_word(6); }), 0x1234);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2); // the undo file beside it
    QCOMPARE(r.cell(3, 2), QStringLiteral("0xBEEF"));
    QCOMPARE(r.cell(3, 4), QStringLiteral("equal"));

    // Another model's file is refused without a write.
    file.model = {'U', '-', '1', '2', 0, 0, 0};
    // 0x5555 is neither the old nor the restored word, so a write that slipped through would show
    // in the last check. confirm is still true, so the refusal cannot come from the user's answer.
    file.cells[3].word = 0x5555;
    const QString other = dir.filePath("other.json");
    QVERIFY(save_snapshot(other.toStdString(), file, false, error));
    r.next_path = other;
    QTest::mouseClick(r.view->OpenBtn, Qt::LeftButton);
    QTest::mouseClick(r.view->RestoreBtn, Qt::LeftButton);
    QVERIFY(r.wait_done());
    QVERIFY2(r.view->status_text().startsWith("Restore refused: the snapshot is of model 'U-12'"),
             qPrintable(r.view->status_text()));
    QCOMPARE(sim.with_supply([](simulated_supply& s) { return s.eeprom_word(3); }), 0xBEEF);
}

// A watch polls the engine from its own thread: the view starts nothing then, and a read
// under way stops before its next word.
void eeprom_test::gives_way_to_a_watch()
{
    pty_supply sim(known_supply());
    eeprom_rig r(sim.slave_path());
    bool taken = true;
    // Captures taken by reference, so setting the variable later changes the answer while a read
    // is running.
    r.view->engine_taken = [&] { return taken; };
    QTest::mouseClick(r.view->ReadAllBtn, Qt::LeftButton);
    QVERIFY(!r.view->busy());
    QCOMPARE(r.view->status_text(), QStringLiteral("A watch is polling the supply: stop it first."));

    taken = false;
    QTest::mouseClick(r.view->ReadAllBtn, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(r.view->Progress->value() >= 2, 10000);
    taken = true;
    QVERIFY(r.wait_done());
    QCOMPARE(r.view->status_text(), QStringLiteral("Stopped: a watch took the line."));
    QVERIFY(r.view->left_side()->cells.size() < 256);
}

QTEST_MAIN(eeprom_test)
#include "tst_eeprom.moc"
