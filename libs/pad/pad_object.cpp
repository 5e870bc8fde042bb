/*
 * Small helpers that QML calls on one shared object: colour arithmetic, platform tests, and
 * look-ups that answer with null or an invalid value when there is nothing to find.
 */
#include "pad_object.h"

#include <ntk/utils/random15.h>

#include <QQmlContext>
#include <QQmlEngine>

namespace pad {

Pad* Pad::instance()
{
    static Pad* pad = new Pad; // lives to the end of the process, like the views that show it
    return pad;
}

QObject* Pad::qobject(const QVariant& val) const
{
    return val.canConvert<QObject*>() ? val.value<QObject*>() : nullptr;
}

QColor Pad::randomColor(double alpha) const
{
    // Dividing by the generator's maximum includes both ends: 0 gives 0.0 and 32767 gives 1.0.
    const double red = ntk::rand15() / double(ntk::kRand15Max);
    const double green = ntk::rand15() / double(ntk::kRand15Max);
    const double blue = ntk::rand15() / double(ntk::kRand15Max);
    return QColor::fromRgbF(red, green, blue, qBound(0.0, alpha, 1.0));
}

QColor Pad::colorWithAlpha(const QColor& color, double alpha) const
{
    QColor result = color;
    result.setAlphaF(qBound(0.0, alpha, 1.0));
    return result;
}

// colorWithAlpha clamps the product: alpha 0.5 times 3 gives 1.5, which is stored as 1.0.
QColor Pad::colorWithMultipliedAlpha(const QColor& color, double factor) const
{
    return colorWithAlpha(color, color.alphaF() * factor);
}

bool Pad::isRunningOnMacOSX() const
{
#ifdef Q_OS_MACOS
    return true;
#else
    return false;
#endif
}

bool Pad::isRunningOnWindows() const
{
#ifdef Q_OS_WIN
    return true;
#else
    return false;
#endif
}

QVariant Pad::themeValue(QObject* object, const QString& name) const
{
    // A null object, or one without a QML context, has no engine and yields an invalid QVariant.
    QQmlEngine* engine = object ? qmlEngine(object) : nullptr;
    return engine ? engine->rootContext()->contextProperty(name) : QVariant();
}

} // namespace pad
