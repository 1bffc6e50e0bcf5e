// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's side of the watch: the poller that owns the engine's turns while
// a watch runs, the hand-over of what it made, and the register map.

#include "ui/Main.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSettings>

#include "port/Ovax_com_except.h"
#include "trace/Monitor_text.h"
#include "trace/Register_map.h"
#include "trace/Watch_poller.h"
#include "ui/Transactions_window.h"
#include "ui/Watch_window.h"

namespace {

QSettings settings()
{
    return QSettings(QStringLiteral("Brontel"), QStringLiteral("Brontel"));
}

const QString map_key = QStringLiteral("watch/registerMap");

}  // namespace

void TCommandFrm::build_watch()
{
    PopupMenu->addSeparator()->setObjectName(QStringLiteral("N3"));
    Watch1 = PopupMenu->addAction(QStringLiteral("&Watch\u2026"));
    Watch1->setObjectName(QStringLiteral("Watch1"));
    RegisterMap1 = PopupMenu->addAction(QStringLiteral("Register &Map\u2026"));
    RegisterMap1->setObjectName(QStringLiteral("RegisterMap1"));
    connect(Watch1, &QAction::triggered, this, guarded([this] { Watch1Click(); }));
    connect(RegisterMap1, &QAction::triggered, this, guarded([this] { RegisterMap1Click(); }));

    poller = std::make_unique<watch_poller>(engine);
    // From the polling thread: one queued hand-over at a time, taken on this thread.
    poller->on_ready = [this] {
        if (!take_posted.exchange(true))
            QMetaObject::invokeMethod(
                this,
                [this] {
                    take_posted = false;
                    guarded([this] { take_watch(); })();
                },
                Qt::QueuedConnection);
    };

    watch = std::make_unique<Watch_window>();
    watch->setAttribute(Qt::WA_QuitOnClose, false);
    watch->start_polling = [this](const watch_poller::plan& p, QString& why) {
        if (!engine.is_open()) {
            why = QStringLiteral("Open a port first: the watch polls the supply the main window is connected to.");
            return false;
        }
        UpdateMonitor();
        records_sub.reset();
        watch_poller::plan q = p;
        q.stop_when_line_gone = true;
        poller->start(q);
        return true;
    };
    watch->stop_polling = [this] { end_watch(); };
    watch->subject_now = [this] {
        watch_subject s;
        s.port = engine.connected_port_name();
        // What the window shows of the last identification: asking the engine could
        // send a request.
        s.model = ModST->text().toStdString();
        s.serial_number = SerST->text().toStdString();
        s.firmware = FWRevST->text().toStdString();
        s.map = words;
        return s;
    };
    watch->shortest_interval = [this] { return poller->shortest_interval(); };

    // A map the user chose before is used from the start.
    const QString path = settings().value(map_key).toString();
    if (!path.isEmpty()) {
        map_load m = load_register_map(path.toLocal8Bit().toStdString());
        if (!m.failed)
            use_map(std::make_shared<const register_map>(std::move(m.map)));
    }
}

bool TCommandFrm::watching() const
{
    return poller && poller->running();
}

void TCommandFrm::run_engine(std::function<void(ovax_protocol&)> job)
{
    if (watching())
        poller->submit(std::move(job));
    else
        job(engine);
}

void TCommandFrm::end_watch()
{
    if (!watching())
        return;
    poller->stop();
    take_watch();
    listen_to_records();
    watch->polling_ended();
}

void TCommandFrm::take_watch()
{
    if (!poller)
        return;
    watch_poller::batch b = poller->take();
    for (const exchange_record& r : b.records)
        transactions->add(r);
    transactions->monitor_rendering(b.log.size());
    if (!b.log.empty()) {
        const monitor_layout layout = layout_for(b.bus_timers);
        std::string out;
        for (const transaction& t : b.log) {
            if (!out.empty())
                out += '\n';
            append_monitor_lines(out, t, layout);
        }
        MonMem->appendPlainText(QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size())));
    }
    watch->add_samples(b.samples);
    bool gone = b.stopped_by_error;
    for (const std::exception_ptr& e : b.errors) {
        try {
            std::rethrow_exception(e);
        } catch (const ovax_com_except& x) {
            gone = gone || x.code == err_no_port;
        } catch (const std::exception& x) {
            brontel_application::show_exception(QString::fromLocal8Bit(x.what()));
        }
    }
    // The recovery could not write: the device is gone, as after a command of this window.
    if (gone && engine.is_open())
        device_lost();
}

void TCommandFrm::Watch1Click()
{
    watch->show();
    watch->raise();
    watch->activateWindow();
}

void TCommandFrm::RegisterMap1Click()
{
    const auto path = dialogs.choose_map(this);
    if (!path)
        return;
    map_load m = load_register_map(path->toLocal8Bit().toStdString());
    if (!m.errors.empty()) {
        QString text = m.failed ? QStringLiteral("The map could not be read:\n")
                                : QStringLiteral("These entries were left out:\n");
        const std::size_t shown = std::min<std::size_t>(m.errors.size(), 20);
        for (std::size_t i = 0; i < shown; ++i)
            text += QString::fromStdString(m.errors[i].text()) + QLatin1Char('\n');
        if (shown < m.errors.size())
            text += QStringLiteral("... and %1 more").arg(m.errors.size() - shown);
        dialogs.message(this, QStringLiteral("Register Map"), text);
    }
    if (m.failed)
        return;
    settings().setValue(map_key, *path);
    use_map(std::make_shared<const register_map>(std::move(m.map)));
}

void TCommandFrm::choose_map_for_supply()
{
    // The user's choice stands; otherwise the map that fits the supply just identified.
    if (!settings().value(map_key).toString().isEmpty() && words)
        return;
    // The identification as it came: asking the engine for the texts could send a request.
    const supply_identity id = engine.identity();
    std::optional<register_map> m;
    if (id.complete()) {
        const vbyte bytes = id.model_bytes();
        std::string model(bytes.begin(), bytes.end());
        m = find_map_for(model.substr(0, model.find('\0')), *id.firmware);
    }
    use_map(m ? std::make_shared<const register_map>(std::move(*m)) : nullptr);
}

void TCommandFrm::use_map(std::shared_ptr<const register_map> m)
{
    words = std::move(m);
    transactions->set_map(words);
    watch->set_map(words);
}
