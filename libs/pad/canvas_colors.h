#pragma once

// Colour rules shared by the canvas context and the painter: "#AARRGGBB" (exactly nine
// characters) with alpha first, else the toolkit's named-colour parser ("red", "#rrggbb", ...).

#include <QColor>
#include <QString>
#include <QVariant>

QColor colorFromString(const QString& text);
// A colour value as it is; anything else through its string form.
QColor colorFromValue(const QVariant& value);
