#pragma once

// A free-standing 2D transform for scripts (QML Transform2D and PaintTransform). rotate takes
// degrees, unlike the canvas context's and the painter's rotate, which take radians.

#include <QObject>
#include <QPointF>
#include <QTransform>

class Transform2D : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QTransform transform READ getTransform WRITE setTransform)

public:
    explicit Transform2D(QObject* parent = nullptr) : QObject(parent) {}

public slots:
    void reset() { m_transform.reset(); }
    void scale(double x, double y) { m_transform.scale(x, y); }
    void rotate(double angle) { m_transform.rotate(angle); }
    void translate(double x, double y) { m_transform.translate(x, y); }
    // Acts after the current transform (on the device side).
    void transform(double m11, double m12, double m21, double m22, double dx, double dy)
    {
        m_transform = m_transform * QTransform(m11, m12, m21, m22, dx, dy);
    }
    void setTransform(double m11, double m12, double m21, double m22, double dx, double dy)
    {
        m_transform = QTransform(m11, m12, m21, m22, dx, dy);
    }
    void setTransform(const QTransform& transform) { m_transform = transform; }
    QTransform getTransform() const { return m_transform; }
    QPointF map(const QPointF& point) const { return m_transform.map(point); }
    // The inverse applied (the identity when the transform cannot be inverted).
    QPointF unmap(const QPointF& point) const
    {
        bool invertible = false;
        const QTransform inverse = m_transform.inverted(&invertible);
        return invertible ? inverse.map(point) : point;
    }

private:
    QTransform m_transform;
};

// The painter's transform object: the same behaviour under its own QML name.
class PaintTransform : public Transform2D
{
    Q_OBJECT

public:
    using Transform2D::Transform2D;
};
