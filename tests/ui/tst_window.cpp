// SPDX-License-Identifier: GPL-3.0-or-later
// The main window driven with clicks and typing against the simulated supply on a real
// pseudo-terminal.
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QtTest>

#include "port/Ovax_ser_com.h"
#include "sim/Pty_supply.h"
#include "ui/Detectfrm.h"
#include "ui/Main.h"

namespace {

supply_config untimed_supply()
{
    supply_config cfg;
    cfg.bus_timered = false;
    return cfg;
}

QString blanks(int fields)
{
    return QString(6 * fields, QLatin1Char(' '));
}

// A window whose boxes are answered by the test, and what they were asked.
struct window_rig {
    TCommandFrm w;
    QStringList errors;
    QStringList questions;
    QStringList exceptions;
    bool answer_yes = true;

    window_rig()
    {
        w.dialogs.error = [this](const QString& text) { errors << text; };
        w.dialogs.ask = [this](QWidget*, const QString& caption, const QString& text) {
            questions << caption + "|" + text;
            return answer_yes;
        };
        w.dialogs.choose_port = [](QWidget*, const std::vector<std::string>&, const std::vector<std::string>&) { return -1; };
        brontel_application::instance()->exception_box = [this](const QString& m) { exceptions << m; };
        w.show();
    }
    ~window_rig() { brontel_application::instance()->exception_box = nullptr; }

    void type_port(const std::string& name)
    {
        w.ComEd->clear();
        QTest::keyClicks(w.ComEd, QString::fromStdString(name));
    }
    void click(QWidget* control) { QTest::mouseClick(control, Qt::LeftButton); }
    void choose(QGroupBox* group, const char* item) { click(group->findChild<QWidget*>(QString::fromLatin1(item))); }
    void open(const std::string& name)
    {
        type_port(name);
        click(w.OpenBtn);
    }
    // Types into a masked field from its first free place, as a user would.
    void type_field(QLineEdit* field, const QString& places)
    {
        field->setFocus();
        field->setCursorPosition(2);
        field->setSelection(2, static_cast<int>(field->displayText().size()) - 2);
        QTest::keyClick(field, Qt::Key_Delete);
        QTest::keyClicks(field, places);
    }
    QStringList lines() const { return w.MonMem->toPlainText().split(QLatin1Char('\n')); }
    // The host and supply lines of the newest rendered transaction.
    QStringList last_pair() const
    {
        const QStringList l = lines();
        return l.size() >= 3 ? l.mid(l.size() - 3, 2) : QStringList{};
    }
    std::pair<bool, bool> modes()
    {
        bool t = false, c = false;
        w.engine.get_modes(t, c);
        return {t, c};
    }
};

// Answers every request with the acknowledge alone: a reply that returns 0 but
// carries no word, which the simulated supply never sends.
class ack_only_port : public ovax_com {
public:
    explicit ack_only_port(std::vector<vbyte>& written_frames) : frames(written_frames) {}
    bool open(std::string) override { return opened = true; }
    void write_byte(std::uint8_t) override {}
    std::uint8_t read_byte() override { throw ovax_com_except(err_timeout); }
    void close() override { opened = false; }
    void write(vbyte block) override
    {
        frames.push_back(block);
        pending = true;
    }
    vbyte read(int) override
    {
        if (!std::exchange(pending, false))
            return {};
        return {0x00};
    }
    int aux_query() override { return 0; }
    void resync(vbyte& sent, vbyte&) override { sent.push_back(sync_byte); }
    std::unique_ptr<ovax_com> create(int) override { return nullptr; }

private:
    std::vector<vbyte>& frames;
    bool pending = false;
};

} // namespace

class window_test : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void open_and_close();
    void open_where_no_supply_answers();
    void firmware_text_data();
    void firmware_text();
    void bus_timers_switch();
    void bus_timers_switch_needs_a_whole_word();
    void commands();
    void data_length_clamped_before_send_data();
    void data_length_clamped_before_send();
    void bad_fields_data();
    void bad_fields();
    void lost_line_shows_the_error();
    void auto_detect();
};

void window_test::open_and_close()
{
    pty_supply sim(untimed_supply());
    window_rig r;
    r.open(sim.slave_path());
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Close"));
    QVERIFY(r.w.CommandBox->isEnabled() && !r.w.ComEd->isEnabled());
    QCOMPARE(r.w.FWRevST->text(), QStringLiteral("05.01"));
    QCOMPARE(r.w.ModST->text(), QStringLiteral("OV-1200"));
    QCOMPARE(r.w.SerST->text(), QStringLiteral("SIM00001"));
    // The open's identification reads, in the sequential layout.
    const QStringList opened = r.lines();
    QCOMPARE(opened.mid(0, 2), (QStringList{"Host:<0x13><0x3E>", "PSU :" + blanks(2) + "[0x00][0x05][0x01]"}));
    QCOMPARE(opened.size(), 6); // the firmware and identification reads
    QVERIFY(opened[3].startsWith("Host:<0x13><0x3F>"));

    r.click(r.w.OpenBtn);
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Open"));
    QVERIFY(!r.w.CommandBox->isEnabled() && r.w.ComEd->isEnabled());
    QVERIFY(!r.w.engine.is_open());
    QCOMPARE(r.w.FWRevST->text(), QStringLiteral("05.01"));
    QCOMPARE(r.w.SerST->text(), QStringLiteral("SIM00001"));
    QCOMPARE(r.lines(), opened);

    // Opening again empties the monitor before showing the new open.
    r.click(r.w.OpenBtn);
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Close"));
    QCOMPARE(r.lines(), opened);
    QVERIFY(r.errors.isEmpty() && r.exceptions.isEmpty());
}

void window_test::open_where_no_supply_answers()
{
    supply_config cfg = untimed_supply();
    cfg.faults.silent = true;
    pty_supply sim(cfg);
    window_rig r;
    auto& log = r.w.engine.transaction_log;

    r.open(sim.slave_path());
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Open"));
    QVERIFY(r.w.ComEd->isEnabled() && !r.w.CommandBox->isEnabled());
    QVERIFY(r.w.MonMem->toPlainText().isEmpty());
    QVERIFY(r.w.engine.is_open()); // the port opened; only the supply is missing
    const auto attempts = log.size();
    QVERIFY(attempts > 0);

    // The next press only closes that port ...
    r.click(r.w.OpenBtn);
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Open"));
    QVERIFY(!r.w.engine.is_open());
    QCOMPARE(log.size(), attempts);
    // ... and the one after tries again.
    r.click(r.w.OpenBtn);
    QVERIFY(log.size() > attempts);
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Open"));
    QVERIFY(r.errors.isEmpty() && r.exceptions.isEmpty());
}

void window_test::firmware_text_data()
{
    QTest::addColumn<int>("word");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("shown");
    QTest::newRow("binary word") << 0x0A01 << "OV-1200" << "01.10";
    QTest::newRow("U model, ASCII digits") << 0x3231 << "U-100" << "01.02";
    QTest::newRow("U model, 00.01") << 0x3130 << "U-100" << "00.01";
    QTest::newRow("lower-case u: no subtraction") << 0x3231 << "u-100" << "49.50";
    QTest::newRow("U model below 0x3030: sign kept") << 0x3000 << "U-1" << "208.-1";
    QTest::newRow("U model, the simulator's default") << -1 << "U-12" << "05.01";
}

void window_test::firmware_text()
{
    QFETCH(int, word);
    QFETCH(QString, model);
    QFETCH(QString, shown);
    supply_config cfg = untimed_supply();
    if (word >= 0)
        cfg.firmware = static_cast<std::uint16_t>(word);
    cfg.model = model.toStdString();
    pty_supply sim(cfg);
    window_rig r;
    r.open(sim.slave_path());
    QCOMPARE(r.w.FWRevST->text(), shown);
    QCOMPARE(r.w.ModST->text(), model); // shown up to the padding's first zero byte
}

void window_test::bus_timers_switch()
{
    pty_supply sim(untimed_supply());
    window_rig r;
    r.open(sim.slave_path());
    const auto supply_timed = [&] { return sim.with_supply([](simulated_supply& m) { return m.bus_timered(); }); };

    // On: asked, and switched in the untimed form the supply is in.
    r.click(r.w.cbTimers);
    QCOMPARE(r.questions, QStringList{"Bus Timers|Direct power supply to switch to bus-timered mode?"});
    QVERIFY(supply_timed());
    QVERIFY(r.w.cbChecksum->isEnabled() && !r.w.cbChecksum->isChecked());
    QCOMPARE(r.modes(), std::make_pair(true, false));
    const QStringList l = r.lines();
    QCOMPARE(l.mid(l.size() - 6, 5), (QStringList{"Host:<0x13><0x00>", "PSU :" + blanks(2) + "[0x00][0x00][0x00]", "",
                                                  "Host:<0x12><0x00><0x01><0x00>",
                                                  "PSU :" + blanks(4) + "[0x00][0x01][0x02][0x03]"}));

    r.click(r.w.cbChecksum);
    QCOMPARE(r.modes(), std::make_pair(true, true));
    QCOMPARE(r.questions.size(), 1);

    // Off with checksums on: the switch still goes out timed and with checksums, as the
    // supply expects it.
    r.click(r.w.cbTimers);
    QCOMPARE(r.questions.last(), QStringLiteral("Bus Timers|Direct power supply to switch to non-bus-timered mode?"));
    QVERIFY(!supply_timed());
    QVERIFY(!r.w.cbChecksum->isEnabled() && !r.w.cbChecksum->isChecked());
    QCOMPARE(r.modes(), std::make_pair(false, false));
    QCOMPARE(r.last_pair().first(), "Host:<0x12>" + blanks(1) + "<0x00>" + blanks(1) + "<0x00>" + blanks(1)
                                        + "<0x00>" + blanks(1) + "<0x" + QString::number(sim.with_supply([](simulated_supply& m) {
                                              return m.checksum({0x12, 0x00, 0x00, 0x00});
                                          }), 16).toUpper().rightJustified(2, '0') + ">" + blanks(1));

    // No: nothing goes out, but what waited is shown.
    r.answer_yes = false;
    r.w.engine.transaction_log.push_back(transaction{{0x77}, {}, {}});
    const auto received = sim.with_supply([](simulated_supply& m) { return m.bytes_received(); });
    r.click(r.w.cbTimers);
    QCOMPARE(r.questions.size(), 3);
    QVERIFY(!supply_timed());
    QCOMPARE(sim.with_supply([](simulated_supply& m) { return m.bytes_received(); }), received);
    QCOMPARE(r.last_pair().first(), QStringLiteral("Host:<0x77>"));
    QCOMPARE(r.modes(), std::make_pair(true, false));

    // Not connected: no question, only the host's setting changes.
    r.click(r.w.OpenBtn);
    r.click(r.w.cbTimers);
    QCOMPARE(r.questions.size(), 3);
    QVERIFY(!r.w.cbChecksum->isEnabled());
    QCOMPARE(r.modes(), std::make_pair(false, false));
}

void window_test::bus_timers_switch_needs_a_whole_word()
{
    std::vector<vbyte> frames;
    window_rig r;
    r.w.engine.attach_port(std::make_unique<ack_only_port>(frames));
    r.open("ack-only");
    QVERIFY(r.w.engine.is_open());
    r.click(r.w.cbTimers);
    QCOMPARE(r.questions.size(), 1);
    QCOMPARE(frames.back(), (vbyte{0x13, 0x00})); // the read went out, no write followed
    // The engine says the word never came whole rather than passing it off as read.
    QCOMPARE(r.w.engine.last_error, err_no_reply);
}

void window_test::commands()
{
    supply_config cfg = untimed_supply();
    cfg.eeprom[0x10] = 0x1234;
    pty_supply sim(cfg);
    window_rig r;
    r.open(sim.slave_path());
    auto stored = [&](std::uint8_t c) {
        return sim.with_supply([c](simulated_supply& m) { return m.stored(c).value_or(sim_bytes{}); });
    };
    auto eeprom = [&](std::uint8_t a) { return sim.with_supply([a](simulated_supply& m) { return m.eeprom_word(a); }); };

    // Word write, then read back.
    r.type_field(r.w.CommandMEd, "40");
    r.type_field(r.w.DataMEd, "1234");
    r.choose(r.w.DirRG, "Write");
    r.click(r.w.cmdBtn);
    QCOMPARE(stored(0x40), (sim_bytes{0x34, 0x12}));
    QCOMPARE(r.last_pair().first(), QStringLiteral("Host:<0x12><0x40><0x34><0x12>"));
    r.choose(r.w.DirRG, "Read");
    r.click(r.w.cmdBtn);
    QCOMPARE(r.last_pair(), (QStringList{"Host:<0x13><0x40>", "PSU :" + blanks(2) + "[0x00][0x34][0x12]"}));
    QCOMPARE(r.w.DataMEd->text(), QStringLiteral("0x1234")); // nothing read lands in a field

    // EEPROM: a value up to 0xFF is a byte access, above it a word access.
    r.click(r.w.EeCheck);
    r.type_field(r.w.CommandMEd, "10");
    r.type_field(r.w.DataMEd, "00FF");
    r.choose(r.w.DirRG, "Write");
    r.click(r.w.cmdBtn);
    QCOMPARE(eeprom(0x10), 0x34FF);
    r.type_field(r.w.CommandMEd, "11");
    r.type_field(r.w.DataMEd, "0100");
    r.click(r.w.cmdBtn);
    QCOMPARE(eeprom(0x11), 0x0100);
    r.click(r.w.EeCheck); // off

    // String write and read.
    r.type_field(r.w.StrCmdMEd, "50");
    r.choose(r.w.StrDirRG, "Write");
    QTest::keyClicks(r.w.StringEd, "ABC");
    QCOMPARE(r.w.DatLenSE->value(), 3);
    r.click(r.w.StrCmdBtn);
    QCOMPARE(stored(0x50), (sim_bytes{'A', 'B', 'C'}));
    QCOMPARE(r.last_pair().first(), QStringLiteral("Host:<0x12><0x50><0x41><0x42><0x43>"));

    r.choose(r.w.StrDirRG, "Read");
    r.w.DatLenSE->selectAll();
    QTest::keyClicks(r.w.DatLenSE, "16");
    r.type_field(r.w.StrCmdMEd, "3F");
    r.click(r.w.StrCmdBtn);
    const QStringList read = r.last_pair();
    QCOMPARE(read.first(), QStringLiteral("Host:<0x13><0x3F>"));
    QCOMPARE(read.last().count(QLatin1Char('[')), 17); // acknowledge and 16 bytes
    QVERIFY(read.last().contains("[0x4F][0x56][0x2D]")); // "OV-"
    QCOMPARE(r.w.StringEd->text(), QStringLiteral("ABC"));
    QCOMPARE(r.w.DatLenSE->value(), 16);

    // A new supply address: no traffic, then the next frame carries it.
    const auto received = sim.with_supply([](simulated_supply& m) { return m.bytes_received(); });
    r.type_field(r.w.PSUaddrME, "20");
    QCOMPARE(r.w.engine.address, 0x20);
    QCOMPARE(sim.with_supply([](simulated_supply& m) { return m.bytes_received(); }), received);
    QVERIFY(r.w.engine.transaction_log.empty());
    r.type_field(r.w.CommandMEd, "3E");
    r.choose(r.w.DirRG, "Read");
    r.click(r.w.cmdBtn);
    QCOMPARE(r.last_pair().first(), QStringLiteral("Host:<0x21><0x3E>"));
    // Each keystroke that left a place empty on the way was reported at once.
    QCOMPARE(r.errors, (QStringList{"'0x  ' is not a valid integer value", "'0x2 ' is not a valid integer value"}));
    QCOMPARE(r.w.engine.last_error, err_no_reply); // nobody at 0x20
    r.errors.clear();
    r.type_field(r.w.PSUaddrME, "12");

    // An EEPROM read at the address selected last, right after that failure, still
    // reads the whole word.
    r.click(r.w.EeCheck);
    r.type_field(r.w.CommandMEd, "11");
    r.choose(r.w.DirRG, "Read");
    r.click(r.w.cmdBtn);
    QCOMPARE(r.last_pair(), (QStringList{"Host:<0x13><0xA1>", "PSU :" + blanks(2) + "[0x00][0x00][0x01]"}));
    QVERIFY(r.exceptions.isEmpty());
}

void window_test::data_length_clamped_before_send_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("length");
    QTest::newRow("zero") << "0" << 1;
    QTest::newRow("above the range") << "300" << 238;
    QTest::newRow("in range") << "40" << 40;
}

void window_test::data_length_clamped_before_send()
{
    QFETCH(QString, typed);
    QFETCH(int, length);
    // Bus-timered on both sides, so that a block read's frame carries its length as
    // placeholder bytes 2 .. length.
    pty_supply sim(supply_config{});
    window_rig r;
    r.w.cbTimers->setChecked(true);
    r.open(sim.slave_path());
    r.w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&r.w));
    r.w.DatLenSE->setFocus();
    r.w.DatLenSE->selectAll();
    QTest::keyClicks(r.w.DatLenSE, typed);
    // The click takes the focus from the field, which clamps before the send is handled.
    r.click(r.w.StrCmdBtn);
    QCOMPARE(r.w.DatLenSE->value(), length);
    // Address, command, the placeholders and the end byte.
    QCOMPARE(r.last_pair().first().count(QLatin1Char('<')), length + 2);
    QVERIFY(r.errors.isEmpty() && r.exceptions.isEmpty());
}

void window_test::bad_fields_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("write");
    QTest::addColumn<QString>("shown"); // the text the box names
    QTest::newRow("command address, not hex") << "CommandMEd" << "0x3G" << false << "0x3G";
    QTest::newRow("command address, empty place") << "CommandMEd" << "0x3" << false << "0x3 ";
    QTest::newRow("data, not hex") << "DataMEd" << "0x12G4" << true << "0x12G4";
    QTest::newRow("data, empty places") << "DataMEd" << "0x12" << true << "0x12  ";
    QTest::newRow("string address, not hex") << "StrCmdMEd" << "0xZZ" << false << "0xZZ";
    QTest::newRow("string address, empty place") << "StrCmdMEd" << "0x" << false << "0x  ";
    QTest::newRow("supply address, empty place") << "PSUaddrME" << "0x2" << false << "0x2 ";
    QTest::newRow("supply address, not hex") << "PSUaddrME" << "0xQQ" << false << "0xQQ";
}

void window_test::bad_fields()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(bool, write);
    QFETCH(QString, shown);
    pty_supply sim(untimed_supply());
    window_rig r;
    r.open(sim.slave_path());
    r.choose(r.w.DirRG, write ? "Write" : "Read");
    r.w.engine.transaction_log.push_back(transaction{{0x55}, {}, {}}); // waiting to be shown
    const auto received = sim.with_supply([](simulated_supply& m) { return m.bytes_received(); });

    r.w.findChild<QLineEdit*>(field)->setText(text);
    if (field == "CommandMEd" || field == "DataMEd")
        r.click(r.w.cmdBtn);
    else if (field == "StrCmdMEd")
        r.click(r.w.StrCmdBtn);
    QCOMPARE(r.errors, QStringList{"'" + shown + "' is not a valid integer value"});
    QCOMPARE(sim.with_supply([](simulated_supply& m) { return m.bytes_received(); }), received);
    if (field == "PSUaddrME") {
        QCOMPARE(r.w.engine.address, 0x12); // kept; the change itself renders nothing
        return;
    }
    QCOMPARE(r.last_pair().first(), QStringLiteral("Host:<0x55>"));
    QVERIFY(r.w.engine.transaction_log.empty());
}

void window_test::lost_line_shows_the_error()
{
    supply_config cfg;
    cfg.bus_timered = true;
    pty_supply sim(cfg);
    window_rig r;
    r.click(r.w.cbTimers); // not connected: no question
    r.open(sim.slave_path());
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Close"));
    // The supply goes away at the next byte: the recovery cannot write its sync byte.
    sim.with_supply([](simulated_supply& m) { m.faults().hang_up_after = m.bytes_received() + 1; });
    r.click(r.w.cmdBtn);
    QCOMPARE(r.exceptions, QStringList{QString::fromLatin1(ovax_com_except::message_for(err_no_port))});
    QVERIFY(r.errors.isEmpty());
    // The tool carries on.
    r.click(r.w.OpenBtn);
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Open"));
    QVERIFY(!r.w.engine.is_open());
}

void window_test::auto_detect()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string dir = folder.path().toStdString();
    pty_supply_options at_com2, at_com5;
    at_com2.link = dir + "/ttyS1";
    at_com5.link = dir + "/ttyS4";
    pty_supply com2(untimed_supply(), at_com2);
    pty_supply com5(untimed_supply(), at_com5);

    window_rig r;
    r.w.engine.set_port_factory(ovax_ser_com::factory(dir));
    r.w.detect_options.device_folder = dir;
    r.w.detect_options.by_id_folder = dir + "/by-id";
    r.open("COM2");
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Close"));

    // The real chooser, answered with the second entry.
    QStringList offered;
    r.w.dialogs.choose_port = [&](QWidget* owner, const std::vector<std::string>& names,
                                  const std::vector<std::string>&) {
        int index = 5;
        TADetectFrm chooser(owner, names, &index);
        for (int i = 0; i < chooser.ComLB->count(); ++i)
            offered << chooser.ComLB->item(i)->text();
        chooser.ComLB->setCurrentRow(1);
        chooser.OkBtn->click();
        return index;
    };
    r.click(r.w.DetectBtn);
    QCOMPARE(offered, (QStringList{"COM2", "COM5"}));
    QCOMPARE(r.w.ComEd->text(), QStringLiteral("COM5"));
    // The scan closed the open port; the window says so.
    QVERIFY(!r.w.engine.is_open());
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Open"));
    QVERIFY(!r.w.CommandBox->isEnabled() && r.w.ComEd->isEnabled());

    r.w.dialogs.choose_port = [](QWidget*, const std::vector<std::string>&, const std::vector<std::string>&) { return -1; };
    r.click(r.w.DetectBtn);
    QCOMPARE(r.w.ComEd->text(), QStringLiteral("COM5"));

    r.click(r.w.OpenBtn);
    QCOMPARE(r.w.OpenBtn->text(), QStringLiteral("Close"));
    QCOMPARE(QString::fromStdString(r.w.engine.connected_port_name()), QStringLiteral("COM5"));
}

int main(int argc, char** argv)
{
    brontel_application app(argc, argv);
    window_test t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_window.moc"
