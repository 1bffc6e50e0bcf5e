// SPDX-License-Identifier: GPL-3.0-or-later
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

#include "bench/Bench_support.h"
#include "protocol/Ovax_proto.h"
#include "trace/Capture_file.h"
#include "trace/Exchange_decode.h"
#include "trace/Link_health.h"

// Builds the sample records once, then runs them through saving, opening, decoding and the health
// figures in turn. One stopwatch is restarted before each phase and its text taken straight after,
// which keeps checks and clean-up out of the times. A failed save or open ends the run with 1; the
// targets are only printed beside the results and do not affect the exit code.
int main()
{
    constexpr std::size_t capture_count = 100'000;
    constexpr std::size_t health_count = 1'000'000;
    std::vector<exchange_record> records;
    records.reserve(capture_count);
    for (std::size_t i = 0; i < capture_count; ++i)
        records.push_back(sample(i + 1));

    // The process id in the name keeps benchmarks running at the same time from overwriting each
    // other's file.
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
    // The size has to be taken here, while the file still exists; it is removed right after the
    // timed open.
    const auto file_bytes = std::filesystem::file_size(path);

    watch = stopwatch{};
    const capture_contents c = open_capture(path);
    const std::string open_time = watch.text();
    // Removed before the result is checked, so that a failed open leaves no file behind either.
    std::filesystem::remove(path);
    if (!c.ok() || c.records.size() != capture_count) {
        std::fprintf(stderr, "open failed: %s\n", c.error.c_str());
        return 1;
    }

    watch = stopwatch{};
    std::size_t text_bytes = 0;
    // The summed lengths are printed at the end, so the decoding has a visible result and cannot
    // be optimised away.
    for (const auto& r : records)
        text_bytes += decode(r).value.size();
    const std::string decode_time = watch.text();

    link_health health;
    watch = stopwatch{};
    // The index wraps, so the 100,000 records are fed in ten times over: i = 100,000 takes
    // records[0] again. This reaches a million without holding a million records in memory.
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
