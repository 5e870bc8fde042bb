#pragma once

// The Canvas QML item: scripts draw on its Context2D (getContext()), and it shows the context's
// image, stretched, fitted, cropped or tiled by fillMode when the sizes differ. It also gives
// scripts browser-like timers. The `paint` signal runs on the GUI thread before each frame of
// the item (a polish step); the scene graph then draws a copy of the image taken there, so
// scripts never run on Qt Quick's render thread.

#include <QImage>
#include <QJSValue>
#include <QQuickPaintedItem>
#include <QTimer>

class Context2D;

// An image for scripts: createImage(url) loads it from a file or resource path.
class CanvasImage : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString src READ src WRITE setSrc NOTIFY sourceChanged)
    Q_PROPERTY(int width READ width)
    Q_PROPERTY(int height READ height)

public:
    explicit CanvasImage(const QString& src = QString(), QObject* parent = nullptr);
    const QImage& image() const { return m_image; }

signals:
    void sourceChanged();

public slots:
    int width() const { return m_image.width(); }
    int height() const { return m_image.height(); }
    void value() const {}
    QString src() const { return m_src; }
    // Stores the text, loads it and emits sourceChanged, every time.
    void setSrc(const QString& src);

private:
    QImage m_image;
    QString m_src;
};

// A timer calling a script function; the canvas that made it is its parent.
class CanvasTimer : public QTimer
{
    Q_OBJECT

public:
    CanvasTimer(QObject* parent, const QJSValue& handler) : QTimer(parent), m_handler(handler) {}
    ~CanvasTimer() override;

    // Makes, registers and starts a timer; nothing when `handler` is not a function.
    static void createTimer(QObject* parent, const QJSValue& handler, int timeout, bool singleShot);
    // Stops and drops the oldest timer (of any canvas) whose handler equals `handler`.
    static void removeTimer(const QJSValue& handler);
    static int activeCount();

public slots:
    void handleTimeout();
    bool equals(const QJSValue& value) const { return m_handler.strictlyEquals(value); }

private:
    QJSValue m_handler;
};

class Canvas : public QQuickPaintedItem
{
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)

public:
    enum FillMode { Stretch, PreserveAspectFit, PreserveAspectCrop, Tile, TileVertically, TileHorizontally };
    Q_ENUM(FillMode)

    explicit Canvas(QQuickItem* parent = nullptr);
    ~Canvas() override;

    Context2D* context() const { return m_context; }
    void paint(QPainter* painter) override;

    // Where an image of `imageSize` lands in an item of `itemSize` for the scaling modes
    // (Stretch, PreserveAspectFit, PreserveAspectCrop).
    static QRectF scaledTarget(const QSizeF& itemSize, const QSize& imageSize, FillMode mode);

signals:
    void fillModeChanged();
    void colorChanged();
    void init();
    void paint();

public slots:
    Context2D* getContext(const QString& id = QStringLiteral("2d"));
    void repaint();
    FillMode fillMode() const { return m_fillMode; }
    void setFillMode(FillMode mode);
    QColor color() const { return m_color; }
    void setColor(const QColor& color);
    bool save(const QString& filename);
    void setInterval(const QJSValue& handler, int timeout);
    void setTimeout(const QJSValue& handler, int timeout);
    void clearInterval(const QJSValue& handler);
    void clearTimeout(const QJSValue& handler);

protected:
    void componentComplete() override;
    void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;
    void updatePolish() override;

private:
    Context2D* m_context;
    FillMode m_fillMode = Stretch;
    QColor m_color = Qt::transparent;
    QImage m_frame; // what the scene graph draws, taken in the polish step
};
