// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Spy_window.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "port/Port_holder.h"
#include "ui/Application.h"
#include "ui/Port_completer.h"

TSpyDlg::TSpyDlg(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Spy on a Link"));
    setFont(window_font());
    auto* layout = new QVBoxLayout(this);
    PassRB = new QRadioButton(QStringLiteral("&Pass-through: the other program opens a link to the real port"), this);
    TapRB = new QRadioButton(QStringLiteral("&Tap: two receive-only ports on a tap cable"), this);
    PassRB->setChecked(true);
    auto* group = new QButtonGroup(this);
    group->addButton(PassRB);
    group->addButton(TapRB);
    auto* form = new QFormLayout;
    RealPortEd = new QLineEdit(this);
    LinkEd = new QLineEdit(this);
    LinkEd->setPlaceholderText(QStringLiteral("/tmp/ttySPY0"));
    HostSideEd = new QLineEdit(this);
    SupplySideEd = new QLineEdit(this);
    for (QLineEdit* e : {RealPortEd, HostSideEd, SupplySideEd})
        new port_completer(e);
    form->addRow(QStringLiteral("&Real port:"), RealPortEd);
    form->addRow(QStringLiteral("&Link name:"), LinkEd);
    form->addRow(QStringLiteral("&Host side:"), HostSideEd);
    form->addRow(QStringLiteral("&Supply side:"), SupplySideEd);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(PassRB);
    layout->addWidget(TapRB);
    layout->addLayout(form);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(group, &QButtonGroup::buttonClicked, this, [this] { ModeClick(); });
    ModeClick();
}

void TSpyDlg::ModeClick()
{
    const bool tap = TapRB->isChecked();
    RealPortEd->setEnabled(!tap);
    LinkEd->setEnabled(!tap);
    HostSideEd->setEnabled(tap);
    SupplySideEd->setEnabled(tap);
}

spy_request TSpyDlg::request() const
{
    spy_request r;
    r.tap = TapRB->isChecked();
    r.real_port = RealPortEd->text().trimmed();
    r.link = LinkEd->text().trimmed();
    r.host_side = HostSideEd->text().trimmed();
    r.supply_side = SupplySideEd->text().trimmed();
    return r;
}

spy_callbacks spy_bridge::callbacks()
{
    // Called on the spy's thread: the signals queue onto the window's.
    return {[this](exchange_record r) { Q_EMIT record(std::move(r)); },
            [this](const spy_event& e) { Q_EMIT event(static_cast<int>(e.kind), QString::fromStdString(e.text)); }};
}

namespace {

std::string local(const QString& s)
{
    return s.toLocal8Bit().toStdString();
}

}  // namespace

Spy_window::Spy_window(const spy_request& r, QWidget* parent) : Transactions_window(parent)
{
    setWindowTitle(QStringLiteral("Brontel - Spy"));
    qRegisterMetaType<exchange_record>("exchange_record");
    connect(
        &bridge, &spy_bridge::record, this, [this](exchange_record rec) { add(rec); }, Qt::QueuedConnection);
    connect(
        &bridge, &spy_bridge::event, this, [this](int kind, QString text) { on_event(kind, text); },
        Qt::QueuedConnection);
    if (r.tap)
        spy = link_spy::tap({local(r.host_side), local(r.supply_side), nullptr}, bridge.callbacks());
    else
        spy = link_spy::pass_through({local(r.real_port), local(r.link), false, nullptr}, bridge.callbacks());

    // A spy's view has no capture to open and nothing to go back to.
    OpenCapture->setVisible(false);
    Live->setVisible(false);
    auto* tools = findChild<QToolBar*>();
    Stop = new QAction(QStringLiteral("Stop"), this);
    Stop->setToolTip(QStringLiteral("Stop spying and release both ports"));
    tools->insertAction(SaveCapture, Stop);
    connect(Stop, &QAction::triggered, this, guarded([this] { StopClick(); }));

    ends = r.tap ? QStringLiteral("Tap: host side %1, supply side %2")
                       .arg(QString::fromLocal8Bit(spy->host_side().c_str()),
                            QString::fromLocal8Bit(spy->supply_side().c_str()))
                 : QStringLiteral("Pass-through: %1 \u2194 %2 (%3)")
                       .arg(QString::fromLocal8Bit(spy->supply_side().c_str()),
                            QString::fromLocal8Bit(spy->host_side().c_str()),
                            QString::fromLocal8Bit(spy->client_device().c_str()));
    SourceLbl->setText(QStringLiteral("Spied exchanges, live. ") + ends);
    SpyStatusLbl = new QLabel(this);
    SpyStatusLbl->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addPermanentWidget(SpyStatusLbl);

    const std::string mode = spy->mode(), supply = spy->supply_side(), host = spy->host_side();
    const int latency = spy->latency_timer_ms();
    session_header = [mode, supply, host, latency] {
        capture_header h;
        h.tool = capture_tool();
        h.spy = mode;
        h.port = supply;
        h.client_side = host;
        h.latency_timer_ms = latency;
        return h;
    };
    // Who holds the link changes as the client comes and goes: looked at once a second.
    holder_timer = new QTimer(this);
    connect(holder_timer, &QTimer::timeout, this, [this] { refresh_status(); });
    holder_timer->start(1000);
    refresh_status();
}

Spy_window::~Spy_window()
{
    if (spy)
        spy->stop();
}

QString Spy_window::status_text() const
{
    return SpyStatusLbl->text();
}

void Spy_window::refresh_status()
{
    QString client;
    if (spy && !spy->client_device().empty()) {
        if (const auto h = find_port_holder(spy->client_device()))
            client = QStringLiteral("; client %1 (PID %2)").arg(QString::fromStdString(h->program)).arg(h->pid);
        else
            client = QStringLiteral("; no client on the link");
    }
    const QString state = spying() ? QStringLiteral("spying") : QStringLiteral("stopped");
    SpyStatusLbl->setText(
        QStringLiteral("%1: %2%3%4").arg(state, ends, client, last_event.isEmpty() ? QString() : "; " + last_event));
}

void Spy_window::on_event(int kind, const QString& text)
{
    // The notice holds for the whole run: it goes in the tooltip above the table.
    if (kind == static_cast<int>(spy_event_kind::notice)) {
        SourceLbl->setToolTip(text);
        return;
    }
    last_event = text;
    refresh_status();
}

void Spy_window::StopClick()
{
    if (spy)
        spy->stop();
    // Records handed on by the stop are still in the queue: take them before saying so.
    QCoreApplication::sendPostedEvents(this);
    Stop->setEnabled(false);
    holder_timer->stop();
    refresh_status();
}

void Spy_window::closeEvent(QCloseEvent* e)
{
    StopClick();
    e->accept();
}
