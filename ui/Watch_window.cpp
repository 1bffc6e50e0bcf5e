// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Watch_window.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "trace/Exchange_decode.h"
#include "ui/Application.h"
#include "ui/Plot.h"

namespace {

// Lets a user pick registers, starts and stops a watch of them through callbacks, and shows the
// samples as a plot, a statistics table and optional CSV. StartBtnClick turns the ticked and typed
// codes into a plan and sets active once start_polling accepts it; until then add_samples ignores
// what it gets. Samples go at once to kept, the graph and an open stream, but they only set dirty,
// and the timer's refresh does the drawing. Button, closing window and outside end all pass
// through polling_ended. The order of current.codes is also the table's row order.
constexpr const char* csv_filter = "CSV files (*.csv);;All files (*)";
// How often what came in is drawn: often enough to look live, seldom enough to leave
// the event loop free.
constexpr int refresh_ms = 100;

QString text(const std::string& s)
{
    return QString::fromStdString(s);
}

// One decimal and the unit, so 12.34 gives "12.3 ms"; without a value the text is empty and the
// table cell stays blank.
QString ms_text(const std::optional<double>& ms)
{
    return ms ? QString::number(*ms, 'f', 1) + QStringLiteral(" ms") : QString();
}

}  // namespace

watch_dialogs watch_dialogs::standard()
{
    watch_dialogs d;
    // A cancelled chooser gives an empty string, which becomes nullopt here, so callers test one
    // thing only and never try to open an empty path.
    d.save_path = [](QWidget* owner, const QString& caption) -> std::optional<QString> {
        const QString p = QFileDialog::getSaveFileName(owner, caption, QString(), QString::fromLatin1(csv_filter));
        return p.isEmpty() ? std::nullopt : std::optional<QString>(p);
    };
    d.message = [](QWidget* owner, const QString& caption, const QString& message) {
        QMessageBox box(QMessageBox::Warning, caption, message, QMessageBox::Ok, owner);
        box.exec();
    };
    return d;
}

// build() comes first because fill_registers() and the timer's refresh use the widgets it creates.
// The timer is only set up here; StartBtnClick starts it and polling_ended stops it.
Watch_window::Watch_window(QWidget* parent) : QWidget(parent)
{
    setWindowFlag(Qt::Window);
    setWindowTitle(QStringLiteral("Brontel - Watch"));
    setObjectName(QStringLiteral("WatchWindow"));
    resize(1100, 720);
    build();
    ticker = new QTimer(this);
    ticker->setInterval(refresh_ms);
    connect(ticker, &QTimer::timeout, this, guarded([this] { refresh(); }));
    fill_registers();
}

Watch_window::~Watch_window() = default;

// Widgets are made without a parent and get one when their layout is installed, so Qt's object
// tree deletes them with the window. The connections come last, since they need the buttons and
// the graph's widget to exist.
void Watch_window::build()
{
    auto* left = new QWidget;
    auto* controls = new QVBoxLayout(left);
    controls->addWidget(new QLabel(QStringLiteral("Registers:")));
    RegisterList = new QListWidget;
    RegisterList->setObjectName(QStringLiteral("RegisterList"));
    controls->addWidget(RegisterList, 1);
    controls->addWidget(new QLabel(QStringLiteral("Command codes (e.g. 0x40 0x41):")));
    CodesEd = new QLineEdit;
    CodesEd->setObjectName(QStringLiteral("CodesEd"));
    controls->addWidget(CodesEd);
    auto* interval_row = new QHBoxLayout;
    interval_row->addWidget(new QLabel(QStringLiteral("Interval:")));
    IntervalSE = new QSpinBox;
    IntervalSE->setObjectName(QStringLiteral("IntervalSE"));
    // From 0 up to 24 hours: 24 x 3600 x 1000 = 86,400,000 ms.
    IntervalSE->setRange(0, 86'400'000);
    IntervalSE->setValue(100);
    IntervalSE->setSuffix(QStringLiteral(" ms"));
    interval_row->addWidget(IntervalSE, 1);
    controls->addLayout(interval_row);
    auto* buttons = new QHBoxLayout;
    StartBtn = new QPushButton(QStringLiteral("&Start"));
    StartBtn->setObjectName(QStringLiteral("StartBtn"));
    StopBtn = new QPushButton(QStringLiteral("St&op"));
    StopBtn->setObjectName(QStringLiteral("StopBtn"));
    StopBtn->setEnabled(false);
    buttons->addWidget(StartBtn);
    buttons->addWidget(StopBtn);
    controls->addLayout(buttons);
    PauseCB = new QCheckBox(QStringLiteral("&Pause plot"));
    PauseCB->setObjectName(QStringLiteral("PauseCB"));
    RelativeCB = new QCheckBox(QStringLiteral("&Relative time"));
    RelativeCB->setObjectName(QStringLiteral("RelativeCB"));
    StreamCB = new QCheckBox(QStringLiteral("Stream to CSV\u2026"));
    StreamCB->setObjectName(QStringLiteral("StreamCB"));
    ExportBtn = new QPushButton(QStringLiteral("Export CSV\u2026"));
    ExportBtn->setObjectName(QStringLiteral("ExportBtn"));
    controls->addWidget(PauseCB);
    controls->addWidget(RelativeCB);
    controls->addWidget(StreamCB);
    controls->addWidget(ExportBtn);
    auto* hint = new QLabel(QStringLiteral("Drag to pan, wheel to zoom; a click sets marker A, the next B."));
    hint->setWordWrap(true);
    controls->addWidget(hint);

    auto* right = new QWidget;
    auto* view = new QVBoxLayout(right);
    graph = std::make_unique<watch_plot>(right);
    view->addWidget(graph->widget(), 3);
    MarkerLbl = new QLabel;
    MarkerLbl->setObjectName(QStringLiteral("MarkerLbl"));
    MarkerLbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    view->addWidget(MarkerLbl);
    StatsTable = new QTableWidget(0, stats_columns);
    StatsTable->setObjectName(QStringLiteral("StatsTable"));
    StatsTable->setHorizontalHeaderLabels({QStringLiteral("Register"), QStringLiteral("Last"), QStringLiteral("Min"),
                                           QStringLiteral("Max"), QStringLiteral("Mean"), QStringLiteral("Interval"),
                                           QStringLiteral("Jitter"), QStringLiteral("Failed")});
    StatsTable->verticalHeader()->setVisible(false);
    StatsTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    StatsTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    view->addWidget(StatsTable, 1);
    LinkLbl = new QLabel;
    LinkLbl->setObjectName(QStringLiteral("LinkLbl"));
    view->addWidget(LinkLbl);
    StatusLbl = new QLabel;
    StatusLbl->setObjectName(QStringLiteral("StatusLbl"));
    view->addWidget(StatusLbl);

    auto* split = new QSplitter;
    split->addWidget(left);
    split->addWidget(right);
    // Only the right pane has a stretch factor, so a wider window gives its extra width to the
    // plot and table. The sizes below add up to the initial width, 260 + 840 = 1100.
    split->setStretchFactor(1, 1);
    split->setSizes({260, 840});
    auto* top = new QVBoxLayout(this);
    top->addWidget(split);

    connect(StartBtn, &QPushButton::clicked, this, guarded([this] { StartBtnClick(); }));
    connect(StopBtn, &QPushButton::clicked, this, guarded([this] { StopBtnClick(); }));
    connect(ExportBtn, &QPushButton::clicked, this, guarded([this] { ExportBtnClick(); }));
    // toggled also fires when code changes the box, so the pause set by a drag or the wheel takes
    // the same path as one set by the user.
    connect(PauseCB, &QCheckBox::toggled, this, [this](bool on) { guarded([this, on] { PauseCBClick(on); })(); });
    connect(RelativeCB, &QCheckBox::toggled, this, [this](bool on) { guarded([this, on] { RelativeCBClick(on); })(); });
    // clicked, unlike toggled, fires for the user only. end_stream and StreamCBClick untick this
    // box themselves, and with toggled each of those would call StreamCBClick again.
    connect(StreamCB, &QCheckBox::clicked, this, [this](bool on) { guarded([this, on] { StreamCBClick(on); })(); });
    QCustomPlot* p = graph->widget();
    // Panning or zooming by hand holds the plot where the user put it.
    connect(p, &QCustomPlot::mousePress, this, [this](QMouseEvent* e) { pressed_at = e->pos(); });
    connect(p, &QCustomPlot::mouseRelease, this, [this](QMouseEvent* e) { plot_clicked(e); });
    connect(p, &QCustomPlot::mouseWheel, this, [this](QWheelEvent*) {
        if (!PauseCB->isChecked())
            PauseCB->setChecked(true);
        show_stats();
    });
}

// Takes the Stop button's path, so an open stream is closed and the controls are released too.
// Without a running watch it returns at once.
void Watch_window::closeEvent(QCloseEvent* e)
{
    guarded([this] { StopBtnClick(); })();
    QWidget::closeEvent(e);
}

// Tells a drag from a click by how far the mouse moved since the press. Up to 4 pixels, across
// plus down, is a click: a move of 3 and 1 sets a marker, one of 3 and 2 is a drag that pauses the
// plot.
void Watch_window::plot_clicked(QMouseEvent* e)
{
    if ((e->pos() - pressed_at).manhattanLength() > 4) {
        if (!PauseCB->isChecked())
            PauseCB->setChecked(true);
        show_stats();
        return;
    }
    const double key = graph->widget()->xAxis->pixelToCoord(e->pos().x());
    // Shift always places the second marker; a plain click takes whichever one is next in turn.
    set_marker((e->modifiers() & Qt::ShiftModifier) ? 1 : next_marker, key);
}

// The turn passes to the other marker whichever way this one was set, so after a Shift click on
// the second marker a plain click sets the first.
void Watch_window::set_marker(int which, std::optional<double> key)
{
    graph->set_marker(which, key);
    next_marker = which == 0 ? 1 : 0;
    MarkerLbl->setText(graph->marker_text());
    graph->replot();
}

// Changes what is offered, not what is being watched: a running watch keeps the map held in
// current. The list is rebuilt, so ticks are lost.
void Watch_window::set_map(std::shared_ptr<const register_map> m)
{
    words = std::move(m);
    fill_registers();
}

void Watch_window::fill_registers()
{
    RegisterList->clear();
    if (!words) {
        RegisterList->addItem(QStringLiteral("(no register map: type command codes below)"));
        // Without flags the hint can't be ticked, and chosen_codes passes over it because it isn't
        // checkable.
        RegisterList->item(0)->setFlags(Qt::NoItemFlags);
        return;
    }
    for (const word_register& r : words->registers) {
        if (!r.readable())
            continue;
        QString label = text(r.name) + QStringLiteral(" (") + text(hex_byte(r.code)) + QStringLiteral(")");
        if (!r.unit.empty())
            label += QStringLiteral(" [") + text(r.unit) + QStringLiteral("]");
        // Giving the list as parent also appends the item to it, and the list then owns it.
        auto* item = new QListWidgetItem(label, RegisterList);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        // chosen_codes reads the code back from here, so the label can change without affecting
        // what is polled.
        item->setData(Qt::UserRole, r.code);
        item->setToolTip(text(r.description));
    }
}

// Ticked registers come first, in list order, then typed words in the order typed; a code met
// again is dropped. With 0x8B ticked and "0x40 0x8B" typed the result is 0x8B, 0x40. An empty
// result is not an error here: StartBtnClick handles it apart from a bad word.
std::optional<std::vector<std::uint8_t>> Watch_window::chosen_codes(QString& why) const
{
    std::vector<std::uint8_t> codes;
    auto add = [&](std::uint8_t c) {
        if (std::find(codes.begin(), codes.end(), c) == codes.end())
            codes.push_back(c);
    };
    for (int i = 0; i < RegisterList->count(); ++i) {
        const QListWidgetItem* item = RegisterList->item(i);
        if ((item->flags() & Qt::ItemIsUserCheckable) && item->checkState() == Qt::Checked)
            add(static_cast<std::uint8_t>(item->data(Qt::UserRole).toUInt()));
    }
    for (const QString& word :
         CodesEd->text().split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts)) {
        bool ok = false;
        // Only a 0x prefix means hexadecimal: "0x40" is 64, while "40" is decimal and means code
        // 0x28.
        const uint v = word.startsWith(QStringLiteral("0x"), Qt::CaseInsensitive) ? word.mid(2).toUInt(&ok, 16)
                                                                                  : word.toUInt(&ok, 10);
        const word_register* named = words ? words->find(std::string_view(word.toStdString())) : nullptr;
        // A valid number wins over a register of the same name. A number above 255, such as "256",
        // is still tried as a name before it is refused.
        if (ok && v <= 0xFF)
            add(static_cast<std::uint8_t>(v));
        else if (named)
            add(named->code);
        else {
            why = QStringLiteral("'%1' is not a command code (0x00 to 0xFF) or a register of the map").arg(word);
            return std::nullopt;
        }
    }
    return codes;
}

// Checks everything that can fail before it clears the last watch's samples and plot, so a bad
// code or a refused start leaves those on screen.
void Watch_window::StartBtnClick()
{
    if (active)
        return;
    QString why;
    const auto codes = chosen_codes(why);
    if (!codes) {
        StatusLbl->setText(why);
        return;
    }
    if (codes->empty()) {
        StatusLbl->setText(QStringLiteral("Tick a register or type a command code to watch."));
        return;
    }
    current = subject_now ? subject_now() : watch_subject{};
    current.codes = *codes;
    // Wall clock time in microseconds since 1970, the scale of the samples' time_us; the plot's
    // keys are the same time divided by 1e6.
    current.start_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A subject that brings no map gets the one the list was filled from, so names, units and
    // decimals match what the user ticked.
    if (current.map == nullptr)
        current.map = words;
    watch_poller::plan plan;
    plan.codes = *codes;
    plan.interval = std::chrono::milliseconds(IntervalSE->value());
    if (!start_polling || !start_polling(plan, why)) {
        StatusLbl->setText(why);
        return;
    }
    kept.clear();
    // reset must come before the table is filled, because legend_name below is asked for the new
    // watch's registers.
    graph->reset(current);
    graph->set_marker(0, std::nullopt);
    graph->set_marker(1, std::nullopt);
    MarkerLbl->clear();
    // The plot shows the last ten seconds, or ten intervals, whichever is longer.
    const double span = std::max(10.0, 10.0 * IntervalSE->value() / 1000.0);
    graph->widget()->xAxis->setRange(static_cast<double>(current.start_us) / 1e6,
                                     static_cast<double>(current.start_us) / 1e6 + span);
    StatsTable->setRowCount(static_cast<int>(codes->size()));
    // Every cell gets an item now, since show_stats only changes the text of items that exist. The
    // table owns them and deletes those they replace.
    for (std::size_t i = 0; i < codes->size(); ++i) {
        const auto row = static_cast<int>(i);
        StatsTable->setItem(row, col_register, new QTableWidgetItem(graph->legend_name((*codes)[i])));
        for (int c = 1; c < stats_columns; ++c)
            StatsTable->setItem(row, c, new QTableWidgetItem);
    }
    // Must be set before StreamCBClick is called below, which does nothing while no watch is
    // active.
    active = true;
    StartBtn->setEnabled(false);
    StopBtn->setEnabled(true);
    RegisterList->setEnabled(false);
    CodesEd->setEnabled(false);
    IntervalSE->setEnabled(false);
    StatusLbl->setText(
        QStringLiteral("Watching %1 register(s) every %2 ms").arg(codes->size()).arg(IntervalSE->value()));
    // A box ticked before the start has opened no file yet; the path is asked for now.
    if (StreamCB->isChecked())
        StreamCBClick(true);
    ticker->start();
}

// Stops the source first, then the window. Should stop_polling itself lead to polling_ended, the
// second call finds active false and returns.
void Watch_window::StopBtnClick()
{
    if (!active)
        return;
    if (stop_polling)
        stop_polling();
    polling_ended();
}

void Watch_window::polling_ended()
{
    if (!active)
        return;
    active = false;
    ticker->stop();
    end_stream();
    StartBtn->setEnabled(true);
    StopBtn->setEnabled(false);
    RegisterList->setEnabled(true);
    CodesEd->setEnabled(true);
    IntervalSE->setEnabled(true);
    StatusLbl->setText(QStringLiteral("Stopped after %1 samples").arg(kept.size()));
    // The timer is off by now, so samples that came in since its last tick would otherwise not be
    // drawn.
    refresh();
}

// A batch that arrives after the watch has ended is dropped, so it can't change the kept samples
// or the plot.
void Watch_window::add_samples(const std::vector<watch_sample>& samples)
{
    if (!active || samples.empty())
        return;
    const bool full_before = kept.size() >= kept.capacity();
    for (const watch_sample& x : samples) {
        kept.add(x);
        graph->add(x);
        // A failed write ends the stream but not the watch: the rest of the batch is still kept
        // and plotted, and is_open() then skips further writes.
        if (stream.is_open() && !stream.append(x)) {
            StatusLbl->setText(text(stream.error()));
            end_stream();
        }
    }
    if (stream.is_open() && !stream.flush()) {
        StatusLbl->setText(text(stream.error()));
        end_stream();
    }
    // Once the store is full, new samples push out old ones, so the plot drops its points up to
    // the oldest sample kept. Both then cover the same time, and the plot can't grow without
    // limit.
    if (full_before || kept.size() >= kept.capacity())
        graph->drop_before(static_cast<double>(kept[0].time_us) / 1e6);
    dirty = true;
}

// While paused the plot keeps still, but the statistics go on being updated. dirty is cleared even
// then, so PauseCBClick has to catch up by itself when the pause ends.
void Watch_window::refresh()
{
    if (dirty && !PauseCB->isChecked()) {
        graph->follow();
        graph->replot();
    }
    if (dirty || !active)
        show_stats();
    dirty = false;
    if (shortest_interval) {
        if (const auto s = shortest_interval())
            LinkLbl->setText(QStringLiteral("Shortest interval the link allows: %1 ms (one round of %2 reads, "
                                            "from the exchanges' own times)")
                                 .arg(QString::number(static_cast<double>(s->count()) / 1000.0, 'f', 1))
                                 .arg(current.codes.size()));
    }
}

// Computes over the visible time only, so panning or zooming changes the figures. Axis seconds
// become microseconds to match the samples.
void Watch_window::show_stats()
{
    const auto from = static_cast<std::int64_t>(graph->visible_from() * 1e6);
    const auto to = static_cast<std::int64_t>(graph->visible_to() * 1e6);
    const auto stats = kept.stats(current, from, to);
    for (std::size_t i = 0; i < current.codes.size() && i < static_cast<std::size_t>(StatsTable->rowCount()); ++i) {
        const std::uint8_t code = current.codes[i];
        const auto it = stats.find(code);
        // A register without statistics in this range gets empty ones, which blanks its values
        // rather than leaving old ones standing.
        const series_stats s = it == stats.end() ? series_stats{} : it->second;
        const word_register* r = current.map ? current.map->find(code) : nullptr;
        // A code the map doesn't know is shown without decimals, and its mean with one.
        const int decimals = r ? r->decimals : 0;
        const std::string unit = series_unit(current, code);
        auto value = [&](const std::optional<double>& v) {
            return v ? text(format_scaled(*v, decimals) + (unit.empty() ? "" : " " + unit)) : QString();
        };
        // The mean gets one digit more than the register shows.
        const QString mean =
            s.mean ? text(format_scaled(*s.mean, decimals + 1) + (unit.empty() ? "" : " " + unit)) : QString();
        const QString cells[stats_columns] = {graph->legend_name(code),
                                              value(s.last),
                                              value(s.min),
                                              value(s.max),
                                              mean,
                                              ms_text(s.interval_ms),
                                              ms_text(s.jitter_ms),
                                              QString::number(s.failed)};
        const auto row = static_cast<int>(i);
        // Setting a text makes the table update its view, so cells that haven't changed are left
        // alone on each tick.
        for (int c = 0; c < stats_columns; ++c)
            if (QTableWidgetItem* item = StatsTable->item(row, c); item && item->text() != cells[c])
                item->setText(cells[c]);
    }
}

// Finds the row by the code's place in current.codes; a code that isn't watched, or a cell without
// an item, gives an empty string.
QString Watch_window::stats_cell(std::uint8_t code, int column) const
{
    for (std::size_t i = 0; i < current.codes.size(); ++i)
        if (current.codes[i] == code)
            if (const QTableWidgetItem* item = StatsTable->item(static_cast<int>(i), column))
                return item->text();
    return {};
}

// Ending the pause jumps to the newest point at once instead of waiting for the next sample. After
// a watch has ended the view stays where the user put it.
void Watch_window::PauseCBClick(bool on)
{
    if (!on && active) {
        graph->follow();
        graph->replot();
        show_stats();
    }
}

void Watch_window::RelativeCBClick(bool on)
{
    graph->set_relative_time(on);
    MarkerLbl->setText(graph->marker_text());
    graph->replot();
}

// Writes the samples still kept, during a watch or after it; cancelling the chooser writes
// nothing.
void Watch_window::ExportBtnClick()
{
    const auto path = dialogs.save_path(this, QStringLiteral("Export CSV"));
    if (!path)
        return;
    std::string error;
    // The chooser has asked before replacing a file.
    if (!export_watch_csv(path->toLocal8Bit().toStdString(), current, kept, existing_file::replace, error))
        dialogs.message(this, QStringLiteral("Export CSV"), QString::fromLocal8Bit(error.c_str()));
}

// Opens the file only during a watch. Ticked earlier, the box simply stays ticked and
// StartBtnClick calls this again. A cancelled chooser or a failed open unticks it, so the tick
// doesn't claim a stream that isn't there.
void Watch_window::StreamCBClick(bool on)
{
    if (!on) {
        end_stream();
        return;
    }
    if (!active || stream.is_open())
        return;
    const auto path = dialogs.save_path(this, QStringLiteral("Stream to CSV"));
    if (!path) {
        StreamCB->setChecked(false);
        return;
    }
    if (!stream.open(path->toLocal8Bit().toStdString(), current, existing_file::replace)) {
        dialogs.message(this, QStringLiteral("Stream to CSV"), QString::fromLocal8Bit(stream.error().c_str()));
        StreamCB->setChecked(false);
        return;
    }
    // What is kept already goes first, so the file holds the whole watch.
    for (std::size_t i = 0; i < kept.size(); ++i)
        stream.append(kept[i]);
    stream.flush();
}

// Can be called with no stream open, when it just unticks the box. Closing can fail too, and that
// error goes to the status line.
void Watch_window::end_stream()
{
    if (stream.is_open() && !stream.close())
        StatusLbl->setText(text(stream.error()));
    StreamCB->setChecked(false);
}
