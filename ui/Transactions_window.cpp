// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Transactions_window.h"

#include <algorithm>

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>

#include "trace/Monitor_text.h"
#include "trace/Words.h"
#include "ui/Application.h"

namespace {

// Qt reads the two semicolons as the break between entries, so the chooser offers captures first
// and every file second.
constexpr char capture_filter[] = "Brontel captures (*.jsonl);;All files (*)";

// The multi-argument arg() fills all places in one pass, so a "%2" inside a model or serial number
// stays plain text; chained arg() calls would replace it.
QString header_text(const capture_header& h)
{
    // The checksum kind is named even with checksums off: the text then ends in ", no checksums, "
    // and the kind.
    const auto modes = QString::fromLatin1(h.bus_timers ? "bus timers" : "no bus timers") +
                       QString::fromLatin1(h.checksums ? ", checksums " : ", no checksums, ") +
                       QString::fromLatin1(checksum_kind_name(kind_of(h.crc_checksum)));
    return QStringLiteral("%1, port %2, %3, model \"%4\", serial number \"%5\"")
        .arg(QString::fromStdString(h.tool), QString::fromLocal8Bit(h.port.c_str()), modes,
             QString::fromStdString(printable_text(h.model)), QString::fromStdString(printable_text(h.serial_number)));
}

} // namespace

transactions_dialogs transactions_dialogs::standard()
{
    transactions_dialogs d;
    d.save_path = [](QWidget* owner) -> std::optional<QString> {
        const QString p = QFileDialog::getSaveFileName(owner, QStringLiteral("Save Capture"), QString(),
                                                       QString::fromLatin1(capture_filter));
        // Qt returns an empty path when the user cancels; it becomes nullopt, on which the click
        // handlers return without a message.
        return p.isEmpty() ? std::nullopt : std::optional<QString>(p);
    };
    d.open_path = [](QWidget* owner) -> std::optional<QString> {
        const QString p = QFileDialog::getOpenFileName(owner, QStringLiteral("Open Capture"), QString(),
                                                       QString::fromLatin1(capture_filter));
        return p.isEmpty() ? std::nullopt : std::optional<QString>(p);
    };
    d.message = [](QWidget* owner, const QString& caption, const QString& text) {
        QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
        box.exec();
    };
    return d;
}

Transactions_window::Transactions_window(QWidget* parent) : QMainWindow(parent)
{
    setWindowFlag(Qt::Window);
    setWindowTitle(QStringLiteral("Brontel - Transactions"));
    setFont(window_font());
    resize(900, 520);

    auto* tools = addToolBar(QStringLiteral("Capture"));
    tools->setMovable(false);
    SaveCapture = tools->addAction(QStringLiteral("Save Capture…"));
    OpenCapture = tools->addAction(QStringLiteral("Open Capture…"));
    Live = tools->addAction(QStringLiteral("Live"));
    Live->setToolTip(QStringLiteral("Back to this session's exchanges"));
    Live->setEnabled(false);
    tools->addSeparator();
    tools->addWidget(new QLabel(QStringLiteral(" Show: "), tools));
    FilterCB = new QComboBox(tools);
    FilterCB->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    tools->addWidget(FilterCB);

    auto* centre = new QWidget(this);
    auto* layout = new QVBoxLayout(centre);
    layout->setContentsMargins(4, 4, 4, 4);
    SourceLbl = new QLabel(centre);
    layout->addWidget(SourceLbl);
    auto* split = new QSplitter(Qt::Vertical, centre);
    Table = new QTableView(split);
    // The model must be set before the column widths below, since a header without a model has no
    // sections to size. `model` already points at `live` through its member initialiser.
    Table->setModel(model);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->setSelectionMode(QAbstractItemView::SingleSelection);
    Table->verticalHeader()->hide();
    // Fixed row heights keep a million rows as cheap to scroll as ten.
    Table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    Table->verticalHeader()->setDefaultSectionSize(Table->fontMetrics().height() + 4);
    Table->horizontalHeader()->setStretchLastSection(true);
    Table->setWordWrap(false);
    const int widths[] = {60, 90, 100, 110, 130, 190, 150, 150};
    // Columns 0 to 7 get a width here; the ninth, latency, takes the remaining space because the
    // last section stretches.
    for (int c = 0; c < 8; ++c)
        Table->setColumnWidth(c, widths[c]);
    DetailsMem = new QPlainTextEdit(split);
    DetailsMem->setReadOnly(true);
    DetailsMem->setLineWrapMode(QPlainTextEdit::NoWrap);
    DetailsMem->setFont(monitor_font());
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 2);
    layout->addWidget(split);
    setCentralWidget(centre);

    HealthLbl = new QLabel(this);
    HealthLbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addWidget(HealthLbl, 1);

    connect(SaveCapture, &QAction::triggered, this, guarded([this] { SaveCaptureClick(); }));
    connect(OpenCapture, &QAction::triggered, this, guarded([this] { OpenCaptureClick(); }));
    connect(Live, &QAction::triggered, this, guarded([this] { LiveClick(); }));
    // activated comes from a user's choice and not from setCurrentIndex(), so refilling the box
    // does not set the filter again.
    connect(FilterCB, &QComboBox::activated, this, [this](int item) { guarded([this, item] { FilterChange(item); })(); });

    // Until the owner puts its own function here, a saved session carries a header with just the
    // tool filled in.
    session_header = [] {
        capture_header h;
        h.tool = capture_tool();
        return h;
    };
    // This comes last because show_model() writes to the table, both labels, the filter box and
    // the details pane, which must all exist by then.
    show_model(&live);
}

// Switches the whole window between `live` and `file`. `model` is set first because the refill,
// details and health calls at the end read it to know which source they serve.
void Transactions_window::show_model(transactions_model* m)
{
    model = m;
    Table->setModel(m);
    // A new model brings a new selection model.
    connect(Table->selectionModel(), &QItemSelectionModel::currentRowChanged, this, [this] { show_details(); });
    Live->setEnabled(m == &file);
    SourceLbl->setText(m == &file ? QStringLiteral("Capture %1: %2").arg(QFileInfo(file_name).fileName(), header_text(file_header))
                                  : QStringLiteral("This session's exchanges, live"));
    refill_filter_choices();
    show_details();
    show_health();
}

// Entries 0 and 1 are fixed and command codes start at 2; FilterChange() and add_command_choice()
// count on these positions. The selection is then restored from the model's own filter, so each
// source keeps its filter across a switch.
void Transactions_window::refill_filter_choices()
{
    FilterCB->clear();
    FilterCB->addItem(QStringLiteral("All exchanges"));
    FilterCB->addItem(QStringLiteral("Errors only"));
    for (std::uint8_t code : model->commands())
        add_command_choice(code);
    const auto& f = model->current_filter();
    int item = f.errors_only ? 1 : 0;
    if (f.command)
        item = FilterCB->findData(*f.command);
    // findData() gives -1 for a code that is not in the box, and the first entry is selected then.
    FilterCB->setCurrentIndex(item < 0 ? 0 : item);
}

void Transactions_window::add_command_choice(std::uint8_t code)
{
    const QString name = QString::fromStdString(command_name(code));
    const QString hex = QString::fromStdString(hex_byte(code));
    const QString label = name.startsWith(QStringLiteral("command")) ? name : QStringLiteral("%1 (%2)").arg(hex, name);
    // Keep the choices in code order.
    int at = FilterCB->count();
    // The search starts past the two fixed entries. With 0x10 at 2 and 0x30 at 3, code 0x20 stops
    // at 3 and goes between them; a code above all others keeps `at` at the end.
    for (int i = 2; i < FilterCB->count(); ++i)
        if (FilterCB->itemData(i).toInt() > code) {
            at = i;
            break;
        }
    // The code is stored as item data, so no label is ever parsed back. An insertion ahead of the
    // selected entry shifts its index but leaves it selected.
    FilterCB->insertItem(at, label, int{code});
}

void Transactions_window::FilterChange(int item)
{
    transactions_model::filter f;
    if (item == 1)
        f.errors_only = true;
    else if (item >= 2)
        f.command = static_cast<std::uint8_t>(FilterCB->itemData(item).toInt());
    // Item 0 arrives here with a default filter, which lets every row through.
    model->set_filter(f);
    // The filter may have hidden or moved the current row, so the pane is filled anew.
    show_details();
}

void Transactions_window::add(const exchange_record& r)
{
    // Live health and live rows grow even while a capture is on view; just the widgets are left
    // alone then.
    live_health.add(r);
    // Follow the newest row while the user has not scrolled away from it.
    QScrollBar* bar = Table->verticalScrollBar();
    // This has to be read before the append, because a new row raises the maximum. An empty table
    // has both at 0 and so follows from the start.
    const bool follow = model == &live && bar->value() == bar->maximum();
    live.append(r);
    // live_commands remembers the codes already met, so a code is offered once. While a capture is
    // shown the box is not touched; show_model() later refills it from the model.
    if (const auto code = command_of(r); code && !live_commands[*code]) {
        live_commands[*code] = true;
        if (model == &live)
            add_command_choice(*code);
    }
    if (model == &live) {
        if (follow)
            Table->scrollToBottom();
        show_health();
    }
}

void Transactions_window::monitor_rendering(std::size_t waiting)
{
    const std::size_t end = live.size();
    // With 10 live rows, unrendered_from 4 and waiting 2, drawn_from is 8: rows 4 to 7 are marked
    // and 8 and 9 count as drawn. A waiting count above 6 is cut to 6, which gives an empty range
    // and keeps rows handled earlier out of it.
    const std::size_t drawn_from = end - std::min(waiting, end - unrendered_from);
    live.mark_not_in_monitor(unrendered_from, drawn_from);
    unrendered_from = end;
}

// The counts start over, but the live rows and unrendered_from stay as they are.
void Transactions_window::reset_health()
{
    live_health.clear();
    if (model == &live)
        show_health();
}

QString Transactions_window::health_text() const
{
    return HealthLbl->text();
}

void Transactions_window::show_health()
{
    const link_health& h = model == &file ? file_health : live_health;
    HealthLbl->setText(QString::fromStdString(h.text()));
}

void Transactions_window::show_details()
{
    const QModelIndex current = Table->currentIndex();
    if (!current.isValid()) {
        DetailsMem->clear();
        return;
    }
    // The table's row number counts visible rows, so record() translates it through the filter
    // before fetching the stored exchange.
    const exchange_record r = model->record(current.row());
    std::string text;
    for (const auto& f : decode(r, model->map().get()).fields())
        text += f.label + ": " + f.text + "\n";
    text += "\n";
    text += monitor_text(r.bytes, layout_for(r.bus_timers));
    DetailsMem->setPlainText(QString::fromStdString(text));
}

void Transactions_window::SaveCaptureClick()
{
    const auto path = dialogs.save_path(this);
    if (!path)
        return;
    // The header must describe the same source as the records: an opened capture is saved with the
    // header it came with, not with this session's.
    const capture_header h = model == &file ? file_header : session_header();
    std::string error;
    // The chooser has asked before replacing a file.
    if (!save_capture(path->toLocal8Bit().toStdString(), h, model->records(), existing_file::replace, error))
        dialogs.message(this, QStringLiteral("Save Capture"), QString::fromLocal8Bit(error.c_str()));
}

void Transactions_window::OpenCaptureClick()
{
    const auto path = dialogs.open_path(this);
    if (!path)
        return;
    capture_contents c = open_capture(path->toLocal8Bit().toStdString());
    // A file whose header did not read leaves the view as it was.
    const bool header_read = c.ok() || !c.records.empty() || (c.error_line > 1 && !c.header.tool.empty());
    // A capture damaged further on is still shown as far as it was read, and the message at the
    // end reports the rest. The live rows are not affected either way.
    if (header_read) {
        file_name = *path;
        file_header = c.header;
        // A filter left from the previous capture could hide the new rows, so it is dropped before
        // they arrive.
        file.set_filter({});
        // Decoded with the map it was made with, whatever the map files say today.
        std::shared_ptr<const register_map> words;
        // Without map text `words` stays null, and the capture is shown with raw words.
        if (!c.header.map_text.empty()) {
            map_load m = parse_register_map(c.header.map_text, c.header.map_name);
            m.map.name = c.header.map_name;
            words = std::make_shared<const register_map>(std::move(m.map));
        }
        file.set_map(std::move(words));
        file.assign(c.records);
        // Health is counted from zero over the new records, or the previous capture would add to
        // it.
        file_health.clear();
        for (const auto& r : c.records)
            file_health.add(r);
        // The name, header, rows and health must be in place by now, since show_model() reads them
        // all.
        show_model(&file);
    }
    if (!c.ok())
        dialogs.message(this, QStringLiteral("Open Capture"),
                        QStringLiteral("%1 could not be read to its end.\n%2")
                            .arg(QFileInfo(*path).fileName(), QString::fromLocal8Bit(c.error.c_str())));
}

// The new map goes to `live` alone. If a capture is on view, the refreshed details still use the
// capture's own map.
void Transactions_window::set_map(std::shared_ptr<const register_map> m)
{
    live.set_map(std::move(m));
    show_details();
}

// Rows kept arriving in `live` while the capture was shown, so there is nothing to catch up. The
// capture stays loaded in `file`.
void Transactions_window::LiveClick()
{
    show_model(&live);
}
