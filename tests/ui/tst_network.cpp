// SPDX-License-Identifier: GPL-3.0-or-later
// The window with a supply on a terminal server: a real ser2net in front of ovax-sim,
// on the offscreen platform.

#include <QApplication>
#include <QCheckBox>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

#include "tests/port/Ser2net_server.h"
#include "ui/Application.h"
#include "ui/Main.h"
#include "ui/Port_completer.h"

namespace {

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Types the name through key events and clicks the button, so a test goes through the same path as
// a user. Callers read the button and the status line straight after it returns.
void open_in(TCommandFrm& w, const std::string& name)
{
    // Key clicks insert at the cursor, so text left in the field would become part of the name.
    w.ComEd->clear();
    QTest::keyClicks(w.ComEd, q(name));
    QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
}

} // namespace

class network_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        // Emptied before a window exists, so that settings stored by an earlier run do not reach
        // the tests below.
        QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel")).clear();
    }

    // Opens and identifies through RFC 2217, says the round trip, offers the port again
    // next time, and says so when the server goes.
    void opens_identifies_and_loses_the_connection()
    {
        if (ser2net_server::program().empty())
            QSKIP("ser2net is not installed (scripts/deps.sh installs it)");
        ser2net_server server({"--mode", "untimed"});
        QCOMPARE(q(server.failure()), QString());
        TCommandFrm w;
        // An empty handler stands in for the error box, which could otherwise wait for a click
        // that does not come.
        w.dialogs.error = [](const QString&) {};
        // The box has to agree with the server's "--mode untimed" above.
        w.cbTimers->setChecked(false);
        w.show();
        const std::string name = server.rfc2217_name();
        open_in(w, name);
        QCOMPARE(w.OpenBtn->text(), QStringLiteral("Close"));
        // Compared as a prefix because the measured round trip that follows differs from run to
        // run.
        QVERIFY2(w.StatusST->text().startsWith(q(name + ": OV-1200, serial SIM00001, firmware 05.01, round trip ")),
                 qPrintable(w.StatusST->text()));

        // With no serial devices listed, the one completion expected for "rfc" can come from the
        // remembered network port alone.
        w.ComCompleter->set_source([] { return std::vector<serial_device>{}; });
        w.ComCompleter->refresh();
        QCompleter* c = w.ComEd->completer();
        c->setCompletionPrefix(QStringLiteral("rfc"));
        QCOMPARE(c->completionCount(), 1);
        c->setCurrentRow(0);
        QCOMPARE(c->currentCompletion(), q(name));

        server.kill_server();
        // Nothing is clicked here: the window has to notice the loss while the event loop runs,
        // within two seconds.
        QTRY_COMPARE_WITH_TIMEOUT(w.OpenBtn->text(), QStringLiteral("Open"), 2000);
        QCOMPARE(w.StatusST->text(), q(name + ": connection lost"));
    }

    void unreachable_says_why()
    {
        TCommandFrm w;
        w.dialogs.error = [](const QString&) {};
        w.show();
        const std::string name = "tcp://127.0.0.1:" + std::to_string(free_loopback_port());
        open_in(w, name);
        QCOMPARE(w.OpenBtn->text(), QStringLiteral("Open"));
        QCOMPARE(w.StatusST->text(), q(name + ": connection refused"));
        // The empty list is tested first because front() needs an element. A failed open must not
        // put its name at the head of the list.
        QVERIFY(port_completer::remembered_network_ports().empty() ||
                port_completer::remembered_network_ports().front() != name);
    }
};

int main(int argc, char** argv)
{
    brontel_application app(argc, argv);
    network_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_network.moc"
