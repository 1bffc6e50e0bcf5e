// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Length_spin.h"

#include <algorithm>

QValidator::State length_spin::validate(QString& input, int& pos) const
{
    const QValidator::State state = QSpinBox::validate(input, pos);
    // A number out of range is still being typed; it is clamped when the field is left.
    bool number = false;
    input.trimmed().toInt(&number);
    if (state == QValidator::Invalid && number)
        return QValidator::Intermediate;
    return state;
}

void length_spin::fixup(QString& input) const
{
    bool number = false;
    const int value = input.trimmed().toInt(&number);
    input = QString::number(number ? std::clamp(value, minimum(), maximum()) : minimum());
}
