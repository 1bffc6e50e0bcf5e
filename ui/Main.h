// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QWidget>

#include "protocol/Ovax_proto.h"
#include "protocol/Port_scan.h"
#include "ui/Application.h"
#include "ui/Dialogs.h"
#include "ui/Fields.h"
#include "ui/Spy_window.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class Transactions_window;
class Eeprom_window;
class Watch_window;
class watch_poller;
struct register_map;
class device_watch;
class port_completer;

// The main window: configuration, identification, command builder, string commands and
// the traffic monitor. Owns the one protocol engine; every handler calls it synchronously.
class TCommandFrm : public QWidget {
    Q_OBJECT
public:
    explicit TCommandFrm(QWidget* parent = nullptr);
    ~TCommandFrm() override;

    // The one protocol engine, for the window's whole life.
    ovax_protocol engine;
    brontel_dialogs dialogs = brontel_dialogs::standard();
    // Where Auto Detect looks for ports (its modes and address come from the window).
    port_scan_options detect_options;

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
    void Transactions1Click();
    void Eeprom1Click();
    void SpyOnLink1Click();
    void AboutBrontel1Click();
    void Watch1Click();
    void RegisterMap1Click();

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
    QAction* Transactions1;
    QAction* Eeprom1;
    QAction* SpyOnLink1;
    QAction* AboutBrontel1;
    // Every exchange the engine makes, decoded; made with the window, shown on request.
    // A window of its own rather than a child, so that this window's controls are all
    // its children are; it never keeps the application running.
    std::unique_ptr<Transactions_window> transactions;
    subscription records_sub;
    // The EEPROM's words, snapshots and restores; made on first use, a window of its own.
    std::unique_ptr<Eeprom_window> eeprom_view;

    // Spying on another program's link, each spy in a view of its own; the engine and
    // the monitor above take no part. Unset, the dialog and the box for a spy that cannot
    // start are the standard ones; tests answer them without a modal loop.
    std::function<std::optional<spy_request>(QWidget* owner)> ask_spy;
    std::function<void(QWidget* owner, const QString& text)> spy_failed;
    std::vector<std::unique_ptr<Spy_window>> spies;

    // What became of the port, in words, at the foot of the window.
    QLabel* StatusST;
    // Shows text in the status line (whole in its tooltip, in case the line cuts it).
    void show_status(const QString& text);
    // The open device vanished: the not-connected state, said in the status line.
    void device_lost();
    device_watch* DeviceWatch;
    QAction* Reopen1;
    port_completer* ComCompleter;

    // The watch: a window of its own whose polls run on the poller's thread; while they
    // do, the poller owns the engine's turns and this window's commands are handed to it.
    QAction* Watch1;
    QAction* RegisterMap1;
    std::unique_ptr<Watch_window> watch;
    std::unique_ptr<watch_poller> poller;
    // The register map in use: the one the user chose (remembered), else the one that
    // fits the identified supply; null for none.
    std::shared_ptr<const register_map> words;
    bool watching() const;
    // Ends a watch and takes what it left; the engine is this window's again.
    void end_watch();

Q_SIGNALS:
    // After every Auto Detect: what it found, in one line for a status display.
    void detect_summary(const QString& text);

private:
    // The controls, one builder per box (Main_layout.cpp), and the handlers' wiring.
    void build_window();
    void build_configuration();
    void build_information();
    void build_command_builder();
    void build_string_commands();
    void build_monitor();
    void connect_handlers();
    void build_transactions();
    void build_port_helpers();
    void device_back();

    void build_watch();
    // The transactions view hears of every exchange as it ends, on this thread; during a
    // watch it takes them from the poller instead.
    void listen_to_records();
    // Runs an engine operation: at once, or as the poller's next turn during a watch.
    void run_engine(std::function<void(ovax_protocol&)> job);
    // What the watch's thread made since the last call: records, monitor, samples.
    void take_watch();
    void choose_map_for_supply();
    void use_map(std::shared_ptr<const register_map> m);
    std::atomic<bool> take_posted{false};

    void copy_switches();
    void show_not_connected();
    // Runs a send; a field that does not convert gets the "Error!" box. The monitor is
    // rendered afterwards in every case.
    void send_guarded(const std::function<void()>& send);
};

// Auto Detect's outcome in one line: the ports where a supply answered, or none of how
// many.
std::string detect_summary_text(const std::vector<std::string>& found, std::size_t tried);
// A found port whose identification looks like noise: "COM4 looks like noise, not a
// supply (the same byte repeated): UUUUUUU, serial UUUUUUUU".
std::string doubt_text(const std::string& name, const scan_report& r);

// The start routine: the application, its title, the main window and the message loop.
// Returns 0, also after a failure at start-up; 2 for a command line it cannot read.
int brontel_main(int argc, char** argv);
