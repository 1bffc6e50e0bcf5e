// SPDX-License-Identifier: GPL-3.0-or-later
// The watch at its limits: the plot with 8 registers of 125,000 samples each (one live
// update, a pan, a zoom, offscreen), the memory a sample takes, the CSV of a million
// samples, and the poller's untimed rate against the engine's own loop on a 9600-baud
// line to the simulated supply.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <QApplication>

#include "bench/Bench_support.h"
#include "sim/Pty_supply.h"
#include "trace/Watch_data.h"
#include "trace/Watch_poller.h"
#include "ui/Plot.h"
#include "ui/Watch_plot.h"

namespace {

constexpr std::size_t registers = 8;
constexpr std::size_t per_register = 125'000;

long resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* const map_yaml = R"(name: bench
registers:
  - {code: 0x21, name: VOUT1, divisor: 1000, unit: V, decimals: 3}
  - {code: 0x22, name: VOUT2, divisor: 1000, unit: V, decimals: 3}
  - {code: 0x23, name: IOUT1, divisor: 1000, unit: A, decimals: 3}
  - {code: 0x24, name: IOUT2, divisor: 1000, unit: A, decimals: 3}
  - {code: 0x25, name: TEMP1, signed: true, divisor: 10, unit: °C, decimals: 1}
  - {code: 0x26, name: TEMP2, signed: true, divisor: 10, unit: °C, decimals: 1}
  - {code: 0x27, name: FAN, unit: rpm}
  - {code: 0x28, name: STATUS}
)";

watch_sample sample_at(std::size_t i)
{
    const auto code = static_cast<std::uint8_t>(0x21 + i % registers);
    const std::int64_t t =
        1'798'848'000'000'000 + static_cast<std::int64_t>(i) * 5'000 / static_cast<std::int64_t>(registers);
    const auto raw = static_cast<std::uint16_t>(12000 + 500 * std::sin(static_cast<double>(i) / 997.0) +
                                                static_cast<double>(i % registers) * 100);
    // One poll in a thousand fails.
    return {t, raw, code, static_cast<std::int8_t>(i % 1000 == 999 ? err_timeout : 0)};
}

struct rates {
    double engine = 0, poller = 0;
};

rates polling_rates(long line_rate)
{
    supply_config cfg;
    cfg.bus_timered = false;
    cfg.words[0x21] = 12034;
    pty_supply_options opt;
    opt.line_rate = line_rate;
    pty_supply supply(cfg, opt);
    ovax_protocol e;
    e.set_modes(false, false);
    if (!e.connect(supply.slave_path())) {
        std::fprintf(stderr, "watch_bench: no supply on %s\n", supply.slave_path().c_str());
        return {};
    }
    constexpr int reads = 400;
    rates r;
    {
        stopwatch w;
        for (int i = 0; i < reads; ++i) {
            std::uint16_t v = 0;
            e.word_command(0x21, true, v);
            e.transaction_log.clear();
        }
        r.engine = reads / (w.wall_ms() / 1000.0);
    }
    {
        watch_poller p(e);
        std::size_t got = 0;
        stopwatch w;
        p.start({{0x21}, std::chrono::microseconds(0), reads});
        while (!p.finished())
            got += p.wait_take(std::chrono::milliseconds(50)).samples.size();
        const double ms = w.wall_ms();
        p.stop();
        got += p.take().samples.size();
        r.poller = static_cast<double>(got) / (ms / 1000.0);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    watch_subject s;
    s.map = std::make_shared<const register_map>(parse_register_map(map_yaml, "bench.yaml").map);
    for (std::size_t i = 0; i < registers; ++i)
        s.codes.push_back(static_cast<std::uint8_t>(0x21 + i));
    s.start_us = sample_at(0).time_us;

    QWidget window;
    window.resize(1280, 800);
    watch_plot plot(&window);
    plot.widget()->resize(1280, 800);
    window.show();
    plot.reset(s);
    watch_store store;

    const long before = resident_bytes();
    const std::size_t total = registers * per_register;
    for (std::size_t i = 0; i < total; ++i) {
        const watch_sample x = sample_at(i);
        store.add(x);
        plot.add(x);
    }
    const long after = resident_bytes();
    // The whole run on screen.
    plot.widget()->xAxis->setRange(static_cast<double>(store[0].time_us) / 1e6,
                                   static_cast<double>(store[store.size() - 1].time_us) / 1e6);
    plot.fit_values();
    plot.widget()->replot(QCustomPlot::rpImmediateRefresh);

    std::vector<double> update, pan, zoom;
    std::size_t next = total;
    for (int k = 0; k < 30; ++k) {
        stopwatch w;
        for (std::size_t i = 0; i < registers; ++i) {
            const watch_sample x = sample_at(next++);
            store.add(x);
            plot.add(x);
        }
        plot.drop_before(static_cast<double>(store[0].time_us) / 1e6);
        plot.follow();
        plot.widget()->replot(QCustomPlot::rpImmediateRefresh);
        update.push_back(w.wall_ms());
    }
    for (int k = 0; k < 30; ++k) {
        stopwatch w;
        const double width = plot.widget()->xAxis->range().size();
        plot.widget()->xAxis->moveRange(k % 2 ? width / 20 : -width / 20);
        plot.fit_values();
        plot.widget()->replot(QCustomPlot::rpImmediateRefresh);
        pan.push_back(w.wall_ms());
    }
    for (int k = 0; k < 30; ++k) {
        stopwatch w;
        plot.widget()->xAxis->scaleRange(k % 2 ? 1.25 : 0.8, plot.widget()->xAxis->range().center());
        plot.fit_values();
        plot.widget()->replot(QCustomPlot::rpImmediateRefresh);
        zoom.push_back(w.wall_ms());
    }

    // To the temporary folder's disk, and to memory (the tool's own share of the time).
    auto export_to = [&](const char* folder, std::string& error) {
        std::string dir = std::string(folder) + "/watch-bench-XXXXXX";
        if (!mkdtemp(dir.data()))
            return stopwatch{};
        const std::string csv = dir + "/watch.csv";
        stopwatch w;
        if (!export_watch_csv(csv, s, store, existing_file::replace, error))
            error = "FAILED: " + error;
        const stopwatch done = w;
        std::printf("%s", "");
        std::remove(csv.c_str());
        rmdir(dir.c_str());
        return done;
    };
    std::string error_disk, error_memory;
    stopwatch disk_start;
    export_to("/tmp", error_disk);
    const std::string disk_text = disk_start.text();
    stopwatch memory_start;
    export_to("/dev/shm", error_memory);
    const std::string memory_text = memory_start.text();

    const rates r = polling_rates(9600);
    const rates fast = polling_rates(0);

    std::printf("watch_bench: %zu registers x %zu samples, offscreen %dx%d\n", registers, per_register,
                plot.widget()->width(), plot.widget()->height());
    std::printf("  live update (8 samples, follow, replot)  median %6.1f ms  max %6.1f ms   (target <= 20 ms)\n",
                median(update), *std::max_element(update.begin(), update.end()));
    std::printf("  pan                                      median %6.1f ms  max %6.1f ms   (target <= 50 ms)\n",
                median(pan), *std::max_element(pan.begin(), pan.end()));
    std::printf("  zoom                                     median %6.1f ms  max %6.1f ms   (target <= 50 ms)\n",
                median(zoom), *std::max_element(zoom.begin(), zoom.end()));
    std::printf("  memory: %.1f bytes per sample resident (store %zu + plot point %zu)   (target <= 32)\n",
                static_cast<double>(after - before) / static_cast<double>(total), watch_store::bytes_per_sample(),
                sizeof(QCPGraphData));
    std::printf("  CSV export of %zu samples to /tmp:     %s %s  (target < 2000 ms)\n", store.size(), disk_text.c_str(),
                error_disk.c_str());
    std::printf("  CSV export of %zu samples to /dev/shm: %s %s\n", store.size(), memory_text.c_str(),
                error_memory.c_str());
    std::printf("  untimed polling at 9600 baud: engine loop %.1f reads/s, poller %.1f reads/s (%+.1f %%)   "
                "(target within 5 %%)\n",
                r.engine, r.poller, r.engine > 0 ? 100.0 * (r.poller - r.engine) / r.engine : 0.0);
    std::printf("  untimed polling, unpaced line:  engine loop %.1f reads/s, poller %.1f reads/s (%+.1f %%)\n", fast.engine,
                fast.poller, fast.engine > 0 ? 100.0 * (fast.poller - fast.engine) / fast.engine : 0.0);
    return 0;
}
