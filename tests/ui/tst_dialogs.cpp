// SPDX-License-Identifier: GPL-3.0-or-later
// The window before any port is open, the port chooser, the field conversion and the
// application's exception box.
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include "ui/Detectfrm.h"
#include "ui/Main.h"

namespace {

// Throws from its event handler, as an engine call inside a handler may.
class throwing_object : public QObject {
public:
    // Any event delivered to the object throws, so one sendEvent is enough to bring an exception
    // into the application's event delivery.
    bool event(QEvent*) override { throw std::runtime_error("line gone"); }
};

} // namespace

// Qt Test runs the private slots as tests. A slot ending in _data is not a test itself: it fills
// the table from which the slot of the same name is run once per row.
class dialogs_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initial_window();
    void open_without_a_supply();
    void string_controls();
    void field_values_data();
    void field_values();
    void chooser_data();
    void chooser();
    void handler_exception_is_shown();
};

// The window is not shown here, so these are the states its construction alone leaves behind.
void dialogs_test::initial_window()
{
    TCommandFrm w;
    QCOMPARE(w.windowTitle(), QStringLiteral("Brontel"));
    // The status line adds its height below the monitor, which keeps its size.
    QCOMPARE(w.size(), QSize(648, 517 + w.StatusST->height()));
    QCOMPARE(w.Panel1->height(), 225);
    QCOMPARE(w.ConfigBox->title(), QStringLiteral("Configuration"));
    QCOMPARE(w.GenBox->title(), QStringLiteral("General Information"));
    QCOMPARE(w.CommandBox->title(), QStringLiteral("Command Builder"));
    QCOMPARE(w.StrCmdGB->title(), QStringLiteral("String Commands"));
    QCOMPARE(w.ConfigBox->geometry(), QRect(8, 8, 209, 113));
    QCOMPARE(w.CommandBox->geometry(), QRect(224, 8, 417, 73));

    QCOMPARE(w.OpenBtn->text(), QStringLiteral("Open"));
    QCOMPARE(w.DetectBtn->text(), QStringLiteral("Auto Detect"));
    QVERIFY(w.ComEd->isEnabled() && w.ComEd->text().isEmpty());
    QCOMPARE(w.PSUaddrME->text(), QStringLiteral("0x12"));
    QVERIFY(!w.cbChecksum->isEnabled() && !w.cbChecksum->isChecked());
    QVERIFY(w.cbTimers->isEnabled() && !w.cbTimers->isChecked());
    QVERIFY(w.FWRevST->text().isEmpty() && w.ModST->text().isEmpty() && w.SerST->text().isEmpty());

    // The command builder is locked while no port is open, but the string commands below are not;
    // string_controls sends one in that state.
    QVERIFY(!w.CommandBox->isEnabled() && !w.cmdBtn->isEnabled());
    QCOMPARE(w.CommandMEd->text(), QStringLiteral("0x3e"));
    QCOMPARE(w.DataMEd->text(), QStringLiteral("0x0000"));
    QCOMPARE(w.DirGroup->checkedId(), 0);
    QVERIFY(!w.EeCheck->isChecked());
    QVERIFY(w.StrCmdGB->isEnabled());
    QCOMPARE(w.StrCmdMEd->text(), QStringLiteral("0x3f"));
    // The id 0 is the read direction: the text field is off and the length is on, the same pair of
    // states that a click on Read gives in string_controls.
    QCOMPARE(w.StrDirGroup->checkedId(), 0);
    QVERIFY(!w.StringEd->isEnabled() && w.StringEd->text().isEmpty());
    QVERIFY(w.DatLenSE->isEnabled());
    QCOMPARE(w.DatLenSE->value(), 16);
    // The monitor can be found by its object name as well as through the member, and both lead to
    // the same widget.
    QCOMPARE(w.findChild<QPlainTextEdit*>(QStringLiteral("MonMem")), w.MonMem);
    QVERIFY(w.MonMem->toPlainText().isEmpty());
}

void dialogs_test::open_without_a_supply()
{
    TCommandFrm w;
    // One counter serves both ways a message can reach the user, the window's error dialog and the
    // application's exception box. A failed open must use neither.
    int boxes = 0;
    w.dialogs.error = [&](const QString&) { ++boxes; };
    brontel_application::instance()->exception_box = [&](const QString&) { ++boxes; };
    w.show();
    // An empty name and a path that does not exist must end alike: the window still closed and
    // ready for another name.
    for (const char* name : {"", "/nonexistent/ttyX"}) {
        w.ComEd->setText(QString::fromLatin1(name));
        QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
        QCOMPARE(w.OpenBtn->text(), QStringLiteral("Open"));
        QVERIFY(!w.engine.is_open());
        QVERIFY(!w.CommandBox->isEnabled() && w.ComEd->isEnabled());
        QCOMPARE(w.engine.last_error, err_no_port);
    }
    QCOMPARE(boxes, 0);
    // The application outlives this test, and its hook holds a reference to the local counter, so
    // it is taken out before the counter goes.
    brontel_application::instance()->exception_box = nullptr;
}

void dialogs_test::string_controls()
{
    TCommandFrm w;
    w.show();
    QTest::mouseClick(w.StrDirRG->findChild<QWidget*>(QStringLiteral("Write")), Qt::LeftButton);
    QVERIFY(w.StringEd->isEnabled() && !w.DatLenSE->isEnabled());
    QTest::keyClicks(w.StringEd, "ABC");
    // While writing, the length follows the text, though its own control is disabled.
    QCOMPARE(w.DatLenSE->value(), 3);
    // The field keeps all 300 characters; only the length stops at its upper limit of 238.
    w.StringEd->setText(QString(300, QLatin1Char('x')));
    QCOMPARE(w.StringEd->text().size(), 300);
    QCOMPARE(w.DatLenSE->value(), 238);
    w.StringEd->clear();
    // The lower limit is 1, so an empty text does not give a length of 0.
    QCOMPARE(w.DatLenSE->value(), 1);
    QTest::mouseClick(w.StrDirRG->findChild<QWidget*>(QStringLiteral("Read")), Qt::LeftButton);
    QVERIFY(!w.StringEd->isEnabled() && w.DatLenSE->isEnabled());
    // Set away from 1 first, so the result below cannot be a value left over from the cleared
    // text.
    w.DatLenSE->setValue(16);
    w.DatLenSE->findChild<QLineEdit*>()->clear();  // typed away: not a number
    // Makes the spin box read its editor now instead of when the focus leaves it. Text that is not
    // a number falls to the minimum 1, not back to 16.
    w.DatLenSE->interpretText();
    QCOMPARE(w.DatLenSE->value(), 1);

    // A string command before any port was opened: nothing to send to, no box, the
    // monitor shows the attempt.
    int boxes = 0;
    w.dialogs.error = [&](const QString&) { ++boxes; };
    QTest::mouseClick(w.StrCmdBtn, Qt::LeftButton);
    QCOMPARE(boxes, 0);
    QCOMPARE(w.engine.last_error, err_no_port);
    QVERIFY(w.MonMem->toPlainText().startsWith(QStringLiteral("Host:")));
}

void dialogs_test::field_values_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("value"); // -1: not a number
    QTest::newRow("hex lower") << "0x3e" << 0x3E;
    QTest::newRow("hex upper") << "0xFF" << 0xFF;
    QTest::newRow("hex word") << "0xA0b1" << 0xA0B1;
    QTest::newRow("decimal") << "18" << 18;
    QTest::newRow("not hex") << "0x3G" << -1;
    // Blanks are refused wherever they stand, not trimmed or read as zeros: "0x3 " does not pass
    // for 0x3, nor " 18" further down for 18.
    QTest::newRow("blank place") << "0x3 " << -1;
    QTest::newRow("blank first place") << "0x 3" << -1;
    QTest::newRow("prefix only") << "0x" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("leading blank") << " 18" << -1;
    // Nine hex digits: 0x123456789 needs 33 bits and does not fit a 32-bit integer.
    QTest::newRow("too long") << "0x123456789" << -1;
}

void dialogs_test::field_values()
{
    QFETCH(QString, text);
    QFETCH(int, value);
    if (value >= 0) {
        QCOMPARE(field_value(text), value);
        return;
    }
    try {
        field_value(text);
        // Reached only if the call returned normally; QFAIL records the failure and leaves the
        // function.
        QFAIL("no conversion error");
    } catch (const conversion_error& e) {
        // The message quotes the text unchanged, blanks included: for " 18" it begins with "'
        // 18'".
        QCOMPARE(QString::fromStdString(e.what()), "'" + text + "' is not a valid integer value");
    }
}

void dialogs_test::chooser_data()
{
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<int>("row");       // selected before the action; -1 none
    QTest::addColumn<QString>("action"); // "ok", "cancel", "close", "escape", "enter"
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("closes");
    const QStringList three{"COM2", "COM5", "COM9"};
    // With nothing selected, Ok neither closes the chooser nor reports a row; Cancel is the way
    // out of an empty list.
    QTest::newRow("empty list, Ok") << QStringList{} << -1 << "ok" << -1 << false;
    QTest::newRow("empty list, Cancel") << QStringList{} << -1 << "cancel" << -1 << true;
    QTest::newRow("third, Ok") << three << 2 << "ok" << 2 << true;
    QTest::newRow("first, Ok") << three << 0 << "ok" << 0 << true;
    QTest::newRow("nothing selected, Ok") << three << -1 << "ok" << -1 << false;
    QTest::newRow("selection, Cancel") << three << 1 << "cancel" << -1 << true;
    QTest::newRow("selection, close control") << three << 1 << "close" << -1 << true;
    // A plain QDialog closes on Escape, but this one has to stay open on both keys, with the
    // selection not taken over.
    QTest::newRow("selection, Escape") << three << 1 << "escape" << -1 << false;
    QTest::newRow("selection, Enter") << three << 1 << "enter" << -1 << false;
}

void dialogs_test::chooser()
{
    QFETCH(QStringList, names);
    QFETCH(int, row);
    QFETCH(QString, action);
    QFETCH(int, result);
    QFETCH(bool, closes);

    std::vector<std::string> list;
    for (const QString& n : names)
        list.push_back(n.toStdString());
    // 7 is neither a row of these lists nor -1, so the check after construction proves that the
    // constructor writes -1 itself.
    int index = 7;
    // Declared before the chooser, so it is destroyed after it; a parent that went first would
    // delete a child living on the stack.
    TCommandFrm owner;
    TADetectFrm chooser(&owner, list, &index);
    QCOMPARE(index, -1);
    QCOMPARE(chooser.windowTitle(), QStringLiteral("Choose an OVAX"));
    QCOMPARE(chooser.ComLB->count(), names.size());
    for (int i = 0; i < names.size(); ++i)
        QCOMPARE(chooser.ComLB->item(i)->text(), names[i]);
    // No row is preselected, so an Ok straight away cannot return the first port by accident.
    QVERIFY(chooser.ComLB->selectedItems().isEmpty());

    chooser.show();
    // The clicks below are aimed by position, so the window must be on screen and laid out first.
    QVERIFY(QTest::qWaitForWindowExposed(&chooser));
    // The row is selected by a real click at the item's centre. It goes to the viewport, the
    // widget that takes a list's mouse events.
    if (row >= 0)
        QTest::mouseClick(chooser.ComLB->viewport(), Qt::LeftButton, {},
                          chooser.ComLB->visualItemRect(chooser.ComLB->item(row)).center());
    if (action == "ok")
        QTest::mouseClick(chooser.OkBtn, Qt::LeftButton);
    else if (action == "cancel")
        QTest::mouseClick(chooser.CancelBtn, Qt::LeftButton);
    else if (action == "close")
        chooser.close();
    else if (action == "escape")
        QTest::keyClick(&chooser, Qt::Key_Escape);
    else
        QTest::keyClick(&chooser, Qt::Key_Return);
    // A selection alone changes nothing: with row 1 selected, Cancel, the close control and both
    // keys still leave -1. Only Ok writes the row.
    QCOMPARE(index, result);
    QCOMPARE(chooser.isVisible(), !closes);
}

void dialogs_test::handler_exception_is_shown()
{
    QStringList shown;
    // The hook takes the place of the box, so nothing modal blocks the test, and receives the text
    // to be shown.
    brontel_application::instance()->exception_box = [&](const QString& m) { shown << m; };
    throwing_object o;
    QEvent e(QEvent::User);
    // sendEvent goes through the application's notify, where the exception has to be caught. It
    // must not come out here, and the event counts as not handled.
    QCOMPARE(QCoreApplication::sendEvent(&o, &e), false);
    QCOMPARE(shown, QStringList{"line gone"});
    QCOMPARE(QApplication::applicationDisplayName(), QStringLiteral("Brontel"));
    // The hook refers to the local list, so it must not stay in the application after this test.
    brontel_application::instance()->exception_box = nullptr;
}

int main(int argc, char** argv)
{
    // The program's own application class is needed, not a plain QApplication: the tests above set
    // its exception_box, and its event delivery is what handler_exception_is_shown exercises.
    brontel_application app(argc, argv);
    dialogs_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_dialogs.moc"
