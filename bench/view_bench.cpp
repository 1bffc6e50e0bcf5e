// SPDX-License-Identifier: GPL-3.0-or-later
// The transactions view at a long session's size: a million exchanges in its model and
// on screen (offscreen platform), then appending, scrolling and filtering.
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QApplication>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>

#include "bench/Bench_support.h"
#include "ui/Transactions_model.h"

namespace {

constexpr std::size_t total = 1'000'000;
// Has to divide the total evenly, because the fill loop adds whole batches: 1'000'000 / 10'000
// makes exactly 100.
constexpr std::size_t batch = 10'000;

// --observed: the records a spy makes of another program's link.
bool observed = false;

std::vector<exchange_record> batch_from(std::size_t first)
{
    std::vector<exchange_record> v;
    v.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i) {
        v.push_back(sample(first + i));
        v.back().observed = observed;
    }
    return v;
}

// The view brought up to date and painted, as after a user's action.
void settle(QTableView& view)
{
    // Pending events go first so that the view has taken in the model's changes. The repaint then
    // paints immediately, where an update would only schedule it, so the cost falls inside the
    // caller's stopwatch.
    QCoreApplication::processEvents();
    view.viewport()->repaint();
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    observed = app.arguments().contains("--observed");
    transactions_model model;
    QTableView view;
    view.resize(900, 400);
    view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    view.setModel(&model);
    view.show();

    // Filled batch by batch as a session would; the records are made outside the timing.
    double append_max = 0, append_sum = 0;
    std::size_t batches = 0;
    stopwatch fill;
    for (std::size_t n = 1; n <= total; n += batch) {
        const auto records = batch_from(n);
        stopwatch watch;
        model.append(records);
        settle(view);
        append_max = std::max(append_max, watch.wall_ms());
        append_sum += watch.wall_ms();
        ++batches;
    }
    std::printf("model of %zu exchanges, filled in %zu batches of %zu: %s in all\n", model.size(), batches, batch,
                fill.text().c_str());
    std::printf("  append %zu (with the view's update):  mean %6.2f ms, worst %6.2f ms  (target < 100 ms)\n", batch,
                append_sum / static_cast<double>(batches), append_max);

    const double per = static_cast<double>(model.memory_bytes()) / static_cast<double>(model.size());
    std::size_t byte_count = 0;
    for (std::size_t n = 1; n <= 1000; ++n) {
        const auto r = sample(n);
        byte_count += r.bytes.first.size() + r.bytes.second.size() + r.bytes.third.size();
    }
    const double bytes_per = static_cast<double>(byte_count) / 1000.0;
    std::printf("  memory: %.1f bytes an exchange, of which %.1f its own bytes: %.1f besides  (target < 200)\n", per,
                bytes_per, per - bytes_per);

    // Jumps across the whole table and steps of a page, each painted.
    QScrollBar* bar = view.verticalScrollBar();
    double scroll_max = 0;
    const int positions[] = {0, bar->maximum() / 2, bar->maximum(), 1, bar->maximum() / 3, bar->maximum() - 40};
    for (int p : positions) {
        for (int step = 0; step < 5; ++step) {
            stopwatch watch;
            bar->setValue(p + step * bar->pageStep());
            settle(view);
            scroll_max = std::max(scroll_max, watch.wall_ms());
        }
    }
    std::printf("  scroll and paint: worst %6.2f ms of %zu moves  (target < 50 ms)\n", scroll_max,
                std::size(positions) * 5);

    struct case_ {
        const char* name;
        transactions_model::filter f;
    };
    const case_ cases[] = {{"errors only", {true, std::nullopt}},
                           {"command 0x3F", {false, std::uint8_t{0x3F}}},
                           {"errors with 0x3E", {true, std::uint8_t{0x3E}}},
                           {"all again", {}}};
    for (const auto& c : cases) {
        stopwatch watch;
        model.set_filter(c.f);
        settle(view);
        std::printf("  filter %-17s %8zu rows in %s  (target < 50 ms)\n", c.name, static_cast<std::size_t>(model.rowCount()),
                    watch.text().c_str());
    }
    return 0;
}
