// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <string>
#include <vector>

#include <QDialog>

class QListWidget;
class QPushButton;

// The port chooser: lists the ports on which a supply answered and leaves the index of
// the chosen one, or -1, in the caller's integer. Opens nothing itself.
class TADetectFrm : public QDialog {
    Q_OBJECT
public:
    // result: the caller's integer; -1 is written at once. It must outlive the dialog.
    TADetectFrm(QWidget* owner, std::vector<std::string> names, int* result);

    // tooltips[i], when not empty, becomes the tooltip of entry i.
    void set_tooltips(const std::vector<std::string>& tooltips);

    void OkBtnClick();
    void CancelBtnClick();

    QListWidget* ComLB;
    QPushButton* OkBtn;
    QPushButton* CancelBtn;

protected:
    // Enter and Escape do only what the focused control does with them: Enter presses a
    // focused button, and nothing else.
    void keyPressEvent(QKeyEvent* event) override;

private:
    int* result;
};
