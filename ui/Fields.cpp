// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/Fields.h"

#include <QLineEdit>

conversion_error::conversion_error(const QString& text)
    : std::runtime_error(QStringLiteral("'%1' is not a valid integer value").arg(text).toStdString())
{
}

int field_value(const QString& text)
{
    // Stays false unless a conversion runs and succeeds, so empty text, a lone "0x", a sign or a
    // space all end in the throw.
    bool ok = false;
    int value = 0;
    if (text.size() > 2 && (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X")))) {
        const QString digits = text.mid(2);
        // Eight digits fill 32 bits, so 0xFFFFFFFF is accepted and becomes -1. The digits are
        // checked by hand because toUInt() would also take a sign, spaces or a second 0x.
        bool hex = digits.size() <= 8;
        for (QChar c : digits)
            hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'));
        if (hex)
            value = static_cast<int>(digits.toUInt(&ok, 16));
    } else if (!text.isEmpty()) {
        bool dec = true;
        for (QChar c : text)
            dec = dec && c >= u'0' && c <= u'9';
        // toInt() catches the overflow: 2147483648 leaves ok false.
        if (dec)
            value = text.toInt(&ok, 10);
    }
    if (!ok)
        throw conversion_error(text);
    return value;
}

QString masked_text(const QLineEdit* edit)
{
    // displayText() keeps the blanks of an input mask, which text() would drop, so later
    // characters do not move up.
    QString shown = edit->displayText();
    shown.replace(QLatin1Char('_'), QLatin1Char(' '));
    return shown;
}

std::optional<QString> whole_value_places(const QString& text, int places)
{
    QString value = text.trimmed();
    if (value.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value.remove(0, 2);
    // For two places "0x1F" gives "1F", while "0x7 " is trimmed to one digit and gives nothing.
    if (value.size() != places)
        return std::nullopt;
    // A gap inside the value fails here: "1 2" has three places but holds a space. Letters after F
    // pass, as only filled ASCII places are checked.
    for (QChar c : value)
        if (!(c.isDigit() || c.isLetter()) || c.unicode() > 0x7F)
            return std::nullopt;
    return value;
}
