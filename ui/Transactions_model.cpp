// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Transactions_model.h"

#include <algorithm>
#include <array>

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QFont>

namespace {

QString text(std::string_view s)
{
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

transactions_model::transactions_model(QObject* parent) : QAbstractTableModel(parent) {}

int transactions_model::rowCount(const QModelIndex& parent) const
{
    // A table's cells have no children, so a valid parent must give 0.
    if (parent.isValid())
        return 0;
    return static_cast<int>(filtered ? visible_rows.size() : rows.size());
}

int transactions_model::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : column_count;
}

QVariant transactions_model::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    // The names stand in the order of enum column. The array takes its size from column_count, so
    // a new column without a name here compiles and leaves a null entry.
    static const char* const names[column_count] = {"#",       "Time",     "Since previous", "Operation", "Command",
                                                    "Value",   "Checksum", "Result",         "Latency"};
    return section >= 0 && section < column_count ? QString::fromLatin1(names[section]) : QVariant();
}

transactions_model::row transactions_model::make_row(const exchange_record& r)
{
    row w{};
    w.fields = r;
    w.offset = pool.size();
    w.sent_len = static_cast<std::uint32_t>(r.bytes.first.size());
    w.answers_len = static_cast<std::uint32_t>(r.bytes.second.size());
    w.after_len = static_cast<std::uint32_t>(r.bytes.third.size());
    const auto frame_command = command_of(r);
    w.frame_command = frame_command.value_or(0);
    w.flags = frame_command ? has_frame_command_flag : 0;
    if (r.result != 0 || judge_checksum(r).state == checksum_state::bad)
        w.flags |= failed_flag;
    // The pool is never seen by a view, so it may grow before the rows are announced.
    pool.insert(pool.end(), r.bytes.first.begin(), r.bytes.first.end());
    pool.insert(pool.end(), r.bytes.second.begin(), r.bytes.second.end());
    pool.insert(pool.end(), r.bytes.third.begin(), r.bytes.third.end());
    return w;
}

void transactions_model::commit(std::vector<row>& added)
{
    if (added.empty())
        return;
    // The view must be told the exact range before anything changes, so the rows that pass the
    // filter are counted first. With 10 rows visible and 3 added, of which 2 match, rows 10 to 11
    // are announced. When none match, nothing is announced, as an empty range is not a valid
    // insertion, but the rows are stored all the same.
    std::size_t visible = added.size();
    if (filtered)
        visible = static_cast<std::size_t>(std::count_if(added.begin(), added.end(), [this](const row& w) { return matches(filter_key(w)); }));
    const int first = rowCount();
    if (visible > 0)
        beginInsertRows({}, first, first + static_cast<int>(visible) - 1);
    for (const auto& w : added) {
        rows.push_back(w);
        keys.push_back(filter_key(w));
        // The new index is the largest so far, so visible_rows stays sorted, which
        // mark_not_in_monitor needs for its searches.
        if (filtered && matches(keys.back()))
            visible_rows.push_back(static_cast<std::uint32_t>(rows.size() - 1));
    }
    if (visible > 0)
        endInsertRows();
}

void transactions_model::append(const std::vector<exchange_record>& records)
{
    std::vector<row> added;
    added.reserve(records.size());
    for (const auto& r : records)
        added.push_back(make_row(r));
    commit(added);
}

void transactions_model::append(const exchange_record& r)
{
    std::vector<row> added{make_row(r)};
    commit(added);
}

void transactions_model::assign(const std::vector<exchange_record>& records)
{
    clear();
    append(records);
}

// The filter stays set, so rows appended afterwards, as in assign, still pass through it.
void transactions_model::clear()
{
    beginResetModel();
    rows.clear();
    rows.shrink_to_fit();
    pool.clear();
    pool.shrink_to_fit();
    keys.clear();
    keys.shrink_to_fit();
    visible_rows.clear();
    // The cache is known by its stored index alone; without this, a new row 0 could show the old
    // row 0's decoded text.
    cached_row = SIZE_MAX;
    endResetModel();
}

// Bit 9 is the failed flag, bit 8 says that the frame carries a command, and the low byte is its
// code: a failed exchange with command 0x21 gives 0x321.
std::uint16_t transactions_model::filter_key(const row& r)
{
    return static_cast<std::uint16_t>((r.flags & failed_flag ? 0x200 : 0) |
                                      (r.flags & has_frame_command_flag ? 0x100 : 0) | r.frame_command);
}

bool transactions_model::matches(std::uint16_t key) const
{
    if (shown.errors_only && !(key & 0x200))
        return false;
    // The mask drops the failed bit but keeps bit 8, so a filter on command 0x00 looks for 0x100
    // and passes over rows without a command, whose masked key is 0.
    if (shown.command && (key & 0x1FF) != (0x100 | *shown.command))
        return false;
    return true;
}

void transactions_model::mark_not_in_monitor(std::size_t first, std::size_t end)
{
    end = std::min(end, rows.size());
    if (first >= end)
        return;
    for (std::size_t i = first; i < end; ++i)
        rows[i].flags |= not_in_monitor_flag;
    int top = static_cast<int>(first), bottom = static_cast<int>(end) - 1;
    if (filtered) {
        // Finds the visible rows whose stored index lies in [first, end). With visible_rows {2, 5,
        // 9}, first 3 and end 9, top and bottom are both 1, the row of stored 5. If the filter
        // hides the whole range, bottom ends up one below top and no change is signalled.
        top = static_cast<int>(std::lower_bound(visible_rows.begin(), visible_rows.end(), first) - visible_rows.begin());
        bottom = static_cast<int>(std::lower_bound(visible_rows.begin(), visible_rows.end(), end) - visible_rows.begin()) - 1;
    }
    if (top <= bottom)
        Q_EMIT dataChanged(index(top, 0), index(bottom, column_count - 1));
}

void transactions_model::set_filter(const filter& f)
{
    if (f == shown)
        return;
    // A reset makes views drop their selection and current row, which is why an unchanged filter
    // returns before it.
    beginResetModel();
    shown = f;
    filtered = f.errors_only || f.command.has_value();
    visible_rows.clear();
    if (filtered) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (matches(keys[i]))
                visible_rows.push_back(static_cast<std::uint32_t>(i));
    }
    endResetModel();
}

exchange_record transactions_model::record_at(std::size_t stored) const
{
    const row& w = rows.at(stored);
    exchange_record r;
    static_cast<exchange_fields&>(r) = w.fields;
    const auto* p = pool.data() + w.offset;
    r.bytes.first.assign(p, p + w.sent_len);
    p += w.sent_len;
    r.bytes.second.assign(p, p + w.answers_len);
    p += w.answers_len;
    r.bytes.third.assign(p, p + w.after_len);
    return r;
}

std::vector<exchange_record> transactions_model::records() const
{
    std::vector<exchange_record> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        out.push_back(record_at(i));
    return out;
}

// Gives each code once and in ascending order, from all stored rows whatever the filter shows.
std::vector<std::uint8_t> transactions_model::commands() const
{
    std::array<bool, 256> seen{};
    for (const auto& w : rows)
        if (w.flags & has_frame_command_flag)
            seen[w.frame_command] = true;
    std::vector<std::uint8_t> out;
    for (int c = 0; c < 256; ++c)
        if (seen[c])
            out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

std::size_t transactions_model::memory_bytes() const
{
    // A deque has no capacity() to ask, so the rows count by their number, the vectors by what
    // they have reserved.
    return rows.size() * sizeof(row) + pool.capacity() + keys.capacity() * sizeof(std::uint16_t) +
           visible_rows.capacity() * sizeof(std::uint32_t);
}

void transactions_model::set_map(std::shared_ptr<const register_map> m)
{
    words = std::move(m);
    cached_row = SIZE_MAX;
    if (rowCount() > 0)
        Q_EMIT dataChanged(index(0, 0), index(rowCount() - 1, column_count - 1));
}

const decoded_exchange& transactions_model::decoded(std::size_t stored) const
{
    if (cached_row != stored) {
        cached = decode(record_at(stored), words.get());
        cached_row = stored;
    }
    return cached;
}

QVariant transactions_model::display(const row& w, std::size_t stored, int col) const
{
    switch (col) {
    case number: return QString::number(w.fields.number);
    case time_of_day:
        return QDateTime::fromMSecsSinceEpoch(w.fields.start_us / 1000).toString(QStringLiteral("HH:mm:ss.zzz"));
    case since_previous:
        if (stored == 0)
            return QString();
        return QString::fromStdString("+" + format_ms(w.fields.start_us - rows[stored - 1].fields.start_us) + " ms");
    case operation: return text(operation_name(w.fields.op));
    case command:
        return QString::fromStdString(decoded(stored).command_name);
    case value:
        return QString::fromStdString(decoded(stored).value);
    case checksum:
        return QString::fromStdString(checksum_text(decoded(stored).checksum));
    case result:
        return QString::fromStdString(decoded(stored).result_text);
    case latency: {
        const auto& l = decoded(stored).latency_us;
        return l ? QString::fromStdString(format_ms(*l) + " ms") : QString();
    }
    default:
        return {};
    }
}

QVariant transactions_model::data(const QModelIndex& idx, int role) const
{
    if (!idx.isValid() || idx.row() >= rowCount() || idx.column() >= column_count)
        return {};
    const std::size_t stored = stored_row(idx.row());
    const row& w = rows[stored];
    const bool failed = w.flags & failed_flag;
    const bool hidden = w.flags & not_in_monitor_flag;
    switch (role) {
    case Qt::DisplayRole:
        return display(w, stored, idx.column());
    case Qt::ToolTipRole:
        if (hidden)
            return w.fields.context == exchange_context::scan
                       ? QStringLiteral("Never shown in the monitor (part of a port scan)")
                   : w.fields.context == exchange_context::connect
                       ? QStringLiteral("Never shown in the monitor (part of opening the port)")
                       : QStringLiteral("Never shown in the monitor");
        return {};
    case Qt::ForegroundRole:
        if (failed)
            return QBrush(QColor(0xA0, 0x00, 0x00));
        if (hidden)
            return QBrush(QColor(0x70, 0x70, 0x70));
        return {};
    case Qt::BackgroundRole:
        return failed ? QVariant(QBrush(QColor(0xFF, 0xE0, 0xE0))) : QVariant();
    case Qt::FontRole:
        if (hidden) {
            QFont f;
            f.setItalic(true);
            return f;
        }
        return {};
    case failed_role:
        return failed;
    case not_in_monitor_role:
        return hidden;
    default:
        return {};
    }
}
