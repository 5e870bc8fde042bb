#pragma once

// Base of QML items that draw with raw OpenGL inside the scene, between the QML items around
// them (the base of the 3D view). The item draws through a scene-graph render node: in scene
// order, limited to its rectangle by viewport and scissor, with all GL attributes and both matrix
// stacks pushed around paintGL, in the view's compatibility-profile context.
//
// Threads: under Qt Quick's threaded render loop initializeGL, resizeGL and paintGL run on the
// render thread. Subclasses copy what paintGL needs in synchronizeGL, which runs on the GUI
// thread while the render thread waits; under the basic loop everything runs on the GUI thread.

#include <QElapsedTimer>
#include <QQuickItem>
#include <QRect>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

namespace pad {

class View;
class ItemRenderNode;

class Item : public QQuickItem
{
    Q_OBJECT
    Q_PROPERTY(double slowRendering READ slowRenderingValue NOTIFY slowRenderingChanged)

public:
    struct ViewContext
    {
        bool initialized = false; // initializeGL has run for the view
        View* view = nullptr;
    };

    // A draw longer than this is slow; the flag trips on the draw after this many slow ones.
    static constexpr qint64 kSlowFrameMs = 500;
    static constexpr unsigned kTolerableSlowFrames = 4;

    explicit Item(QQuickItem* parent = nullptr);
    ~Item() override;

    // Whether the item is drawn in at least one view.
    bool hasGLContext() const;
    // Item width / item height, for projection set-ups.
    double aspectRatio() const;

    // The GL viewport of an item whose scene rectangle is `sceneRect` (logical pixels) in a
    // window `viewportHeight` logical pixels high: origin bottom-left, truncated to whole logical
    // pixels, then scaled by the device pixel ratio and truncated again.
    static QRect glRectangle(const QRectF& sceneRect, int viewportHeight, qreal devicePixelRatio);

    // Replaces the millisecond clock that times each draw (tests). Called on the render thread.
    void setFrameClock(std::function<qint64()> clock);

signals:
    void slowRenderingChanged(bool slowRendering);

public slots:
    bool isRenderingSlowly() const { return m_slowRendering.load(); }

protected:
    // One-time GL set-up for `view`, with its context current.
    virtual void initializeGL(View* view) = 0;
    // Draws the content; viewport and scissor already cover the item.
    virtual void paintGL(View* view) = 0;
    // The item's size (truncated) after the view was resized.
    virtual void resizeGL(View* view, int width, int height) = 0;
    // GUI thread, render thread waiting: hand the data paintGL reads over to the render side.
    virtual void synchronizeGL(View* view) { Q_UNUSED(view); }

    QSGNode* updatePaintNode(QSGNode* node, UpdatePaintNodeData* data) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private slots:
    void resize(pad::View* view, int width, int height);

private:
    friend class ItemRenderNode;
    double slowRenderingValue() const { return isRenderingSlowly() ? 1.0 : 0.0; }
    // The draw, on the render thread: state set-up, initializeGL once, resizeGL when pending,
    // paintGL, state restore (also when paintGL throws), slow-draw bookkeeping.
    void renderGL(View* view, const QRect& glRect, const QSize& pendingResize);
    void attachTo(QQuickWindow* window);
    void detach();

    mutable std::mutex m_mutex; // guards m_contexts (GUI and render thread)
    std::map<View*, ViewContext> m_contexts;
    std::atomic<bool> m_slowRendering{false};
    QElapsedTimer m_frameTimer;
    unsigned m_slowFrames = 0;
    std::function<qint64()> m_clock;
    QSize m_pendingResize; // GUI thread; handed to the node at synchronisation
};

} // namespace pad
