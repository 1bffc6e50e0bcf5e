// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Dialogs.h"

#include <QFileDialog>
#include <QFontDialog>
#include <QFontInfo>
#include <QMessageBox>

#include "ui/About.h"
#include "ui/Detectfrm.h"

// Builds each box inside its own call and destroys it on return, so no box outlives the question
// it asked.
brontel_dialogs brontel_dialogs::standard()
{
    brontel_dialogs d;
    d.ask = [](QWidget* owner, const QString& caption, const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No, owner);
        box.setDefaultButton(QMessageBox::Yes);
        // Escape counts as No, the one button with a rejecting role, and gives false.
        return box.exec() == QMessageBox::Yes;
    };
    d.error = [](const QString& text) {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Error!"), text, QMessageBox::Ok);
        box.exec();
    };
    d.choose_port = [](QWidget* owner, const std::vector<std::string>& names, const std::vector<std::string>& tooltips) {
        // Declared before the chooser, which keeps a pointer to it and must be destroyed first.
        int index = -1;
        TADetectFrm chooser(owner, names, &index);
        chooser.set_tooltips(tooltips);
        // The dialog's own result is not needed: index stays -1 unless Ok was pressed on a chosen
        // entry.
        chooser.exec();
        return index;
    };
    d.about = [](QWidget* owner) {
        TfAbout about(owner);
        about.exec();
    };
    d.choose_font = [](QWidget* owner, const QFont& current) -> std::optional<QFont> {
        // The chooser lists installed families in points: offer the family really drawn
        // at the size really drawn, or it falls back to its own default.
        const QFontInfo drawn(current);
        QFont shown = current;
        // A font from window_font carries two families; the list is emptied so that the drawn
        // family alone is offered.
        shown.setFamilies({});
        shown.setFamily(drawn.family());
        shown.setPointSizeF(drawn.pointSizeF());
        QFontDialog dialog(shown, owner);
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return dialog.selectedFont();
    };
    d.choose_map = [](QWidget* owner) -> std::optional<QString> {
        const QString p = QFileDialog::getOpenFileName(owner, QStringLiteral("Register Map"), QString(),
                                                       QStringLiteral("Register maps (*.yaml *.yml);;All files (*)"));
        // The file chooser returns an empty string on cancel, which becomes nullopt here so that
        // callers need not test for an empty path.
        return p.isEmpty() ? std::nullopt : std::optional<QString>(p);
    };
    d.message = [](QWidget* owner, const QString& caption, const QString& text) {
        QMessageBox box(QMessageBox::Warning, caption, text, QMessageBox::Ok, owner);
        box.exec();
    };
    return d;
}
