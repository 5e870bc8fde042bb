#pragma once

// The 2D drawing context that scripts get from a Canvas: paths, fill and stroke styles, line
// attributes, shadows, compositing, text, a save/restore stack and transforms, after the HTML
// canvas vocabulary. Every drawing call paints at once into the canvas image with one
// long-lived painter that receives only the attributes that changed. Drawing outside the
// canvas's paint pass starts a zero-interval timer, so all calls of one script turn give one
// `changed` signal. With a shadow blur set, drawing goes to a separate layer that is blurred,
// tinted and put under its content. GUI thread only.

#include <QBrush>
#include <QFont>
#include <QGradient>
#include <QImage>
#include <QObject>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QVariant>

#include <vector>

class CanvasImage;

// A gradient with colour stops for scripts (createLinearGradient, createRadialGradient).
class CanvasGradient : public QObject
{
    Q_OBJECT

public:
    explicit CanvasGradient(const QGradient& gradient, QObject* parent = nullptr)
        : QObject(parent), m_gradient(gradient)
    {
    }
    const QGradient& gradient() const { return m_gradient; }

public slots:
    QGradient value() const { return m_gradient; }
    // Positions outside 0..1 are refused with the toolkit's warning.
    void addColorStop(float pos, const QString& color);

private:
    QGradient m_gradient;
};

class Context2D : public QObject
{
    Q_OBJECT
    Q_PROPERTY(int width READ width)
    Q_PROPERTY(int height READ height)
    Q_PROPERTY(QTransform transform READ getTransform WRITE setTransform)
    Q_PROPERTY(double globalAlpha READ globalAlpha WRITE setGlobalAlpha)
    Q_PROPERTY(QString globalCompositeOperation READ globalCompositeOperation WRITE setGlobalCompositeOperation)
    Q_PROPERTY(QVariant strokeStyle READ strokeStyle WRITE setStrokeStyle)
    Q_PROPERTY(QVariant fillStyle READ fillStyle WRITE setFillStyle)
    Q_PROPERTY(double lineWidth READ lineWidth WRITE setLineWidth)
    Q_PROPERTY(QString lineCap READ lineCap WRITE setLineCap)
    Q_PROPERTY(QString lineJoin READ lineJoin WRITE setLineJoin)
    Q_PROPERTY(double miterLimit READ miterLimit WRITE setMiterLimit)
    Q_PROPERTY(bool lineCosmetic READ lineCosmetic WRITE setLineCosmetic)
    Q_PROPERTY(double shadowOffsetX READ shadowOffsetX WRITE setShadowOffsetX)
    Q_PROPERTY(double shadowOffsetY READ shadowOffsetY WRITE setShadowOffsetY)
    Q_PROPERTY(double shadowBlur READ shadowBlur WRITE setShadowBlur)
    Q_PROPERTY(QString shadowColor READ shadowColor WRITE setShadowColor)
    Q_PROPERTY(QString font READ font WRITE setFont)
    Q_PROPERTY(QString textBaseline READ textBaseline WRITE setTextBaseline)
    Q_PROPERTY(QString textAlign READ textAlign WRITE setTextAlign)

public:
    enum TextAlign { Start, End, Left, Right, Center };
    enum TextBaseline { Alphabetic, Top, Middle, Bottom, Hanging };

    // Bits of attributes that the painter has not received yet.
    enum Dirty : unsigned {
        DirtyTransform = 0x1, DirtyClip = 0x2, DirtyStrokeStyle = 0x4, DirtyFillStyle = 0x8,
        DirtyGlobalAlpha = 0x10, DirtyLineWidth = 0x20, DirtyLineCap = 0x40, DirtyLineJoin = 0x80,
        DirtyMiterLimit = 0x100, DirtyLineCosmetic = 0x200, DirtyShadowOffsetX = 0x400,
        DirtyShadowOffsetY = 0x800, DirtyShadowBlur = 0x1000, DirtyShadowColor = 0x2000,
        DirtyGlobalCompositeOperation = 0x4000, DirtyFont = 0x8000, DirtyTextAttributes = 0x20000,
        DirtyAll = 0xfffff
    };

    struct State
    {
        QTransform transform;
        QPainterPath clipPath;
        QBrush strokeStyle{Qt::black};
        QBrush fillStyle{Qt::black};
        double globalAlpha = 1.0;
        double lineWidth = 1.0;
        Qt::PenCapStyle lineCap = Qt::FlatCap;
        Qt::PenJoinStyle lineJoin = Qt::MiterJoin;
        double miterLimit = 10.0;
        bool lineCosmetic = false;
        double shadowOffsetX = 0.0, shadowOffsetY = 0.0;
        double shadowBlur = 0.0;
        QColor shadowColor{Qt::black};
        QPainter::CompositionMode globalCompositeOperation = QPainter::CompositionMode_SourceOver;
        QFont font;
        TextAlign textAlign = Start;
        TextBaseline textBaseline = Alphabetic;
        unsigned dirtyFlags = DirtyAll;
    };

    explicit Context2D(QObject* parent = nullptr);
    ~Context2D() override;

    int width() const { return m_width; }
    int height() const { return m_height; }
    // Called by the canvas: ends painting, stores the size; the image follows at the next draw.
    void setSize(int width, int height);
    // The canvas image (null until the first drawing operation after a size was given).
    const QImage& image() const { return m_image; }
    const QPainterPath& path() const { return m_path; }

    double globalAlpha() const { return m_state.globalAlpha; }
    void setGlobalAlpha(double alpha);
    QString globalCompositeOperation() const;
    void setGlobalCompositeOperation(const QString& op);
    QVariant strokeStyle() const { return QVariant::fromValue(m_state.strokeStyle); }
    void setStrokeStyle(const QVariant& style);
    QVariant fillStyle() const { return QVariant::fromValue(m_state.fillStyle); }
    void setFillStyle(const QVariant& style);
    double lineWidth() const { return m_state.lineWidth; }
    void setLineWidth(double w);
    QString lineCap() const;
    void setLineCap(const QString& cap);
    QString lineJoin() const;
    void setLineJoin(const QString& join);
    double miterLimit() const { return m_state.miterLimit; }
    void setMiterLimit(double m);
    bool lineCosmetic() const { return m_state.lineCosmetic; }
    void setLineCosmetic(bool cosmetic);
    double shadowOffsetX() const { return m_state.shadowOffsetX; }
    void setShadowOffsetX(double x);
    double shadowOffsetY() const { return m_state.shadowOffsetY; }
    void setShadowOffsetY(double y);
    double shadowBlur() const { return m_state.shadowBlur; }
    void setShadowBlur(double b);
    QString shadowColor() const;
    void setShadowColor(const QString& color);
    QString font() const { return m_state.font.toString(); }
    void setFont(const QString& font);
    QString textBaseline() const;
    void setTextBaseline(const QString& baseline);
    QString textAlign() const;
    void setTextAlign(const QString& align);

    static QPainter::CompositionMode compositionModeFromString(const QString& op);
    static QString compositionModeName(int mode);

signals:
    void changed();

public slots:
    void save();
    void restore();
    void fillText(const QString& text, double x, double y);
    void strokeText(const QString& text, double x, double y);
    void setInPaint(bool inPaint) { m_inPaint = inPaint; }
    void scale(double x, double y);
    // Radians.
    void rotate(double angle);
    void translate(double x, double y);
    void transform(double m11, double m12, double m21, double m22, double dx, double dy);
    void setTransform(double m11, double m12, double m21, double m22, double dx, double dy);
    void setTransform(const QTransform& transform);
    QTransform getTransform() const { return m_state.transform; }
    QPointF map(const QPointF& point) const { return m_state.transform.map(point); }
    QPointF unmap(const QPointF& point) const;
    CanvasGradient* createLinearGradient(double x0, double y0, double x1, double y1);
    CanvasGradient* createRadialGradient(double x0, double y0, double r0, double x1, double y1, double r1);
    void clearRect(double x, double y, double w, double h);
    void fillRect(double x, double y, double w, double h);
    void strokeRect(double x, double y, double w, double h);
    void beginPath();
    void closePath();
    void moveTo(double x, double y);
    void moveTo(const QPointF& point) { moveTo(point.x(), point.y()); }
    void lineTo(double x, double y);
    void lineTo(const QPointF& point) { lineTo(point.x(), point.y()); }
    void quadraticCurveTo(double cpx, double cpy, double x, double y);
    void bezierCurveTo(double cp1x, double cp1y, double cp2x, double cp2y, double x, double y);
    // Not the web's tangent arc: an arc on the rectangle from p1 to p2, starting at `radius`
    // degrees and sweeping 90.
    void arcTo(double x1, double y1, double x2, double y2, double radius);
    void rect(double x, double y, double w, double h);
    void rect(const QPointF& topLeft, const QPointF& bottomRight);
    // Angles in radians; a separate subpath, no line from the previous point.
    void arc(double x, double y, double radius, double startAngle, double endAngle, bool anticlockwise);
    void fill();
    void stroke();
    // Replaces the clip by the current path.
    void clip();
    // (x, y) in canvas pixels, not transformed.
    bool isPointInPath(double x, double y) const;
    CanvasImage* createImage(const QString& url);
    // A CanvasImage or a Canvas; (dx, dy) are canvas pixels. dw = dh = 0: natural size.
    void drawImage(const QVariant& image, double dx, double dy, double dw, double dh);
    void endPainting();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void resetState();
    bool beginPainting();
    void applyState();
    void applyCompleteState();
    void scheduleChange();
    void ensureShadowLayer();
    QColor backgroundColor() const;
    QBrush styleToBrush(const QVariant& style) const;
    int textAlignOffset(const QFontMetrics& metrics, const QString& text) const;
    int baselineOffset(const QFontMetrics& metrics) const;
    void endPainterIfActive();

    int m_changeTimerId = -1;
    QPainterPath m_path;
    State m_state;
    std::vector<State> m_stack;
    QImage m_image;
    QImage m_shadowLayer;
    QVector<QRgb> m_shadowColorTable;
    QColor m_shadowTableColor;
    QPainter m_painter;
    bool m_onShadowLayer = false;
    int m_width = 0;
    int m_height = 0;
    bool m_inPaint = false;
};
