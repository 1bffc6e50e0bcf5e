// SPDX-License-Identifier: GPL-3.0-or-later
// Typing and pasting into the window's fields, and the keyboard in the monitor, the
// About box and the port chooser.
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QClipboard>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QtTest>

#include "ui/About.h"
#include "ui/Detectfrm.h"
#include "ui/Main.h"

namespace {

// A shown, active window whose boxes the test answers.
struct active_window {
    TCommandFrm w;
    // Texts of the error boxes in the order they came up; no box is really shown, so typing goes
    // on without a stop.
    QStringList errors;

    // Activation is only requested here. A test must still wait for the window to become active
    // before it relies on the keyboard focus.
    active_window()
    {
        w.dialogs.error = [this](const QString& text) { errors << text; };
        w.show();
        w.activateWindow();
    }
};

} // namespace

// A slot whose name ends in _data fills the table for the slot named without it, which Qt Test
// then runs once per row. The tests that use active_window build a fresh one, so fields and
// recorded errors start clean.
class input_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void whole_hex_values_data();
    void whole_hex_values();
    void paste_from_the_context_menu();
    void supply_address_pasted();
    void tab_leaves_the_text_areas();
    void chooser_enter_on_a_focused_button_data();
    void chooser_enter_on_a_focused_button();
};

// Each row names a field by its object name, the text to enter and what must come out. The loop
// gives five rows typed and the same five pasted; five single cases follow, fifteen in all.
void input_test::whole_hex_values_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("paste");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("value"); // -1: "Error!" on send
    for (bool paste : {false, true}) {
        const char* how = paste ? "pasted" : "typed";
        QTest::addRow("data, %s with 0x", how) << "DataMEd" << "0x00FF" << paste << "0x00FF" << 0xFF;
        QTest::addRow("data, %s without", how) << "DataMEd" << "00FF" << paste << "0x00FF" << 0xFF;
        QTest::addRow("command, %s with 0x", how) << "CommandMEd" << "0x3E" << paste << "0x3E" << 0x3E;
        QTest::addRow("command, %s without", how) << "CommandMEd" << "3E" << paste << "0x3E" << 0x3E;
        // The prefix comes out in lower case, while the digits keep the case they were entered in.
        QTest::addRow("string command, %s upper 0X", how) << "StrCmdMEd" << "0X3f" << paste << "0x3f" << 0x3F;
    }
    QTest::newRow("string command, pasted with blanks") << "StrCmdMEd" << " 0x50\n" << true << "0x50" << 0x50;
    // Fewer digits than places: empty places, as before.
    QTest::newRow("data, typed two digits") << "DataMEd" << "0x12" << false << "0x12__" << -1;
    // Digits fill the places from the left, so a lone 7 is an unfinished 0x7___ and not 0x0007.
    QTest::newRow("data, typed one digit") << "DataMEd" << "7" << false << "0x7___" << -1;
    QTest::newRow("command, typed one digit") << "CommandMEd" << "3" << false << "0x3_" << -1;
    QTest::newRow("command, pasted one digit") << "CommandMEd" << "0x3" << true << "0x3_" << -1;
}

void input_test::whole_hex_values()
{
    QFETCH(QString, field);
    QFETCH(QString, input);
    QFETCH(bool, paste);
    QFETCH(QString, shown);
    QFETCH(int, value);
    active_window a;
    QVERIFY(QTest::qWaitForWindowActive(&a.w));
    // No port is opened in this test, so the box is enabled by hand; a disabled widget takes
    // neither focus nor keys.
    a.w.CommandBox->setEnabled(true);
    auto* edit = a.w.findChild<QLineEdit*>(field);
    edit->setFocus();
    // With everything selected, the input replaces the whole content instead of being added at the
    // cursor.
    edit->selectAll();
    if (paste) {
        QApplication::clipboard()->setText(input);
        QTest::keySequence(edit, QKeySequence::Paste);
    } else {
        QTest::keyClicks(edit, input);
    }
    QCOMPARE(edit->displayText(), shown);
    // A field with empty places must throw, which the table writes as -1. For 0x12__ the handler
    // compares -1 with -1 and passes; a throw on a row that expects 0xFF fails there.
    try {
        QCOMPARE(field_value(masked_text(edit)), value);
    } catch (const conversion_error&) {
        QCOMPARE(value, -1);
    }
}

void input_test::paste_from_the_context_menu()
{
    active_window a;
    QVERIFY(QTest::qWaitForWindowActive(&a.w));
    a.w.CommandBox->setEnabled(true);
    QLineEdit* data = a.w.DataMEd;
    data->setFocus();
    // Filled before the menu is built, because a line edit offers Paste as enabled only when the
    // clipboard holds text, and triggering a disabled action does nothing.
    QApplication::clipboard()->setText(QStringLiteral("00FF"));
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), data->mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(data, &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QVERIFY(menu);
    QAction* paste = nullptr;
    // Matched by its beginning, since the action's text may go on with the shortcut.
    for (QAction* action : menu->actions())
        if (action->text().startsWith(QStringLiteral("&Paste")))
            paste = action;
    QVERIFY(paste);
    paste->trigger();
    menu->close();
    QCOMPARE(data->displayText(), QStringLiteral("0x00FF"));
}

void input_test::supply_address_pasted()
{
    active_window a;
    QVERIFY(QTest::qWaitForWindowActive(&a.w));
    QLineEdit* psu = a.w.PSUaddrME;
    psu->setFocus();
    // Once with the prefix and once without. The second paste replaces the first, so 0x05 must end
    // up both in the field and in the engine, with no error box on the way.
    for (const char* text : {"0x20", "05"}) {
        psu->selectAll();
        QApplication::clipboard()->setText(QString::fromLatin1(text));
        QTest::keySequence(psu, QKeySequence::Paste);
    }
    QCOMPARE(psu->displayText(), QStringLiteral("0x05"));
    QCOMPARE(a.w.engine.address, 0x05);
    QVERIFY(a.errors.isEmpty());

    // Typed over a selection: every keystroke that leaves a place empty gets its box.
    psu->selectAll();
    QTest::keyClicks(psu, "0x30");
    QCOMPARE(psu->displayText(), QStringLiteral("0x30"));
    QCOMPARE(a.w.engine.address, 0x30);
    // Four keys, three boxes: the first 0 lands in a digit place, x turns it into the prefix and
    // leaves both places empty, and 3 fills one. The last 0 completes 0x30, which reaches the
    // engine.
    QCOMPARE(a.errors, (QStringList{"'0x0 ' is not a valid integer value", "'0x  ' is not a valid integer value",
                                    "'0x3 ' is not a valid integer value"}));
}

void input_test::tab_leaves_the_text_areas()
{
    {
        // The block ends this window before the About box asks to become the active one.
        active_window a;
        QVERIFY(QTest::qWaitForWindowActive(&a.w));
        a.w.MonMem->setFocus();
        QTest::keyClick(a.w.MonMem, Qt::Key_Tab);
        QVERIFY(a.w.MonMem->toPlainText().isEmpty());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(a.w.ComEd));
    }

    TfAbout about(nullptr);
    about.show();
    about.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&about));
    // Kept for comparison: this area starts with text, so an inserted tab shows as a change and
    // not as a text that is no longer empty.
    const QString text = about.Memo1->toPlainText();
    about.Memo1->setFocus();
    QTest::keyClick(about.Memo1, Qt::Key_Tab);
    QCOMPARE(about.Memo1->toPlainText(), text);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(about.bOk));
}

void input_test::chooser_enter_on_a_focused_button_data()
{
    QTest::addColumn<QString>("focus"); // the control with the focus
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("closes");
    QTest::newRow("Enter on Ok") << "OkBtn" << int(Qt::Key_Return) << 1 << true;
    QTest::newRow("keypad Enter on Ok") << "OkBtn" << int(Qt::Key_Enter) << 1 << true;
    QTest::newRow("Enter on Cancel") << "CancelBtn" << int(Qt::Key_Return) << -1 << true;
    QTest::newRow("Enter on the list") << "ComLB" << int(Qt::Key_Return) << -1 << false;
    QTest::newRow("Escape on Cancel") << "CancelBtn" << int(Qt::Key_Escape) << -1 << false;
    QTest::newRow("Escape on Ok") << "OkBtn" << int(Qt::Key_Escape) << -1 << false;
}

void input_test::chooser_enter_on_a_focused_button()
{
    QFETCH(QString, focus);
    QFETCH(int, key);
    QFETCH(int, result);
    QFETCH(bool, closes);
    TCommandFrm owner;
    // 7 is no expected result, so a row that ends at -1 proves that the chooser wrote the index,
    // even when it stays open.
    int index = 7;
    TADetectFrm chooser(&owner, {"COM2", "COM5"}, &index);
    chooser.show();
    chooser.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&chooser));
    // Selects COM5, the second entry, whose row number 1 is what Ok must hand back.
    chooser.ComLB->setCurrentRow(1);
    auto* control = chooser.findChild<QWidget*>(focus);
    control->setFocus();
    QCOMPARE(QApplication::focusWidget(), control);
    // With no default button, Enter can act only through the control that has the focus. It is
    // checked again after the key, since focus or a key press could turn a button into the
    // default.
    QVERIFY(!chooser.OkBtn->isDefault() && !chooser.CancelBtn->isDefault());
    QTest::keyClick(control, static_cast<Qt::Key>(key));
    QCOMPARE(index, result);
    QCOMPARE(chooser.isVisible(), !closes);
    QVERIFY(!chooser.OkBtn->isDefault() && !chooser.CancelBtn->isDefault());
}

int main(int argc, char** argv)
{
    brontel_application app(argc, argv);
    input_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_input.moc"
