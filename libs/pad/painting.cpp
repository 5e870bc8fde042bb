/*
 * Lets scripts draw an item with canvas-like calls. A repaint request schedules a polish step, in
 * which render() opens a QPainter on a fresh image, wraps it in a Painter and emits the paint
 * signal; the finished image is kept in m_frame. The QPainter overload of paint() later only
 * copies that image to the scene graph's surface. Pen, brush, clip and transform live in the
 * QPainter, while the current path lives in the Painter.
 */
#include "painting.h"

#include <pad/canvas_colors.h>

#include <ntk/utils/debug.h>

#include <QPainter>

#include <cmath>

namespace {

QImage loadImage(const QString& src)
{
    QImage image;
    // QImage opens resources by ":/" paths, not by URL: "qrc:/a.png" becomes ":/a.png". A failed
    // load leaves a null image, whose width and height are 0.
    image.load(src.startsWith(QLatin1String("qrc:")) ? src.mid(3) : src);
    return image;
}

// Anything that is not a PaintGradient object is read as a colour. The brush takes a copy of the
// gradient, so colour stops added after the style was assigned do not show until it is assigned
// again.
QBrush styleToBrush(const QVariant& style)
{
    if (auto* gradient = qobject_cast<PaintGradient*>(style.value<QObject*>()))
        return QBrush(gradient->gradient());
    return QBrush(colorFromValue(style));
}

} // namespace

void PaintGradient::addColorStop(double pos, const QVariant& color)
{
    m_gradient.setColorAt(pos, colorFromValue(color));
}

PaintImage::PaintImage(const QString& path, QObject* parent) : QObject(parent), m_image(loadImage(path)), m_path(path)
{
}

void PaintImage::setPath(const QString& path)
{
    m_path = path;
    // The image is replaced before the signal goes out, so a handler already reads the new width
    // and height.
    m_image = loadImage(path);
    emit pathChanged();
}

Painter::Painter(Painting* item, QPainter* painter) : QObject(item), m_item(item), m_painter(painter)
{
    // Must come before every other change to the painter, since the destructor's restore() goes
    // back to exactly this state.
    m_painter->save();
    if (m_item->smooth()) {
        m_painter->setRenderHint(QPainter::Antialiasing, true);
        m_painter->setRenderHint(QPainter::TextAntialiasing, true);
    }
    if (m_item->clip())
        m_painter->setClipRect(m_item->boundingRect(), Qt::ReplaceClip);
    else
        m_painter->setClipping(false);
    if (m_painter->pen().style() == Qt::NoPen)
        m_painter->setPen(QPen(Qt::black));
    // clearRect() fills with this background brush. It is taken once per pass, so a colour set
    // while the handler runs counts from the next pass.
    m_painter->setBackground(QBrush(m_item->color()));
}

Painter::~Painter()
{
    m_painter->restore();
}

QTransform Painter::placement() const
{
    const QPointF origin = m_item->mapToScene(QPointF(0, 0));
    return QTransform::fromTranslate(origin.x(), origin.y());
}

double Painter::width() const
{
    return m_item->boundingRect().width();
}

double Painter::height() const
{
    return m_item->boundingRect().height();
}

QVariant Painter::strokeStyle() const
{
    return QVariant::fromValue(m_painter->pen().brush());
}

// QPainter hands out its pen read-only, so this and the other pen setters change a copy and set it
// back, which keeps the remaining pen attributes. Reading strokeStyle returns a QBrush, not the
// value that was assigned.
void Painter::setStrokeStyle(const QVariant& style)
{
    QPen pen = m_painter->pen();
    pen.setBrush(styleToBrush(style));
    m_painter->setPen(pen);
}

QVariant Painter::fillStyle() const
{
    return QVariant::fromValue(m_painter->brush());
}

void Painter::setFillStyle(const QVariant& style)
{
    m_painter->setBrush(styleToBrush(style));
}

double Painter::lineWidth() const
{
    return m_painter->pen().widthF();
}

void Painter::setLineWidth(double w)
{
    QPen pen = m_painter->pen();
    pen.setWidthF(w);
    m_painter->setPen(pen);
}

QString Painter::lineCap() const
{
    return lineCapName(m_painter->pen().capStyle());
}

void Painter::setLineCap(const QString& cap)
{
    QPen pen = m_painter->pen();
    pen.setCapStyle(lineCapFromName(cap));
    m_painter->setPen(pen);
}

QString Painter::lineJoin() const
{
    return lineJoinName(m_painter->pen().joinStyle());
}

void Painter::setLineJoin(const QString& join)
{
    QPen pen = m_painter->pen();
    pen.setJoinStyle(lineJoinFromName(join));
    m_painter->setPen(pen);
}

double Painter::miterLimit() const
{
    return m_painter->pen().miterLimit();
}

void Painter::setMiterLimit(double m)
{
    QPen pen = m_painter->pen();
    pen.setMiterLimit(m);
    m_painter->setPen(pen);
}

bool Painter::lineCosmetic() const
{
    return m_painter->pen().isCosmetic();
}

void Painter::setLineCosmetic(bool cosmetic)
{
    QPen pen = m_painter->pen();
    pen.setCosmetic(cosmetic);
    m_painter->setPen(pen);
}

// Script saves share one stack with the constructor's own save, so each restore() needs a matching
// save(). The current path is not part of the saved state.
void Painter::save()
{
    m_painter->save();
}

void Painter::restore()
{
    m_painter->restore();
}

void Painter::scale(double x, double y)
{
    m_painter->scale(x, y);
}

void Painter::rotate(double angle)
{
    // QPainter counts in degrees: an angle of pi/2 becomes 90.
    m_painter->rotate(angle * 180.0 / M_PI);
}

void Painter::translate(double x, double y)
{
    m_painter->translate(x, y);
}

void Painter::transform(double m11, double m12, double m21, double m22, double dx, double dy)
{
    m_painter->setWorldTransform(QTransform(m11, m12, m21, m22, dx, dy), true);
}

void Painter::setTransform(double m11, double m12, double m21, double m22, double dx, double dy)
{
    setTransform(QTransform(m11, m12, m21, m22, dx, dy));
}

// QTransform products apply the left factor first. For an item at (100, 50) in the scene, a
// translation to (120, 60) is stored as (20, 10), and getTransform() adds the placement again and
// returns (120, 60).
void Painter::setTransform(const QTransform& transform)
{
    // The surface starts at the item: take the item's placement back out.
    m_painter->setWorldTransform(transform * placement().inverted());
}

QTransform Painter::getTransform() const
{
    return m_painter->worldTransform() * placement();
}

QPointF Painter::map(const QPointF& point) const
{
    return m_painter->worldTransform().map(point);
}

QPointF Painter::unmap(const QPointF& point) const
{
    bool invertible = false;
    const QTransform inverse = m_painter->worldTransform().inverted(&invertible);
    // A singular transform, for example after scale(0, 1), cannot be undone; the point then comes
    // back unchanged.
    return invertible ? inverse.map(point) : point;
}

PaintGradient* Painter::createLinearGradient(double x0, double y0, double x1, double y1)
{
    // The object has no parent, so the QML engine takes ownership when a script receives it and
    // garbage collection frees it.
    return new PaintGradient(QLinearGradient(x0, y0, x1, y1));
}

PaintGradient* Painter::createRadialGradient(double x0, double y0, double r0, double x1, double y1, double r1)
{
    return new PaintGradient(QRadialGradient(QPointF(x1, y1), r0 + r1, QPointF(x0, y0)));
}

void Painter::clearRect(double x, double y, double w, double h)
{
    m_painter->eraseRect(QRectF(x, y, w, h));
}

void Painter::fillRect(double x, double y, double w, double h)
{
    m_painter->fillRect(QRectF(x, y, w, h), m_painter->brush());
}

void Painter::beginPath()
{
    m_path = QPainterPath();
}

void Painter::closePath()
{
    m_path.closeSubpath();
}

void Painter::moveTo(double x, double y)
{
    m_path.moveTo(x, y);
}

void Painter::lineTo(double x, double y)
{
    m_path.lineTo(x, y);
}

void Painter::rect(double x, double y, double w, double h)
{
    m_path.addRect(x, y, w, h);
}

void Painter::rect(const QPointF& topLeft, const QPointF& bottomRight)
{
    rect(topLeft.x(), topLeft.y(), bottomRight.x() - topLeft.x(), bottomRight.y() - topLeft.y());
}

void Painter::fill()
{
    m_painter->fillPath(m_path, m_painter->brush());
}

void Painter::stroke()
{
    if (m_painter->pen().style() == Qt::NoPen) {
        ntk::logMessage(ntk::LogWarning, "Warning: ", "Painter: Stroking with no pen.");
        // A default QPen is solid black and 1 wide, so the path still becomes visible.
        m_painter->strokePath(m_path, QPen());
        return;
    }
    m_painter->strokePath(m_path, m_painter->pen());
}

void Painter::clip()
{
    // Replaces the clip in force instead of narrowing it, so of two successive clips only the
    // second counts.
    m_painter->setClipPath(m_path, Qt::ReplaceClip);
}

PaintImage* Painter::createImage(const QString& url)
{
    return new PaintImage(url);
}

Painting::Painting(QQuickItem* parent) : QQuickPaintedItem(parent)
{
    setFlag(ItemHasContents, true);
    // The Painter constructor also reads this property to turn antialiasing on.
    setSmooth(true);
}

void Painting::setColor(const QColor& color)
{
    m_color = color;
    emit colorChanged(color);
}

// Both requests are needed: polish() gets m_frame drawn anew, and update() makes the scene graph
// fetch it through paint().
void Painting::repaint()
{
    polish();
    update();
}

void Painting::componentComplete()
{
    // Emitted ahead of the first repaint, so a handler can prepare what the paint handler uses.
    emit init();
    QQuickPaintedItem::componentComplete();
    repaint();
}

void Painting::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry)
{
    QQuickPaintedItem::geometryChanged(newGeometry, oldGeometry);
    repaint();
}

QImage Painting::render()
{
    // Rounding up keeps a partly covered last pixel: a width of 100.2 gives 101. A zero or
    // negative side gives a null image, which cannot be painted on and is returned without
    // emitting paint.
    const QSize size(qMax(0, int(std::ceil(width()))), qMax(0, int(std::ceil(height()))));
    QImage surface(size, QImage::Format_ARGB32_Premultiplied);
    surface.fill(Qt::transparent);
    if (surface.isNull())
        return surface;
    QPainter painter(&surface);
    {
        // The handle lives only for this block, so its restore() runs while the QPainter is still
        // active. A script must not keep it after its handler returns.
        Painter handle(this, &painter);
        emit paint(&handle);
    }
    return surface;
}

void Painting::updatePolish()
{
    // Handlers run here because polishing happens on the GUI thread, where QML code belongs; the
    // QPainter overload of paint() may be called on the render thread.
    m_frame = render();
}

void Painting::paint(QPainter* painter)
{
    if (!m_frame.isNull())
        painter->drawImage(0, 0, m_frame);
}
