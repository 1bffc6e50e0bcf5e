// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <optional>
#include <stdexcept>

#include <QString>

class QLineEdit;

// A hexadecimal field's text that is not a number.
class conversion_error : public std::runtime_error {
public:
    explicit conversion_error(const QString& text);
};

// The value of a field's text: "0x" followed by hex digits, or decimal digits. Anything
// else (a blank position included) throws conversion_error.
int field_value(const QString& text);

// The text of a masked field as the user sees it, with a blank for every empty place
// (QLineEdit::text() drops empty places, which would let "0x1_" pass as 0x1).
QString masked_text(const QLineEdit* edit);

// The places of a whole value for a field of `places` places: exactly that many letters
// or digits, with or without a leading "0x" and surrounding blanks. Anything else
// (fewer digits, say) is not a whole value.
std::optional<QString> whole_value_places(const QString& text, int places);
