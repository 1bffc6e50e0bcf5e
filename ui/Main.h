#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QApplication>
#include <QFont>
#include <QWidget>

#include "protocol/Ovax_proto.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

// The title of the application: the main window's caption and the caption of the box
// that shows an exception escaping a handler.
inline constexpr char brontel_title[] = "Brontel";

// A hexadecimal field's text that is not a number.
class conversion_error : public std::runtime_error {
public:
    explicit conversion_error(const QString& text);
};

// The value of a field's text: "0x" followed by hex digits, or decimal digits. Anything
// else (a blank position included) throws conversion_error.
int field_value(const QString& text);

// The text of a masked field as the user sees it, with a blank for every empty place
// (QLineEdit::text() drops empty places, which would let "0x1_" pass as 0x1).
QString masked_text(const QLineEdit* edit);

// The fonts of the windows: the classic families first, then the platform's own at the
// same pixel size.
QFont window_font(int pixels = 11);
QFont monitor_font();

// The application object: an exception that escapes an event handler is shown in a box
// captioned with the application's title, and the tool carries on.
class brontel_application : public QApplication {
public:
    brontel_application(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // Shows the message of an exception that left a handler. Tests replace the box.
    static void show_exception(const QString& message);
    static std::function<void(const QString& message)> exception_box;
};

// Runs f; an exception it lets out goes to the application's exception box, so that no
// exception ever unwinds through Qt's own frames.
template <typename F>
auto guarded(F f)
{
    return [f](auto&&...) {
        try {
            f();
        } catch (const std::exception& e) {
            brontel_application::show_exception(QString::fromLocal8Bit(e.what()));
        }
    };
}

// The modal boxes the window shows. Each has a working default; tests answer them
// without a modal loop.
struct brontel_dialogs {
    // A question with Yes (the default) and No; true for Yes.
    std::function<bool(QWidget* owner, const QString& caption, const QString& text)> ask;
    // The "Error!" box of a field that does not convert.
    std::function<void(const QString& text)> error;
    // The port chooser: the index of the chosen name, or -1.
    std::function<int(QWidget* owner, const std::vector<std::string>& names)> choose_port;
    // The About box, shown modally.
    std::function<void(QWidget* owner)> about;
    // The font chooser: the chosen font, or nothing when cancelled.
    std::function<std::optional<QFont>(QWidget* owner, const QFont& current)> choose_font;

    static brontel_dialogs standard();
};

// The main window: configuration, identification, command builder, string commands and
// the traffic monitor. Owns the one protocol engine; every handler calls it synchronously.
class TCommandFrm : public QWidget {
    Q_OBJECT
public:
    explicit TCommandFrm(QWidget* parent = nullptr);
    ~TCommandFrm() override;

    ovax_protocol& engine() { return ovax; }
    brontel_dialogs dialogs = brontel_dialogs::standard();

    // Configuration and identification.
    void OpenBtnClick();
    void DetectBtnClick();
    void cbChecksumClick();
    void cbTimersClick();
    // Command builder, string commands, supply address.
    void cmdBtnClick();
    void StrCmdBtnClick();
    void StrDirRGClick(int item);
    void StringEdChange();
    void PSUaddrMEChange();
    // Monitor and its popup menu.
    void UpdateMonitor();
    void ChangeFont1Click();
    void Copy1Click();
    void SelectAll1Click();
    void Clear1Click();
    void AboutBrontel1Click();

    QWidget* Panel1;
    QGroupBox* ConfigBox;
    QLabel* ComLabel;
    QLineEdit* ComEd;
    QPushButton* OpenBtn;
    QPushButton* DetectBtn;
    QLabel* Label9;
    QLineEdit* PSUaddrME;
    QCheckBox* cbChecksum;
    QCheckBox* cbTimers;

    QGroupBox* GenBox;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* FWRevST;
    QLabel* ModST;
    QLabel* SerST;

    QGroupBox* CommandBox;
    QLineEdit* CommandMEd;
    QLineEdit* DataMEd;
    QGroupBox* DirRG;
    QButtonGroup* DirGroup;
    QCheckBox* EeCheck;
    QPushButton* cmdBtn;

    QGroupBox* StrCmdGB;
    QLineEdit* StrCmdMEd;
    QGroupBox* StrDirRG;
    QButtonGroup* StrDirGroup;
    QLineEdit* StringEd;
    QSpinBox* DatLenSE;
    QPushButton* StrCmdBtn;

    QPlainTextEdit* MonMem;
    QMenu* PopupMenu;
    QAction* ChangeFont1;
    QAction* Copy1;
    QAction* SelectAll1;
    QAction* Clear1;
    QAction* AboutBrontel1;

private:
    void build();
    void copy_switches();
    void show_not_connected();
    // Runs a send; a field that does not convert gets the "Error!" box. The monitor is
    // rendered afterwards in every case.
    void send_guarded(const std::function<void()>& send);

    ovax_protocol ovax;
};

// The start routine: the application, its title, the main window and the message loop.
// Returns 0, also after a failure at start-up; 2 for a command line it cannot read.
int brontel_main(int argc, char** argv);
