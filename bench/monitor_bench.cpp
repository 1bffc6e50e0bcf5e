// SPDX-License-Identifier: GPL-3.0-or-later
// The monitor's notation alone, then rendering into the traffic monitor: 10,000 logged
// transactions into a monitor that already holds 100,000 lines, then the window's
// response with a million lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <malloc.h>

#include <QPlainTextEdit>
#include <QScrollBar>

#include "trace/Monitor_text.h"
#include "ui/Main.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point t0)
{
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Resident memory once the allocator has handed back what is free.
double rss_mib()
{
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long value = 0;
        if (key == "VmRSS:" && status >> value)
            return static_cast<double>(value) / 1024.0;
    }
    return -1;
}

// A timed word read with checksums: five bytes out, four answers, nothing trailing.
void log_word_reads(ovax_protocol& engine, int count)
{
    for (int i = 0; i < count; ++i)
        engine.transaction_log.push_back(transaction{
            {0x13, 0x3E, 0x02, 0x03, 0xFF},
            {0x00, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x5A},
            {}});
}

// The notation of 10,000 word reads into one text, as UpdateMonitor builds it, without
// any widget: the best of a few rounds.
void time_formatting()
{
    ovax_protocol engine;
    log_word_reads(engine, 10'000);
    const std::deque<transaction> log = engine.transaction_log;
    double best = 1e9;
    std::size_t size = 0;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = clock_type::now();
        std::string out;
        for (const transaction& t : log) {
            if (!out.empty())
                out += '\n';
            append_monitor_lines(out, t, monitor_layout::interleaved);
        }
        best = std::min(best, ms_since(t0));
        size = out.size();
    }
    std::printf("notation of 10,000 transactions: %.2f ms (%.0f ns a transaction, %zu characters)\n",
                best, best * 1e6 / 10'000, size);
}

// Renders count transactions in calls of batch each, as a long session would.
void fill(TCommandFrm& w, int count, int batch)
{
    for (int done = 0; done < count; done += batch) {
        log_word_reads(w.engine, std::min(batch, count - done));
        w.UpdateMonitor();
    }
    QCoreApplication::processEvents();
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    time_formatting();

    brontel_application app(argc, argv);
    TCommandFrm w;
    w.engine.set_modes(true, true);
    w.show();
    QCoreApplication::processEvents();

    // 33,334 transactions of three lines each: a monitor of 100,002 lines.
    fill(w, 33'334, 100);
    const int lines_before = w.MonMem->blockCount();
    const qsizetype chars_before = w.MonMem->document()->characterCount();
    const double rss_before = rss_mib();

    log_word_reads(w.engine, 10'000);
    const auto t0 = clock_type::now();
    w.UpdateMonitor();
    QCoreApplication::processEvents(); // the layout and paint the append causes
    const double render_ms = ms_since(t0);
    const double rss_after = rss_mib();
    const qsizetype chars_added = w.MonMem->document()->characterCount() - chars_before;

    std::printf("monitor of %d lines; 10,000 transactions rendered in one call (notation and text area): %.1f ms\n",
                lines_before, render_ms);
    std::printf("lines added: %d, characters added: %lld (%.1f MiB as UTF-16)\n",
                w.MonMem->blockCount() - lines_before, static_cast<long long>(chars_added),
                static_cast<double>(chars_added) * 2 / (1024.0 * 1024.0));
    std::printf("resident memory: %.1f MiB before, %.1f MiB after (+%.1f MiB, %.0f bytes a line)\n",
                rss_before, rss_after, rss_after - rss_before, (rss_after - rss_before) * 1024 * 1024 / 30000);

    // A million lines: one more command's rendering and a jump through the text.
    fill(w, 333'334 - 43'334, 1000);
    std::printf("monitor of %d lines, resident memory %.1f MiB\n", w.MonMem->blockCount(), rss_mib());
    log_word_reads(w.engine, 1);
    auto t1 = clock_type::now();
    w.UpdateMonitor();
    QCoreApplication::processEvents();
    std::printf("one more transaction: %.2f ms\n", ms_since(t1));
    t1 = clock_type::now();
    w.MonMem->verticalScrollBar()->setValue(0);
    QCoreApplication::processEvents();
    w.MonMem->verticalScrollBar()->setValue(w.MonMem->verticalScrollBar()->maximum() / 2);
    QCoreApplication::processEvents();
    w.MonMem->verticalScrollBar()->setValue(w.MonMem->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    std::printf("scrolling to the top, the middle and the end: %.2f ms\n", ms_since(t1));
    t1 = clock_type::now();
    w.Clear1->trigger();
    QCoreApplication::processEvents();
    std::printf("clearing: %.1f ms\n", ms_since(t1));
    return 0;
}
