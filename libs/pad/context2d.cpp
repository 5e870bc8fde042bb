/*
 * Carries out canvas drawing calls with one QPainter that can stay open between them. Attribute
 * setters store values in m_state and mark dirty bits; a drawing call runs beginPainting(), which
 * opens or refreshes the painter, then paints and calls scheduleChange(). With a positive shadow
 * blur the painter works on m_shadowLayer, and endPainting() blurs that layer into a shadow and
 * puts both on m_image. Path points are stored already transformed, in canvas pixels. Drawing
 * outside a paint pass is announced by changed(), sent from a zero timer.
 */
#include "context2d.h"

#include <pad/canvas.h>
#include <pad/canvas_colors.h>

#include <ntk/utils/debug.h>

#include <QGuiApplication>
#include <QTimerEvent>

#include <cmath>

// The toolkit's image blur (exported by Qt Widgets): blurs an 8-bit alpha image in place.
void qt_blurImage(QImage& blurImage, qreal radius, bool quality, int transposed);

namespace {

// Text is laid out in a box this wide, so it never wraps.
constexpr int kUnboundedTextWidth = 16777215;

} // namespace

void CanvasGradient::addColorStop(float pos, const QString& color)
{
    m_gradient.setColorAt(pos, colorFromString(color));
}

Context2D::Context2D(QObject* parent) : QObject(parent)
{
    resetState();
}

Context2D::~Context2D()
{
    // A QPainter has to end before the image it paints on is destroyed.
    if (m_painter.isActive())
        m_painter.end();
}

// Empties the save stack too, so a later restore() finds nothing; the current path and the pixels
// are left alone.
void Context2D::resetState()
{
    const QFont font = m_state.font; // the font survives a reset
    m_stack.clear();
    m_state = State();
    m_state.font = font;
    m_state.dirtyFlags = DirtyAll;
}

void Context2D::setSize(int width, int height)
{
    // endPainting() works with the old size, so it comes before the new one is stored. The image
    // itself is replaced by the next beginPainting(), which starts it afresh in the background
    // colour; earlier drawing is not kept.
    endPainting();
    m_width = width;
    m_height = height;
    scheduleChange();
}

// --- attributes -------------------------------------------------------------------------------

QPainter::CompositionMode Context2D::compositionModeFromString(const QString& op)
{
    struct Entry
    {
        const char* name;
        QPainter::CompositionMode mode;
    };
    static const Entry entries[] = {
        {"source-over", QPainter::CompositionMode_SourceOver},
        {"source-out", QPainter::CompositionMode_SourceOut},
        {"source-in", QPainter::CompositionMode_SourceIn},
        {"source-atop", QPainter::CompositionMode_SourceAtop},
        {"destination-atop", QPainter::CompositionMode_DestinationAtop},
        {"destination-in", QPainter::CompositionMode_DestinationIn},
        {"destination-out", QPainter::CompositionMode_DestinationOut},
        {"destination-over", QPainter::CompositionMode_DestinationOver},
        {"darker", QPainter::CompositionMode_SourceOver},
        {"lighter", QPainter::CompositionMode_SourceOver},
        {"copy", QPainter::CompositionMode_Source},
        {"xor", QPainter::CompositionMode_Xor},
    };
    for (const Entry& e : entries) {
        if (op == QLatin1String(e.name))
            return e.mode;
    }
    // Names outside the table count as source-over, which is also what darker and lighter are
    // drawn with.
    return QPainter::CompositionMode_SourceOver;
}

QString Context2D::compositionModeName(int mode)
{
    // Indexed by the QPainter::CompositionMode value, so the order must follow that enumeration. A
    // name need not come back as it was set: copy is stored as CompositionMode_Source, value 3,
    // and reads back as source.
    static const char* const names[] = {
        "source-over", "destination-over", "clear", "source", "destination", "source-in",
        "destination-in", "source-out", "destination-out", "source-atop", "destination-atop", "xor",
        "plus", "multiply", "screen", "overlay", "darken", "lighten", "color-dodge", "color-burn",
        "hard-light", "soft-light", "difference", "exclusion"};
    if (mode < 0 || mode >= int(sizeof names / sizeof names[0]))
        return QString();
    return names[mode];
}

void Context2D::setGlobalAlpha(double alpha)
{
    m_state.globalAlpha = alpha;
    m_state.dirtyFlags |= DirtyGlobalAlpha;
}

QString Context2D::globalCompositeOperation() const
{
    return compositionModeName(m_state.globalCompositeOperation);
}

void Context2D::setGlobalCompositeOperation(const QString& op)
{
    m_state.globalCompositeOperation = compositionModeFromString(op);
    m_state.dirtyFlags |= DirtyGlobalCompositeOperation;
}

QBrush Context2D::styleToBrush(const QVariant& style) const
{
    // A value that holds no QObject gives a null pointer here and is read as a colour instead.
    if (auto* gradient = qobject_cast<CanvasGradient*>(style.value<QObject*>()))
        return QBrush(gradient->gradient()); // a copy: later stops do not reach this style
    return QBrush(colorFromValue(style));
}

void Context2D::setStrokeStyle(const QVariant& style)
{
    m_state.strokeStyle = styleToBrush(style);
    m_state.dirtyFlags |= DirtyStrokeStyle;
}

void Context2D::setFillStyle(const QVariant& style)
{
    m_state.fillStyle = styleToBrush(style);
    m_state.dirtyFlags |= DirtyFillStyle;
}

void Context2D::setLineWidth(double w)
{
    m_state.lineWidth = w;
    m_state.dirtyFlags |= DirtyLineWidth;
}

QString Context2D::lineCap() const
{
    return lineCapName(m_state.lineCap);
}

void Context2D::setLineCap(const QString& cap)
{
    m_state.lineCap = lineCapFromName(cap);
    m_state.dirtyFlags |= DirtyLineCap;
}

QString Context2D::lineJoin() const
{
    return lineJoinName(m_state.lineJoin);
}

void Context2D::setLineJoin(const QString& join)
{
    m_state.lineJoin = lineJoinFromName(join);
    m_state.dirtyFlags |= DirtyLineJoin;
}

void Context2D::setMiterLimit(double m)
{
    m_state.miterLimit = m;
    m_state.dirtyFlags |= DirtyMiterLimit;
}

void Context2D::setLineCosmetic(bool cosmetic)
{
    m_state.lineCosmetic = cosmetic;
    m_state.dirtyFlags |= DirtyLineCosmetic;
}

void Context2D::setShadowOffsetX(double x)
{
    if (x == m_state.shadowOffsetX)
        return;
    m_state.shadowOffsetX = x;
    ensureShadowLayer();
    if (m_onShadowLayer && m_state.shadowBlur > 0)
        endPainting();
    m_state.dirtyFlags |= DirtyShadowOffsetX;
}

void Context2D::setShadowOffsetY(double y)
{
    if (y == m_state.shadowOffsetY)
        return;
    m_state.shadowOffsetY = y;
    ensureShadowLayer();
    if (m_onShadowLayer && m_state.shadowBlur > 0)
        endPainting();
    m_state.dirtyFlags |= DirtyShadowOffsetY;
}

void Context2D::setShadowBlur(double b)
{
    if (b == m_state.shadowBlur)
        return;
    m_state.shadowBlur = b;
    ensureShadowLayer();
    if (m_onShadowLayer && m_state.shadowBlur > 0)
        endPainting();
    m_state.dirtyFlags |= DirtyShadowBlur;
}

QString Context2D::shadowColor() const
{
    // Written as #rrggbb, so an alpha given to setShadowColor does not show up here.
    return m_state.shadowColor.name(QColor::HexRgb);
}

void Context2D::setShadowColor(const QString& color)
{
    m_state.shadowColor = colorFromString(color);
    if (m_onShadowLayer && m_state.shadowBlur > 0)
        endPainting();
    m_state.dirtyFlags |= DirtyShadowColor;
}

void Context2D::setFont(const QString& font)
{
    // Starts from the application's default font, so parts the text leaves out are not inherited
    // from the previous font. For "bold 12px Arial" the pieces set the weight, the size and the
    // family; the number before px is used as a point size, here 12.
    QFont result;
    for (const QString& piece : font.split(' ')) {
        if (piece == QLatin1String("italic")) {
            result.setItalic(true);
        } else if (piece == QLatin1String("bold")) {
            result.setWeight(QFont::Bold);
        } else if (piece.endsWith(QLatin1String("px"))) {
            QString size = piece;
            size.remove(QLatin1String("px"));
            const double points = size.trimmed().toDouble();
            if (points > 0)
                result.setPointSizeF(points);
            else
                ntk_log_warning("Context2D: invalid font size: %s", qPrintable(piece));
        } else {
            result.setFamily(piece);
        }
    }
    m_state.font = result;
    m_state.dirtyFlags |= DirtyFont;
}

QString Context2D::textBaseline() const
{
    switch (m_state.textBaseline) {
    case Top:
        return "top";
    case Middle:
        return "middle";
    case Bottom:
        return "bottom";
    case Hanging:
        return "hanging";
    default:
        return "alphabetic";
    }
}

void Context2D::setTextBaseline(const QString& baseline)
{
    if (baseline == QLatin1String("alphabetic")) {
        m_state.textBaseline = Alphabetic;
    } else if (baseline == QLatin1String("hanging")) {
        m_state.textBaseline = Hanging;
    } else if (baseline == QLatin1String("top")) {
        m_state.textBaseline = Top;
    } else if (baseline == QLatin1String("bottom")) {
        m_state.textBaseline = Bottom;
    } else if (baseline == QLatin1String("middle")) {
        m_state.textBaseline = Middle;
    } else {
        m_state.textBaseline = Alphabetic;
        ntk_log_warning("Context2D: invalid baseline:%s", qPrintable(baseline));
    }
    m_state.dirtyFlags |= DirtyTextAttributes;
}

QString Context2D::textAlign() const
{
    switch (m_state.textAlign) {
    case End:
        return "end";
    case Left:
        return "left";
    case Right:
        return "right";
    case Center:
        return "center";
    default:
        return "start";
    }
}

void Context2D::setTextAlign(const QString& align)
{
    if (align == QLatin1String("start")) {
        m_state.textAlign = Start;
    } else if (align == QLatin1String("end")) {
        m_state.textAlign = End;
    } else if (align == QLatin1String("left")) {
        m_state.textAlign = Left;
    } else if (align == QLatin1String("right")) {
        m_state.textAlign = Right;
    } else if (align == QLatin1String("center")) {
        m_state.textAlign = Center;
    } else {
        m_state.textAlign = Start;
        ntk_log_warning("Context2D: invalid text align");
    }
    m_state.dirtyFlags |= DirtyTextAttributes;
}

// --- state stack and transforms ---------------------------------------------------------------

void Context2D::save()
{
    // Copies the attributes, transform and clip; the path is no part of the state, so restore()
    // leaves it as it is.
    m_stack.push_back(m_state);
}

void Context2D::restore()
{
    if (m_stack.empty())
        return;
    m_state = m_stack.back();
    m_stack.pop_back();
    // The open painter still has the attributes set since save(), and the saved bits know nothing
    // of them, so everything has to be applied again.
    m_state.dirtyFlags |= DirtyAll;
}

void Context2D::scale(double x, double y)
{
    // QTransform puts a new step before the existing ones: after scale(2, 2), translate(10, 0)
    // moves the origin by 20 pixels.
    m_state.transform.scale(x, y);
    m_state.dirtyFlags |= DirtyTransform;
}

void Context2D::rotate(double angle)
{
    // Scripts give radians and QTransform::rotate takes degrees: pi / 2 becomes 90.
    m_state.transform.rotate(angle * 180.0 / M_PI);
    m_state.dirtyFlags |= DirtyTransform;
}

void Context2D::translate(double x, double y)
{
    m_state.transform.translate(x, y);
    m_state.dirtyFlags |= DirtyTransform;
}

void Context2D::transform(double m11, double m12, double m21, double m22, double dx, double dy)
{
    m_state.transform = m_state.transform * QTransform(m11, m12, m21, m22, dx, dy);
    m_state.dirtyFlags |= DirtyTransform;
}

void Context2D::setTransform(double m11, double m12, double m21, double m22, double dx, double dy)
{
    setTransform(QTransform(m11, m12, m21, m22, dx, dy));
}

void Context2D::setTransform(const QTransform& transform)
{
    m_state.transform = transform;
    m_state.dirtyFlags |= DirtyTransform;
}

// Turns a canvas pixel position back into user coordinates: after translate(10, 0), (15, 5) gives
// (5, 5). Under a transform without an inverse, such as scale(0, 1), the point comes back
// unchanged.
QPointF Context2D::unmap(const QPointF& point) const
{
    bool invertible = false;
    const QTransform inverse = m_state.transform.inverted(&invertible);
    return invertible ? inverse.map(point) : point;
}

CanvasGradient* Context2D::createLinearGradient(double x0, double y0, double x1, double y1)
{
    return new CanvasGradient(QLinearGradient(x0, y0, x1, y1));
}

CanvasGradient* Context2D::createRadialGradient(double x0, double y0, double r0, double x1, double y1, double r1)
{
    return new CanvasGradient(QRadialGradient(QPointF(x1, y1), r0 + r1, QPointF(x0, y0)));
}

// --- paths ------------------------------------------------------------------------------------

void Context2D::beginPath()
{
    m_path = QPainterPath();
}

void Context2D::closePath()
{
    m_path.closeSubpath();
}

// Path points are mapped when they are added, so a later change of the transform does not move
// them: under translate(10, 0), moveTo(5, 5) stores (15, 5).
void Context2D::moveTo(double x, double y)
{
    m_path.moveTo(m_state.transform.map(QPointF(x, y)));
}

void Context2D::lineTo(double x, double y)
{
    m_path.lineTo(m_state.transform.map(QPointF(x, y)));
}

void Context2D::quadraticCurveTo(double cpx, double cpy, double x, double y)
{
    m_path.quadTo(m_state.transform.map(QPointF(cpx, cpy)), m_state.transform.map(QPointF(x, y)));
}

void Context2D::bezierCurveTo(double cp1x, double cp1y, double cp2x, double cp2y, double x, double y)
{
    m_path.cubicTo(m_state.transform.map(QPointF(cp1x, cp1y)), m_state.transform.map(QPointF(cp2x, cp2y)),
                   m_state.transform.map(QPointF(x, y)));
}

void Context2D::arcTo(double x1, double y1, double x2, double y2, double radius)
{
    const QPointF p1 = m_state.transform.map(QPointF(x1, y1));
    const QPointF p2 = m_state.transform.map(QPointF(x2, y2));
    m_path.arcTo(QRectF(p1.x(), p1.y(), p2.x() - p1.x(), p2.y() - p1.y()), radius, 90.0);
}

void Context2D::rect(double x, double y, double w, double h)
{
    QPainterPath rectangle;
    rectangle.addRect(x, y, w, h);
    m_path.addPath(m_state.transform.map(rectangle));
}

void Context2D::rect(const QPointF& topLeft, const QPointF& bottomRight)
{
    rect(topLeft.x(), topLeft.y(), bottomRight.x() - topLeft.x(), bottomRight.y() - topLeft.y());
}

void Context2D::arc(double x, double y, double radius, double startAngle, double endAngle, bool anticlockwise)
{
    // Qt counts angles anticlockwise in degrees, the canvas clockwise in radians, hence the sign
    // change. Clockwise from 0 to pi / 2 gives sa = 0 and ea = -90, so span becomes -90.
    const float sa = float(-startAngle * 180.0 / M_PI);
    const float ea = float(-endAngle * 180.0 / M_PI);
    double span = 0.0;
    // An end that lies behind the start in the drawing direction needs a full turn first:
    // clockwise from 3 pi / 2 to 0, sa = -270 and ea = 0, so span is -360 + 270 = -90.
    // Anticlockwise from 0 to 2 pi, 360 and ea - sa = -360 would cancel out, and the check below
    // keeps the 360.
    if (!anticlockwise && ea > sa)
        span = -360.0;
    else if (anticlockwise && sa > ea)
        span = 360.0;
    // A full circle keeps its 360 degrees instead of collapsing to 0.
    if (!(qFuzzyCompare(span + (ea - sa) + 1, 1.0) && qFuzzyCompare(std::fabs(span), 360.0)))
        span += double(ea - sa);

    QPainterPath arcPath;
    // Without this move the subpath would begin with a line from the origin to the arc.
    arcPath.moveTo(x + radius * std::cos(startAngle), y + radius * std::sin(startAngle));
    arcPath.arcTo(QRectF(x - radius, y - radius, 2 * radius, 2 * radius), sa, span);
    m_path.addPath(m_state.transform.map(arcPath));
}

void Context2D::clip()
{
    // Takes the path as it is now, in canvas pixels. It replaces the earlier clip instead of
    // narrowing it, and an empty path turns clipping off when the state is applied.
    m_state.clipPath = m_path;
    m_state.dirtyFlags |= DirtyClip;
}

bool Context2D::isPointInPath(double x, double y) const
{
    QPainterPath path = m_path;
    // The path holds mapped points, so x and y are compared as canvas pixels, without the current
    // transform. By the odd-even rule a point inside two nested rectangles counts as outside.
    path.setFillRule(Qt::OddEvenFill);
    return path.contains(QPointF(x, y));
}

// --- painting ---------------------------------------------------------------------------------

QColor Context2D::backgroundColor() const
{
    // The canvas's colour; a context on its own has a transparent background.
    const QObject* owner = parent();
    if (!owner)
        return QColor(Qt::transparent);
    const QVariant color = owner->property("color");
    return color.isValid() ? color.value<QColor>() : QColor(Qt::transparent);
}

// Clears m_onShadowLayer as well, because beginPainting() and endPainting() take a set flag to
// mean that the painter is open on the layer.
void Context2D::endPainterIfActive()
{
    if (m_painter.isActive())
        m_painter.end();
    m_onShadowLayer = false;
}

// Serves a painter that was just opened and has Qt's defaults, so everything is set whatever the
// dirty bits say. The clip path is in canvas pixels and is set while the world transform is
// identity, so it is not mapped a second time.
void Context2D::applyCompleteState()
{
    m_painter.setRenderHint(QPainter::Antialiasing, true);
    if (m_state.clipPath.isEmpty())
        m_painter.setClipping(false);
    else
        m_painter.setClipPath(m_state.clipPath, Qt::ReplaceClip);
    m_painter.setBrush(m_state.fillStyle);
    m_painter.setOpacity(m_state.globalAlpha);
    m_painter.setCompositionMode(m_state.globalCompositeOperation);
    QPen pen(m_state.strokeStyle, m_state.lineWidth, Qt::SolidLine, m_state.lineCap, m_state.lineJoin);
    pen.setMiterLimit(m_state.miterLimit);
    pen.setCosmetic(m_state.lineCosmetic);
    m_painter.setPen(pen);
}

// Serves a painter left open by an earlier call: attributes whose bit is clear still hold there
// and are skipped. The transform and the font have bits too but are not handled here; drawing
// calls that need them take them from m_state.
void Context2D::applyState()
{
    const unsigned dirty = m_state.dirtyFlags;
    m_painter.setRenderHint(QPainter::Antialiasing, true);
    if (dirty & DirtyClip) {
        if (m_state.clipPath.isEmpty())
            m_painter.setClipping(false);
        else
            m_painter.setClipPath(m_state.clipPath, Qt::ReplaceClip);
    }
    if (dirty & DirtyFillStyle)
        m_painter.setBrush(m_state.fillStyle);
    if (dirty & DirtyGlobalAlpha)
        m_painter.setOpacity(m_state.globalAlpha);
    if (dirty & DirtyGlobalCompositeOperation)
        m_painter.setCompositionMode(m_state.globalCompositeOperation);
    const unsigned penBits = DirtyStrokeStyle | DirtyLineWidth | DirtyLineCap | DirtyLineJoin |
                             DirtyMiterLimit | DirtyLineCosmetic;
    if (dirty & penBits) {
        QPen pen = m_painter.pen();
        if (dirty & DirtyStrokeStyle)
            pen.setBrush(m_state.strokeStyle);
        if (dirty & DirtyLineWidth)
            pen.setWidthF(m_state.lineWidth);
        if (dirty & DirtyLineCap)
            pen.setCapStyle(m_state.lineCap);
        if (dirty & DirtyLineJoin)
            pen.setJoinStyle(m_state.lineJoin);
        if (dirty & DirtyMiterLimit)
            pen.setMiterLimit(m_state.miterLimit);
        if (dirty & DirtyLineCosmetic)
            pen.setCosmetic(m_state.lineCosmetic);
        m_painter.setPen(pen);
    }
}

void Context2D::ensureShadowLayer()
{
    // The layer exceeds the canvas by the offsets, since the content is drawn shifted: 200x100
    // with offsets 4 and 6 gives 204x106. A layer that already fits keeps its pixels. A negative
    // offset that uses up a whole side leaves a null layer, and beginPainting() then returns
    // false.
    if (!m_shadowLayer.isNull() && m_shadowLayer.width() == m_width + m_state.shadowOffsetX &&
        m_shadowLayer.height() == m_height + m_state.shadowOffsetY)
        return;
    const int w = int(m_width + m_state.shadowOffsetX);
    const int h = int(m_height + m_state.shadowOffsetY);
    m_shadowLayer = w > 0 && h > 0 ? QImage(w, h, QImage::Format_ARGB32) : QImage();
    if (!m_shadowLayer.isNull())
        m_shadowLayer.fill(Qt::transparent);
}

// Each drawing call goes through here and must stop when it returns false. On true the painter is
// open on the shadow layer or on m_image, has the current attributes, and the dirty bits are
// clear.
bool Context2D::beginPainting()
{
    if (m_width < 1 || m_height < 1)
        return false;
    if (m_image.size() != QSize(m_width, m_height)) {
        // The painter may be open on the image that is about to be replaced, so it ends first.
        endPainterIfActive();
        m_image = QImage(m_width, m_height, QImage::Format_ARGB32_Premultiplied);
        m_image.fill(backgroundColor());
    }
    // Enters shadow mode. A QPainter serves one target at a time, so painting on m_image ends
    // before the layer is opened; later calls find m_onShadowLayer set and go on adding to the
    // same layer.
    if (m_state.shadowBlur > 0 && !m_onShadowLayer) {
        endPainterIfActive();
        ensureShadowLayer();
        if (m_shadowLayer.isNull())
            return false;
        m_painter.begin(&m_shadowLayer);
        m_onShadowLayer = true;
        // The viewport keeps the layer's size and only moves its origin, so the content lands
        // shifted by the offset. endPainting() shifts the content back but not the blurred copy,
        // which is what displaces the shadow.
        m_painter.setViewport(int(m_state.shadowOffsetX), int(m_state.shadowOffsetY), m_shadowLayer.width(),
                              m_shadowLayer.height());
        // Source mode writes the transparent pixels themselves; with source-over they would leave
        // an earlier drawing in place.
        m_painter.setCompositionMode(QPainter::CompositionMode_Source);
        m_painter.fillRect(QRect(QPoint(0, 0), m_shadowLayer.size()), Qt::transparent);
        applyCompleteState();
        m_state.dirtyFlags = 0;
        return true;
    }
    if (m_painter.isActive()) {
        applyState();
        m_state.dirtyFlags = 0;
        return true;
    }
    m_painter.begin(&m_image);
    m_onShadowLayer = false;
    applyCompleteState();
    m_state.dirtyFlags = 0;
    return true;
}

void Context2D::endPainting()
{
    // Only drawing still on the layer is composited, so no shadow is laid down twice.
    if (m_width <= 0 || m_height <= 0 || m_state.shadowBlur <= 0 || m_shadowLayer.isNull() || !m_onShadowLayer)
        return;
    // The layer's alpha, blurred, tinted with the shadow colour.
    QImage alpha(m_shadowLayer.size(), QImage::Format_Indexed8);
    // Each pixel is one byte holding the layer's alpha as an index; the grey table makes index and
    // brightness equal while the blur runs.
    QVector<QRgb> grey(256);
    for (int i = 0; i < 256; ++i)
        grey[i] = qRgb(i, i, i);
    alpha.setColorTable(grey);
    for (int y = 0; y < m_shadowLayer.height(); ++y) {
        const auto* src = reinterpret_cast<const QRgb*>(m_shadowLayer.constScanLine(y));
        uchar* dst = alpha.scanLine(y);
        for (int x = 0; x < m_shadowLayer.width(); ++x)
            dst[x] = uchar(qAlpha(src[x]));
    }
    qt_blurImage(alpha, m_state.shadowBlur, false, 0);
    // Swapping the table recolours the blurred image without touching its pixels: index i becomes
    // the shadow colour with alpha i, so for a red shadow a blurred value of 128 gives (255, 0, 0,
    // 128). The table is kept until the colour changes.
    if (m_shadowColorTable.isEmpty() || m_shadowTableColor != m_state.shadowColor) {
        m_shadowColorTable.resize(256);
        const QColor& c = m_state.shadowColor;
        for (int i = 0; i < 256; ++i)
            m_shadowColorTable[i] = qRgba(qRound(255 * c.redF()), qRound(255 * c.greenF()), qRound(255 * c.blueF()), i);
        m_shadowTableColor = c;
    }
    alpha.setColorTable(m_shadowColorTable);

    endPainterIfActive();
    // Opened without the script's attributes: clip and opacity already took effect on the layer.
    // The shadow is drawn first, so that the content covers it.
    m_painter.begin(&m_image);
    m_painter.drawImage(0, 0, alpha);
    // The content, drawn shifted by the offset into the layer, goes back to its place.
    m_painter.drawImage(int(-m_state.shadowOffsetX), int(-m_state.shadowOffsetY), m_shadowLayer);
    m_painter.end();
    m_state.dirtyFlags = DirtyAll;
}

void Context2D::scheduleChange()
{
    // One pending timer covers a burst of drawing calls, which then cause a single changed().
    // During the canvas's paint signal none is started, since changed() leads to a repaint and
    // that to the next paint signal.
    if (m_changeTimerId == -1 && !m_inPaint)
        m_changeTimerId = startTimer(0);
}

void Context2D::timerEvent(QTimerEvent* event)
{
    if (event->timerId() != m_changeTimerId) {
        QObject::timerEvent(event);
        return;
    }
    // The timer would repeat, so it is stopped by hand. The id is reset before changed() is
    // emitted, so that a handler which draws can schedule again, and endPainting() comes first so
    // that listeners find the shadowed content in the image.
    killTimer(m_changeTimerId);
    m_changeTimerId = -1;
    endPainting();
    emit changed();
}

void Context2D::fill()
{
    if (!beginPainting())
        return;
    // The path is already in canvas pixels; the current transform would move it twice, (15, 5) to
    // (25, 5) under translate(10, 0).
    m_painter.setWorldTransform(QTransform());
    m_painter.fillPath(m_path, m_painter.brush());
    scheduleChange();
}

void Context2D::stroke()
{
    if (!beginPainting())
        return;
    m_painter.save();
    m_painter.setWorldTransform(m_state.transform);
    bool invertible = false;
    const QTransform inverse = m_state.transform.inverted(&invertible);
    // The path goes back to user coordinates and the painter's transform brings it forward again:
    // the outline stays in place, but the pen is transformed too. Under scale(2, 2) a width of 1
    // is drawn 2 pixels wide, unless the pen is cosmetic.
    m_painter.strokePath(invertible ? inverse.map(m_path) : m_path, m_painter.pen());
    m_painter.restore();
    scheduleChange();
}

void Context2D::fillRect(double x, double y, double w, double h)
{
    if (!beginPainting())
        return;
    // The rectangle is painted directly, without touching the current path. The save and restore
    // pair brings the world transform back to identity, which the clip set by a later applyState()
    // relies on.
    m_painter.save();
    m_painter.setWorldTransform(m_state.transform);
    m_painter.fillRect(QRectF(x, y, w, h), m_painter.brush());
    m_painter.restore();
    scheduleChange();
}

void Context2D::strokeRect(double x, double y, double w, double h)
{
    if (!beginPainting())
        return;
    m_painter.save();
    m_painter.setWorldTransform(m_state.transform);
    QPainterPath outline;
    outline.addRect(x, y, w, h);
    m_painter.strokePath(outline, m_painter.pen());
    m_painter.restore();
    scheduleChange();
}

void Context2D::clearRect(double x, double y, double w, double h)
{
    if (!beginPainting())
        return;
    m_painter.save();
    m_painter.setWorldTransform(m_state.transform);
    // Source mode overwrites the pixels, alpha included; with source-over a transparent background
    // colour would clear nothing.
    m_painter.setCompositionMode(QPainter::CompositionMode_Source);
    m_painter.fillRect(QRectF(x, y, w, h), backgroundColor());
    m_painter.restore();
    scheduleChange();
}

CanvasImage* Context2D::createImage(const QString& url)
{
    return new CanvasImage(url);
}

void Context2D::drawImage(const QVariant& image, double dx, double dy, double dw, double dh)
{
    QImage source;
    // Null for a value without an object; both casts then fail and nothing is drawn.
    QObject* object = image.value<QObject*>();
    if (auto* canvasImage = qobject_cast<CanvasImage*>(object))
        source = canvasImage->image();
    else if (auto* canvas = qobject_cast<Canvas*>(object))
        source = canvas->context()->image().copy(); // a snapshot taken at the call
    else
        return;
    if (!beginPainting())
        return;
    m_painter.save();
    m_painter.setWorldTransform(QTransform());
    // Both sizes 0 mean the image's own size; otherwise the target rectangle is cut to whole
    // pixels.
    if (dw == 0 && dh == 0)
        m_painter.drawImage(QPointF(dx, dy), source);
    else
        m_painter.drawImage(QRect(int(dx), int(dy), int(dw), int(dh)), source);
    m_painter.restore();
    scheduleChange();
}

int Context2D::textAlignOffset(const QFontMetrics& metrics, const QString& text) const
{
    const bool leftToRight = QGuiApplication::layoutDirection() == Qt::LeftToRight;
    TextAlign align = m_state.textAlign;
    // The meaning of start and end depends on the layout direction, so they are resolved to left
    // or right first. The result is how far the text begins to the left of x: for a width of 45,
    // right gives 45 and center 22.
    if (align == Start)
        align = leftToRight ? Left : Right;
    else if (align == End)
        align = leftToRight ? Right : Left;
    switch (align) {
    case Right:
        return metrics.horizontalAdvance(text);
    case Center:
        return metrics.horizontalAdvance(text) / 2;
    default:
        return 0;
    }
}

int Context2D::baselineOffset(const QFontMetrics& metrics) const
{
    // The distance from y up to the top of the text box. Subtracting the ascent puts the letters'
    // base line on y; subtracting the full height puts the bottom of the text there.
    switch (m_state.textBaseline) {
    case Bottom:
        return metrics.height();
    case Top:
        return -1;
    default:
        return metrics.ascent();
    }
}

void Context2D::fillText(const QString& text, double x, double y)
{
    if (!beginPainting())
        return;
    m_painter.save();
    // drawText takes its colour from the pen, so the fill style becomes the pen's brush for this
    // call.
    m_painter.setPen(QPen(m_state.fillStyle, m_state.lineWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    m_painter.setWorldTransform(m_state.transform);
    m_painter.setFont(m_state.font);
    const QFontMetrics metrics(m_state.font);
    const QRectF box(x - textAlignOffset(metrics, text), y - baselineOffset(metrics), kUnboundedTextWidth,
                     metrics.lineSpacing());
    m_painter.drawText(box, text, QTextOption());
    m_painter.restore();
    // With a shadow active the text is composited at once, together with anything else still on
    // the layer; otherwise this does nothing.
    endPainting();
    scheduleChange();
}

void Context2D::strokeText(const QString& text, double x, double y)
{
    if (!beginPainting())
        return;
    m_painter.save();
    m_painter.setWorldTransform(m_state.transform);
    QFont font = m_state.font;
    font.setStyleStrategy(QFont::ForceOutline);
    m_painter.setFont(font);
    const QFontMetrics metrics(font);
    QPainterPath textPath;
    // addText wants the base line, not the top of a box, so the ascent is added back: with the
    // alphabetic baseline the two cancel and the text sits on y.
    textPath.addText(x - textAlignOffset(metrics, text), y - baselineOffset(metrics) + metrics.ascent(), font, text);
    m_painter.strokePath(textPath, QPen(m_state.strokeStyle, m_state.lineWidth, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    m_painter.restore();
    endPainting();
    scheduleChange();
}
