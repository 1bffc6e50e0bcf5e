// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's controls and where they sit: one builder per box, and the one place
// that connects the handlers.
#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "port/Ovax_com.h"
#include "trace/Session_header.h"
#include "ui/Device_watch.h"
#include "ui/Hex_field.h"
#include "ui/Length_spin.h"
#include "ui/Main.h"

#include "trace/Register_map.h"
#include "ui/Transactions_window.h"
#include "ui/Port_completer.h"
#include "ui/Status_line.h"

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
    auto* e = place(new hex_field(places, parent), name, x, y, width, 21);
    e->setText(QString::fromLatin1(initial));
    return e;
}

// The classic group box: the caption sits on the frame's top line and the frame starts
// half a caption down. The default style draws its line a whole caption lower, across the
// first row of controls, which the window's fixed places put 16 pixels down. One style
// object for the whole application, so that it outlives every box.
QStyle* classic_box_style()
{
    static const QString name = QStringLiteral("brontel-group-box-style");
    QCoreApplication* app = QCoreApplication::instance();
    auto* style = app->findChild<QStyle*>(name, Qt::FindDirectChildrenOnly);
    if (!style) {
        style = QStyleFactory::create(QStringLiteral("Windows"));
        if (!style)
            return nullptr;
        style->setObjectName(name);
        style->setParent(app);
    }
    return style;
}

QGroupBox* group_box(QWidget* parent, const char* name, const char* title, int x, int y, int width, int height)
{
    auto* box = place(new QGroupBox(QString::fromLatin1(title), parent), name, x, y, width, height);
    if (QStyle* style = classic_box_style())
        box->setStyle(style);
    return box;
}

QGroupBox* radio_group(QWidget* parent, const char* name, int x, int y, QButtonGroup*& group)
{
    const int width = 98, height = 52;
    auto* box = group_box(parent, name, "Data Direction", x, y, width, height);
    group = new QButtonGroup(box);
    auto* read = place(new QRadioButton(QStringLiteral("Read"), box), "Read", 8, 15, width - 16, 17);
    auto* write = place(new QRadioButton(QStringLiteral("Write"), box), "Write", 8, 32, width - 16, 17);
    group->addButton(read, 0);
    group->addButton(write, 1);
    read->setChecked(true);
    return box;
}

} // namespace

void TCommandFrm::build_window()
{
    setObjectName(QStringLiteral("CommandFrm"));
    setWindowTitle(QString::fromLatin1(brontel_title));
    setFont(window_font());
    // An outer size of 656 x 551 leaves this client area: the panel and 648 x 292 of
    // monitor. The status line below the monitor adds its own height.
    StatusST = make_status_line(this);
    resize(648, 517 + StatusST->height());
    move(328, 318);

    Panel1 = new QWidget(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFixedHeight(225);
    build_configuration();
    build_information();
    build_command_builder();
    build_string_commands();
    build_monitor();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(Panel1);
    layout->addWidget(MonMem);
    layout->addWidget(StatusST);

    setTabOrder(MonMem, ComEd);
    setTabOrder(ComEd, OpenBtn);
    setTabOrder(OpenBtn, DetectBtn);
    setTabOrder(DetectBtn, PSUaddrME);
    setTabOrder(PSUaddrME, cbChecksum);
    setTabOrder(cbChecksum, cbTimers);
    MonMem->setFocus();
}

void TCommandFrm::build_configuration()
{
    ConfigBox = group_box(Panel1, "ConfigBox", "Configuration", 8, 8, 209, 113);
    ComLabel = caption(ConfigBox, "ComLabel", "COM port", 8, 16, 105);
    ComEd = place(new QLineEdit(ConfigBox), "ComEd", 8, 32, 105, 21);
    ComLabel->setBuddy(ComEd);
    DetectBtn = place(new QPushButton(QStringLiteral("Auto Detect"), ConfigBox), "DetectBtn", 120, 16, 75, 25);
    OpenBtn = place(new QPushButton(QStringLiteral("Open"), ConfigBox), "OpenBtn", 120, 40, 75, 25);
    Label9 = caption(ConfigBox, "Label9", "PSU Address:", 8, 64, 105);
    // The engine starts at address 0x12, which the field shows.
    PSUaddrME = masked_edit(ConfigBox, "PSUaddrME", 2, "0x12", 8, 80, 73);
    cbChecksum = place(new QCheckBox(QStringLiteral("Checksums"), ConfigBox), "cbChecksum", 114, 72, 91, 17);
    cbChecksum->setEnabled(false);
    cbTimers = place(new QCheckBox(QStringLiteral("Bus Timers"), ConfigBox), "cbTimers", 114, 88, 91, 17);
}

void TCommandFrm::build_information()
{
    GenBox = group_box(Panel1, "GenBox", "General Information", 8, 128, 209, 89);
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
}

void TCommandFrm::build_command_builder()
{
    CommandBox = group_box(Panel1, "CommandBox", "Command Builder", 224, 8, 417, 73);
    caption(CommandBox, "Label1", "Command Address:", 8, 16, 110);
    CommandMEd = masked_edit(CommandBox, "CommandMEd", 2, "0x3e", 8, 32, 73);
    caption(CommandBox, "Label2", "Data:", 120, 16, 58);
    DataMEd = masked_edit(CommandBox, "DataMEd", 4, "0x0000", 120, 32, 58);
    DirRG = radio_group(CommandBox, "DirRG", 182, 17, DirGroup);
    EeCheck = place(new QCheckBox(QStringLiteral("EEprom Command"), CommandBox), "EeCheck", 284, 16, 128, 19);
    cmdBtn = place(new QPushButton(QStringLiteral("Send Command"), CommandBox), "cmdBtn", 284, 38, 100, 25);
    CommandBox->setEnabled(false);
}

void TCommandFrm::build_string_commands()
{
    StrCmdGB = group_box(Panel1, "StrCmdGB", "String Commands", 224, 128, 417, 89);
    caption(StrCmdGB, "Label6", "Command Address:", 8, 16, 110);
    StrCmdMEd = masked_edit(StrCmdGB, "StrCmdMEd", 2, "0x3f", 8, 32, 73);
    StrDirRG = radio_group(StrCmdGB, "StrDirRG", 138, 17, StrDirGroup);
    caption(StrCmdGB, "Label7", "Data:", 242, 16, 167);
    StringEd = place(new QLineEdit(StrCmdGB), "StringEd", 242, 32, 167, 21);
    StringEd->setMaxLength(32767 * 16);
    StringEd->setEnabled(false);
    caption(StrCmdGB, "Label8", "Data Length:", 8, 64, 74);
    DatLenSE = place(new length_spin(StrCmdGB), "DatLenSE", 82, 60, 50, 21);
    DatLenSE->setRange(1, 238);
    DatLenSE->setValue(16);
    StrCmdBtn = place(new QPushButton(QStringLiteral("Send Command"), StrCmdGB), "StrCmdBtn", 309, 58, 100, 25);
}

void TCommandFrm::build_monitor()
{
    MonMem = new QPlainTextEdit(this);
    MonMem->setObjectName(QStringLiteral("MonMem"));
    MonMem->setFont(monitor_font());
    MonMem->setLineWrapMode(QPlainTextEdit::NoWrap);
    MonMem->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MonMem->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Tab goes on to the next control, as everywhere else in the window.
    MonMem->setTabChangesFocus(true);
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
    Transactions1 = PopupMenu->addAction(QStringLiteral("&Transactions\u2026"));
    Transactions1->setObjectName(QStringLiteral("Transactions1"));
    PopupMenu->addSeparator()->setObjectName(QStringLiteral("N2"));
    AboutBrontel1 = item("AboutBrontel1", "About Brontel");
    // Added views, after the classic items.
    Eeprom1 = PopupMenu->addAction(QStringLiteral("&EEPROM\u2026"));
    Eeprom1->setObjectName(QStringLiteral("Eeprom1"));
    SpyOnLink1 = PopupMenu->addAction(QStringLiteral("S&py on a Link\u2026"));
    SpyOnLink1->setObjectName(QStringLiteral("SpyOnLink1"));
}

// Beside the specified window: completions for the port field and the watch on the open
// device, with its menu item after the monitor's own.
void TCommandFrm::build_port_helpers()
{
    ComCompleter = new port_completer(ComEd);
    DeviceWatch = new device_watch(this, [this] {
        ovax_com* port = engine.attached_port();
        return port && port->line_gone();
    });
    Reopen1 = DeviceWatch->add_reopen_item(PopupMenu);
    connect(DeviceWatch, &device_watch::gone, this, guarded([this] { device_lost(); }));
    connect(DeviceWatch, &device_watch::back, this, guarded([this] { device_back(); }));
}

void TCommandFrm::connect_handlers()
{
    connect(OpenBtn, &QPushButton::clicked, this, guarded([this] { OpenBtnClick(); }));
    connect(DetectBtn, &QPushButton::clicked, this, guarded([this] { DetectBtnClick(); }));
    // What Auto Detect found, or that it was cancelled, in the status line.
    connect(this, &TCommandFrm::detect_summary, this, &TCommandFrm::show_status);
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
    connect(Transactions1, &QAction::triggered, this, guarded([this] { Transactions1Click(); }));
    connect(Eeprom1, &QAction::triggered, this, guarded([this] { Eeprom1Click(); }));
    connect(SpyOnLink1, &QAction::triggered, this, guarded([this] { SpyOnLink1Click(); }));
    connect(AboutBrontel1, &QAction::triggered, this, guarded([this] { AboutBrontel1Click(); }));
}

void TCommandFrm::listen_to_records()
{
    records_sub = engine.subscribe_records([this](const exchange_record& r) { transactions->add(r); });
}

void TCommandFrm::build_transactions()
{
    transactions = std::make_unique<Transactions_window>();
    transactions->setAttribute(Qt::WA_QuitOnClose, false);
    // Each record arrives as its exchange ends, inside the handler that caused it.
    listen_to_records();
    transactions->session_header = [this] {
        capture_header h = ::session_header(engine, capture_tool());
        if (words) {
            h.map_name = words->name;
            h.map_text = words->text;
        }
        return h;
    };
}
