#pragma once

// The `pad` utility object that every view publishes to QML, and the module's four enumeration
// types (QML reads them as Direction.North, Edge.Top, Corner.TopLeft, Docking.Aside, ...).

#include <QColor>
#include <QObject>
#include <QVariant>

namespace pad {

class Pad : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int Undefined READ undefined CONSTANT)

public:
    // The process-wide instance, created on first use and destroyed at exit.
    static Pad* instance();

    int undefined() const { return -1; }

    Q_INVOKABLE QObject* qobject(const QVariant& val) const;
    // Red, green and blue each drawn from the toolkit's 15-bit generator (0..32767 / 32767).
    Q_INVOKABLE QColor randomColor(double alpha) const;
    Q_INVOKABLE QColor randomColor() const { return randomColor(0.8); }
    Q_INVOKABLE QColor colorWithAlpha(const QColor& color, double alpha) const;
    Q_INVOKABLE QColor colorWithMultipliedAlpha(const QColor& color, double factor) const;
    Q_INVOKABLE bool isTransparentColor(const QColor& color) const { return color.alpha() == 0; }
    Q_INVOKABLE bool isRunningOnMacOSX() const;
    Q_INVOKABLE bool isRunningOnWindows() const;
    // The theme value `name` ("padding", ...) as published on the root context of the engine
    // that created `object`, whatever properties of that name lie in the object's own scope.
    Q_INVOKABLE QVariant themeValue(QObject* object, const QString& name) const;

private:
    Pad() = default;
};

class Direction : public QObject
{
    Q_OBJECT
public:
    enum Enum { Undefined = -1, North = 0, South = 1, East = 2, West = 3 };
    Q_ENUM(Enum)
};

class Edge : public QObject
{
    Q_OBJECT
public:
    enum Enum { Undefined = -1, Top = 0, Bottom = 1, Left = 2, Right = 3 };
    Q_ENUM(Enum)
};

class Corner : public QObject
{
    Q_OBJECT
public:
    enum Enum { Undefined = -1, TopLeft = 0, TopRight = 1, BottomLeft = 2, BottomRight = 3 };
    Q_ENUM(Enum)
};

class Docking : public QObject
{
    Q_OBJECT
public:
    enum Enum { Undefined = -1, Aside = 0, Over = 1 };
    Q_ENUM(Enum)
};

} // namespace pad
