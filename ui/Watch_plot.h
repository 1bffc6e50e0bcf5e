// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include <QString>

#include "trace/Watch_data.h"

class QCPAxis;
class QCPGraph;
class QCPItemStraightLine;
class QCustomPlot;
class QWidget;

// The plot of a watch: one graph per register, one value axis per unit, time along the
// bottom (absolute, or relative to the watch's start), two markers. A failed poll is a
// gap in its graph with a mark at the last good value, never a line through it. Keys
// are seconds since 1970; values are the registers' scaled values.
class watch_plot {
public:
    explicit watch_plot(QWidget* parent);

    QCustomPlot* widget() const { return plot; }

    // Graphs and axes for the subject's registers; drops all data.
    void reset(const watch_subject& s);
    // Data only: the caller replots when it wants to show them.
    void add(const watch_sample& x);
    // Drops every point older than key (the store's oldest kept sample).
    void drop_before(double key);
    // Moves the time axis to end at the newest point, keeping its width, and fits the
    // value axes to what is then visible.
    void follow();
    void fit_values();
    void replot();

    void set_relative_time(bool relative);
    bool relative_time() const { return relative; }
    // Markers 0 and 1 at a key; none hides one.
    void set_marker(int which, std::optional<double> key);
    std::optional<double> marker(int which) const { return markers_at[static_cast<std::size_t>(which)]; }
    // "A 12.500 s  B 13.250 s  ΔT 0.750 s  VOUT [V] Δ 0.012 ..." (empty without both markers).
    QString marker_text() const;

    // The legend's name of a register's graph ("VOUT [V]").
    QString legend_name(std::uint8_t code) const;
    std::size_t points(std::uint8_t code) const;
    std::size_t failed_marks(std::uint8_t code) const;
    // The time axis's range, seconds since 1970.
    double visible_from() const;
    double visible_to() const;
    // Time axis text of a key as the plot labels it now.
    QString time_text(double key) const;

private:
    struct series {
        QCPGraph* graph = nullptr;
        QCPGraph* failures = nullptr;
        std::optional<double> last_good;
    };
    QCPAxis* axis_for(const std::string& unit);
    std::optional<double> value_near(const series& s, double key) const;

    QCustomPlot* plot;
    watch_subject subject;
    std::map<std::uint8_t, series> graphs;
    std::map<std::string, QCPAxis*> axes;
    std::array<QCPItemStraightLine*, 2> lines{};
    std::array<std::optional<double>, 2> markers_at{};
    bool relative = false;
    double origin = 0;
    double newest = 0;
    bool has_points = false;
};
