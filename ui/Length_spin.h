// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QSpinBox>

// A spin edit whose typed value is clamped into its range when the field loses focus
// (0 becomes the minimum, 300 the maximum) rather than refused keystroke by keystroke,
// and whose text, when it is not a number at all (emptied, say), reads as its minimum.
class length_spin : public QSpinBox {
public:
    using QSpinBox::QSpinBox;

protected:
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
};
