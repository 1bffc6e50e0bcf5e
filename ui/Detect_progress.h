// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDialog>

#include "protocol/Port_scan.h"

class QPushButton;
class QTreeWidget;

// Auto Detect's progress: every port the scan tries with its state as it changes, and
// "Cancel". The scan runs on its own threads; the window keeps repainting.
class TDetectProgressFrm : public QDialog {
    Q_OBJECT
public:
    TDetectProgressFrm(QWidget* owner, port_scan& scan);

    // Starts the scan and shows the dialog modally until every port has ended or Cancel
    // was pressed; waits for the workers either way. True when the scan ran to its end.
    bool run();
    void CancelBtnClick();

    QTreeWidget* PortsTV;
    QPushButton* CancelBtn;

protected:
    // The close control and Escape cancel, like the button.
    void reject() override;

private:
    void show_state(const scan_report& r);

    port_scan& scan;
};
