// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Hex_field.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>

#include "ui/Fields.h"

namespace {

constexpr int first_place = 2; // after the fixed "0x"

} // namespace

hex_field::hex_field(int places, QWidget* parent) : QLineEdit(parent), place_count(places)
{
    setInputMask(QStringLiteral("\\0\\x") + QString(places, QLatin1Char('N')) + QStringLiteral(";_"));
}

bool hex_field::put_whole_value(const QString& text)
{
    const std::optional<QString> value = whole_value_places(text, place_count);
    if (!value)
        return false;
    // Replacing the places through a selection keeps it one change and one undo step.
    setSelection(first_place, place_count);
    insert(*value);
    return true;
}

void hex_field::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        paste_from(QClipboard::Clipboard);
        return;
    }
    const QString typed = event->text();
    const bool character = typed.size() == 1 && typed[0].isPrint() && !typed[0].isSpace()
        && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (character && !isReadOnly()) {
        const int start = hasSelectedText() ? selectionStart() : cursorPosition();
        if (start < first_place) {
            // The mask would take a typed "0" as its own fixed "0" and move every
            // following character one place on: start in the first place instead.
            if (hasSelectedText())
                setSelection(first_place, selectionEnd() - first_place);
            else
                setCursorPosition(first_place);
        } else if ((typed == QLatin1String("x") || typed == QLatin1String("X")) && !hasSelectedText()
                   && cursorPosition() == first_place + 1
                   && displayText().mid(first_place) == QLatin1Char('0') + QString(place_count - 1, QLatin1Char('_'))) {
            // "0" then "x" into empty places: the prefix being typed, not a value.
            setSelection(first_place, 1);
            del();
            return;
        }
    }
    QLineEdit::keyPressEvent(event);
}

void hex_field::paste_from(int clipboard_mode)
{
    if (isReadOnly())
        return;
    const auto mode = static_cast<QClipboard::Mode>(clipboard_mode);
    if (!put_whole_value(QApplication::clipboard()->text(mode))) {
        if (mode == QClipboard::Clipboard) {
            paste();
        } else {
            deselect(); // a middle click inserts at the cursor, as QLineEdit's own does
            insert(QApplication::clipboard()->text(mode));
        }
    }
}

void hex_field::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu* menu = createStandardContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // QLineEdit's own Paste entry, found by its caption in the same translation.
    const QString paste_caption = QCoreApplication::translate("QLineEdit", "&Paste");
    for (QAction* a : menu->actions()) {
        if (a->text().section(QLatin1Char('\t'), 0, 0) == paste_caption) {
            disconnect(a, &QAction::triggered, nullptr, nullptr);
            connect(a, &QAction::triggered, this, [this] { paste_from(QClipboard::Clipboard); });
        }
    }
    menu->popup(event->globalPos());
}

void hex_field::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::MiddleButton && QApplication::clipboard()->supportsSelection()) {
        paste_from(QClipboard::Selection);
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void hex_field::dropEvent(QDropEvent* event)
{
    if (event->mimeData()->hasText() && !isReadOnly() && put_whole_value(event->mimeData()->text())) {
        event->acceptProposedAction();
        return;
    }
    QLineEdit::dropEvent(event);
}
