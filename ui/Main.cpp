// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Main.h"

#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>

#include "port/Port_open.h"
#include "port/Port_status_text.h"
#include "trace/Words.h"
#include "trace/Exchange_decode.h"
#include "trace/Monitor_text.h"
#include "ui/Device_watch.h"
#include "ui/Port_completer.h"
#include "ui/Status_line.h"
#include "ui/Detect_progress.h"
#include "ui/Start_options.h"
#include "ui/Eeprom_window.h"
#include "ui/Transactions_window.h"
#include "ui/Watch_window.h"
#include "trace/Register_map.h"
#include "trace/Watch_poller.h"

TCommandFrm::TCommandFrm(QWidget* parent) : QWidget(parent)
{
    build_window();
    connect_handlers();
    build_transactions();
    build_watch();
    build_port_helpers();
}

// The engine, a member, goes before the controls, which QWidget's destructor removes.
TCommandFrm::~TCommandFrm()
{
    // The watch's thread ends before anything it reports to goes.
    if (poller)
        poller->stop();
    // The view goes before the engine; nothing may reach it meanwhile.
    records_sub.reset();
}

// ---------------------------------------------------------------------------------------
// Configuration and identification

void TCommandFrm::copy_switches()
{
    const bool timers = cbTimers->isChecked(), checksums = cbChecksum->isChecked();
    run_engine([timers, checksums](ovax_protocol& e) { e.set_modes(timers, checksums); });
}

void TCommandFrm::show_not_connected()
{
    OpenBtn->setText(QStringLiteral("Open"));
    CommandBox->setEnabled(false);
    ComEd->setEnabled(true);
}

void TCommandFrm::OpenBtnClick()
{
    end_watch();
    const std::string name = ComEd->text().toStdString();
    if (engine.is_open()) {
        OpenBtn->setText(QStringLiteral("Open"));
        engine.close();
        CommandBox->setEnabled(false);
        ComEd->setEnabled(true);
        DeviceWatch->stop();
        show_status(QString::fromStdString(closed_text(engine.connected_port_name())));
        return;
    }
    copy_switches();
    transactions->reset_health();
    // A device that left stays awaited while its own port is tried again.
    if (DeviceWatch->port() != name)
        DeviceWatch->stop();
    const bool answered = engine.connect(name);
    const connect_outcome& how = engine.last_connect();
    if (!answered) {
        show_status(QString::fromStdString(how.state == connect_state::open_failed
                                               ? failed_open_text(name, how.why, device_path_of(engine, name))
                                               : with_open_note(engine, no_answer_text(name))));
        return;
    }
    OpenBtn->setText(QStringLiteral("Close"));
    CommandBox->setEnabled(true);
    ComEd->setEnabled(false);
    MonMem->clear();

    const std::string revision = model_firmware_text(engine.firmware_revision(), engine.model());
    FWRevST->setText(QString::fromStdString(revision));
    // The texts may carry zero bytes; the screen shows each up to the first.
    ModST->setText(QString::fromLatin1(engine.model().c_str()));
    SerST->setText(QString::fromLatin1(engine.serial_number().c_str()));
    UpdateMonitor();
    choose_map_for_supply();
    // The open stands, but an identification that came back short is no answer.
    std::string status = with_open_note(engine, how.identified() ? connected_text(name, engine.model(),
                                                                                  engine.serial_number(), revision)
                                                                   : no_answer_text(name));
    if (const auto rtt = network_round_trip(engine.attached_port())) {
        status += ", " + round_trip_text(*rtt);
        port_completer::remember_network_port(name);
    }
    show_status(how.identified() ? QString::fromLatin1(status.c_str()) : QString::fromStdString(status));
    DeviceWatch->watch(name, device_path_of(engine, name));
}

void TCommandFrm::show_status(const QString& text)
{
    StatusST->setText(text);
    StatusST->setToolTip(text);
}

void TCommandFrm::device_lost()
{
    end_watch();
    const std::string name = engine.connected_port_name();
    engine.close();
    show_not_connected();
    DeviceWatch->lost();
    show_status(QString::fromStdString(device_gone_text(name)));
}

void TCommandFrm::device_back()
{
    show_status(QString::fromStdString(device_back_text(DeviceWatch->port())));
    // An adapter plugged back may get another number: Open goes where its stable name
    // leads now.
    const std::string now_at = DeviceWatch->current_device();
    if (!now_at.empty() && now_at != device_path_of(engine, ComEd->text().toStdString()))
        ComEd->setText(QString::fromStdString(now_at));
    if (DeviceWatch->reopen_when_back() && !engine.is_open())
        OpenBtnClick();
}

void TCommandFrm::DetectBtnClick()
{
    end_watch();
    copy_switches();
    // Ports are tried by engines of their own; the window's connection goes first, as a
    // scan through it would close it.
    engine.close();
    DeviceWatch->stop();
    show_not_connected();
    port_scan_options options = detect_options;
    options.bus_timers = cbTimers->isChecked();
    options.checksums = cbChecksum->isChecked();
    options.address = engine.address;
    port_scan scan(options);
    TDetectProgressFrm progress(this, scan);
    if (!progress.run()) {
        Q_EMIT detect_summary(QStringLiteral("Auto Detect cancelled"));
        return;
    }
    const std::vector<std::string> names = scan.found();
    const std::vector<scan_report> reports = scan.wait();
    std::vector<std::string> tooltips;
    std::string summary = detect_summary_text(names, scan.targets().size());
    for (const std::string& name : names)
        for (const scan_report& r : reports)
            if (scan.targets()[r.index].name == name) {
                // An answer that looks like noise is offered, with the doubt beside it.
                std::string tip = scan.targets()[r.index].description;
                if (!r.doubt.empty()) {
                    tip += (tip.empty() ? "" : "; ") + doubt_text(name, r);
                    summary += "; " + doubt_text(name, r);
                }
                tooltips.push_back(tip);
            }
    Q_EMIT detect_summary(QString::fromStdString(summary));
    const int index = dialogs.choose_port(this, names, tooltips);
    if (index >= 0 && index < static_cast<int>(names.size()))
        ComEd->setText(QString::fromLatin1(names[static_cast<std::size_t>(index)].c_str()));
}

std::string doubt_text(const std::string& name, const scan_report& r)
{
    return name + " looks like noise, not a supply (" + r.doubt + "): " + r.model + ", serial " + r.serial;
}

std::string detect_summary_text(const std::vector<std::string>& found, std::size_t tried)
{
    if (found.empty())
        return "Auto Detect: no supply answered on " + std::to_string(tried) + " ports";
    std::string text = "Auto Detect: a supply answered on ";
    for (std::size_t i = 0; i < found.size(); ++i)
        text += (i ? ", " : "") + found[i];
    return text;
}

void TCommandFrm::cbChecksumClick()
{
    copy_switches();
}

void TCommandFrm::cbTimersClick()
{
    // A switch of the supply's modes changes every exchange after it: the watch ends.
    end_watch();
    // The supply is still in the modes the engine had before this click; the switch
    // has to be sent in those.
    bool was_timers = false, was_checksums = false;
    engine.get_modes(was_timers, was_checksums);

    const bool timers = cbTimers->isChecked();
    cbChecksum->setEnabled(timers);
    cbChecksum->setChecked(cbChecksum->isChecked() && timers);

    if (engine.is_open()) {
        engine.set_modes(was_timers, was_checksums);
        const QString text = timers
            ? QStringLiteral("Direct power supply to switch to bus-timered mode?")
            : QStringLiteral("Direct power supply to switch to non-bus-timered mode?");
        // The engine reads the mode word, and writes it back only when it came whole.
        if (dialogs.ask(this, QStringLiteral("Bus Timers"), text))
            engine.set_supply_bus_timers(timers);
        UpdateMonitor();
    }
    copy_switches();
}

// ---------------------------------------------------------------------------------------
// Command builder, string commands, supply address

void TCommandFrm::send_guarded(const std::function<void()>& send)
{
    try {
        send();
    } catch (const conversion_error& e) {
        dialogs.error(QString::fromStdString(e.what()));
    } catch (const ovax_com_except& e) {
        UpdateMonitor();
        // The recovery could not write: the device is gone.
        if (e.code == err_no_port)
            device_lost();
        throw;
    } catch (...) {
        UpdateMonitor();
        throw;
    }
    UpdateMonitor();
}

void TCommandFrm::cmdBtnClick()
{
    const bool read = DirGroup->checkedId() == 0;
    send_guarded([&] {
        const int command = field_value(masked_text(CommandMEd));
        std::uint16_t value = 0;
        if (!read)
            value = static_cast<std::uint16_t>(field_value(masked_text(DataMEd)));
        const bool eeprom = EeCheck->isChecked();
        run_engine([command, read, value, eeprom](ovax_protocol& e) mutable {
            if (!eeprom) {
                e.word_command(command, read, value);
            } else {
                const auto address = static_cast<std::uint8_t>(command);
                if (read || value > 0xFF) {
                    // A read takes the whole word: the monitor then shows both bytes.
                    e.eeprom_word(address, read, value);
                } else {
                    auto byte = static_cast<std::uint8_t>(value);
                    e.eeprom_byte(address, false, byte);
                }
            }
        });
    });
}

void TCommandFrm::StrCmdBtnClick()
{
    const bool read = StrDirGroup->checkedId() == 0;
    send_guarded([&] {
        const auto command = static_cast<std::uint8_t>(field_value(masked_text(StrCmdMEd)));
        vbyte bytes_out;
        std::uint16_t length = 0;
        if (!read) {
            const QByteArray bytes = StringEd->text().toLatin1();
            bytes_out.assign(bytes.begin(), bytes.end());
            length = static_cast<std::uint16_t>(bytes_out.size());
        } else {
            length = static_cast<std::uint16_t>(DatLenSE->value());
        }
        run_engine([command, read, bytes_out, length](ovax_protocol& e) mutable {
            e.block_command(command, read, bytes_out, length);
        });
        // The data read is shown in the monitor; Data and Data Length keep what the user set.
    });
}

void TCommandFrm::StrDirRGClick(int item)
{
    StringEd->setEnabled(item == 1);
    DatLenSE->setEnabled(item == 0);
}

void TCommandFrm::StringEdChange()
{
    DatLenSE->setValue(static_cast<int>(std::min<qsizetype>(StringEd->text().size(), 1 << 20)));
}

void TCommandFrm::PSUaddrMEChange()
{
    try {
        const int address = field_value(masked_text(PSUaddrME));
        run_engine([address](ovax_protocol& e) { e.address = address; });
    } catch (const conversion_error& e) {
        dialogs.error(QString::fromStdString(e.what()));
    }
}

// ---------------------------------------------------------------------------------------
// Monitor

void TCommandFrm::UpdateMonitor()
{
    // During a watch the log is the poller's to hand over.
    if (watching()) {
        take_watch();
        return;
    }
    bool timers = false, checksums = false;
    engine.get_modes(timers, checksums);
    auto& log = engine.transaction_log;
    transactions->monitor_rendering(log.size());
    if (log.empty())
        return;

    // All lines of this call go in with one append: appending per line is slow once the
    // monitor holds many lines.
    const monitor_layout layout = layout_for(timers);
    std::string out;
    while (!log.empty()) {
        if (!out.empty())
            out += '\n'; // the empty line after the previous transaction
        append_monitor_lines(out, log.front(), layout);
        log.pop_front();
    }
    MonMem->appendPlainText(QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size())));
}

void TCommandFrm::ChangeFont1Click()
{
    if (const std::optional<QFont> chosen = dialogs.choose_font(this, MonMem->font()))
        MonMem->setFont(*chosen);
}

void TCommandFrm::Copy1Click()
{
    MonMem->copy();
}

void TCommandFrm::SelectAll1Click()
{
    MonMem->selectAll();
}

void TCommandFrm::Clear1Click()
{
    MonMem->clear();
}

void TCommandFrm::Transactions1Click()
{
    transactions->show();
    transactions->raise();
    transactions->activateWindow();
}

void TCommandFrm::Eeprom1Click()
{
    if (!eeprom_view) {
        eeprom_view = std::make_unique<Eeprom_window>(engine, [this] { UpdateMonitor(); });
        eeprom_view->setAttribute(Qt::WA_QuitOnClose, false);
        // Names and classes from the map in use, whichever it is when a row is drawn.
        eeprom_view->current_map = [this] { return words.get(); };
        eeprom_view->engine_taken = [this] { return watching(); };
    }
    eeprom_view->show();
    eeprom_view->raise();
    eeprom_view->activateWindow();
}

void TCommandFrm::AboutBrontel1Click()
{
    dialogs.about(this);
}

// ---------------------------------------------------------------------------------------
// Start routine

int brontel_main(int argc, char** argv)
{
    if (auto answered = answer_without_window(argc, argv))
        return *answered;
    try {
        brontel_application app(argc, argv);
        const start_options options = read_start_options(QCoreApplication::arguments());
        if (options.what != start_options::request::run)
            return print_answer(options);
        try {
            TCommandFrm window;
            window.ComEd->setText(options.port);
            window.show();
            app.exec();
        } catch (const std::exception& e) {
            brontel_application::show_exception(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            brontel_application::show_exception(QString());
        }
    } catch (...) {
        // Without an application object there is nothing to show a box with.
    }
    return 0;
}
