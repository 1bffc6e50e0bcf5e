// SPDX-License-Identifier: GPL-3.0-or-later
#include "trace/Watch_data.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "trace/Exchange_decode.h"

// Resolves names, units and scaled values for watched registers, keeps recent samples in a bounded
// store, reduces a time range of them to figures per register, and writes them as CSV. Lookups go
// through the subject's map, and the code also copes with having none. The header and row
// functions only build text; the writer puts the header out on opening, then one row per append,
// using the subject it was opened with. A whole store is exported through that same writer. Write
// failures come back as false with a message.
std::string series_name(const watch_subject& s, std::uint8_t code)
{
    // Only the name is used, so the raw word passed here does not matter.
    return register_value(s.map.get(), code, 0).name;
}

std::string series_unit(const watch_subject& s, std::uint8_t code)
{
    // No map and a code the map does not list end the same way: an empty unit.
    const word_register* r = s.map ? s.map->find(code) : nullptr;
    return r ? r->unit : std::string();
}

std::string series_label(const watch_subject& s, std::uint8_t code)
{
    const std::string unit = series_unit(s, code);
    return series_name(s, code) + (unit.empty() ? "" : " [" + unit + "]");
}

void watch_store::add(const watch_sample& s)
{
    // With a capacity of 0 the test below would hold for an empty store and pop from nothing.
    if (cap == 0)
        return;
    // The oldest sample makes room first: at capacity 3, adding 4 to 1, 2, 3 leaves 2, 3, 4.
    if (samples.size() >= cap)
        samples.pop_front();
    samples.push_back(s);
}

// One pass over the samples from from_us to to_us, both included. Samples must have been added in
// time order: the start is found by binary search and the loop stops at the first later one.
std::map<std::uint8_t, series_stats> watch_store::stats(const watch_subject& s, std::int64_t from_us,
                                                        std::int64_t to_us) const
{
    struct running {
        series_stats out;
        double sum = 0;
        std::uint64_t good = 0;
        // Negative until the code's first sample in the range, which therefore gives no interval.
        std::int64_t previous_us = -1;
        double dt_sum = 0, dt_sq = 0;
        std::uint64_t dt_n = 0;
    };
    std::map<std::uint8_t, running> acc;
    const auto first = std::lower_bound(samples.begin(), samples.end(), from_us,
                                        [](const watch_sample& x, std::int64_t t) { return x.time_us < t; });
    for (auto it = first; it != samples.end() && it->time_us <= to_us; ++it) {
        running& r = acc[it->code];
        ++r.out.samples;
        if (r.previous_us >= 0) {
            const double dt = static_cast<double>(it->time_us - r.previous_us) / 1000.0;
            r.dt_sum += dt;
            r.dt_sq += dt * dt;
            ++r.dt_n;
        }
        // Set before the result is looked at, so failed samples count towards the interval and
        // jitter, though not towards the values.
        r.previous_us = it->time_us;
        if (!it->ok()) {
            ++r.out.failed;
            continue;
        }
        const double v = register_value(s.map.get(), it->code, it->raw).scaled;
        r.out.last = v;
        r.out.min = r.out.min ? std::min(*r.out.min, v) : v;
        r.out.max = r.out.max ? std::max(*r.out.max, v) : v;
        r.sum += v;
        ++r.good;
    }
    std::map<std::uint8_t, series_stats> out;
    for (auto& [code, r] : acc) {
        if (r.good)
            r.out.mean = r.sum / static_cast<double>(r.good);
        // Jitter is the standard deviation of the intervals, from their sum and sum of squares.
        // Intervals of 100 and 120 ms give mean 110 and sqrt(12200 - 12100) = 10 ms. Rounding can
        // take the difference just below zero, hence the max before the root.
        if (r.dt_n) {
            const double mean = r.dt_sum / static_cast<double>(r.dt_n);
            r.out.interval_ms = mean;
            r.out.jitter_ms = std::sqrt(std::max(0.0, r.dt_sq / static_cast<double>(r.dt_n) - mean * mean));
        }
        out[code] = r.out;
    }
    return out;
}

namespace {

std::string number_text(double v)
{
    char b[40];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

// A CSV cell: quoted when it holds a separator, a quote or a line break.
std::string cell(const std::string& s)
{
    if (s.find_first_of(",\"\r\n") == std::string::npos)
        return s;
    std::string q = "\"";
    // Quotes inside are doubled: a"b becomes "a""b".
    for (char c : s)
        q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

// A '#' line: no line break may end it early.
std::string comment(const std::string& s)
{
    std::string t = s;
    std::replace_if(
        t.begin(), t.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return "# " + t + "\n";
}

}  // namespace

std::string watch_csv_header(const watch_subject& s)
{
    std::string h = comment(s.tool + " watch");
    h += comment("supply: model " + s.model + ", serial number " + s.serial_number + ", firmware " + s.firmware +
                 ", port " + s.port);
    if (s.map)
        h += comment("map: " + s.map->name + (s.map->source.empty() ? "" : " (" + s.map->source + ")"));
    else
        h += comment("map: none (raw words)");
    for (std::uint8_t code : s.codes) {
        const word_register* r = s.map ? s.map->find(code) : nullptr;
        std::string line = "register " + series_name(s, code) + " (" + hex_byte(code) + "): ";
        if (r)
            line += "scaled = " + std::string(r->is_signed ? "signed raw" : "raw") + " * " + number_text(r->factor) +
                    " / " + number_text(r->divisor) + " + " + number_text(r->offset) + ", unit " +
                    (r->unit.empty() ? std::string("none") : r->unit);
        else
            line += "scaled = raw, unit none";
        h += comment(line);
    }
    // The row function must write its cells in this same order.
    h += "time,elapsed_s,register,code,raw,scaled,unit,result\n";
    return h;
}

std::string watch_csv_row(const watch_subject& s, const watch_sample& x)
{
    // Rounds down for times before 1970 too, so the microseconds stay within 0 to 999999: -1 gives
    // second -1 and 999999 microseconds.
    const std::int64_t secs = x.time_us >= 0 ? x.time_us / 1'000'000 : (x.time_us - 999'999) / 1'000'000;
    const auto micros = static_cast<int>(x.time_us - secs * 1'000'000);
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm parts{};
#ifdef _WIN32
    // The two platforms take these arguments in opposite order.
    gmtime_s(&parts, &t);
#else
    gmtime_r(&t, &parts);
#endif
    // Can be negative. The sign is printed apart, as whole seconds of 0 would lose it: -500000
    // becomes -0.500000.
    const std::int64_t elapsed = x.time_us - s.start_us;
    const word_value v = register_value(s.map.get(), x.code, x.raw);
    char head[96];
    std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ,%s%lld.%06lld,", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros,
                  elapsed < 0 ? "-" : "", static_cast<long long>(std::llabs(elapsed) / 1'000'000),
                  static_cast<long long>(std::llabs(elapsed) % 1'000'000));
    std::string row = head;
    row += cell(v.name);
    row += ',';
    row += hex_byte(x.code);
    row += ',';
    // A failed sample leaves raw and scaled empty but keeps both separators, so the later columns
    // stay in place.
    if (x.ok()) {
        row += std::to_string(x.raw);
        row += ',';
        const word_register* r = s.map ? s.map->find(x.code) : nullptr;
        row += format_scaled(v.scaled, r ? r->decimals : 0);
    } else {
        row += ',';
    }
    row += ',';
    row += cell(v.unit);
    row += ',';
    row += std::to_string(x.result);
    row += '\n';
    return row;
}

watch_csv_writer::~watch_csv_writer()
{
    close();
}

bool watch_csv_writer::open(const std::string& path, const watch_subject& s, existing_file existing)
{
    close();
    // Cleared after the close above, so a failure to close the previous file does not linger as
    // this one's error.
    message.clear();
    file = create_output_file(path, existing, message);
    if (!file)
        return false;
    // Rows are small and many: write them out in large blocks.
    std::setvbuf(file, nullptr, _IOFBF, 1 << 20);
    path_ = path;
    subject = s;
    const std::string h = watch_csv_header(s);
    // Flushed at once, so an unwritable file shows up here and not rows later.
    if (std::fwrite(h.data(), 1, h.size(), file) != h.size() || std::fflush(file) != 0) {
        message = "cannot write '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

// True means the stream took the row, perhaps only into its buffer; a full disk may surface at a
// later append, flush or close.
bool watch_csv_writer::append(const watch_sample& x)
{
    if (!file) {
        message = "no CSV file is open";
        return false;
    }
    const std::string row = watch_csv_row(subject, x);
    if (std::fwrite(row.data(), 1, row.size(), file) != row.size()) {
        message = "cannot write '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool watch_csv_writer::flush()
{
    if (file && std::fflush(file) != 0) {
        message = "cannot write '" + path_ + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool watch_csv_writer::close()
{
    if (!file)
        return true;
    const bool ok = std::fclose(file) == 0;
    // The stream is gone even when fclose fails, and closing it twice would be undefined.
    file = nullptr;
    if (!ok)
        message = "cannot write '" + path_ + "': " + std::strerror(errno);
    return ok;
}

bool export_watch_csv(const std::string& path, const watch_subject& s, const watch_store& store, existing_file existing,
                      std::string& error)
{
    watch_csv_writer w;
    if (!w.open(path, s, existing)) {
        error = w.error();
        return false;
    }
    for (std::size_t i = 0; i < store.size(); ++i)
        if (!w.append(store[i])) {
            error = w.error();
            return false;
        }
    // Closing writes out the last buffered rows. Done here because the destructor drops the
    // result.
    if (!w.close()) {
        error = w.error();
        return false;
    }
    return true;
}
