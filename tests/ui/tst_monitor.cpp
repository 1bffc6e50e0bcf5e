// The traffic monitor: the line layouts of UpdateMonitor and the popup menu's actions.
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QtTest>

#include "ui/About.h"
#include "ui/Main.h"

namespace {

QString blanks(int fields)
{
    return QString(6 * fields, QLatin1Char(' '));
}

QStringList lines_of(const QPlainTextEdit* m)
{
    return m->toPlainText().split(QLatin1Char('\n'));
}

} // namespace

Q_DECLARE_METATYPE(vbyte)

class monitor_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void layouts_data();
    void layouts();
    void drains_log_oldest_first();
    void popup_menu();
    void about_box();
};

void monitor_test::layouts_data()
{
    QTest::addColumn<bool>("timers");
    QTest::addColumn<vbyte>("first");
    QTest::addColumn<vbyte>("second");
    QTest::addColumn<vbyte>("third");
    QTest::addColumn<QString>("host_line");
    QTest::addColumn<QString>("psu_line");

    const vbyte ex1{0x01, 0x02, 0x03}, ex2{0x00, 0x01}, ex3{0x5A};
    QTest::newRow("worked example, sequential") << false << ex1 << ex2 << ex3
        << "Host:<0x01><0x02><0x03>"
        << "PSU :" + blanks(3) + "[0x00][0x01]{0x5A}";
    QTest::newRow("worked example, interleaved") << true << ex1 << ex2 << ex3
        << "Host:<0x01>" + blanks(1) + "<0x02>" + blanks(1) + "<0x03>"
        << "PSU :" + blanks(1) + "[0x00]" + blanks(1) + "[0x01]" + blanks(1) + "{0x5A}";
    QTest::newRow("all empty, sequential") << false << vbyte{} << vbyte{} << vbyte{}
        << "Host:" << "PSU :";
    QTest::newRow("all empty, interleaved") << true << vbyte{} << vbyte{} << vbyte{}
        << "Host:" << "PSU :";
    QTest::newRow("5 sent, 2 extra, sequential") << false << vbyte{1, 2, 3, 4, 5} << vbyte{} << vbyte{0xEE, 0xEF}
        << "Host:<0x01><0x02><0x03><0x04><0x05>"
        << "PSU :" + blanks(5) + "{0xEE}{0xEF}";
    QTest::newRow("3 sent, 1 extra, interleaved") << true << vbyte{1, 2, 3} << vbyte{} << vbyte{0xA5}
        << "Host:<0x01><0x02><0x03>"
        << "PSU :" + blanks(1) + "{0xA5}" + blanks(2);
    QTest::newRow("1 sent, 3 answers, interleaved") << true << vbyte{0x13} << vbyte{0x00, 0x05, 0x01} << vbyte{}
        << "Host:<0x13>" + blanks(3)
        << "PSU :" + blanks(1) + "[0x00][0x05][0x01]";
    QTest::newRow("line feed and 0xFF as fields") << false << vbyte{0x0A, 0xFF} << vbyte{0xFF} << vbyte{0x0A}
        << "Host:<0x0A><0xFF>"
        << "PSU :" + blanks(2) + "[0xFF]{0x0A}";
    QTest::newRow("timed word read") << true << vbyte{0x13, 0x3E, 0x02, 0x03, 0xFF} << vbyte{0x00, 0x05, 0x01, 0xAB} << vbyte{}
        << "Host:<0x13>" + blanks(1) + "<0x3E>" + blanks(1) + "<0x02>" + blanks(1) + "<0x03>" + blanks(1) + "<0xFF>"
        << "PSU :" + blanks(1) + "[0x00]" + blanks(1) + "[0x05]" + blanks(1) + "[0x01]" + blanks(1) + "[0xAB]" + blanks(1);
}

void monitor_test::layouts()
{
    QFETCH(bool, timers);
    QFETCH(vbyte, first);
    QFETCH(vbyte, second);
    QFETCH(vbyte, third);
    QFETCH(QString, host_line);
    QFETCH(QString, psu_line);

    TCommandFrm w;
    // Logged in the other mode: the layout is chosen when rendering.
    w.engine.set_modes(!timers, false);
    w.engine.transaction_log.push_back(transaction{first, second, third});
    w.engine.set_modes(timers, false);
    w.UpdateMonitor();
    QCOMPARE(lines_of(w.MonMem), (QStringList{host_line, psu_line, QString()}));
    QVERIFY(w.engine.transaction_log.empty());
}

void monitor_test::drains_log_oldest_first()
{
    TCommandFrm w;
    w.engine.set_modes(false, false);
    w.UpdateMonitor();
    QCOMPARE(w.MonMem->toPlainText(), QString());

    w.engine.transaction_log.push_back(transaction{{0x01}, {}, {}});
    w.engine.transaction_log.push_back(transaction{{0x02}, {0x00}, {}});
    w.UpdateMonitor();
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
    QCOMPARE(captions, (QStringList{"Change &Font", "-", "&Copy", "Select &All", "C&lear", "-", "About Brontel"}));

    w.engine.transaction_log.push_back(transaction{{0x7E}, {}, {}});
    w.UpdateMonitor();
    QApplication::clipboard()->clear();
    w.Copy1->trigger(); // nothing selected: nothing copied
    QCOMPARE(QApplication::clipboard()->text(), QString());
    w.SelectAll1->trigger();
    w.Copy1->trigger();
    QCOMPARE(QApplication::clipboard()->text(), w.MonMem->toPlainText());

    const QFont before = w.MonMem->font();
    QFont offered;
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
    about.open_url = [&](const QUrl& url) { opened << url.toString(); };
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QTest::mouseClick(about.weblabel, Qt::LeftButton);
    QTest::mouseClick(about.weblabel, Qt::LeftButton);
    QCOMPARE(opened, QStringList(2, QString::fromLatin1(brontel_web_address)));
    QVERIFY(about.isVisible());
    QTest::mouseClick(about.bOk, Qt::LeftButton);
    QVERIFY(!about.isVisible());
    QCOMPARE(about.result(), int(QDialog::Accepted));
}

int main(int argc, char** argv)
{
    brontel_application app(argc, argv);
    monitor_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_monitor.moc"
