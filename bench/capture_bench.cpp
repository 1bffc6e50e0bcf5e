// Captures, decoding and link health at the sizes a long session reaches: saving and
// opening 100,000 exchanges, decoding 100,000 records, and the health figures over a
// million records.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "protocol/Ovax_proto.h"
#include "trace/Capture_file.h"
#include "trace/Exchange_decode.h"
#include "trace/Link_health.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Wall time, and the process's own CPU time, which a machine busy with other work
// disturbs far less.
struct stopwatch {
    clock_type::time_point wall = clock_type::now();
    std::clock_t cpu = std::clock();
    double wall_ms() const { return std::chrono::duration<double, std::milli>(clock_type::now() - wall).count(); }
    double cpu_ms() const { return 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
    std::string text() const
    {
        char s[64];
        std::snprintf(s, sizeof s, "%8.1f ms (CPU %8.1f ms)", wall_ms(), cpu_ms());
        return s;
    }
};

// A session's mix: mostly checked word reads, some writes, identification block reads,
// and now and then a failure with its recovery.
exchange_record sample(std::uint64_t n)
{
    exchange_record r;
    r.number = n;
    r.start_us = 1'797'400'000'000'000 + static_cast<std::int64_t>(n) * 220'000;
    r.request_done_us = 4'200;
    r.first_answer_us = 1'000 + static_cast<std::int32_t>((n * 7919) % 9'000);
    r.last_answer_us = r.first_answer_us + 3'100;
    r.max_gap_us = 1'040;
    r.end_us = 215'000;
    const auto lo = static_cast<std::uint8_t>(n), hi = static_cast<std::uint8_t>(n >> 8);
    switch (n % 10) {
    case 0:
        r.op = exchange_op::word_write;
        r.command = 0x00;
        r.value = static_cast<std::uint16_t>(n);
        r.value_valid = true;
        r.bytes = {{0x12, 0x00, lo, hi, ovax_protocol::crc8({0x12, 0x00, lo, hi})}, {0x00, 0x01, 0x02, 0x03, 0x04}, {}};
        break;
    case 1:
        r.op = exchange_op::identification;
        r.command = 0x3F;
        r.length = 16;
        r.bytes = {{0x13, 0x3F, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFF},
                   {0x00, 'O', 'V', '-', '1', '2', '0', '0', 0x00, 'S', 'I', 'M', '0', '0', '0', '0', '1'},
                   {}};
        break;
    case 2:
        r.op = exchange_op::word_read;
        r.command = 0x3E;
        r.result = 1;
        r.recovery_cycles = 1;
        r.recovery_bytes = 1;
        r.bytes = {{0x13, 0x3E, 0x02, 0x03, 0xF0}, {0x00, lo, hi, 0x00}, {0xF0}};
        break;
    default:
        r.op = exchange_op::word_read;
        r.command = 0x3E;
        r.length = 2;
        r.bytes = {{0x13, 0x3E, 0x02, 0x03, 0xFF}, {0x00, lo, hi, ovax_protocol::crc8({0x13, 0x3E, lo, hi})}, {}};
        break;
    }
    return r;
}

} // namespace

int main()
{
    constexpr std::size_t capture_count = 100'000;
    constexpr std::size_t health_count = 1'000'000;
    std::vector<exchange_record> records;
    records.reserve(capture_count);
    for (std::size_t i = 0; i < capture_count; ++i)
        records.push_back(sample(i + 1));

    const auto path = (std::filesystem::temp_directory_path() /
                       ("brontel-capture-bench-" + std::to_string(::getpid()) + ".jsonl"))
                          .string();
    capture_header h;
    h.tool = capture_tool();
    h.port = "/dev/pts/3";
    h.model = {'O', 'V', '-', '1', '2', '0', '0'};
    h.serial_number = {'S', 'I', 'M', '0', '0', '0', '0', '1'};

    std::string error;
    stopwatch watch;
    if (!save_capture(path, h, records, existing_file::replace, error)) {
        std::fprintf(stderr, "save failed: %s\n", error.c_str());
        return 1;
    }
    const std::string save_time = watch.text();
    const auto file_bytes = std::filesystem::file_size(path);

    watch = stopwatch{};
    const capture_contents c = open_capture(path);
    const std::string open_time = watch.text();
    std::filesystem::remove(path);
    if (!c.ok() || c.records.size() != capture_count) {
        std::fprintf(stderr, "open failed: %s\n", c.error.c_str());
        return 1;
    }

    watch = stopwatch{};
    std::size_t text_bytes = 0;
    for (const auto& r : records)
        text_bytes += decode(r).value.size();
    const std::string decode_time = watch.text();

    link_health health;
    watch = stopwatch{};
    for (std::size_t i = 0; i < health_count; ++i)
        health.add(records[i % capture_count]);
    const std::string health_time = watch.text();
    watch = stopwatch{};
    const std::string text = health.text();
    const double text_us = watch.wall_ms() * 1000.0;

    std::printf("capture of %zu exchanges: %.1f MB, %.0f bytes a line\n", capture_count,
                static_cast<double>(file_bytes) / 1e6, static_cast<double>(file_bytes) / capture_count);
    std::printf("  save   %s  (target < 1000 ms)\n", save_time.c_str());
    std::printf("  open   %s  (target < 1000 ms)\n", open_time.c_str());
    std::printf("decode %zu records:          %s (%zu value characters)\n", capture_count, decode_time.c_str(),
                text_bytes);
    std::printf("link health, %zu records:  %s; text in %.1f us:\n  %s\n", health_count, health_time.c_str(),
                text_us, text.c_str());
    std::printf("sizeof(exchange_record) = %zu bytes, plus its three byte vectors' heap blocks\n",
                sizeof(exchange_record));
    return 0;
}
