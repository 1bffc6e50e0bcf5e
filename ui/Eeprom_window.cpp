// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Eeprom_window.h"

#include <QCheckBox>
#include <QDir>
#include <QDateTime>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include "protocol/Ovax_proto.h"
#include "trace/Exchange_decode.h"

namespace {

// The order must match the header labels and the texts array in fill_table. col_count comes last,
// so it is the number of columns and grows with a new entry placed before it.
enum column { col_address, col_name, col_left, col_right, col_state, col_count };

const QString json_filter = QStringLiteral("EEPROM snapshots (*.json);;All files (*)");

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// Empty both when there is no snapshot and when the snapshot lacks the address; a cell that was
// read but has no word still goes through cell_text.
QString cell_words(const std::optional<eeprom_snapshot>& s, std::uint8_t a)
{
    if (!s)
        return {};
    const auto it = s->cells.find(a);
    return it == s->cells.end() ? QString() : qs(cell_text(it->second));
}

// The two sides of one address, in a word.
QString state_of(const std::optional<eeprom_snapshot>& l, const std::optional<eeprom_snapshot>& r, std::uint8_t a,
                 const eeprom_naming& n)
{
    // A state needs two sides, so the column stays blank until both a left and a right snapshot
    // are there.
    if (!l || !r)
        return {};
    const auto il = l->cells.find(a), ir = r->cells.find(a);
    const bool hl = il != l->cells.end(), hr = ir != r->cells.end();
    if (!hl && !hr)
        return {};
    if (!hl)
        return QStringLiteral("only in the file");
    if (!hr)
        return QStringLiteral("not in the file");
    // The words are optional and are compared below, so this test has to come first. One
    // unreadable side is enough: no claim of equal or different is made then.
    if (!il->second.word || !ir->second.word)
        return QStringLiteral("unreadable");
    if (*il->second.word == *ir->second.word)
        return QStringLiteral("equal");
    // A difference in a unit-specific word, such as calibration, is marked as expected. The class
    // is read only in this case.
    return n.unit_specific() ? QStringLiteral("differs (%1: expected)").arg(qs(std::string(class_key(*n.cls))))
                             : QStringLiteral("differs");
}

QString list_text(const std::vector<std::uint8_t>& v)
{
    QStringList parts;
    for (std::uint8_t a : v)
        parts << qs(address_text(a));
    return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
}

// The space before the name belongs to the name, so an address without one leaves no gap before
// the colon. All four parts go into one arg call, so a percent sign in a map's name is not taken
// for a place marker.
QString write_line(const planned_write& w)
{
    QString name = w.naming.name.empty() ? QString() : QStringLiteral(" %1").arg(qs(w.naming.name));
    return QStringLiteral("%1%2: %3 -> %4").arg(qs(address_text(w.address)), name, qs(hex_word(w.from)),
                                                 qs(hex_word(w.to)));
}

} // namespace

eeprom_dialogs eeprom_dialogs::standard()
{
    eeprom_dialogs d;
    d.save_path = [](QWidget* owner) -> std::optional<QString> {
        const QString p = QFileDialog::getSaveFileName(owner, QStringLiteral("Save Snapshot"), QString(), json_filter);
        return p.isEmpty() ? std::nullopt : std::optional<QString>(p);
    };
    d.open_path = [](QWidget* owner, const QString& caption) -> std::optional<QString> {
        const QString p = QFileDialog::getOpenFileName(owner, caption, QString(), json_filter);
        return p.isEmpty() ? std::nullopt : std::optional<QString>(p);
    };
    d.confirm = [](QWidget* owner, const QString& caption, const QString& text) {
        QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
        // No is the default, so that Enter pressed by habit does not start writing to the supply.
        box.setDefaultButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes;
    };
    d.message = [](QWidget* owner, const QString& caption, const QString& text) {
        QMessageBox::information(owner, caption, text);
    };
    return d;
}

// Builds the widgets, then the timer that drives the jobs. The callback after_exchanges is kept as
// drawn and is called after a job's step, so the owner can show the exchanges that step made.
Eeprom_window::Eeprom_window(ovax_protocol& e, std::function<void()> after_exchanges, QWidget* parent)
    : QMainWindow(parent), engine(e), drawn(std::move(after_exchanges)), port(e)
{
    setObjectName(QStringLiteral("EepromWindow"));
    setWindowTitle(QStringLiteral("EEPROM"));
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);

    auto* buttons = new QHBoxLayout;
    auto button = [&](const char* name, const char* text) {
        auto* b = new QPushButton(QString::fromUtf8(text), central);
        b->setObjectName(QString::fromLatin1(name));
        buttons->addWidget(b);
        return b;
    };
    ReadAllBtn = button("ReadAllBtn", "&Read All");
    CancelBtn = button("CancelBtn", "&Cancel");
    SaveBtn = button("SaveBtn", "&Save Snapshot\u2026");
    OpenBtn = button("OpenBtn", "&Open Snapshot\u2026");
    CompareBtn = button("CompareBtn", "Compare &Files\u2026");
    RestoreBtn = button("RestoreBtn", "R&estore\u2026");
    buttons->addStretch();
    layout->addLayout(buttons);

    auto* guards = new QHBoxLayout;
    auto guard = [&](const char* name, const char* text) {
        auto* c = new QCheckBox(QString::fromUtf8(text), central);
        c->setObjectName(QString::fromLatin1(name));
        guards->addWidget(c);
        return c;
    };
    guards->addWidget(new QLabel(QStringLiteral("Restore may write:"), central));
    AllowModelCB = guard("AllowModelCB", "another model");
    AllowSerialCB = guard("AllowSerialCB", "another serial number");
    AllowIdentityCB = guard("AllowIdentityCB", "identity words");
    AllowCalibrationCB = guard("AllowCalibrationCB", "calibration words");
    guards->addStretch();
    layout->addLayout(guards);

    // One row for each possible address of a byte, so the row number is the address; step() and
    // fill_table rely on this, and sorting the table would break it.
    Table = new QTableWidget(256, col_count, central);
    Table->setObjectName(QStringLiteral("Table"));
    Table->setHorizontalHeaderLabels(
        {QStringLiteral("Address"), QStringLiteral("Name"), QStringLiteral("Supply"), QStringLiteral("File"),
         QStringLiteral("State")});
    Table->verticalHeader()->hide();
    Table->verticalHeader()->setDefaultSectionSize(Table->fontMetrics().height() + 6);
    Table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Table->setSelectionBehavior(QAbstractItemView::SelectRows);
    Table->horizontalHeader()->setStretchLastSection(true);
    layout->addWidget(Table, 1);

    Progress = new QProgressBar(central);
    Progress->setObjectName(QStringLiteral("Progress"));
    layout->addWidget(Progress);
    StatusLbl = new QLabel(central);
    StatusLbl->setObjectName(QStringLiteral("StatusLbl"));
    StatusLbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(StatusLbl);
    setCentralWidget(central);
    resize(640, 560);

    // A job runs as a chain of single steps: the timer fires once, step() does one piece of work
    // and starts the timer again if more remains. Between two steps the event loop repaints the
    // window and delivers a click on Cancel.
    stepper = new QTimer(this);
    stepper->setSingleShot(true);
    stepper->setInterval(0);
    connect(stepper, &QTimer::timeout, this, [this] { step(); });
    connect(ReadAllBtn, &QPushButton::clicked, this, [this] { ReadAllClick(); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelClick(); });
    connect(SaveBtn, &QPushButton::clicked, this, [this] { SaveSnapshotClick(); });
    connect(OpenBtn, &QPushButton::clicked, this, [this] { OpenSnapshotClick(); });
    connect(CompareBtn, &QPushButton::clicked, this, [this] { CompareFilesClick(); });
    connect(RestoreBtn, &QPushButton::clicked, this, [this] { RestoreClick(); });
    // Both calls touch the widgets made above, so they come last. The first fill also creates the
    // table items that step() later changes without a null check.
    set_busy(false);
    fill_table();
}

Eeprom_window::~Eeprom_window() = default;

bool Eeprom_window::busy() const
{
    return running != job::none;
}

QString Eeprom_window::status_text() const
{
    return StatusLbl->text();
}

// Asks for the map afresh at each call, so another map loaded in the meantime gives its names at
// the next fill. The result may be empty when there is no map, which fill_table tests before
// calling it.
eeprom_names Eeprom_window::names() const
{
    return names_from(current_map ? current_map() : nullptr);
}

// Works out the buttons from left, left_is_file and right, so it must be called again after any of
// them changes, and after the change. Save needs words read from the supply, not a second file;
// Restore needs an opened file.
void Eeprom_window::set_busy(bool on)
{
    ReadAllBtn->setEnabled(!on);
    CancelBtn->setEnabled(on);
    SaveBtn->setEnabled(!on && left && !left_is_file);
    OpenBtn->setEnabled(!on);
    CompareBtn->setEnabled(!on);
    RestoreBtn->setEnabled(!on && right.has_value());
}

void Eeprom_window::fill_table()
{
    const eeprom_names n = names();
    Table->horizontalHeaderItem(col_left)->setText(left_is_file ? QStringLiteral("Second file")
                                                                : QStringLiteral("Supply"));
    for (int a = 0; a < 256; ++a) {
        const auto addr = static_cast<std::uint8_t>(a);
        // The naming may depend on the word, so the left side's word is passed along. It stays
        // empty when the left snapshot lacks the address or could not read it.
        std::optional<std::uint16_t> word;
        if (left && left->cells.count(addr))
            word = left->cells.at(addr).word;
        const eeprom_naming naming = n ? n(addr, word) : eeprom_naming{};
        const QString texts[col_count] = {qs(address_text(addr)), qs(naming.name), cell_words(left, addr),
                                          cell_words(right, addr), state_of(left, right, addr, naming)};
        for (int c = 0; c < col_count; ++c) {
            QTableWidgetItem* item = Table->item(a, c);
            // Items are created on the first pass and reused after that, with their text set only
            // where it differs.
            if (!item) {
                item = new QTableWidgetItem;
                Table->setItem(a, c, item);
            }
            if (item->text() != texts[c])
                item->setText(texts[c]);
        }
    }
}

void Eeprom_window::ReadAllClick()
{
    if (busy())
        return;
    start_read(job::read_all, {});
}

// Checks that the line is free and open, then prepares the run and leaves the reading to step(). A
// refusal sets only the status line: no job has begun, so finished() is not emitted.
void Eeprom_window::start_read(job kind, eeprom_range range)
{
    if (engine_taken && engine_taken()) {
        StatusLbl->setText(QStringLiteral("A watch is polling the supply: stop it first."));
        return;
    }
    if (!engine.is_open()) {
        StatusLbl->setText(QStringLiteral("No port is open: open the supply's port in the main window first."));
        return;
    }
    // The snapshot carries the supply's identity and, with a map loaded, the map's name and hash,
    // so a saved file tells what it was read from and with which names.
    snapshot_identity who = identity_of(engine);
    if (const register_map* m = current_map ? current_map() : nullptr) {
        who.map_name = m->name;
        who.map_hash = map_hash(*m);
    }
    // A restore reads just the addresses the file holds: a file of 20 words costs a reading of 20,
    // not of the whole range.
    if (kind == job::read_for_restore && right) {
        std::vector<std::uint8_t> wanted;
        for (const auto& [a, c] : right->cells)
            wanted.push_back(a);
        reading = std::make_unique<snapshot_run>(port, who, std::move(wanted));
    } else
        reading = std::make_unique<snapshot_run>(port, who, range);
    // A full read starts from an empty left side, so words of an earlier reading cannot mix with
    // the new ones. A read for a restore keeps the old left side until the new snapshot is
    // finished.
    if (kind == job::read_all) {
        left.reset();
        left_is_file = false;
    }
    running = kind;
    Progress->setRange(0, static_cast<int>(reading->progress().total));
    Progress->setValue(0);
    StatusLbl->setText(QStringLiteral("Reading\u2026"));
    set_busy(true);
    stepper->start();
}

// Does one step of the running job, called by the timer. Which of reading and restoring exists
// follows from running, and a job's object is released before end_job is called.
void Eeprom_window::step()
{
    // Looked at before each step and not just at the start, because a watch may begin between two
    // steps and two users of one line would mix their exchanges.
    if (engine_taken && engine_taken()) {
        if (restoring) {
            restoring->stop();
            // The report has to be taken before the run is released, as the status text is made
            // from it.
            const restore_report r = restoring->report();
            restoring.reset();
            end_job(QStringLiteral("Restore stopped: a watch took the line. Written and verified: %1. Not written: %2. "
                                   "Undo file: %3")
                        .arg(list_text(r.verified), list_text(r.not_written), undo_name));
            return;
        }
        if (reading)
            left = reading->take();
        reading.reset();
        end_job(QStringLiteral("Stopped: a watch took the line."));
        return;
    }
    // Both kinds of read share the stepping; they part when the last word is in, where one reports
    // its counts and the other goes on to the plan.
    if (running == job::read_all || running == job::read_for_restore) {
        const bool more = reading->step();
        drawn();
        const snapshot_progress p = reading->progress();
        Progress->setValue(static_cast<int>(p.done));
        if (running == job::read_all) {
            left = reading->snapshot();
            // One row changes a step: redraw only it.
            const std::uint8_t a = std::prev(left->cells.end())->first;
            Table->item(a, col_left)->setText(cell_words(left, a));
        }
        if (more) {
            // Adding 0.5 before the cut to a whole number rounds to the nearest second: 2.6 is
            // shown as 3 and 2.4 as 2.
            StatusLbl->setText(QStringLiteral("Reading: %1 of %2 words, about %3 s left")
                                   .arg(p.done)
                                   .arg(p.total)
                                   .arg(static_cast<int>(p.remaining_s + 0.5)));
            stepper->start();
            return;
        }
        const eeprom_snapshot snap = reading->take();
        reading.reset();
        std::size_t unreadable = 0;
        // A cell without a word adds 1 and a readable one adds 0, so 256 cells with three failures
        // are reported as 256 words, 3 unreadable.
        for (const auto& [a, c] : snap.cells)
            unreadable += !c.word;
        if (running == job::read_for_restore) {
            left = snap;
            left_is_file = false;
            // A plan is made only from a complete reading; with a partial one the job ends here,
            // before any write.
            if (!snap.complete) {
                end_job(QStringLiteral("Restore stopped: the supply could not be read (the device is gone)."));
                return;
            }
            // The job still counts as read_for_restore here and the timer is not running.
            // begin_restore must therefore either call end_job or switch to job::restore and start
            // the timer, or the window would stay busy for good.
            begin_restore();
            return;
        }
        left = snap;
        fill_table();
        end_job(snap.complete ? QStringLiteral("Read %1 words, %2 unreadable.").arg(snap.cells.size()).arg(unreadable)
                              : QStringLiteral("Stopped after %1 words: the device is gone.").arg(snap.cells.size()));
        return;
    }
    if (running == job::restore) {
        const bool more = restoring->step();
        drawn();
        Progress->setValue(static_cast<int>(restoring->steps_done()));
        if (more) {
            stepper->start();
            return;
        }
        // Both results of a finished run, success and failure, pass through here; the undo file is
        // named in either text, since words may have been written before a failure.
        const restore_report r = restoring->report();
        restoring.reset();
        // The supply's side as the restore left it: what was verified, and what the
        // final read found where it differs from the file.
        if (left && right) {
            for (std::uint8_t a : r.verified)
                left->cells[a] = right->cells.at(a);
            // Runs after the loop above, so what the final read found replaces a word that was
            // verified earlier. A difference without a supply side leaves the cell as it was.
            for (const eeprom_difference& d : r.final_differences)
                if (d.b)
                    left->cells[d.address] = *d.b;
        }
        // The reason of a failure is preceded by the address if the report names one, and stands
        // alone otherwise.
        QString text;
        if (r.ok())
            text = QStringLiteral("Restored and verified %1 words; the supply now matches the file. Undo file: %2")
                       .arg(r.verified.size())
                       .arg(undo_name);
        else
            text = QStringLiteral("Restore stopped: %1. Written and verified: %2. Not written: %3. Undo file: %4")
                       .arg(qs(r.failed ? address_text(*r.failed) + ": " + r.failure : r.failure), list_text(r.verified),
                            list_text(r.not_written), undo_name);
        end_job(text);
        return;
    }
}

// The common end of the jobs, whether they finished, failed or were cancelled. Stopping the timer
// drops a step that is already due. The signal comes last, when the window is idle and its table
// current, so a slot may start another job.
void Eeprom_window::end_job(const QString& status)
{
    running = job::none;
    stepper->stop();
    StatusLbl->setText(status);
    set_busy(false);
    fill_table();
    Q_EMIT finished();
}

void Eeprom_window::CancelClick()
{
    if (!busy())
        return;
    // A stopped restore leaves the supply with part of the file's words, so the status lists what
    // was written, what was not, and the undo file.
    if (running == job::restore && restoring) {
        restoring->stop();
        const restore_report r = restoring->report();
        restoring.reset();
        end_job(QStringLiteral("Restore cancelled. Written and verified: %1. Not written: %2. Undo file: %3")
                    .arg(list_text(r.verified), list_text(r.not_written), undo_name));
        return;
    }
    // The words read so far are kept and not thrown away: after a Read All cancelled at 40 words,
    // the table shows those 40 and Save is enabled for them.
    if (reading) {
        left = reading->take();
        reading.reset();
    }
    end_job(QStringLiteral("Cancelled after %1 words.").arg(left ? left->cells.size() : 0));
}

// Repeats the condition under which set_busy enables the button, so a direct call without a
// reading from the supply does nothing.
void Eeprom_window::SaveSnapshotClick()
{
    if (!left || left_is_file)
        return;
    const std::optional<QString> path = dialogs.save_path(this);
    if (!path)
        return;
    std::string error;
    // The standard chooser has asked before replacing; a cancelled read is saved as what
    // it is, marked incomplete.
    if (!save_snapshot(path->toStdString(), *left, true, error, names())) {
        dialogs.message(this, QStringLiteral("Save Snapshot"), qs(error));
        return;
    }
    StatusLbl->setText(QStringLiteral("Saved %1 words to %2%3")
                           .arg(left->cells.size())
                           .arg(*path, left->complete ? QString() : QStringLiteral(" (incomplete)")));
}

// The right side is replaced only once the new file has loaded; after a cancel or a load error the
// window shows what it showed before.
void Eeprom_window::OpenSnapshotClick()
{
    const std::optional<QString> path = dialogs.open_path(this, QStringLiteral("Open Snapshot"));
    if (!path)
        return;
    std::string error;
    auto s = load_snapshot(path->toStdString(), error);
    if (!s) {
        dialogs.message(this, QStringLiteral("Open Snapshot"), qs(error));
        return;
    }
    right = std::move(*s);
    right_name = *path;
    // A left side that came from Compare Files belongs to the earlier comparison and is dropped.
    // One read from the supply stays and is compared with the new file at once.
    if (left_is_file) {
        left.reset();
        left_is_file = false;
    }
    fill_table();
    set_busy(false);
    StatusLbl->setText(QStringLiteral("%1: %2 words. Read All compares it with the supply.")
                           .arg(QFileInfo(*path).fileName())
                           .arg(right->cells.size()));
}

void Eeprom_window::CompareFilesClick()
{
    // Without a first file the user is asked for it here. The second test catches a cancel or a
    // file that did not load.
    if (!right)
        OpenSnapshotClick();
    if (!right)
        return;
    const std::optional<QString> path = dialogs.open_path(this, QStringLiteral("Compare with Snapshot"));
    if (!path)
        return;
    std::string error;
    auto s = load_snapshot(path->toStdString(), error);
    if (!s) {
        dialogs.message(this, QStringLiteral("Compare Files"), qs(error));
        return;
    }
    // The second file takes the place of the supply's words, so a reading that was not saved is
    // gone from the window. left_is_file must be set before the two calls below, which use it for
    // the column title and for Save.
    left = std::move(*s);
    left_is_file = true;
    fill_table();
    set_busy(false);
    // The left side is a and the right side is b. Two addresses only in the second file and one
    // only in the first are counted together as 3 on one side only.
    const eeprom_diff d = compare_snapshots(*left, *right, names());
    StatusLbl->setText(QStringLiteral("%1 differ, %2 expected to differ (identity, calibration), %3 on one side only.")
                           .arg(d.differing.size())
                           .arg(d.unit_specific.size())
                           .arg(d.only_a.size() + d.only_b.size()));
}

// Reads the supply again even if the left column is filled, because the plan and the undo file
// must rest on what it holds at this moment.
void Eeprom_window::RestoreClick()
{
    if (busy() || !right)
        return;
    // What the supply holds now, at every address of the file; the plan follows.
    start_read(job::read_for_restore, {});
}

// Called by step() after a complete read, so left is the supply and right the file. Plans, asks,
// saves the undo file and only then starts the writing; an exit before that point leaves the
// supply unwritten.
void Eeprom_window::begin_restore()
{
    restore_permissions allowed;
    // The boxes are read now and not when Restore was clicked, so a change made during the reading
    // still counts.
    allowed.other_model = AllowModelCB->isChecked();
    allowed.other_serial = AllowSerialCB->isChecked();
    allowed.identity = AllowIdentityCB->isChecked();
    allowed.calibration = AllowCalibrationCB->isChecked();
    const restore_plan plan = plan_restore(*right, *left, names(), allowed);

    QStringList lines;
    for (const planned_write& w : plan.writes)
        lines << write_line(w);
    QStringList refused;
    for (const planned_write& w : plan.refused)
        refused << write_line(w) + QStringLiteral(" (%1: not permitted)").arg(qs(std::string(class_key(*w.naming.cls))));
    // Holds the planned writes first and then the refused ones with their class, so the user sees
    // in the question what will be left out.
    plan_text = lines.join(QLatin1Char('\n'));
    if (!refused.isEmpty())
        plan_text += (plan_text.isEmpty() ? QString() : QStringLiteral("\n")) + refused.join(QLatin1Char('\n'));
    fill_table();
    if (!plan.refusal.empty()) {
        // The job ends before the box opens, so the window is already idle while the message waits
        // for its Ok.
        end_job(QStringLiteral("Restore refused: %1.").arg(qs(plan.refusal)));
        dialogs.message(this, QStringLiteral("Restore"), QStringLiteral("Nothing was written: %1.").arg(qs(plan.refusal)));
        return;
    }
    if (plan.writes.empty()) {
        end_job(refused.isEmpty() ? QStringLiteral("The supply already holds the file's words: nothing to write.")
                                  : QStringLiteral("Nothing to write but words the guards refuse."));
        return;
    }
    // The number counts the writes alone: with three writes and one refused word it says 3 above a
    // list of four lines.
    const QString question =
        QStringLiteral("These %1 words differ and would be written (an undo snapshot is saved first):\n\n%2\n\nWrite them?")
            .arg(plan.writes.size())
            .arg(plan_text);
    if (!dialogs.confirm(this, QStringLiteral("Restore"), question)) {
        end_job(QStringLiteral("Restore not carried out: nothing was written."));
        return;
    }
    const QFileInfo file(right_name);
    // The undo file goes beside the opened file: for unit7.json the name is unit7-undo-, the UTC
    // stamp and .json. If that exists, the next try puts -2 before .json, then -3. The first pass
    // is forced by n == 1, because undo_name may still hold the name of an earlier restore.
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddTHHmmssZ"));
    // An undo file is never replaced: two restores within a second get names of their own.
    for (int n = 1; n == 1 || QFileInfo::exists(undo_name); ++n)
        undo_name = file.dir().filePath(QStringLiteral("%1-undo-%2%3.json")
                                            .arg(file.completeBaseName(), stamp,
                                                 n == 1 ? QString() : QStringLiteral("-%1").arg(n)));
    std::string error;
    // The undo file must be saved before the first write, as the old words are lost from the
    // supply afterwards; if saving fails, the restore is given up.
    if (!save_snapshot(undo_name.toStdString(), undo_snapshot(*left, plan), false, error, names())) {
        end_job(QStringLiteral("Restore not carried out: the undo snapshot cannot be saved (%1).").arg(qs(error)));
        return;
    }
    // The run gets the plan just confirmed, not a new one, so what is written is what the user
    // agreed to.
    restoring = std::make_unique<restore_run>(port, plan, *right);
    running = job::restore;
    // The bar counts the run's own steps, which need not equal the number of words to write.
    Progress->setRange(0, static_cast<int>(restoring->steps_total()));
    Progress->setValue(0);
    StatusLbl->setText(QStringLiteral("Writing %1 words\u2026").arg(plan.writes.size()));
    set_busy(true);
    stepper->start();
}
