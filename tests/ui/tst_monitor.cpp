// SPDX-License-Identifier: GPL-3.0-or-later
// The traffic monitor: UpdateMonitor's rendering and the popup menu's actions.
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QtTest>

#include "ui/About.h"
#include "trace/Monitor_text.h"
#include "ui/Main.h"

namespace {

// One field is six characters wide, like <0x13>, so blanks(2) gives the twelve blanks under two
// host bytes.
QString blanks(int fields)
{
    return QString(6 * fields, QLatin1Char(' '));
}

// Empty parts are kept: text that ends in a line break gives a last empty string, and an empty
// monitor gives a list of one empty string.
QStringList lines_of(const QPlainTextEdit* m)
{
    return m->toPlainText().split(QLatin1Char('\n'));
}

} // namespace

// The tests put transactions straight into the engine's log and call UpdateMonitor themselves, so
// no port or supply takes part.
class monitor_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void renders_with_the_notation();
    void drains_log_oldest_first();
    void popup_menu();
    void about_box();
};

void monitor_test::renders_with_the_notation()
{
    // The layout table itself is tested on the notation alone; here the window must use
    // it, with the layout of the flag at rendering time.
    const transaction a{{0x01, 0x02, 0x03}, {0x00, 0x01}, {0x5A}};
    const transaction b{{0x13}, {0x00, 0x05, 0x01}, {0x0A}};
    for (bool timers : {false, true}) {
        TCommandFrm w;
        // The log is filled under the opposite flag and the flag is set only before rendering. A
        // layout fixed when the entry was logged would fail in both rounds.
        w.engine.set_modes(!timers, false);
        w.engine.transaction_log.push_back(a);
        w.engine.transaction_log.push_back(b);
        w.engine.set_modes(timers, false);
        w.UpdateMonitor();
        std::string expected = monitor_text(a, layout_for(timers)) + monitor_text(b, layout_for(timers));
        expected.pop_back(); // the text area's last line is the empty one
        QCOMPARE(w.MonMem->toPlainText(), QString::fromStdString(expected));
        QVERIFY(w.engine.transaction_log.empty());
    }
}

void monitor_test::drains_log_oldest_first()
{
    TCommandFrm w;
    w.engine.set_modes(false, false);
    // An empty log must add nothing, not even a line break.
    w.UpdateMonitor();
    QCOMPARE(w.MonMem->toPlainText(), QString());

    w.engine.transaction_log.push_back(transaction{{0x01}, {}, {}});
    w.engine.transaction_log.push_back(transaction{{0x02}, {0x00}, {}});
    w.UpdateMonitor();
    // The first call has emptied the log, so the second must leave the text alone; otherwise both
    // transactions would appear twice.
    w.UpdateMonitor();
    const QStringList expected{"Host:<0x01>", "PSU :" + blanks(1), "",
                               "Host:<0x02>", "PSU :" + blanks(1) + "[0x00]", ""};
    QCOMPARE(lines_of(w.MonMem), expected);

    // Text the user typed (here on the last, empty line) stays; rendering starts on a
    // line of its own.
    w.MonMem->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.MonMem, "note");
    w.engine.transaction_log.push_back(transaction{{0x03}, {}, {}});
    w.UpdateMonitor();
    // Index 5 is the empty last line after two transactions of three lines each, the one the note
    // was typed on.
    QCOMPARE(lines_of(w.MonMem).mid(5), (QStringList{"note", "Host:<0x03>", "PSU :" + blanks(1), ""}));

    w.Clear1->trigger();
    w.engine.transaction_log.push_back(transaction{{0x04}, {}, {}});
    w.UpdateMonitor();
    QCOMPARE(lines_of(w.MonMem), (QStringList{"Host:<0x04>", "PSU :" + blanks(1), ""}));
}

void monitor_test::popup_menu()
{
    TCommandFrm w;
    QStringList captions;
    for (QAction* a : w.PopupMenu->actions())
        captions << (a->isSeparator() ? QStringLiteral("-") : a->text());
    // The classic items first, in their order, with the transactions view right after
    // "C&lear"; other added items only after them.
    QCOMPARE(captions.mid(0, 8), (QStringList{"Change &Font", "-", "&Copy", "Select &All", "C&lear", QString::fromUtf8("&Transactions\u2026"), "-", "About Brontel"}));

    w.engine.transaction_log.push_back(transaction{{0x7E}, {}, {}});
    w.UpdateMonitor();
    // Emptied first, so that whatever is found later can only have come from Copy.
    QApplication::clipboard()->clear();
    w.Copy1->trigger(); // nothing selected: nothing copied
    QCOMPARE(QApplication::clipboard()->text(), QString());
    w.SelectAll1->trigger();
    w.Copy1->trigger();
    QCOMPARE(QApplication::clipboard()->text(), w.MonMem->toPlainText());

    const QFont before = w.MonMem->font();
    QFont offered;
    // nullopt stands for a cancelled chooser: the current font is offered, and the monitor must
    // keep it.
    w.dialogs.choose_font = [&](QWidget*, const QFont& current) -> std::optional<QFont> {
        offered = current;
        return std::nullopt;
    };
    w.ChangeFont1->trigger();
    QCOMPARE(offered, before);
    QCOMPARE(w.MonMem->font(), before);
    QFont big = before;
    big.setPixelSize(20);
    w.dialogs.choose_font = [&](QWidget*, const QFont&) -> std::optional<QFont> { return big; };
    w.ChangeFont1->trigger();
    QCOMPARE(w.MonMem->font().pixelSize(), 20);

    int abouts = 0;
    // A failing QCOMPARE returns from the lambda only, not from the test. It then skips the
    // increment, so the count at the end is wrong as well.
    w.dialogs.about = [&](QWidget* owner) {
        QCOMPARE(owner, static_cast<QWidget*>(&w));
        ++abouts;
    };
    w.AboutBrontel1->trigger();
    w.AboutBrontel1->trigger();
    QCOMPARE(abouts, 2);
}

void monitor_test::about_box()
{
    TCommandFrm w;
    TfAbout about(&w);
    QCOMPARE(about.windowTitle(), QStringLiteral("About Brontel"));
    QCOMPARE(about.Memo1->toPlainText(),
             QStringLiteral("Brontel Version 1.0\nUtility for debugging communication with \n"
                            "serial versions of the OVAX series of \npower supplies from Quendal"));
    QCOMPARE(about.Label1->text(), QString::fromLatin1(brontel_copyright));
    QStringList opened;
    // Records the address instead of opening a browser. Two clicks must give two entries, and the
    // box stays open until its button is pressed.
    about.open_url = [&](const QUrl& url) { opened << url.toString(); };
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QTest::mouseClick(about.weblabel, Qt::LeftButton);
    QTest::mouseClick(about.weblabel, Qt::LeftButton);
    QCOMPARE(opened, QStringList(2, QString::fromLatin1(brontel_web_address)));
    QVERIFY(about.isVisible());
    QTest::mouseClick(about.bOk, Qt::LeftButton);
    QVERIFY(!about.isVisible());
    // Hiding alone is not enough: the button must close the dialog as accepted.
    QCOMPARE(about.result(), int(QDialog::Accepted));
}

// The application object comes first, because the windows, fonts and clipboard used by the slots
// need it. The value of qExec becomes the exit code, which is not zero when a test fails.
int main(int argc, char** argv)
{
    brontel_application app(argc, argv);
    monitor_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_monitor.moc"
