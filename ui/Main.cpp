#include "ui/Main.h"

#include <cstdio>

#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "ui/About.h"
#include "ui/Detectfrm.h"
#include "ui/Start_options.h"

// ---------------------------------------------------------------------------------------
// Field values and fonts

conversion_error::conversion_error(const QString& text)
    : std::runtime_error(QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString())
{
}

int field_value(const QString& text)
{
    bool ok = false;
    int value = 0;
    if (text.size() > 2 && (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X")))) {
        const QString digits = text.mid(2);
        bool hex = digits.size() <= 8;
        for (QChar c : digits)
            hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
        if (hex)
            value = static_cast<int>(digits.toUInt(&ok, 16));
    } else if (!text.isEmpty()) {
        bool dec = true;
        for (QChar c : text)
            dec = dec && c >= u'0' && c <= u'9';
        if (dec)
            value = text.toInt(&ok, 10);
    }
    if (!ok)
        throw conversion_error(text);
    return value;
}

QString masked_text(const QLineEdit* edit)
{
    QString shown = edit->displayText();
    shown.replace(QLatin1Char('_'), QLatin1Char(' '));
    return shown;
}

QFont window_font(int pixels)
{
    QFont f;
    f.setFamilies({QStringLiteral("MS Sans Serif"),
                   QFontDatabase::systemFont(QFontDatabase::GeneralFont).family()});
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(pixels);
    return f;
}

QFont monitor_font()
{
    QFont f;
    f.setFamilies({QStringLiteral("Courier New"),
                   QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    f.setStyleHint(QFont::TypeWriter);
    f.setFixedPitch(true);
    f.setPixelSize(11);
    return f;
}

// ---------------------------------------------------------------------------------------
// Application object

std::function<void(const QString&)> brontel_application::exception_box;

brontel_application::brontel_application(int& argc, char** argv) : QApplication(argc, argv)
{
    // The name, not the display name: Qt would append a display name to every caption.
    setApplicationName(QString::fromLatin1(brontel_title));
}

bool brontel_application::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        show_exception(QString::fromLocal8Bit(e.what()));
        return false;
    }
}

void brontel_application::show_exception(const QString& message)
{
    if (exception_box) {
        exception_box(message);
        return;
    }
    QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), message,
                    QMessageBox::Ok);
    box.exec();
}

// ---------------------------------------------------------------------------------------
// Standard boxes

brontel_dialogs brontel_dialogs::standard()
{
    brontel_dialogs d;
    d.ask = [](QWidget* owner, const QString& caption, const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
        box.setDefaultButton(QMessageBox::Yes);
        return box.exec() == QMessageBox::Yes;
    };
    d.error = [](const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Error!"), text, QMessageBox::Ok);
        box.exec();
    };
    d.choose_port = [](QWidget* owner, const std::vector<std::string>& names) {
        int index = -1;
        TADetectFrm chooser(owner, names, &index);
        chooser.exec();
        return index;
    };
    d.about = [](QWidget* owner) {
        TfAbout about(owner);
        about.exec();
    };
    d.choose_font = [](QWidget* owner, const QFont& current) -> std::optional<QFont> {
        bool ok = false;
        QFont chosen = QFontDialog::getFont(&ok, current, owner);
        if (!ok)
            return std::nullopt;
        return chosen;
    };
    return d;
}

// ---------------------------------------------------------------------------------------
// Building the window

namespace {

// A spin edit whose text, when it is not a number at all (emptied, say), reads as its
// minimum instead of falling back to the value it had before.
class length_spin : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    void fixup(QString& input) const override
    {
        bool number = false;
        input.trimmed().toInt(&number);
        if (!number)
            input = QString::number(minimum());
        else
            QSpinBox::fixup(input);
    }
};

} // namespace

namespace {

template <typename W>
W* place(W* w, const char* name, int x, int y, int width, int height)
{
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(x, y, width, height);
    return w;
}

QLabel* caption(QWidget* parent, const char* name, const char* text, int x, int y, int width)
{
    return place(new QLabel(QString::fromLatin1(text), parent), name, x, y, width, 13);
}

QLineEdit* masked_edit(QWidget* parent, const char* name, int places, const char* initial,
                       int x, int y, int width)
{
    auto* e = place(new QLineEdit(parent), name, x, y, width, 21);
    // Fixed "0x", then the required letter-or-digit places, "_" shown in empty ones.
    e->setInputMask(QStringLiteral("\\0\\x") + QString(places, QLatin1Char('N')) + QStringLiteral(";_"));
    e->setText(QString::fromLatin1(initial));
    return e;
}

QGroupBox* radio_group(QWidget* parent, const char* name, int x, int y, int width, int height,
                       QButtonGroup*& group)
{
    auto* box = place(new QGroupBox(QStringLiteral("Data Direction"), parent), name, x, y, width, height);
    group = new QButtonGroup(box);
    auto* read = place(new QRadioButton(QStringLiteral("Read"), box), "Read", 8, 15, width - 16, 17);
    auto* write = place(new QRadioButton(QStringLiteral("Write"), box), "Write", 8, 32, width - 16, 17);
    group->addButton(read, 0);
    group->addButton(write, 1);
    read->setChecked(true);
    return box;
}

void put_field(std::string& s, char open, std::uint8_t b, char close)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const char field[6] = {open, '0', 'x', hex[b >> 4], hex[b & 0xF], close};
    s.append(field, sizeof field);
}

} // namespace

TCommandFrm::TCommandFrm(QWidget* parent) : QWidget(parent)
{
    build();
}

// The engine, a member, goes before the controls, which QWidget's destructor removes.
TCommandFrm::~TCommandFrm() = default;

void TCommandFrm::build()
{
    setObjectName(QStringLiteral("CommandFrm"));
    setWindowTitle(QString::fromLatin1(brontel_title));
    setFont(window_font());
    // An outer size of 656 x 551 leaves this client area: the panel and 648 x 292 of monitor.
    resize(648, 517);
    move(328, 318);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(225);

    // Configuration
    ConfigBox = place(new QGroupBox(QStringLiteral("Configuration"), Panel1), "ConfigBox", 8, 8, 209, 113);
    ComLabel = caption(ConfigBox, "ComLabel", "COM port", 8, 16, 105);
    ComEd = place(new QLineEdit(ConfigBox), "ComEd", 8, 32, 105, 21);
    ComLabel->setBuddy(ComEd);
    DetectBtn = place(new QPushButton(QStringLiteral("Auto Detect"), ConfigBox), "DetectBtn", 120, 16, 75, 25);
    OpenBtn = place(new QPushButton(QStringLiteral("Open"), ConfigBox), "OpenBtn", 120, 40, 75, 25);
    Label9 = caption(ConfigBox, "Label9", "PSU Address:", 8, 64, 105);
    PSUaddrME = masked_edit(ConfigBox, "PSUaddrME", 2, "0x12", 8, 80, 73);
    cbChecksum = place(new QCheckBox(QStringLiteral("Checksums"), ConfigBox), "cbChecksum", 114, 72, 91, 17);
    cbChecksum->setEnabled(false);
    cbTimers = place(new QCheckBox(QStringLiteral("Bus Timers"), ConfigBox), "cbTimers", 114, 88, 91, 17);

    // General Information
    GenBox = place(new QGroupBox(QStringLiteral("General Information"), Panel1), "GenBox", 8, 128, 209, 89);
    QLabel** labels[] = {&Label3, &Label4, &Label5};
    QLabel** texts[] = {&FWRevST, &ModST, &SerST};
    const char* label_names[] = {"Label3", "Label4", "Label5"};
    const char* label_texts[] = {"Firmware Revision:", "Model:", "Serial Number:"};
    const char* text_names[] = {"FWRevST", "ModST", "SerST"};
    for (int i = 0; i < 3; ++i) {
        const int y = 16 + 24 * i;
        *labels[i] = place(new QLabel(QString::fromLatin1(label_texts[i]), GenBox), label_names[i], 4, y, 117, 17);
        (*labels[i])->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        *texts[i] = place(new QLabel(GenBox), text_names[i], 128, y, 65, 17);
        (*texts[i])->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    }

    // Command Builder
    CommandBox = place(new QGroupBox(QStringLiteral("Command Builder"), Panel1), "CommandBox", 224, 8, 417, 73);
    caption(CommandBox, "Label1", "Command Address:", 8, 16, 110);
    CommandMEd = masked_edit(CommandBox, "CommandMEd", 2, "0x3e", 8, 32, 73);
    caption(CommandBox, "Label2", "Data:", 120, 16, 73);
    DataMEd = masked_edit(CommandBox, "DataMEd", 4, "0x0000", 120, 32, 73);
    DirRG = radio_group(CommandBox, "DirRG", 200, 17, 84, 52, DirGroup);
    EeCheck = place(new QCheckBox(QStringLiteral("EEprom Command"), CommandBox), "EeCheck", 290, 14, 124, 19);
    cmdBtn = place(new QPushButton(QStringLiteral("Send Command"), CommandBox), "cmdBtn", 290, 38, 100, 25);
    CommandBox->setEnabled(false);

    // String Commands
    StrCmdGB = place(new QGroupBox(QStringLiteral("String Commands"), Panel1), "StrCmdGB", 224, 128, 417, 89);
    caption(StrCmdGB, "Label6", "Command Address:", 8, 16, 110);
    StrCmdMEd = masked_edit(StrCmdGB, "StrCmdMEd", 2, "0x3f", 8, 32, 73);
    StrDirRG = radio_group(StrCmdGB, "StrDirRG", 120, 17, 84, 52, StrDirGroup);
    caption(StrCmdGB, "Label7", "Data:", 212, 16, 197);
    StringEd = place(new QLineEdit(StrCmdGB), "StringEd", 212, 32, 197, 21);
    StringEd->setMaxLength(32767 * 16);
    StringEd->setEnabled(false);
    caption(StrCmdGB, "Label8", "Data Length:", 8, 64, 76);
    DatLenSE = place(new length_spin(StrCmdGB), "DatLenSE", 84, 60, 57, 21);
    DatLenSE->setRange(1, 238);
    DatLenSE->setValue(16);
    StrCmdBtn = place(new QPushButton(QStringLiteral("Send Command"), StrCmdGB), "StrCmdBtn", 309, 58, 100, 25);

    // Monitor
    MonMem = new QPlainTextEdit(this);
    MonMem->setObjectName(QStringLiteral("MonMem"));
    MonMem->setFont(monitor_font());
    MonMem->setLineWrapMode(QPlainTextEdit::NoWrap);
    MonMem->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MonMem->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // An undo record of every rendering would double the memory a long session takes.
    MonMem->setUndoRedoEnabled(false);
    MonMem->setContextMenuPolicy(Qt::CustomContextMenu);

    PopupMenu = new QMenu(this);
    PopupMenu->setObjectName(QStringLiteral("PopupMenu"));
    auto item = [this](const char* name, const char* text) {
        QAction* a = PopupMenu->addAction(QString::fromLatin1(text));
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    ChangeFont1 = item("ChangeFont1", "Change &Font");
    PopupMenu->addSeparator()->setObjectName(QStringLiteral("N1"));
    Copy1 = item("Copy1", "&Copy");
    SelectAll1 = item("SelectAll1", "Select &All");
    Clear1 = item("Clear1", "C&lear");
    PopupMenu->addSeparator()->setObjectName(QStringLiteral("N2"));
    AboutBrontel1 = item("AboutBrontel1", "About Brontel");

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Panel1);
    layout->addWidget(MonMem);

    setTabOrder(MonMem, ComEd);
    setTabOrder(ComEd, OpenBtn);
    setTabOrder(OpenBtn, DetectBtn);
    setTabOrder(DetectBtn, PSUaddrME);
    setTabOrder(PSUaddrME, cbChecksum);
    setTabOrder(cbChecksum, cbTimers);
    MonMem->setFocus();

    // The engine starts at address 0x12, which the field already shows.
    connect(OpenBtn, &QPushButton::clicked, this, guarded([this] { OpenBtnClick(); }));
    connect(DetectBtn, &QPushButton::clicked, this, guarded([this] { DetectBtnClick(); }));
    // toggled: setting a box from code runs its handler as a click would.
    connect(cbChecksum, &QCheckBox::toggled, this, guarded([this] { cbChecksumClick(); }));
    connect(cbTimers, &QCheckBox::toggled, this, guarded([this] { cbTimersClick(); }));
    connect(cmdBtn, &QPushButton::clicked, this, guarded([this] { cmdBtnClick(); }));
    connect(StrCmdBtn, &QPushButton::clicked, this, guarded([this] { StrCmdBtnClick(); }));
    connect(StrDirGroup, &QButtonGroup::idClicked, this, [this](int id) {
        guarded([this, id] { StrDirRGClick(id); })();
    });
    connect(StringEd, &QLineEdit::textChanged, this, guarded([this] { StringEdChange(); }));
    connect(PSUaddrME, &QLineEdit::textChanged, this, guarded([this] { PSUaddrMEChange(); }));
    connect(MonMem, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { PopupMenu->popup(MonMem->viewport()->mapToGlobal(at)); });
    connect(ChangeFont1, &QAction::triggered, this, guarded([this] { ChangeFont1Click(); }));
    connect(Copy1, &QAction::triggered, this, guarded([this] { Copy1Click(); }));
    connect(SelectAll1, &QAction::triggered, this, guarded([this] { SelectAll1Click(); }));
    connect(Clear1, &QAction::triggered, this, guarded([this] { Clear1Click(); }));
    connect(AboutBrontel1, &QAction::triggered, this, guarded([this] { AboutBrontel1Click(); }));
}

// ---------------------------------------------------------------------------------------
// Configuration and identification

void TCommandFrm::copy_switches()
{
    ovax.set_modes(cbTimers->isChecked(), cbChecksum->isChecked());
}

void TCommandFrm::show_not_connected()
{
    OpenBtn->setText(QStringLiteral("Open"));
    CommandBox->setEnabled(false);
    ComEd->setEnabled(true);
}

void TCommandFrm::OpenBtnClick()
{
    if (ovax.is_open()) {
        OpenBtn->setText(QStringLiteral("Open"));
        ovax.close();
        CommandBox->setEnabled(false);
        ComEd->setEnabled(true);
        return;
    }
    copy_switches();
    if (!ovax.connect(ComEd->text().toStdString()))
        return;
    OpenBtn->setText(QStringLiteral("Close"));
    CommandBox->setEnabled(true);
    ComEd->setEnabled(false);
    MonMem->clear();

    int r = ovax.firmware_revision();
    if (!ovax.model().empty() && ovax.model()[0] == 'U')
        r -= 0x3030; // a "U" model sends its revision as two ASCII digits
    char revision[32];
    std::snprintf(revision, sizeof revision, "%02i.%02i", r & 0xFF, r >> 8);
    FWRevST->setText(QString::fromLatin1(revision));
    // The texts may carry zero bytes; the screen shows each up to the first.
    ModST->setText(QString::fromLatin1(ovax.model().c_str()));
    SerST->setText(QString::fromLatin1(ovax.serial_number().c_str()));
    UpdateMonitor();
}

void TCommandFrm::DetectBtnClick()
{
    copy_switches();
    const std::vector<std::string> names = ovax.scan_ports();
    // The scan runs through the same engine and closes whatever was open.
    if (!ovax.is_open())
        show_not_connected();
    const int index = dialogs.choose_port(this, names);
    if (index >= 0 && index < static_cast<int>(names.size()))
        ComEd->setText(QString::fromLatin1(names[static_cast<std::size_t>(index)].c_str()));
}

void TCommandFrm::cbChecksumClick()
{
    copy_switches();
}

void TCommandFrm::cbTimersClick()
{
    // The supply is still in the modes the engine had before this click; the switch
    // has to be sent in those.
    bool was_timers = false, was_checksums = false;
    ovax.get_modes(was_timers, was_checksums);

    const bool timers = cbTimers->isChecked();
    cbChecksum->setEnabled(timers);
    cbChecksum->setChecked(cbChecksum->isChecked() && timers);

    if (ovax.is_open()) {
        ovax.set_modes(was_timers, was_checksums);
        const QString text = timers
            ? QStringLiteral("Direct power supply to switch to bus-timered mode?")
            : QStringLiteral("Direct power supply to switch to non-bus-timered mode?");
        if (dialogs.ask(this, QStringLiteral("Bus Timers"), text)) {
            std::uint16_t word = 0;
            const int read = ovax.word_command(0x00, true, word);
            // A short reply returns 0 without a word; never write a value not read.
            const bool complete = !ovax.transaction_log.empty()
                && ovax.transaction_log.back().second.size() >= 3;
            if (read == 0 && complete) {
                word = timers ? static_cast<std::uint16_t>(word | 1u)
                              : static_cast<std::uint16_t>(word & ~1u);
                ovax.word_command(0x00, false, word);
            }
        }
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
        if (!EeCheck->isChecked()) {
            ovax.word_command(command, read, value);
        } else {
            const auto address = static_cast<std::uint8_t>(command);
            if (read || value > 0xFF) {
                // A read takes the whole word: the monitor then shows both bytes.
                ovax.eeprom_word(address, read, value);
            } else {
                auto byte = static_cast<std::uint8_t>(value);
                ovax.eeprom_byte(address, false, byte);
            }
        }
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
        ovax.block_command(command, read, bytes_out, length);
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
        ovax.address = field_value(masked_text(PSUaddrME));
    } catch (const conversion_error& e) {
        dialogs.error(QString::fromStdString(e.what()));
    }
}

// ---------------------------------------------------------------------------------------
// Monitor

void TCommandFrm::UpdateMonitor()
{
    bool timers = false, checksums = false;
    ovax.get_modes(timers, checksums);
    auto& log = ovax.transaction_log;
    if (log.empty())
        return;

    // All lines of this call go in with one append: appending per line is slow once the
    // monitor holds many lines.
    std::string out, host, psu;
    while (!log.empty()) {
        const transaction& t = log.front();
        const std::size_t hl = t.first.size(), al = t.second.size(), el = t.third.size();
        host.clear();
        psu.clear();
        if (!timers)
            psu.assign(6 * hl, ' ');
        for (std::size_t i = 0;; ++i) {
            bool written = false;
            if (i < hl) {
                put_field(host, '<', t.first[i], '>');
                if (timers)
                    psu.append(6, ' ');
                written = true;
            }
            if (i < al) {
                put_field(psu, '[', t.second[i], ']');
                if (timers)
                    host.append(6, ' ');
                written = true;
            } else if (i < al + el) {
                put_field(psu, '{', t.third[i - al], '}');
                written = true;
            }
            if (!written)
                break;
        }
        if (!out.empty())
            out += '\n'; // the empty line after the previous transaction
        out.append("Host:").append(host).append("\nPSU :").append(psu).append("\n");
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
