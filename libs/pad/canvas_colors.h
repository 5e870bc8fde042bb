#pragma once

// Colour and pen rules shared by the canvas context and the painter. Colours: "#AARRGGBB"
// (exactly nine characters) with alpha first, else the toolkit's named-colour parser ("red",
// "#rrggbb", ...). Line caps "butt", "round", "square" and joins "miter", "round", "bevel"; any
// other name gives the first.

#include <QColor>
#include <QString>
#include <QVariant>

QColor colorFromString(const QString& text);
// A colour value as it is; anything else through its string form.
QColor colorFromValue(const QVariant& value);

QString lineCapName(Qt::PenCapStyle cap);
Qt::PenCapStyle lineCapFromName(const QString& name);
QString lineJoinName(Qt::PenJoinStyle join);
Qt::PenJoinStyle lineJoinFromName(const QString& name);
