// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Detectfrm.h"

#include <QKeyEvent>
#include <QListWidget>
#include <QPushButton>

#include "ui/Application.h"

TADetectFrm::TADetectFrm(QWidget* owner, std::vector<std::string> names, int* result_place)
    : QDialog(owner), result(result_place)
{
    setObjectName(QStringLiteral("ADetectFrm"));
    setWindowTitle(QStringLiteral("Choose an OVAX"));
    setFont(window_font());
    // An outer size of 186 x 405.
    resize(178, 371);
    move(247, 154);

    ComLB = new QListWidget(this);
    ComLB->setObjectName(QStringLiteral("ComLB"));
    ComLB->setGeometry(8, 8, 161, 329);
    ComLB->setSelectionMode(QAbstractItemView::SingleSelection);
    OkBtn = new QPushButton(QStringLiteral("Ok"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    OkBtn->setGeometry(8, 344, 75, 25);
    CancelBtn = new QPushButton(QStringLiteral("Cancel"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setGeometry(96, 344, 75, 25);
    // Turned off for both, or Enter in the list would press Ok through QDialog's default button
    // handling.
    for (QPushButton* b : {OkBtn, CancelBtn}) {
        b->setAutoDefault(false);
        b->setDefault(false);
    }
    setTabOrder(ComLB, OkBtn);
    setTabOrder(OkBtn, CancelBtn);

    *result = -1;
    for (const std::string& name : names)
        ComLB->addItem(QString::fromLatin1(name.c_str()));
    // Starts with no entry chosen, so Ok does nothing until the user picks one.
    ComLB->setCurrentRow(-1);

    connect(OkBtn, &QPushButton::clicked, this, [this] { OkBtnClick(); });
    connect(CancelBtn, &QPushButton::clicked, this, [this] { CancelBtnClick(); });
}

void TADetectFrm::set_tooltips(const std::vector<std::string>& tooltips)
{
    // Stops at the shorter of the two lists: with three ports and two tooltips, the third entry
    // gets none.
    for (int i = 0; i < ComLB->count() && i < static_cast<int>(tooltips.size()); ++i)
        if (!tooltips[static_cast<std::size_t>(i)].empty())
            ComLB->item(i)->setToolTip(QString::fromStdString(tooltips[static_cast<std::size_t>(i)]));
}

// Reads the selection and writes the row number, which equals the index in names because the
// constructor adds them in order. Without a selection the dialog stays open and the caller's
// integer keeps its -1.
void TADetectFrm::OkBtnClick()
{
    const QList<QListWidgetItem*> chosen = ComLB->selectedItems();
    if (chosen.isEmpty())
        return;
    *result = ComLB->row(chosen.front());
    done(QDialog::Accepted);
}

void TADetectFrm::CancelBtnClick()
{
    *result = -1;
    done(QDialog::Rejected);
}

// QDialog would close on Escape and look for a default button on Enter, so both keys are accepted
// here and do not reach it. The close control still ends the dialog, leaving -1 in the result
// because OkBtnClick alone writes an index.
void TADetectFrm::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Enter:
    case Qt::Key_Return:
        // A focused button presses itself without being a default button, which would
        // also take Enter from the list.
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->click();
        event->accept();
        return;
    case Qt::Key_Escape:
        event->accept();
        return;
    default:
        QDialog::keyPressEvent(event);
    }
}
