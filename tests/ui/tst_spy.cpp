// SPDX-License-Identifier: GPL-3.0-or-later
// The spy in the window: the popup item, the spy view's live rows, health, status line
// and Save Capture, against the simulated supply with a client program on the link.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "port/Ovax_ser_com.h"
#include "sim/Pty_supply.h"
#include "trace/Capture_file.h"
#include "ui/Main.h"
#include "ui/Spy_window.h"

class tst_spy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void popup_item_follows_transactions();
    void spies_on_a_client_and_leaves_the_window_alone();
    void a_spy_that_cannot_start_says_why();
};

void tst_spy::popup_item_follows_transactions()
{
    TCommandFrm w;
    // Among the items added after the classic ones (which end with About).
    const QList<QAction*> items = w.PopupMenu->actions();
    const auto about = items.indexOf(w.AboutBrontel1);
    QVERIFY(items.indexOf(w.Transactions1) >= 0 && items.indexOf(w.Transactions1) < about);
    QVERIFY(items.indexOf(w.SpyOnLink1) > about);
    QCOMPARE(w.SpyOnLink1->text(), QStringLiteral("S&py on a Link\u2026"));
}

void tst_spy::spies_on_a_client_and_leaves_the_window_alone()
{
    QTemporaryDir dir;
    pty_supply supply(supply_config{}, {});
    const QString link = dir.filePath(QStringLiteral("link"));
    TCommandFrm w;
    w.ask_spy = [&](QWidget*) {
        spy_request r;
        r.real_port = QString::fromStdString(supply.slave_path());
        r.link = link;
        return std::optional<spy_request>(r);
    };
    w.spy_failed = [](QWidget*, const QString& text) { QFAIL(qPrintable(text)); };
    w.SpyOnLink1->trigger();
    QCOMPARE(w.spies.size(), std::size_t{1});
    Spy_window& view = *w.spies.front();
    QVERIFY(view.spying());

    // brontel-cli as the other program: it holds the link while it watches.
    QProcess client;
    client.start(QStringLiteral(BRONTEL_CLI_PATH),
                 {QStringLiteral("--port"), link, QStringLiteral("watch"), QStringLiteral("0x3E"),
                  QStringLiteral("--interval"), QStringLiteral("50"), QStringLiteral("--count"), QStringLiteral("8")});
    QVERIFY(client.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(view.shown().size() >= 4, 20000);
    // Eight reads of over 200 ms each are still to come: the client holds the link.
    QTRY_VERIFY_WITH_TIMEOUT((view.refresh_status(), view.status_text().contains(QStringLiteral("brontel-cli (PID"))),
                             5000);
    QVERIFY(view.status_text().contains(QString::fromStdString(supply.slave_path())));
    QVERIFY(view.status_text().contains(link));
    QVERIFY(client.waitForFinished(30000));
    QCOMPARE(client.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(view.health_text().startsWith(QStringLiteral("1")), 5000);

    // The rows are the client's exchanges, observed; the window's own engine and
    // monitor took no part.
    bool firmware_read = false;
    for (std::size_t i = 0; i < view.shown().size(); ++i) {
        const exchange_record r = view.shown().record_at(i);
        QVERIFY(r.observed);
        firmware_read = firmware_read || (r.op == exchange_op::word_read && r.value == 0x0105);
    }
    QVERIFY(firmware_read);
    QVERIFY(!w.engine.is_open());
    QVERIFY(w.MonMem->toPlainText().isEmpty());

    const QString saved = dir.filePath(QStringLiteral("spy.jsonl"));
    view.dialogs.save_path = [&](QWidget*) { return std::optional<QString>(saved); };
    view.SaveCaptureClick();
    const capture_contents c = open_capture(saved.toStdString());
    QVERIFY(c.ok());
    QCOMPARE(c.header.spy, std::string("pass-through"));
    QCOMPARE(c.header.port, supply.slave_path());
    QCOMPARE(c.header.client_side, link.toStdString());
    QCOMPARE(c.records.size(), view.shown().size());

    // Stopping releases both ports: the real port opens again, the link is gone.
    view.StopClick();
    QVERIFY(!view.spying());
    QVERIFY(!QFileInfo::exists(link));
    ovax_ser_com again;
    QVERIFY(again.open(supply.slave_path()));
}

void tst_spy::a_spy_that_cannot_start_says_why()
{
    TCommandFrm w;
    w.ask_spy = [](QWidget*) {
        spy_request r;
        r.tap = true;
        r.host_side = QStringLiteral("/nonexistent/host");
        r.supply_side = QStringLiteral("/nonexistent/supply");
        return std::optional<spy_request>(r);
    };
    QString said;
    w.spy_failed = [&](QWidget*, const QString& text) { said = text; };
    w.SpyOnLink1->trigger();
    QVERIFY(w.spies.empty());
    QVERIFY2(said.contains(QStringLiteral("/nonexistent/host")), qPrintable(said));
}

QTEST_MAIN(tst_spy)
#include "tst_spy.moc"
