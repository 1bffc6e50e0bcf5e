// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Detect_progress.h"

#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "ui/Application.h"

// Rows are added in the order of scan.targets(), and show_state finds a row by the report's index,
// so the rows must not be sorted or removed.
TDetectProgressFrm::TDetectProgressFrm(QWidget* owner, port_scan& port_scan_run) : QDialog(owner), scan(port_scan_run)
{
    setObjectName(QStringLiteral("DetectProgressFrm"));
    setWindowTitle(QStringLiteral("Auto Detect"));
    setFont(window_font());
    PortsTV = new QTreeWidget(this);
    PortsTV->setObjectName(QStringLiteral("PortsTV"));
    PortsTV->setColumnCount(2);
    PortsTV->setHeaderLabels({QStringLiteral("Port"), QStringLiteral("State")});
    PortsTV->setRootIsDecorated(false);
    PortsTV->setSelectionMode(QAbstractItemView::NoSelection);
    // Stable names are long: the middle goes, the whole name is in the tooltip.
    PortsTV->setTextElideMode(Qt::ElideMiddle);
    PortsTV->header()->resizeSection(0, 300);
    for (const scan_target& t : scan.targets()) {
        auto* item = new QTreeWidgetItem(PortsTV, {QString::fromStdString(t.name), QStringLiteral("waiting")});
        item->setToolTip(0, QString::fromStdString(t.description.empty() ? t.name : t.name + "\n" + t.description));
    }
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    // Push buttons in a dialog are auto-default, which would let Enter press Cancel during a scan.
    CancelBtn->setAutoDefault(false);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(PortsTV);
    layout->addWidget(CancelBtn, 0, Qt::AlignRight);
    resize(460, 380);
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
}

bool TDetectProgressFrm::run()
{
    // The workers' calls come over to the GUI thread; once the dialog is gone they are
    // dropped.
    QPointer<TDetectProgressFrm> self(this);
    // Both callbacks only queue a call, so the tree and the dialog are touched on the GUI thread
    // alone. A finish that was queued before Cancel but arrives after it finds the scan cancelled
    // and does not accept.
    scan.start(
        [self](const scan_report& r) {
            QMetaObject::invokeMethod(
                self, [self, r] { if (self) self->show_state(r); }, Qt::QueuedConnection);
        },
        [self] {
            QMetaObject::invokeMethod(
                self, [self] { if (self && !self->scan.cancelled()) self->accept(); }, Qt::QueuedConnection);
        });
    const bool completed = exec() == QDialog::Accepted;
    // Cancelling asks the workers to stop but does not wait for them, so this wait keeps run()
    // from returning while they still use the scan.
    scan.wait();
    return completed && !scan.cancelled();
}

void TDetectProgressFrm::CancelBtnClick()
{
    reject();
}

// CancelBtnClick, Escape and the close control all meet here. The scan is cancelled before the
// dialog ends, so that run() does not wait for ports that need no trying.
void TDetectProgressFrm::reject()
{
    scan.cancel();
    QDialog::reject();
}

void TDetectProgressFrm::show_state(const scan_report& r)
{
    // topLevelItem gives nullptr for an index outside the list, and such a report is dropped.
    if (QTreeWidgetItem* item = PortsTV->topLevelItem(static_cast<int>(r.index))) {
        item->setText(1, QString::fromStdString(scan_state_text(r)));
        if (r.state == scan_state::trying)
            PortsTV->scrollToItem(item);
    }
}
