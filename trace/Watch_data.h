// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trace/Capture_file.h"
#include "trace/Register_map.h"
#include "trace/Watch_poller.h"

// The samples of a watch and what is computed from them, shared by the watch window and
// brontel-cli: the store with its statistics, and the CSV both of them write.

// What a watch is of: the supply, the map and the registers, for the CSV's header.
struct watch_subject {
    std::string tool = capture_tool(); // the program and version that writes the CSV
    std::string port;
    std::string model;
    std::string serial_number;
    std::string firmware;                     // as the window shows it: "05.01"
    std::shared_ptr<const register_map> map;  // may be null
    std::vector<std::uint8_t> codes;
    std::int64_t start_us = 0;  // the watch's start, for the elapsed column
};

// The register's name and unit as every view of a watch shows them (the map's, else the
// decoder's name of the command and no unit): "VOUT [V]".
std::string series_name(const watch_subject& s, std::uint8_t code);
std::string series_unit(const watch_subject& s, std::uint8_t code);
std::string series_label(const watch_subject& s, std::uint8_t code);

// Statistics of one register's samples over a span of time.
struct series_stats {
    std::uint64_t samples = 0;                   // polls in the span
    std::uint64_t failed = 0;                    // of which failed
    std::optional<double> last, min, max, mean;  // scaled values of the good polls
    std::optional<double> interval_ms;           // mean time from one poll to the next
    std::optional<double> jitter_ms;             // standard deviation of that time
};

// The samples of a watch, oldest first, up to a capacity; the oldest go when it is full.
class watch_store {
public:
    explicit watch_store(std::size_t capacity = 1'000'000) : cap(capacity) {}

    void add(const watch_sample& s);
    std::size_t size() const { return samples.size(); }
    std::size_t capacity() const { return cap; }
    const watch_sample& operator[](std::size_t i) const { return samples[i]; }
    void clear() { samples.clear(); }
    // Bytes the store takes per sample it can hold.
    static constexpr std::size_t bytes_per_sample() { return sizeof(watch_sample); }

    // Per register, over samples with from_us <= time_us <= to_us.
    std::map<std::uint8_t, series_stats> stats(const watch_subject& s, std::int64_t from_us, std::int64_t to_us) const;

private:
    std::size_t cap;
    std::deque<watch_sample> samples;
};

// The CSV of a watch: '#' lines naming the tool, the supply, the map and each register's
// unit and scaling, then a header row and one row per poll:
//   time,elapsed_s,register,code,raw,scaled,unit,result
// A failed poll has empty raw and scaled cells and its result code.
std::string watch_csv_header(const watch_subject& s);
std::string watch_csv_row(const watch_subject& s, const watch_sample& x);

// Writes the CSV while a watch runs, every sample, without a cap.
class watch_csv_writer {
public:
    watch_csv_writer() = default;
    ~watch_csv_writer();
    watch_csv_writer(const watch_csv_writer&) = delete;
    watch_csv_writer& operator=(const watch_csv_writer&) = delete;

    // Creates the file and writes the header; false with error() when it exists and
    // `existing` is refuse, or cannot be written.
    bool open(const std::string& path, const watch_subject& s, existing_file existing);
    bool append(const watch_sample& x);
    // Hands what is written so far to the system (after each batch of a live watch).
    bool flush();
    bool close();
    bool is_open() const { return file != nullptr; }
    const std::string& error() const { return message; }

private:
    std::FILE* file = nullptr;
    watch_subject subject;
    std::string path_;
    std::string message;
};

// The whole store at once (the window's "Export CSV…").
bool export_watch_csv(const std::string& path, const watch_subject& s, const watch_store& store, existing_file existing,
                      std::string& error);
