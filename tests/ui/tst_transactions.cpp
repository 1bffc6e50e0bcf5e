// SPDX-License-Identifier: GPL-3.0-or-later
// The transactions view: its model on records made here, and the window's captures.
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <QAction>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include "port/Ovax_com_except.h"
#include "sim/Pty_supply.h"
#include "tests/trace/Records.h"
#include "trace/Capture_file.h"
#include "trace/Session_header.h"
#include "ui/Main.h"
#include "ui/Transactions_model.h"
#include "ui/Transactions_window.h"

using namespace test_records;

namespace {

using col = transactions_model::column;

// A checked firmware read, one with a bad checksum, a time-out with its recovery, an
// untimed write, an open's and a scan's exchange, and stray bytes.
std::vector<exchange_record> mixed_records()
{
    std::vector<exchange_record> v;
    // Answered 5'100 us after the start. With the request done at 4'000 us, set in the loop below,
    // the latency is 1'100 us, shown as "1.1 ms".
    v.push_back(timed(make(exchange_op::firmware, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD6}), 5'100,
                      1'040));
    // The same exchange with the last byte 0xD7 in place of 0xD6, so the checksum column has both
    // an expected and a received value to show.
    v.push_back(make(exchange_op::word_read, 0x3E, {0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, 0x05, 0x01, 0xD7}, {}, err_crc));
    v.push_back(recovered(make(exchange_op::word_read, 0x10, {0x13, 0x10, 0x02}, {0x00, 0x44}, {0xF0}, err_timeout), 1, 1));
    v.push_back(make(exchange_op::word_write, 0x10, {0x12, 0x10, 0x34, 0x12}, {}, {}, 0, untimed));
    exchange_record open = make(exchange_op::connect_resync, 0, {0xF0}, {}, {0xF0});
    // The context, not the operation, tells the view why the monitor did not show a row; the scan
    // record below is set up the same way.
    open.context = exchange_context::connect;
    v.push_back(open);
    exchange_record scan = make(exchange_op::firmware, 0x3E, {0x13, 0x3E, 0x02}, {}, {}, err_timeout);
    scan.context = exchange_context::scan;
    v.push_back(scan);
    v.push_back(make(exchange_op::stray, 0, {}, {}, {0xEE}));
    // Numbers run from 1, so row i holds number i + 1. Starts lie 210'300 us apart, which the view
    // shows as "+210.3 ms". The expected values in the tests depend on both.
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i].number = i + 1;
        v[i].start_us = 1'797'400'000'000'000 + static_cast<std::int64_t>(i) * 210'300;
        v[i].request_done_us = 4'000;
    }
    return v;
}

// Text of one cell in the model's current view. A role without data gives an empty string, the
// same as a cell that is blank.
QString cell(const QAbstractItemModel& m, int row, int column, int role = Qt::DisplayRole)
{
    return m.data(m.index(row, column), role).toString();
}

// Reads a yes-or-no role from column 0, where the tests look for marks that belong to the whole
// row.
bool flag(const QAbstractItemModel& m, int row, int role)
{
    return m.data(m.index(row, 0), role).toBool();
}

// The record numbers of the visible rows in order, which shows in one comparison what a filter
// lets through.
QList<qulonglong> numbers(const QAbstractItemModel& m)
{
    QList<qulonglong> out;
    for (int r = 0; r < m.rowCount(); ++r)
        out << cell(m, r, col::number).toULongLong();
    return out;
}

capture_header header()
{
    capture_header h;
    h.tool = capture_tool();
    h.port = "p";
    return h;
}

// Compares field by field, so a field added to the record takes part here only once it is added to
// this list. keeps_every_field_of_the_record goes through field_texts() instead.
bool same(const exchange_record& a, const exchange_record& b)
{
    return a.number == b.number && a.start_us == b.start_us && a.request_done_us == b.request_done_us &&
           a.first_answer_us == b.first_answer_us && a.last_answer_us == b.last_answer_us &&
           a.max_gap_us == b.max_gap_us && a.end_us == b.end_us && a.op == b.op && a.context == b.context &&
           a.command == b.command && a.eeprom_address == b.eeprom_address && a.length == b.length &&
           a.value == b.value && a.value_valid == b.value_valid && a.bus_timers == b.bus_timers &&
           a.checksums == b.checksums && a.crc_checksum == b.crc_checksum && a.result == b.result &&
           a.recovery_cycles == b.recovery_cycles && a.recovery_bytes == b.recovery_bytes &&
           a.bytes.first == b.bytes.first && a.bytes.second == b.bytes.second && a.bytes.third == b.bytes.third;
}

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray file_bytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed check in here marks the test as failed but returns from this helper only; the caller
// carries on.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A transactions window whose boxes are answered by the test.
struct view_rig {
    Transactions_window w;
    // The answer for the next file chooser, good for one use: the exchange in the handlers empties
    // it again, and an empty answer counts as cancelling.
    std::optional<QString> next_path;
    QStringList messages;

    view_rig()
    {
        // The handlers hold a pointer to this rig, so the rig must stay where it was built while
        // the window can call them.
        w.dialogs.save_path = [this](QWidget*) { return std::exchange(next_path, std::nullopt); };
        w.dialogs.open_path = [this](QWidget*) { return std::exchange(next_path, std::nullopt); };
        w.dialogs.message = [this](QWidget*, const QString& caption, const QString& text) {
            // Caption and text are joined with a bar, so one string comparison covers both.
            messages << caption + "|" + text;
        };
    }
    // Sets the path and calls the click handler directly. Whatever the window has to say ends up
    // in messages.
    void save(const QString& path)
    {
        next_path = path;
        w.SaveCaptureClick();
    }
    void open(const QString& path)
    {
        next_path = path;
        w.OpenCaptureClick();
    }
    void choose_filter(const QString& text)
    {
        const int item = w.FilterCB->findText(text);
        QVERIFY2(item >= 0, qPrintable(text));
        w.FilterCB->setCurrentIndex(item);
        w.FilterChange(item);
    }
};

} // namespace

class tst_transactions : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void columns_data();
    void columns();
    void marks_errors_and_rows_the_monitor_never_shows();
    void filters_and_appends_in_one_batch();
    void keeps_records_exactly();
    void keeps_every_field_of_the_record();
    void capture_round_trip_is_byte_exact();
    void damaged_captures_keep_what_came_before_data();
    void damaged_captures_keep_what_came_before();
    void unreadable_file_leaves_the_view();
    void live_rows_against_the_simulated_supply_data();
    void live_rows_against_the_simulated_supply();
    void capture_keeps_the_whole_identification();
};

void tst_transactions::columns_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("text");
    QTest::newRow("number") << 0 << int(col::number) << "1";
    QTest::newRow("first row has no previous") << 0 << int(col::since_previous) << "";
    // The difference between two neighbouring starts in mixed_records(), 210'300 us.
    QTest::newRow("since previous") << 1 << int(col::since_previous) << "+210.3 ms";
    QTest::newRow("operation") << 0 << int(col::operation) << "firmware read";
    QTest::newRow("command by name") << 0 << int(col::command) << "firmware revision";
    // A command without a name of its own is shown by its number.
    QTest::newRow("other command") << 2 << int(col::command) << "command 0x10";
    QTest::newRow("checksum ok") << 0 << int(col::checksum) << "CRC-8 0xD6 OK";
    QTest::newRow("checksum bad") << 1 << int(col::checksum) << "CRC-8 bad: expected 0xD6, received 0xD7";
    QTest::newRow("untimed has none") << 3 << int(col::checksum) << "none";
    QTest::newRow("result ok") << 0 << int(col::result) << "OK";
    // First answer less end of request: 5'100 - 4'000 = 1'100 us, rounded to one decimal.
    QTest::newRow("latency") << 0 << int(col::latency) << "1.1 ms";
    // Row 5 is the scan's time-out, which received no bytes to measure.
    QTest::newRow("no answer, no latency") << 5 << int(col::latency) << "";
}

void tst_transactions::columns()
{
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, text);
    transactions_model m;
    m.append(mixed_records());
    QCOMPARE(m.columnCount(), 9);
    QCOMPARE(cell(m, row, column), text);
    // Both rows of the firmware word show its value the same way.
    QCOMPARE(cell(m, 0, col::value), QString::fromStdString(decode(mixed_records()[0]).value));
    // The first record's start of 1'797'400'000'000'000 us, divided by 1'000. The expected text is
    // made in local time, so the test holds in whatever time zone it runs.
    QCOMPARE(cell(m, 0, col::time_of_day),
             QDateTime::fromMSecsSinceEpoch(1'797'400'000'000).toString(QStringLiteral("HH:mm:ss.zzz")));
    // Row 2 was built with err_timeout, which the view words as code 4.
    QVERIFY(cell(m, 2, col::result).startsWith(QStringLiteral("code 4: ")));
}

void tst_transactions::marks_errors_and_rows_the_monitor_never_shows()
{
    transactions_model m;
    m.append(mixed_records());
    // Learnt later, while an errors-only filter shows rows 2, 3 and 6 of the seven.
    m.set_filter({true, std::nullopt});
    // Made after the filter was set, so it counts just the signals that the marking sends.
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    // Marks the stored positions 4, 5 and 6; the end, 7, is not included. These are positions in
    // the whole list, not visible rows. Of the three only position 5, number 6, passes the filter,
    // and it is visible row 2, so one change for row 2 alone is announced.
    m.mark_not_in_monitor(4, 7);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed[0][0].toModelIndex().row(), 2);
    QCOMPARE(changed[0][1].toModelIndex().row(), 2);
    // With the filter off, visible rows and stored positions agree again, and the tables below can
    // be indexed by row.
    m.set_filter({});

    // The failed rows are the bad checksum and the two time-outs. The untimed write got no answer
    // either, but its result is 0, so it is no failure.
    const bool failed[] = {false, true, true, false, false, true, false};
    const bool hidden[] = {false, false, false, false, true, true, true};
    for (int r = 0; r < m.rowCount(); ++r) {
        QCOMPARE(flag(m, r, transactions_model::failed_role), failed[r]);
        QCOMPARE(flag(m, r, transactions_model::not_in_monitor_role), hidden[r]);
        // The background follows the failure and the tool tip follows the monitor mark. Row 5 has
        // both, which shows that neither replaces the other.
        QCOMPARE(m.data(m.index(r, 3), Qt::BackgroundRole).isValid(), failed[r]);
        QCOMPARE(m.data(m.index(r, 3), Qt::ToolTipRole).isValid(), hidden[r]);
    }
    // The reason in brackets comes from the record's context: connect for row 4, scan for row 5.
    QCOMPARE(cell(m, 4, 0, Qt::ToolTipRole), QStringLiteral("Never shown in the monitor (part of opening the port)"));
    QCOMPARE(cell(m, 5, 0, Qt::ToolTipRole), QStringLiteral("Never shown in the monitor (part of a port scan)"));
}

void tst_transactions::filters_and_appends_in_one_batch()
{
    transactions_model m;
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    m.append(mixed_records());
    // Seven records arrive with one signal, so an attached table updates once and not seven times.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(m.rowCount(), 7);

    m.set_filter({true, std::nullopt});
    QCOMPARE(numbers(m), (QList<qulonglong>{2, 3, 6}));
    // Numbers 3 and 4 use command 0x10, and the resynchronisation and the stray bytes were made
    // with command 0, so three rows remain.
    m.set_filter({false, 0x3E});
    QCOMPARE(numbers(m), (QList<qulonglong>{1, 2, 6}));
    // Both conditions have to hold: number 1 drops out as a success and number 3 because of its
    // command.
    m.set_filter({true, 0x3E});
    QCOMPARE(numbers(m), (QList<qulonglong>{2, 6}));
    // record() counts visible rows: row 1 under this filter is number 6, not number 2.
    QCOMPARE(m.record(1).number, 6u);

    // New rows the filter hides are stored but not announced.
    inserted.clear();
    // The second set gets the numbers 8 to 14, so its rows can be told from the first.
    auto more = mixed_records();
    for (auto& r : more)
        r.number += 7;
    // Number 8 is a firmware read that succeeded, which the filter for failures hides.
    m.append(more[0]);
    QCOMPARE(inserted.count(), 0);
    m.append(more);
    QCOMPARE(inserted.count(), 1);
    // Numbers 9 and 13 pass the filter and follow the two rows already visible, so the signal
    // names first row 2 and last row 3.
    QCOMPARE(inserted[0][1].toInt(), 2);
    QCOMPARE(inserted[0][2].toInt(), 3);
    QCOMPARE(numbers(m), (QList<qulonglong>{2, 6, 9, 13}));
    // size() counts what is stored, 7 + 1 + 7, while rowCount() follows the filter.
    QCOMPARE(m.size(), 15u);
    // Each command is listed once, in rising order and whatever the filter hides. The command 0 of
    // the resynchronisation and of the stray bytes is left out.
    QCOMPARE(m.commands(), (std::vector<std::uint8_t>{0x10, 0x3E}));

    m.set_filter({});
    QCOMPARE(m.rowCount(), 15);
}

void tst_transactions::keeps_records_exactly()
{
    transactions_model m;
    auto records = mixed_records();
    vbyte all;
    // Each of the 256 byte values occurs once, zero included, so a value that the storage treated
    // specially would show up.
    for (int k = 0; k < 256; ++k)
        all.push_back(static_cast<std::uint8_t>(k));
    // One record at the edges of its fields: a result of -128, the highest 64-bit number, a start
    // before the epoch and 65535 for the length and the recovery cycles. A field stored too
    // narrowly would come back changed.
    exchange_record big = make(exchange_op::block_write, 0x00, all, all, all, -128, untimed);
    big.number = 18'446'744'073'709'551'615u;
    big.start_us = -5;
    big.eeprom_address = 255;
    big.length = 65535;
    big.value = 0xBEEF;
    big.value_valid = true;
    big.recovery_cycles = 65535;
    big.recovery_bytes = 7;
    records.push_back(big);
    m.append(records);
    const auto back = m.records();
    QCOMPARE(back.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        QVERIFY2(same(back[i], records[i]), qPrintable(QString::number(i)));
}

// The compact row keeps every field of the record's list, so a capture saved from the
// view loses none.
void tst_transactions::keeps_every_field_of_the_record()
{
    transactions_model m;
    // Compared through the record's own list of fields, so the test needs no second list like the
    // one in same().
    const exchange_record r = every_field_changed();
    m.append(r);
    const exchange_record back = m.record_at(0);
    QCOMPARE(field_texts(back), field_texts(r));
    // The bytes are compared directly, in addition to the field texts.
    QCOMPARE(back.bytes, r.bytes);
}

void tst_transactions::capture_round_trip_is_byte_exact()
{
    QTemporaryDir dir;
    view_rig v;
    for (const auto& r : mixed_records())
        v.w.add(r);
    // The stray bytes are no exchange, which leaves 6 of the 7 records. Code 1 is the bad checksum
    // and code 4 the two time-outs. The recoveries are the one after row 2 and the one of the
    // open. The single timed answer gives all three latencies.
    QCOMPARE(v.w.health_text(), QString::fromLatin1("6 exchanges, 3 failed (code 1: 1, code 4: 2), 1 checksum failure, "
                                                    "2 recoveries, latency 1.1 / 1.1 / 1.1 ms (min / median / max)"));
    capture_header h;
    h.tool = capture_tool();
    h.port = "/dev/pts/9";
    h.model = {'O', 'V', '-', '1', '2', '0', '0'};
    // Ends in a zero byte, so the header has to be written by length and not as a terminated
    // string.
    h.serial_number = {'S', 'N', '1', 0x00};
    // The window asks for the header through this function; the copy of h keeps the answer
    // independent of the local variable.
    v.w.session_header = [h] { return h; };

    const QString first = dir.filePath(QStringLiteral("first.jsonl"));
    v.save(first);
    QVERIFY(v.messages.isEmpty());
    v.open(first);
    // Opening a whole capture says nothing; a message here would mean that part of it could not be
    // read.
    QVERIFY2(v.messages.isEmpty(), qPrintable(v.messages.join('\n')));
    QVERIFY(v.w.showing_capture());
    QVERIFY(v.w.SourceLbl->text().contains(QStringLiteral("port /dev/pts/9")));
    QVERIFY(v.w.SourceLbl->text().contains(QStringLiteral("\"OV-1200\"")));
    const auto back = v.w.shown().records();
    const auto records = mixed_records();
    QCOMPARE(back.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i)
        QVERIFY2(same(back[i], records[i]), qPrintable(QString::number(i)));
    QCOMPARE(v.w.health_text().left(12), QStringLiteral("6 exchanges,"));

    // The opened capture saves to the very same bytes, its own header included.
    const QString second = dir.filePath(QStringLiteral("second.jsonl"));
    v.save(second);
    QCOMPARE(file_bytes(second), file_bytes(first));

    // Selecting a row shows its fields and its bytes in the monitor's notation.
    v.w.Table->selectRow(1);
    // Row 1 is the bad checksum, so the details have to show the two values as well as the bytes
    // of both sides.
    const QString details = v.w.DetailsMem->toPlainText();
    QVERIFY(details.contains(QStringLiteral("bad: expected 0xD6, received 0xD7")));
    QVERIFY(details.contains(QStringLiteral("Host:<0x13>      <0x3E>")));
    QVERIFY(details.contains(QStringLiteral("PSU :      [0x00]      [0x05]")));

    // The live records were kept while the capture was on show, and they return with the same
    // count.
    v.w.LiveClick();
    QVERIFY(!v.w.showing_capture());
    QCOMPARE(v.w.shown().size(), records.size());
}

void tst_transactions::damaged_captures_keep_what_came_before_data()
{
    QTest::addColumn<int>("damage");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("kept");
    QTest::newRow("cut in the middle") << 0 << "line 5: the file ends in the middle of this line" << 3;
    QTest::newRow("corrupt line") << 1 << "line 3: this line is not a JSON object" << 1;
}

void tst_transactions::damaged_captures_keep_what_came_before()
{
    QFETCH(int, damage);
    QFETCH(QString, message);
    QFETCH(int, kept);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("run.jsonl"));
    std::string error;
    // The folder is new, so refusing to replace an existing file does not get in the way.
    QVERIFY(save_capture(path.toStdString(), header(), mixed_records(),
                         existing_file::refuse, error));
    QByteArray bytes = file_bytes(path);
    // Joining with the same character undoes the split, so the file differs from the saved one
    // just where the test changes it.
    QList<QByteArray> lines = bytes.split('\n');
    if (damage == 0) {
        // Header, three whole exchanges, half of the fourth.
        bytes = lines.mid(0, 4).join('\n') + '\n' + lines[4].left(lines[4].size() / 2);
    } else {
        lines[2] = "{\"n\": 2, oops";
        bytes = lines.join('\n');
    }
    write_file(path, bytes);

    view_rig v;
    v.open(path);
    // A damaged capture gives one message and is shown all the same, up to the damage.
    QCOMPARE(v.messages.size(), 1);
    QVERIFY2(v.messages[0].startsWith(QStringLiteral("Open Capture|run.jsonl could not be read to its end.\n")),
             qPrintable(v.messages[0]));
    QVERIFY2(v.messages[0].contains(message), qPrintable(v.messages[0]));
    QVERIFY(v.w.showing_capture());
    QCOMPARE(v.w.shown().rowCount(), kept);
    const auto records = mixed_records();
    for (int i = 0; i < kept; ++i)
        QVERIFY(same(v.w.shown().record(i), records[static_cast<std::size_t>(i)]));
}

void tst_transactions::unreadable_file_leaves_the_view()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    write_file(path, "just some notes\n");
    view_rig v;
    // The live row that has to outlast both failed opens.
    v.w.add(mixed_records()[0]);
    v.open(path);
    // The first file opens but its first line is no header, and this one does not exist. Each
    // gives a message of its own and neither replaces the view.
    v.open(dir.filePath(QStringLiteral("missing.jsonl")));
    QCOMPARE(v.messages.size(), 2);
    QVERIFY(v.messages[0].contains(QStringLiteral("line 1: ")));
    QVERIFY(v.messages[1].contains(QStringLiteral("cannot open")));
    QVERIFY(!v.w.showing_capture());
    QCOMPARE(v.w.shown().rowCount(), 1);

    // Nothing is shown or saved when the chooser is cancelled.
    v.w.SaveCaptureClick();
    // No path was set, so the rig answers both choosers as cancelled and the message count stays
    // at 2.
    v.w.OpenCaptureClick();
    QCOMPARE(v.messages.size(), 2);
}

void tst_transactions::live_rows_against_the_simulated_supply_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("checksum");
    QTest::addColumn<QString>("health");
    // The open leaves four rows and the faulty read adds the fifth. One recovery belongs to the
    // open and the other follows the failed read.
    QTest::newRow("--wrong-checksum") << 0 << "code 1: " << "CRC-8 bad: expected 0x"
                                      << "5 exchanges, 1 failed (code 1: 1), 1 checksum failure, 2 recoveries, ";
    QTest::newRow("--wrong-ack 0") << 1 << "code 2: " << "" << "5 exchanges, 1 failed (code 2: 1), 0 checksum failures, 2 recoveries, ";
    QTest::newRow("--silent") << 2 << "code 4: " << "" << "5 exchanges, 1 failed (code 4: 1), 0 checksum failures, 2 recoveries, ";
}

// The real window on a bus-timered supply with checksums: an open, then a word read
// that meets the fault.
void tst_transactions::live_rows_against_the_simulated_supply()
{
    QFETCH(int, fault);
    QFETCH(QString, result);
    QFETCH(QString, checksum);
    QFETCH(QString, health);
    pty_supply sim{supply_config{}};
    TCommandFrm w;
    // Questions are answered with no at once, so that no box waits for a user.
    w.dialogs.ask = [](QWidget*, const QString&, const QString&) { return false; };
    w.show();
    // Both boxes are set before the open, since the window has to use the timing and checksums
    // that the supply expects.
    w.cbTimers->setChecked(true);
    w.cbChecksum->setChecked(true);
    // The view is there before any port was opened.
    w.Transactions1->trigger();
    // The main window owns the view; this pointer is borrowed and lasts no longer than w.
    Transactions_window* view = w.transactions.get();
    QVERIFY(view->isVisible());
    // A reference to the view's own model, so later checks see new rows without fetching it again.
    const transactions_model& rows = view->shown();
    QCOMPARE(rows.rowCount(), 0);

    w.ComEd->setText(QString::fromStdString(sim.slave_path()));
    QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
    QCOMPARE(w.OpenBtn->text(), QStringLiteral("Close"));
    // The open's recovery and first firmware read were discarded before the monitor drew
    // the second firmware read and the identification.
    QCOMPARE(rows.rowCount(), 4);
    QCOMPARE(cell(rows, 0, col::operation), QStringLiteral("link recovery"));
    for (int r = 0; r < 4; ++r) {
        // Rows 0 and 1, the recovery and the first firmware read, are the two the monitor did not
        // draw.
        QCOMPARE(flag(rows, r, transactions_model::not_in_monitor_role), r < 2);
        QCOMPARE(cell(rows, r, col::result), QStringLiteral("OK"));
    }
    QCOMPARE(cell(rows, 3, col::value), QStringLiteral("model \"OV-1200\", serial number \"SIM00001\""));

    // The fault is switched on after the open, so the identification succeeds and the next read is
    // the one that fails.
    sim.with_supply([fault](simulated_supply& s) {
        if (fault == 0)
            s.faults().wrong_checksum = true;
        else if (fault == 1)
            s.faults().wrong_ack_at = 0;
        else
            s.faults().silent = true;
    });
    w.CommandMEd->setText(QStringLiteral("0x3E"));
    // The button is found by its object name and checked through its property, so the test does
    // not depend on its class.
    w.DirRG->findChild<QWidget*>(QStringLiteral("Read"))->setProperty("checked", true);
    QTest::mouseClick(w.cmdBtn, Qt::LeftButton);
    // The row is there when the handler returns, with no event loop turned.
    QCOMPARE(rows.rowCount(), 5);
    QVERIFY(flag(rows, 4, transactions_model::failed_role));
    QVERIFY2(cell(rows, 4, col::result).startsWith(result), qPrintable(cell(rows, 4, col::result)));
    QVERIFY2(cell(rows, 4, col::checksum).startsWith(checksum), qPrintable(cell(rows, 4, col::checksum)));
    QCOMPARE(cell(rows, 4, col::command), QStringLiteral("firmware revision"));
    QVERIFY2(view->health_text().startsWith(health), qPrintable(view->health_text()));

    view->FilterCB->setCurrentIndex(1);
    view->FilterChange(1);
    QCOMPARE(rows.rowCount(), 1);
    // The failed read keeps its number 5 although it is now the one visible row.
    QCOMPARE(cell(rows, 0, col::number), QStringLiteral("5"));

    // Opening again starts the health afresh, whatever the open's outcome.
    sim.with_supply([](simulated_supply& s) { s.faults() = {}; });
    // The first click closes the port and the second opens it again, this time with no fault set.
    QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
    QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
    // Shows all rows again; otherwise rowCount() below would count the failures alone.
    view->FilterChange(0);
    QVERIFY(rows.rowCount() > 5);
    // The rows of the first open stay in the list, but the health counts from the second one: with
    // 9 rows it would say 4 exchanges.
    QVERIFY2(view->health_text().startsWith(QStringLiteral("%1 exchanges, ").arg(rows.rowCount() - 5)),
             qPrintable(view->health_text()));
    // Counted before the menu item is used again: it has to bring up the existing view, not make
    // another window.
    const auto windows = QApplication::topLevelWidgets().size();
    w.Transactions1->trigger();
    QCOMPARE(QApplication::topLevelWidgets().size(), windows);
    QVERIFY(view->isVisible());
}

// A supply whose texts hold zero bytes: the capture the window saves keeps every byte of
// them, as the supply sent them.
void tst_transactions::capture_keeps_the_whole_identification()
{
    supply_config cfg;
    // The length is given because a plain literal would end at its first zero byte. The seven
    // bytes are O, V, 0, -, 1, 2 and 0x7F; the serial number below has eight.
    cfg.model = std::string("OV\0-12\x7F", 7);
    cfg.serial = std::string("S\0\0M0001", 8);
    pty_supply sim{cfg};
    TCommandFrm w;
    w.dialogs.ask = [](QWidget*, const QString&, const QString&) { return false; };
    w.show();
    w.cbTimers->setChecked(true);
    w.ComEd->setText(QString::fromStdString(sim.slave_path()));
    QTest::mouseClick(w.OpenBtn, Qt::LeftButton);
    QCOMPARE(w.OpenBtn->text(), QStringLiteral("Close"));
    // The label stops at the first zero byte, while the capture checked below keeps the rest.
    QCOMPARE(w.ModST->text(), QStringLiteral("OV"));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("id.jsonl"));
    w.Transactions1->trigger();
    Transactions_window* view = w.transactions.get();
    view->dialogs.save_path = [&](QWidget*) { return std::optional<QString>(path); };
    QStringList messages;
    view->dialogs.message = [&](QWidget*, const QString&, const QString& text) { messages << text; };
    // Goes through the menu action, so its connection to the handler is tested too.
    view->SaveCapture->trigger();
    QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));

    const capture_contents c = open_capture(path.toStdString());
    QVERIFY2(c.ok(), c.error.c_str());
    QCOMPARE(c.header.model, (vbyte{'O', 'V', 0, '-', '1', '2', 0x7F}));
    QCOMPARE(c.header.serial_number, (vbyte{'S', 0, 0, 'M', '0', '0', '0', '1'}));
    // The identification is the model, one zero byte and the serial number: 7 + 1 + 8 = 16 bytes.
    // The zeros inside the texts stay, so a zero alone does not mark the border between them.
    vbyte block = c.header.model;
    block.push_back(0);
    block.insert(block.end(), c.header.serial_number.begin(), c.header.serial_number.end());
    QCOMPARE(c.header.identification, block);
    // Low byte first: the supply sends 0x05 and then 0x01, which make the word 0x0105.
    QCOMPARE(c.header.firmware, std::optional<std::uint16_t>(0x0105));
    QCOMPARE(c.header.port, sim.slave_path());
    QVERIFY(c.header.crc_checksum);
}

QTEST_MAIN(tst_transactions)
#include "tst_transactions.moc"
