/*
 * Converts colours and pen styles between script text and Qt values with plain lookups that keep
 * no state and report no errors, since unknown cap and join names and bad hex digits fall back to
 * a default.
 */
#include "canvas_colors.h"

namespace {

int hexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return 0; // any other character counts as the digit 0
}

int hexByte(const QString& text, int at)
{
    return hexDigit(text[at]) * 16 + hexDigit(text[at + 1]);
}

} // namespace

QColor colorFromString(const QString& text)
{
    // Alpha is written first but QColor takes it last: #80FF0000 gives red 255, green 0, blue 0,
    // alpha 128. Other lengths, such as #rrggbb, go to setNamedColor, which leaves the colour
    // invalid for a text it cannot parse.
    if (text.size() == 9 && text.startsWith('#'))
        return QColor(hexByte(text, 3), hexByte(text, 5), hexByte(text, 7), hexByte(text, 1));
    QColor color;
    color.setNamedColor(text);
    return color;
}

QColor colorFromValue(const QVariant& value)
{
    if (value.userType() == QMetaType::QColor)
        return value.value<QColor>();
    return colorFromString(value.toString());
}

QString lineCapName(Qt::PenCapStyle cap)
{
    switch (cap) {
    case Qt::SquareCap:
        return "square";
    case Qt::RoundCap:
        return "round";
    // Qt::FlatCap arrives here, as does any style without a canvas name.
    default:
        return "butt";
    }
}

Qt::PenCapStyle lineCapFromName(const QString& name)
{
    if (name == QLatin1String("round"))
        return Qt::RoundCap;
    if (name == QLatin1String("square"))
        return Qt::SquareCap;
    return Qt::FlatCap;
}

QString lineJoinName(Qt::PenJoinStyle join)
{
    switch (join) {
    case Qt::RoundJoin:
        return "round";
    case Qt::BevelJoin:
        return "bevel";
    default:
        return "miter";
    }
}

Qt::PenJoinStyle lineJoinFromName(const QString& name)
{
    if (name == QLatin1String("round"))
        return Qt::RoundJoin;
    if (name == QLatin1String("bevel"))
        return Qt::BevelJoin;
    return Qt::MiterJoin;
}
