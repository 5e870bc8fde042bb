#pragma once

// The Painting QML item: immediate-mode drawing. Before each frame of the item (a polish step on
// the GUI thread) it wraps a painter on the item's own surface in a Painter and emits `paint`
// with it; the handler draws through it, and everything it changed on the painter is undone
// afterwards. The scene graph then shows the surface. The Painter's world transform starts at
// the item; map, unmap, getTransform and setTransform account for the item's scene position, so
// scripts see the transforms of the whole view. What falls outside the item is cut off.

#include <QGradient>
#include <QImage>
#include <QPainterPath>
#include <QQuickPaintedItem>
#include <QTransform>
#include <QVariant>

class QPainter;
class Painting;

class PaintGradient : public QObject
{
    Q_OBJECT

public:
    explicit PaintGradient(const QGradient& gradient, QObject* parent = nullptr)
        : QObject(parent), m_gradient(gradient)
    {
    }
    const QGradient& gradient() const { return m_gradient; }

public slots:
    QGradient value() const { return m_gradient; }
    void addColorStop(double pos, const QVariant& color);

private:
    QGradient m_gradient;
};

class PaintImage : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString path READ getPath WRITE setPath NOTIFY pathChanged)
    Q_PROPERTY(int width READ getWidth)
    Q_PROPERTY(int height READ getHeight)

public:
    explicit PaintImage(const QString& path = QString(), QObject* parent = nullptr);

signals:
    void pathChanged();

public slots:
    int getWidth() const { return m_image.width(); }
    int getHeight() const { return m_image.height(); }
    void value() const {}
    QString getPath() const { return m_path; }
    // Stores the text, loads it and emits pathChanged, every time.
    void setPath(const QString& path);

private:
    QImage m_image;
    QString m_path;
};

// The script's handle on the painter during one paint pass.
class Painter : public QObject
{
    Q_OBJECT
    Q_PROPERTY(double width READ width)
    Q_PROPERTY(double height READ height)
    Q_PROPERTY(QTransform transform READ getTransform WRITE setTransform)
    Q_PROPERTY(QVariant strokeStyle READ strokeStyle WRITE setStrokeStyle)
    Q_PROPERTY(QVariant fillStyle READ fillStyle WRITE setFillStyle)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth)
    Q_PROPERTY(QString lineCap READ lineCap WRITE setLineCap)
    Q_PROPERTY(QString lineJoin READ lineJoin WRITE setLineJoin)
    Q_PROPERTY(double miterLimit READ miterLimit WRITE setMiterLimit)
    Q_PROPERTY(bool lineCosmetic READ lineCosmetic WRITE setLineCosmetic)

public:
    // Saves the painter's state and sets it up for the item; the destructor restores it.
    Painter(Painting* item, QPainter* painter);
    ~Painter() override;

    double width() const;
    double height() const;
    QVariant strokeStyle() const;
    void setStrokeStyle(const QVariant& style);
    QVariant fillStyle() const;
    void setFillStyle(const QVariant& style);
    double lineWidth() const;
    void setLineWidth(double w);
    QString lineCap() const;
    void setLineCap(const QString& cap);
    QString lineJoin() const;
    void setLineJoin(const QString& join);
    double miterLimit() const;
    void setMiterLimit(double m);
    bool lineCosmetic() const;
    void setLineCosmetic(bool cosmetic);

public slots:
    void save();
    void restore();
    void scale(double x, double y);
    // Radians.
    void rotate(double angle);
    void translate(double x, double y);
    // Acts on user coordinates before the current transform.
    void transform(double m11, double m12, double m21, double m22, double dx, double dy);
    // Replace the whole transform, the item's placement in the view included.
    void setTransform(double m11, double m12, double m21, double m22, double dx, double dy);
    void setTransform(const QTransform& transform);
    // The whole transform, the item's placement in the view included.
    QTransform getTransform() const;
    // User coordinates to item coordinates, and back.
    QPointF map(const QPointF& point) const;
    QPointF unmap(const QPointF& point) const;
    PaintGradient* createLinearGradient(double x0, double y0, double x1, double y1);
    PaintGradient* createRadialGradient(double x0, double y0, double r0, double x1, double y1, double r1);
    void clearRect(double x, double y, double w, double h);
    void fillRect(double x, double y, double w, double h);
    void beginPath();
    void closePath();
    void moveTo(double x, double y);
    void moveTo(const QPointF& point) { moveTo(point.x(), point.y()); }
    void lineTo(double x, double y);
    void lineTo(const QPointF& point) { lineTo(point.x(), point.y()); }
    void rect(double x, double y, double w, double h);
    void rect(const QPointF& topLeft, const QPointF& bottomRight);
    // The path lands where the transform in force now puts it.
    void fill();
    void stroke();
    void clip();
    PaintImage* createImage(const QString& url);

private:
    QTransform placement() const; // item to view

    Painting* m_item;
    QPainter* m_painter;
    QPainterPath m_path;
};

class Painting : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit Painting(QQuickItem* parent = nullptr);

    QColor color() const { return m_color; }
    // Emits colorChanged every time; does not repaint.
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;
    // Runs one paint pass now (GUI thread) and returns the surface (tests, snapshots).
    QImage render();

signals:
    void init();
    void paint(Painter* painter);
    void colorChanged(QColor newColor);

public slots:
    void repaint();

protected:
    void componentComplete() override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void updatePolish() override;

private:
    QColor m_color = Qt::transparent;
    QImage m_frame;
};
