// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's way into the spy: a dialog, then a spy view of its own.

#include "ui/Main.h"

#include <QMessageBox>

void TCommandFrm::SpyOnLink1Click()
{
    std::optional<spy_request> r;
    if (ask_spy) {
        r = ask_spy(this);
    } else {
        TSpyDlg dlg(this);
        if (dlg.exec() == QDialog::Accepted)
            r = dlg.request();
    }
    if (!r)
        return;
    try {
        auto view = std::make_unique<Spy_window>(*r);
        view->setAttribute(Qt::WA_QuitOnClose, false);
        view->show();
        view->raise();
        // Views of spies that have stopped go when the next one starts.
        std::erase_if(spies, [](const std::unique_ptr<Spy_window>& s) { return !s->spying() && !s->isVisible(); });
        spies.push_back(std::move(view));
    } catch (const spy_error& e) {
        const QString text = QString::fromLocal8Bit(e.what());
        if (spy_failed) {
            spy_failed(this, text);
        } else {
            QMessageBox box(QMessageBox::Warning, QStringLiteral("Spy on a Link"), text, QMessageBox::Ok, this);
            box.exec();
        }
    }
}
