// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Watch_plot.h"

#include <cmath>
#include <limits>

#include <QDateTime>

#include "ui/Plot.h"

namespace {

// Seconds since the watch's start, ticks at round steps from there.
class relative_ticker : public QCPAxisTicker {
public:
    // The origin is copied, so a ticker does not notice when the plot's origin changes; reset()
    // installs a new one for that reason.
    explicit relative_ticker(double from) : origin(from) {}

protected:
    QVector<double> createTickVector(double step, const QCPRange& range) override
    {
        QVector<double> ticks;
        // A step of zero would divide by zero below.
        if (step <= 0)
            return ticks;
        // Ticks are whole multiples of the step counted from the origin. With origin 100.3, step 2
        // and a range of 101 to 107, k runs from 1 to 3 and gives 102.3, 104.3 and 106.3, labelled
        // 2, 4 and 6.
        const double first = std::ceil((range.lower - origin) / step);
        const double last = std::floor((range.upper - origin) / step);
        // Multiplying k afresh keeps rounding errors from adding up along the axis, and the cap
        // bounds the work for a tiny step.
        for (double k = first; k <= last && ticks.size() < 1000; ++k)
            ticks.push_back(origin + k * step);
        return ticks;
    }
    QString getTickLabel(double tick, const QLocale& locale, QChar format, int precision) override
    {
        const double v = tick - origin;
        // The subtraction can leave a tiny remainder at the origin, which would be printed instead
        // of a plain 0.
        return QCPAxisTicker::getTickLabel(std::abs(v) < 1e-9 ? 0.0 : v, locale, format, precision);
    }

private:
    double origin;
};

const QColor palette[] = {QColor(31, 119, 180), QColor(214, 39, 40),  QColor(44, 160, 44), QColor(148, 103, 189),
                          QColor(255, 127, 14), QColor(23, 190, 207), QColor(140, 86, 75), QColor(188, 189, 34)};

double seconds(std::int64_t us)
{
    return static_cast<double>(us) / 1e6;
}

}  // namespace

watch_plot::watch_plot(QWidget* parent) : plot(new QCustomPlot(parent))
{
    plot->setObjectName(QStringLiteral("Plot"));
    plot->setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    // Dragging and zooming act on time alone; fit_values() sets the vertical ranges.
    plot->axisRect()->setRangeDrag(Qt::Horizontal);
    plot->axisRect()->setRangeZoom(Qt::Horizontal);
    plot->setNoAntialiasingOnDrag(true);
    // A million points: polylines of 1-pixel pens without antialiasing draw in a few
    // milliseconds, wide or smoothed ones in seconds.
    plot->setPlottingHint(QCP::phFastPolylines, true);
    plot->setNotAntialiasedElements(QCP::aePlottables);
    plot->legend->setVisible(true);
    plot->xAxis->setLabel(QStringLiteral("time"));
    for (auto& l : lines) {
        // The plot takes ownership of the item on construction, so `lines` holds plain pointers.
        l = new QCPItemStraightLine(plot);
        l->setPen(QPen(Qt::darkGray, 1, Qt::DashLine));
        l->setVisible(false);
    }
    set_relative_time(false);
}

// Series with the same unit share one axis and so one scale. The choice depends on how many units
// are already known, so axes must be emptied before a new watch. An empty unit is a key of its
// own, labelled "raw".
QCPAxis* watch_plot::axis_for(const std::string& unit)
{
    if (auto it = axes.find(unit); it != axes.end())
        return it->second;
    // The first unit on the left axis, the second on the right, more to the left.
    QCPAxis* axis = axes.empty()       ? plot->yAxis
                    : axes.size() == 1 ? plot->yAxis2
                                       : plot->axisRect()->addAxis(QCPAxis::atLeft);
    axis->setVisible(true);
    axis->setLabel(QString::fromStdString(unit.empty() ? std::string("raw") : unit));
    axes[unit] = axis;
    return axis;
}

void watch_plot::reset(const watch_subject& s)
{
    subject = s;
    // Graphs go before the axes they are drawn on. This deletes them, so the pointers in `graphs`
    // are stale until that map is cleared below.
    plot->clearGraphs();
    for (auto& [unit, axis] : axes)
        if (axis != plot->yAxis && axis != plot->yAxis2)
            plot->axisRect()->removeAxis(axis);
    axes.clear();
    graphs.clear();
    plot->yAxis2->setVisible(false);
    has_points = false;
    origin = seconds(s.start_us);
    std::size_t n = 0;
    for (std::uint8_t code : s.codes) {
        // A code listed twice is plotted once. A second pass would overwrite the map entry and
        // leave its first pair of graphs on the plot without data.
        if (graphs.count(code))
            continue;
        QCPAxis* axis = axis_for(series_unit(s, code));
        series g;
        g.graph = plot->addGraph(plot->xAxis, axis);
        g.graph->setName(QString::fromStdString(series_label(s, code)));
        // The ninth series starts the colours over. Skipped duplicates do not use one up.
        const QColor c = palette[n++ % std::size(palette)];
        g.graph->setPen(QPen(c, 1));
        // Failures are a second graph on the same axes, so a cross lands at the height of its
        // series. It leaves the legend to keep one entry for a code.
        g.failures = plot->addGraph(plot->xAxis, axis);
        g.failures->setLineStyle(QCPGraph::lsNone);
        g.failures->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssCross, QPen(Qt::red, 1.5), QBrush(), 8));
        g.failures->removeFromLegend();
        graphs[code] = g;
    }
    // The relative ticker still holds the old origin and has to be replaced.
    set_relative_time(relative);
    // The view opens ten seconds wide, and follow() keeps that width until the user zooms.
    plot->xAxis->setRange(origin, origin + 10);
}

void watch_plot::add(const watch_sample& x)
{
    auto it = graphs.find(x.code);
    // Samples of a code that the last reset() did not list are dropped.
    if (it == graphs.end())
        return;
    series& s = it->second;
    const double key = seconds(x.time_us);
    if (x.ok()) {
        const double v = register_value(subject.map.get(), x.code, x.raw).scaled;
        s.graph->addData(key, v);
        s.last_good = v;
    } else {
        // NaN breaks the line; the cross says why there is a gap.
        s.graph->addData(key, std::numeric_limits<double>::quiet_NaN());
        // The cross sits at the last good value, or at 0 when the series has had none yet.
        s.failures->addData(key, s.last_good.value_or(0.0));
    }
    // A late sample with an older time must not pull `newest` back. The first sample after a reset
    // replaces it outright, since the value from the previous watch is still in there.
    newest = has_points ? std::max(newest, key) : key;
    has_points = true;
}

// Old points go from both graphs, but last_good stays, so a failure right after the cut is still
// marked at the known height.
void watch_plot::drop_before(double key)
{
    for (auto& [code, s] : graphs) {
        s.graph->data()->removeBefore(key);
        s.failures->data()->removeBefore(key);
    }
}

void watch_plot::follow()
{
    if (!has_points)
        return;
    // The width is carried over, so the user's zoom survives: a 10 second view with its newest
    // sample at 125 becomes 115 to 125.
    const double width = plot->xAxis->range().size();
    plot->xAxis->setRange(newest - width, newest);
    fit_values();
}

// Gives each axis the range of its own series, counting just the points within the visible time.
// It needs the time range set first, as follow() does.
void watch_plot::fit_values()
{
    const QCPRange keys = plot->xAxis->range();
    for (auto& [unit, axis] : axes) {
        bool any = false;
        QCPRange r;
        for (auto& [code, s] : graphs) {
            if (s.graph->valueAxis() != axis)
                continue;
            for (QCPGraph* g : {s.graph, s.failures}) {
                bool found = false;
                const QCPRange gr = g->getValueRange(found, QCP::sdBoth, keys);
                if (!found)
                    continue;
                // The first range found is taken as it is; merging it with the default QCPRange
                // would pull 0 into every axis.
                r = any ? QCPRange(std::min(r.lower, gr.lower), std::max(r.upper, gr.upper)) : gr;
                any = true;
            }
        }
        // With nothing visible the axis keeps its present range.
        if (!any)
            continue;
        // Values from 10 to 30 get 1 on both sides, giving 9 to 31. A flat line has no size to
        // take 5% of: at 200 it gets 2, and at 0 it gets 0.5, so the range never collapses.
        const double pad = r.size() > 0 ? r.size() * 0.05 : std::max(std::abs(r.lower) * 0.01, 0.5);
        axis->setRange(r.lower - pad, r.upper + pad);
    }
}

void watch_plot::replot()
{
    // A queued replot waits for the event loop, so several calls in a row cost one drawing.
    plot->replot(QCustomPlot::rpQueuedReplot);
}

// The keys stay seconds since the epoch in both modes. Just ticks and labels change, so graphs and
// markers need no conversion.
void watch_plot::set_relative_time(bool on)
{
    relative = on;
    if (on) {
        plot->xAxis->setTicker(QSharedPointer<QCPAxisTicker>(new relative_ticker(origin)));
        plot->xAxis->setLabel(QStringLiteral("time since start [s]"));
    } else {
        QSharedPointer<QCPAxisTickerDateTime> t(new QCPAxisTickerDateTime);
        t->setDateTimeFormat(QStringLiteral("HH:mm:ss.zzz"));
        plot->xAxis->setTicker(t);
        plot->xAxis->setLabel(QStringLiteral("time"));
    }
}

void watch_plot::set_marker(int which, std::optional<double> key)
{
    const auto i = static_cast<std::size_t>(which);
    markers_at[i] = key;
    lines[i]->setVisible(key.has_value());
    if (key) {
        // Two points with the same key make a vertical line that runs the full height; 0 and 1
        // matter only in being different.
        lines[i]->point1->setCoords(*key, 0);
        lines[i]->point2->setCoords(*key, 1);
    }
}

std::optional<double> watch_plot::value_near(const series& s, double key) const
{
    const auto data = s.graph->data();
    if (data->isEmpty())
        return std::nullopt;
    // This finds the first point at or after the key. Past the last point it steps back by one,
    // which the empty check above makes possible.
    auto it = data->findBegin(key, false);
    if (it == data->constEnd())
        --it;
    auto best = it;
    if (it != data->constBegin()) {
        auto before = it - 1;
        // With points at 1.0 and 2.0, key 1.4 picks 1.0, while 1.5 is a tie and stays with the
        // later point.
        if (std::abs(before->key - key) < std::abs(it->key - key))
            best = before;
    }
    // If the nearest sample failed there is no value to give, rather than a good one from further
    // away.
    if (std::isnan(best->value))
        return std::nullopt;
    return best->value;
}

QString watch_plot::time_text(double key) const
{
    if (relative)
        return QString::number(key - origin, 'f', 3) + QStringLiteral(" s");
    // Rounding to whole milliseconds keeps a key just under one from being shown a millisecond
    // early.
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(key * 1000.0)))
        .toString(QStringLiteral("HH:mm:ss.zzz"));
}

QString watch_plot::marker_text() const
{
    if (!markers_at[0] || !markers_at[1])
        return {};
    const double a = *markers_at[0], b = *markers_at[1];
    QString t =
        QStringLiteral("A %1  B %2  \u0394T %3 s").arg(time_text(a), time_text(b), QString::number(b - a, 'f', 3));
    for (const auto& [code, s] : graphs) {
        const auto va = value_near(s, a), vb = value_near(s, b);
        // A series without a usable value at both markers is left out of the text.
        if (!va || !vb)
            continue;
        const word_register* r = subject.map ? subject.map->find(code) : nullptr;
        const int decimals = r ? r->decimals : 0;
        const std::string unit = series_unit(subject, code);
        // Differences are B minus A, so they turn negative when the value fell, and the time does
        // when B lies before A. Without a map entry the value has no decimals.
        t += QStringLiteral("  %1 \u0394 %2%3")
                 .arg(QString::fromStdString(series_name(subject, code)),
                      QString::fromStdString(format_scaled(*vb - *va, decimals)),
                      unit.empty() ? QString() : QStringLiteral(" ") + QString::fromStdString(unit));
    }
    return t;
}

QString watch_plot::legend_name(std::uint8_t code) const
{
    auto it = graphs.find(code);
    return it == graphs.end() ? QString() : it->second.graph->name();
}

std::size_t watch_plot::points(std::uint8_t code) const
{
    auto it = graphs.find(code);
    // Failed samples count here too, because add() puts a NaN point in the line for them.
    return it == graphs.end() ? 0 : static_cast<std::size_t>(it->second.graph->data()->size());
}

std::size_t watch_plot::failed_marks(std::uint8_t code) const
{
    auto it = graphs.find(code);
    return it == graphs.end() ? 0 : static_cast<std::size_t>(it->second.failures->data()->size());
}

double watch_plot::visible_from() const
{
    return plot->xAxis->range().lower;
}

double watch_plot::visible_to() const
{
    return plot->xAxis->range().upper;
}
