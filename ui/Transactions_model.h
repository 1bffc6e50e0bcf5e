// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractTableModel>

#include "protocol/Exchange_record.h"
#include "trace/Exchange_decode.h"
#include "trace/Register_map.h"

// The exchanges of a run (or of an opened capture) as table rows. Records are kept
// compactly, their bytes in one shared pool, and decoded only for the rows a view asks
// about; a long session therefore costs little more than its bytes. The filter is an
// index list kept here too, so that a million rows filter in one pass.
class transactions_model : public QAbstractTableModel {
    Q_OBJECT
public:
    enum column : int { number, time_of_day, since_previous, operation, command, value, checksum, result, latency,
                        column_count };
    // Roles beside Qt's: true for a row whose exchange failed (result or checksum), and
    // for one the traffic monitor never showed (the engine discarded it unrendered, as an
    // open does with its first recovery and firmware read).
    enum extra_role : int { failed_role = Qt::UserRole + 1, not_in_monitor_role };

    struct filter {
        bool errors_only = false;
        std::optional<std::uint8_t> command; // only exchanges whose frame carries this code
        bool operator==(const filter&) const = default;
    };

    explicit transactions_model(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Adds rows at the end, in one insertion for the whole batch.
    void append(const std::vector<exchange_record>& records);
    void append(const exchange_record& r);
    // Replaces every row.
    void assign(const std::vector<exchange_record>& records);
    void clear();

    // Stored rows [first, end) were discarded without ever reaching the monitor.
    void mark_not_in_monitor(std::size_t first, std::size_t end);

    // The register map the words are shown with (none: raw words only).
    void set_map(std::shared_ptr<const register_map> m);
    const std::shared_ptr<const register_map>& map() const { return words; }

    void set_filter(const filter& f);
    const filter& current_filter() const { return shown; }

    // Every record held, filtered or not, and one of them by its visible row.
    std::size_t size() const { return rows.size(); }
    exchange_record record_at(std::size_t stored) const;
    std::vector<exchange_record> records() const;
    exchange_record record(int visible_row) const { return record_at(stored_row(visible_row)); }
    // The command codes held, for the filter's choices.
    std::vector<std::uint8_t> commands() const;
    // Bytes the rows take, their byte pool included.
    std::size_t memory_bytes() const;

private:
    // One exchange_record without its vectors: its fields as they are (whatever the
    // record's field list holds), its bytes in `pool` at `offset`.
    struct row {
        exchange_fields fields;
        std::uint64_t offset;
        std::uint32_t sent_len, answers_len, after_len;
        std::uint8_t frame_command;  // command_of(), valid when has_frame_command
        std::uint8_t flags;
    };
    enum : std::uint8_t { failed_flag = 1, has_frame_command_flag = 2, not_in_monitor_flag = 4 };

    row make_row(const exchange_record& r);
    void commit(std::vector<row>& added);
    // What the filter looks at, two bytes a row in one block: the failed flag, whether
    // the frame carries a command, and its code.
    static std::uint16_t filter_key(const row& r);
    bool matches(std::uint16_t key) const;
    std::size_t stored_row(int visible_row) const { return filtered ? visible_rows[visible_row] : visible_row; }
    const decoded_exchange& decoded(std::size_t stored) const;
    QVariant display(const row& r, std::size_t stored, int column) const;

    // A deque grows without moving what it holds: no pause while a long run doubles.
    std::deque<row> rows;
    std::vector<std::uint8_t> pool;
    filter shown;
    bool filtered = false;
    std::vector<std::uint16_t> keys;         // filter_key of every stored row
    std::vector<std::uint32_t> visible_rows; // stored rows that pass the filter, when filtered

    std::shared_ptr<const register_map> words;

    // A view asks for every column of a row in turn: decode it once.
    mutable std::size_t cached_row = SIZE_MAX;
    mutable decoded_exchange cached;
};
