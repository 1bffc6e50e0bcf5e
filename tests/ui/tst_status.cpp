// SPDX-License-Identifier: GPL-3.0-or-later
// The status line, the port field's completions and a device pulled out, in the real
// window against the simulated supply on pseudo-terminals.
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QCompleter>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "port/Ovax_com_except.h"
#include "port/Ovax_ser_com.h"
#include "sim/Pty_supply.h"
#include "tests/support/Pty_pair.h"
#include "ui/Device_watch.h"
#include "ui/Main.h"
#include "ui/Port_completer.h"

namespace {

// Fits a window whose cbTimers box was left alone. The one test that sets bus_timered to true
// clicks that box before it opens the port.
supply_config untimed_supply()
{
    supply_config cfg;
    cfg.bus_timered = false;
    return cfg;
}

// A shown main window whose message boxes are replaced, so that none can block a test. The
// exception hook belongs to the application, not to the window, so only one rig may be alive at a
// time: a second would take over the hook, and the first to go would clear it for both.
struct window_rig {
    TCommandFrm w;
    QStringList exceptions;

    window_rig()
    {
        w.dialogs.error = [](const QString&) {};
        brontel_application::instance()->exception_box = [this](const QString& m) { exceptions << m; };
        w.show();
    }
    // The hook holds a pointer to this rig and would dangle if it stayed set after the rig is
    // gone.
    ~window_rig() { brontel_application::instance()->exception_box = nullptr; }

    // Works through the widgets as a user would. The field must be enabled, since a disabled one
    // takes no key presses, so a connected window has to be closed first.
    void open(const std::string& name)
    {
        w.ComEd->clear();
        QTest::keyClicks(w.ComEd, QString::fromStdString(name));
        QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
    }
    QString status() const { return w.StatusST->text(); }
    bool shown_connected() const
    {
        return w.OpenBtn->text() == QStringLiteral("Close") && w.CommandBox->isEnabled() && !w.ComEd->isEnabled();
    }
    // This is not the negation of shown_connected(): with the caption, the command box and the
    // field out of step, both are false. Tests therefore assert the state they mean instead of
    // denying the other.
    bool shown_not_connected() const
    {
        return w.OpenBtn->text() == QStringLiteral("Open") && !w.CommandBox->isEnabled() && w.ComEd->isEnabled();
    }
};

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// A supply reached through a link in a folder of its own, so that it can leave and
// come back under the same name.
struct linked_supply {
    // The order of the members matters. The link's path is built from the folder, and since
    // destruction runs in reverse, the supply goes before its folder is removed.
    QTemporaryDir folder;
    std::string link = folder.path().toStdString() + "/ttyUSB-sim";
    std::optional<pty_supply> sim;

    void start()
    {
        pty_supply_options o;
        o.link = link;
        // Each start makes a new supply, whose pseudo-terminal may have another number, while the
        // link keeps the name the window knows.
        sim.emplace(untimed_supply(), o);
    }
};

// Upper limit for the watch to notice a change. The QTRY macros poll and go on as soon as the
// condition holds, so a passing test seldom takes this long.
constexpr int bound_ms = 2000;

} // namespace

class status_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void open_failures_data();
    void open_failures();
    void permission_denied();
    void no_answer_then_success_then_close();
    void incomplete_identification_is_no_answer();
    void supply_stops_while_open();
    void supply_stops_during_a_command();
    void device_back_is_said_and_open_uses_it();
    void reopen_when_it_returns();
    void lock_left_by_an_ended_program_is_noted();
    void another_terminal_at_the_same_name_is_not_the_device();
    void device_known_again_by_its_identity();
    void completions();
    void screenshot();
};

void status_test::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    // QTest calls this function before the tests. A stored device/reopenWhenItReturns left by an
    // earlier run would otherwise break the check that Reopen1 is off by default.
    QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).clear();
}

void status_test::open_failures_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing path") << "missing";
    QTest::newRow("regular file") << "file";
    QTest::newRow("held by another open port") << "held";
}

void status_test::open_failures()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    // These two values serve the "missing" row as they stand: the folder exists, but nothing was
    // created in it under that name. The other rows replace both.
    std::string name = dir.path().toStdString() + "/nothing";
    std::string expected = name + ": no such device";
    std::optional<pty_supply> sim;
    ovax_ser_com holder;
    if (kind == "file") {
        name = dir.path().toStdString() + "/plain";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the window tries to open it.
        std::ofstream(name) << "x";
        expected = name + ": not a serial device";
    } else if (kind == "held") {
        sim.emplace(untimed_supply());
        name = sim->slave_path();
        // The holder keeps the port until the test ends, so the window's attempt meets a device
        // that exists but is taken.
        QVERIFY(holder.open(name));
        // This process holds it: no other program can be named.
        expected = name + ": in use by another program";
    }
    window_rig r;
    r.open(name);
    QCOMPARE(r.status(), q(expected));
    QCOMPARE(r.w.StatusST->toolTip(), q(expected));
    QVERIFY(r.shown_not_connected());
    // A port that cannot be opened is reported in the status line alone; no exception box may
    // appear as well.
    QVERIFY(r.exceptions.isEmpty());
}

void status_test::permission_denied()
{
    // The mode bits do not stop root, so under root the open would succeed and the expected
    // refusal could not be seen.
    if (geteuid() == 0)
        QSKIP("root opens a device whatever its mode; tests/port covers this reason with privileges dropped");
    pty_supply sim(untimed_supply());
    QCOMPARE(chmod(sim.slave_path().c_str(), 0), 0);
    window_rig r;
    r.open(sim.slave_path());
    QCOMPARE(r.status(), q(sim.slave_path() + ": permission denied: add your user to the 'dialout' group "
                                              "(`sudo usermod -aG dialout $USER`), then log in again"));
}

void status_test::no_answer_then_success_then_close()
{
    supply_config silent = untimed_supply();
    // The pseudo-terminal can be opened, but the supply behind it never replies. This separates
    // "port open, no answer" from the failures where the open itself is refused.
    silent.faults.silent = true;
    pty_supply quiet(silent);
    pty_supply sim(untimed_supply());
    window_rig r;

    r.open(quiet.slave_path());
    QCOMPARE(r.status(), q(quiet.slave_path() + ": port open, no answer from the supply: check the cable, "
                                                "the PSU address and the Bus Timers setting"));
    // The controls show not connected although the port is still held, which is why the next click
    // reports "closed" instead of trying to open again.
    QVERIFY(r.shown_not_connected());
    QTest::mouseClick(r.w.OpenBtn, Qt::LeftButton); // only closes that port, as before
    QCOMPARE(r.status(), q(quiet.slave_path() + ": closed"));

    // The same window must connect normally after the failed attempt, so nothing of the silent
    // supply may linger in it.
    r.open(sim.slave_path());
    QVERIFY(r.shown_connected());
    QCOMPARE(r.status(), q(sim.slave_path() + ": OV-1200, serial SIM00001, firmware 05.01"));
    QTest::mouseClick(r.w.OpenBtn, Qt::LeftButton);
    QCOMPARE(r.status(), q(sim.slave_path() + ": closed"));
    QVERIFY(r.shown_not_connected());
}

// The host untimed, the supply bus-timered: each identification read gets part of its
// reply. The open stands, but the line says what a silent supply gets.
void status_test::incomplete_identification_is_no_answer()
{
    pty_supply sim{supply_config{}};
    window_rig r;
    QVERIFY(!r.w.cbTimers->isChecked());
    r.open(sim.slave_path());
    QVERIFY(r.shown_connected());
    QCOMPARE(r.status(), q(sim.slave_path() + ": port open, no answer from the supply: check the cable, "
                                              "the PSU address and the Bus Timers setting"));
    QVERIFY(r.exceptions.isEmpty());
}

void status_test::supply_stops_while_open()
{
    linked_supply s;
    s.start();
    window_rig r;
    r.open(s.link);
    QVERIFY(r.shown_connected());
    // Taken after the connection is made, and checked not to be empty, so that the later
    // comparison proves the loss neither erased nor added any text.
    const QString logged = r.w.MonMem->toPlainText();
    QVERIFY(!logged.isEmpty());

    s.sim->stop();
    // No click: the watch notices by itself.
    QTRY_VERIFY_WITH_TIMEOUT(r.shown_not_connected(), bound_ms);
    QCOMPARE(r.status(), q(s.link + ": device gone"));
    // The engine must have let go of the port too; the controls alone could show a closed port
    // that is still held.
    QVERIFY(!r.w.engine.is_open());
    QCOMPARE(r.w.MonMem->toPlainText(), logged);
    QVERIFY(r.exceptions.isEmpty());
}

void status_test::supply_stops_during_a_command()
{
    supply_config cfg;
    cfg.bus_timered = true;
    pty_supply sim(cfg);
    window_rig r;
    // The box is set before opening, so that the window and the timed supply agree from the first
    // exchange on.
    QTest::mouseClick(r.w.cbTimers, Qt::LeftButton);
    r.open(sim.slave_path());
    QVERIFY(r.shown_connected());
    // The limit is counted from what the supply has already received. If opening took 40 bytes, it
    // hangs up at 41, which falls inside the next command and not before it.
    sim.with_supply([](simulated_supply& m) { m.faults().hang_up_after = m.bytes_received() + 1; });
    const QString before = r.w.MonMem->toPlainText();

    QTest::mouseClick(r.w.cmdBtn, Qt::LeftButton);
    // At once, in the same click: the box as before, then the not-connected state.
    QCOMPARE(r.exceptions, QStringList{QString::fromLatin1(ovax_com_except::message_for(err_no_port))});
    QVERIFY(r.shown_not_connected());
    QCOMPARE(r.status(), q(sim.slave_path() + ": device gone"));
    // Every byte logged before the loss stays, the failed exchange's too.
    QVERIFY(r.w.MonMem->toPlainText().startsWith(before));
    // startsWith alone would also accept an unchanged text. The growth shows that the failed
    // exchange was logged as well.
    QVERIFY(r.w.MonMem->toPlainText().size() > before.size());
}

void status_test::device_back_is_said_and_open_uses_it()
{
    linked_supply s;
    s.start();
    window_rig r;
    QVERIFY(!r.w.Reopen1->isChecked()); // off by default
    r.open(s.link);
    s.sim->stop();
    // The loss has to be noticed before the supply is started again; a quicker return could go
    // unseen, and "device is back" would never be said.
    QTRY_COMPARE_WITH_TIMEOUT(r.status(), q(s.link + ": device gone"), bound_ms);

    // The old supply is destroyed first, so that the new one can take the link's name.
    s.sim.reset();
    s.start();
    QTRY_COMPARE_WITH_TIMEOUT(r.status(), q(s.link + ": device is back"), bound_ms);
    QVERIFY(r.shown_not_connected()); // not reopened unless asked
    QTest::mouseClick(r.w.OpenBtn, Qt::LeftButton);
    QVERIFY(r.shown_connected());
    QCOMPARE(r.status(), q(s.link + ": OV-1200, serial SIM00001, firmware 05.01"));
}

void status_test::reopen_when_it_returns()
{
    {
        // The inner block ends the first window and its supply before a second window is made, so
        // what that one shows can only come from the stored setting.
        linked_supply s;
        s.start();
        window_rig r;
        r.w.Reopen1->setChecked(true);
        r.open(s.link);
        s.sim->stop();
        QTRY_VERIFY_WITH_TIMEOUT(r.shown_not_connected(), bound_ms);
        s.sim.reset();
        s.start();
        // No click is made after the loss: the window has to reconnect by itself within the limit.
        // The status text is given as the failure message.
        QTRY_VERIFY2_WITH_TIMEOUT(r.shown_connected(), qPrintable(r.status()), bound_ms);
        QCOMPARE(r.status(), q(s.link + ": OV-1200, serial SIM00001, firmware 05.01"));
    }
    // Kept for the next run; and the item comes after the monitor's own items.
    TCommandFrm again;
    QVERIFY(again.Reopen1->isChecked());
    QCOMPARE(again.PopupMenu->actions().last(), again.Reopen1);
    // Unchecking must be stored at once, as the fresh QSettings object reads it back. It also
    // leaves the option off for the tests that follow.
    again.Reopen1->setChecked(false);
    QCOMPARE(QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).value("device/reopenWhenItReturns").toBool(),
             false);
}

// Root's open goes past an exclusive flag whose setter has ended, and the line says so.
void status_test::lock_left_by_an_ended_program_is_noted()
{
    if (geteuid() != 0)
        QSKIP("without root the system refuses the open itself; tests/port covers the words");
    pty_pair line;  // nothing answers on it
    const pid_t ended = fork();
    if (ended == 0) {
        const int fd = ::open(line.slave_path().c_str(), O_RDWR | O_NOCTTY);
        _exit(fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 0 : 1);
    }
    int status = -1;
    QCOMPARE(waitpid(ended, &status, 0), ended);
    QCOMPARE(status, 0);
    window_rig r;
    r.open(line.slave_path());
    QCOMPARE(r.status(), q(line.slave_path() + ": port open, no answer from the supply: check the cable, the PSU "
                                               "address and the Bus Timers setting; opened past a lock left by a "
                                               "program that has ended"));
}

// A pseudo-terminal's name is not the device: when the supply is gone and another
// program's terminal gets the same /dev/pts number, nothing is said to be back and
// nothing is written to it, with "Reopen when it returns" on.
void status_test::another_terminal_at_the_same_name_is_not_the_device()
{
    std::optional<pty_supply> sim(std::in_place, untimed_supply());
    const std::string name = sim->slave_path();
    window_rig r;
    r.w.Reopen1->setChecked(true);
    r.open(name);
    QVERIFY(r.shown_connected());
    sim->stop();
    QTRY_COMPARE_WITH_TIMEOUT(r.status(), q(name + ": device gone"), bound_ms);
    sim.reset();

    // The system gives the lowest free number: the freed one, unless another program
    // on this machine takes it first.
    std::vector<std::unique_ptr<pty_pair>> others;
    for (int i = 0; i < 20 && (others.empty() || others.back()->slave_path() != name); ++i)
        others.push_back(std::make_unique<pty_pair>());
    if (others.back()->slave_path() != name)
        QSKIP("the freed pseudo-terminal number went to another program");
    QTest::qWait(4 * device_watch::period_ms);
    QCOMPARE(r.status(), q(name + ": device gone"));
    QVERIFY(r.shown_not_connected());
    QVERIFY(others.back()->read_some(16, std::chrono::milliseconds(0)).empty());
    r.w.Reopen1->setChecked(false);
}

// An adapter without a stable name is known again by its vendor, product and serial
// number, wherever it comes back; another adapter at its old name is not it.
void status_test::device_known_again_by_its_identity()
{
    QTemporaryDir dir;
    const std::string old_node = dir.path().toStdString() + "/ttyUSB0";
    const std::string new_node = dir.path().toStdString() + "/ttyUSB1";
    std::ofstream(old_node) << "";
    std::ofstream(new_node) << "";
    auto adapter = [](const std::string& at, const std::string& serial) {
        serial_device d;
        d.path = at;
        d.vendor_id = "0403";
        d.product_id = "6001";
        d.serial = serial;
        return d;
    };
    std::vector<serial_device> present{adapter(old_node, "A10K3BQZ")};

    device_watch watch(nullptr, [] { return false; });
    watch.list_devices = [&] { return present; };
    QSignalSpy back(&watch, &device_watch::back);
    watch.watch(old_node, old_node);
    QVERIFY(watch.awaitable());
    watch.lost();
    present.clear();
    QTest::qWait(2 * device_watch::period_ms);
    // Another adapter at the old name.
    present = {adapter(old_node, "OTHER001")};
    QTest::qWait(2 * device_watch::period_ms);
    QCOMPARE(back.count(), 0);
    present = {adapter(old_node, "OTHER001"), adapter(new_node, "A10K3BQZ")};
    QTRY_COMPARE_WITH_TIMEOUT(back.count(), 1, bound_ms);
    QCOMPARE(watch.current_device(), new_node);

    // A bare name with nothing to know it by is not awaited at all.
    pty_pair pty;
    watch.watch(pty.slave_path(), pty.slave_path());
    QVERIFY(!watch.awaitable());
    watch.lost();
    QVERIFY(!watch.waiting());
}

void status_test::completions()
{
    window_rig r;
    // The status line sits below the monitor, which keeps its size.
    QCOMPARE(r.w.MonMem->size(), QSize(648, 292));
    QCOMPARE(r.w.StatusST->geometry().top(), r.w.MonMem->geometry().bottom() + 1);
    serial_device usb;
    usb.path = "/dev/ttyUSB0";
    usb.by_id = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3BQZ-if00-port0";
    usb.manufacturer = "FTDI";
    usb.product = "FT232R USB UART";
    serial_device acm;
    acm.path = "/dev/ttyACM0";
    // The replaced source makes the list independent of the devices plugged into the machine that
    // runs the test.
    r.w.ComCompleter->set_source([=] { return std::vector<serial_device>{acm, usb}; });
    // The focus is first moved elsewhere, because a field that already has it would not gain it
    // again and the list would stay as it was.
    r.w.MonMem->setFocus();
    r.w.ComEd->setFocus(); // the list is read again when the field gains the focus
    QTRY_VERIFY(r.w.ComEd->hasFocus());

    QCompleter* c = r.w.ComEd->completer();
    QVERIFY(c);
    // Neither path starts with "usb", so matching has to work inside the text and ignore case:
    // "/dev/ttyUSB0" fits, "/dev/ttyACM0" does not.
    c->setCompletionPrefix(QStringLiteral("usb"));
    QStringList offered;
    // QCompleter gives one completion at a time, so each row is made current in turn and its text
    // collected, in the order in which it would be offered.
    for (int i = 0; i < c->completionCount(); ++i) {
        c->setCurrentRow(i);
        offered << c->currentCompletion();
    }
    QCOMPARE(offered, (QStringList{q(usb.path), q(usb.by_id)}));
    c->setCurrentRow(0);
    // The tooltip joins maker and product with a space, so the user can tell which adapter a bare
    // device path belongs to.
    QVERIFY(c->currentIndex().data(Qt::ToolTipRole).toString().contains("FTDI FT232R USB UART"));

    // Still a text field: a pseudo-terminal typed in full opens as before.
    pty_supply sim(untimed_supply());
    r.open(sim.slave_path());
    QVERIFY(r.shown_connected());
}

// Pictures for the documentation, when asked for: BRONTEL_SCREENSHOT_DIR=docs.
void status_test::screenshot()
{
    const QString dir = qEnvironmentVariable("BRONTEL_SCREENSHOT_DIR");
    // An ordinary run skips this test and so writes no files.
    if (dir.isEmpty())
        QSKIP("BRONTEL_SCREENSHOT_DIR not set");
    pty_supply sim(untimed_supply());
    window_rig r;
    r.open(sim.slave_path());
    QVERIFY(r.shown_connected());
    // grab() draws the window into a pixmap without the desktop around it. save() returns false if
    // the folder is missing or cannot be written, which fails the test.
    QVERIFY(r.w.grab().save(dir + "/status-line.png"));
}

int main(int argc, char** argv)
{
    // Must be a brontel_application, since window_rig sets its exception hook through instance().
    brontel_application app(argc, argv);
    status_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_status.moc"
