/*
 * Lets an item draw with fixed-function OpenGL inside the Quick scene graph. updatePaintNode, run
 * while the GUI thread waits, copies the item's geometry and any pending resize into a render
 * node; the node later calls renderGL on the rendering side. There GlStateScope brackets the
 * subclass's initializeGL, resizeGL and paintGL, so that they neither inherit the scene graph's
 * state nor leave their own behind. The map of contexts, guarded by m_mutex, records for each view
 * whether initializeGL has been called.
 */
#include "item.h"

#include <pad/view.h>

#include <ntk/utils/debug.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRenderNode>

#include <GL/gl.h>

namespace pad {

// The item's place in the scene graph; the scene graph renders it in scene order.
class ItemRenderNode : public QSGRenderNode
{
public:
    explicit ItemRenderNode(Item* item) : m_item(item) {}

    void render(const RenderState*) override
    {
        if (!m_view)
            return;
        const QSize resize = m_pendingResize;
        // Cleared before the draw, so a size is delivered once even if the draw throws.
        m_pendingResize = QSize();
        // Where the item is now: an ancestor that moved (a page sliding in) does not synchronise
        // the item again, but the scene graph hands its current transform to every render.
        const QRect glRect = matrix() ? Item::glRectangle(matrix()->mapRect(m_rect), m_viewHeight, m_pixelRatio)
                                      : m_glRect;
        try {
            m_item->renderGL(m_view, glRect, resize);
        } catch (const std::exception& e) {
            // Nothing above the scene graph could catch it; the GL state is already restored.
            ntk_log_error("GL item draw failed: %s", e.what());
        } catch (...) {
            ntk_log_error("GL item draw failed");
        }
    }

    StateFlags changedStates() const override
    {
        // Names the state the draw may alter, so the scene graph sets it again before its own next
        // batch.
        return DepthState | StencilState | ScissorState | ColorState | BlendState | CullState |
               ViewportState | RenderTargetState;
    }

    // Promises that drawing stays inside rect(); the scissor set in GlStateScope keeps to this.
    RenderingFlags flags() const override { return BoundedRectRendering; }
    QRectF rect() const override { return m_rect; }

    // Set at synchronisation (GUI thread, render thread waiting).
    View* m_view = nullptr;
    QRect m_glRect;
    QRectF m_rect;
    int m_viewHeight = 0;
    qreal m_pixelRatio = 1;
    // Invalid while there is no new size to deliver.
    QSize m_pendingResize;

private:
    Item* m_item;
};

namespace {

GLint stackDepth(GLenum which)
{
    GLint depth = 0;
    glGetIntegerv(which, &depth);
    return depth;
}

// Pops `stack` of the matrix mode `mode` (or the attribute stack) down to `depth`.
void popTo(GLenum mode, GLenum stack, GLint depth)
{
    if (mode)
        glMatrixMode(mode);
    // If the depth was 1, the scope pushed one entry and paintGL left two more, the depth is 4 and
    // three are popped. A stack already at its old depth is left alone.
    for (GLint d = stackDepth(stack); d > depth; --d) {
        if (mode)
            glPopMatrix();
        else
            glPopAttrib();
    }
}

// Restores what the draw pushed, also when paintGL throws or leaves pushes of its own behind:
// every stack returns to the depth it had before the draw.
struct GlStateScope
{
    // These initialisers run before the constructor's body and so record the depths before its
    // pushes.
    GLint modelviewDepth = stackDepth(GL_MODELVIEW_STACK_DEPTH);
    GLint projectionDepth = stackDepth(GL_PROJECTION_STACK_DEPTH);
    GLint attribDepth = stackDepth(GL_ATTRIB_STACK_DEPTH);

    GlStateScope(const QRect& rect)
    {
        static void (*useProgram)(GLuint) = nullptr; // resolved once per process
        QOpenGLContext* context = QOpenGLContext::currentContext();
        // With no current context the pointer stays null and is looked up again at the next draw.
        if (!useProgram && context)
            useProgram = reinterpret_cast<void (*)(GLuint)>(context->getProcAddress("glUseProgram"));
        // Pushed ahead of the changes below, so the final pop undoes them.
        glPushAttrib(0xFFFFF);
        glEnable(GL_BLEND);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        // glClear obeys the depth mask; with writes switched off, the clear below would leave the
        // old depth values in place.
        glDepthMask(GL_TRUE);
        glEnable(GL_DEPTH_TEST);
        // A program still bound by the scene graph would take the place of the fixed-function
        // pipeline.
        if (useProgram)
            useProgram(0);
        glBindTexture(GL_TEXTURE_2D, 0);
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        // The viewport does not limit glClear, the scissor does: without it the depth and stencil
        // of the whole window would be wiped.
        glEnable(GL_SCISSOR_TEST);
        glScissor(rect.x(), rect.y(), rect.width(), rect.height());
        glViewport(rect.x(), rect.y(), rect.width(), rect.height());
        glClear(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }

    ~GlStateScope()
    {
        glDisable(GL_SCISSOR_TEST);
        popTo(GL_MODELVIEW, GL_MODELVIEW_STACK_DEPTH, modelviewDepth);
        popTo(GL_PROJECTION, GL_PROJECTION_STACK_DEPTH, projectionDepth);
        // Attributes come last, because popTo changes the matrix mode and this pop puts it back.
        popTo(0, GL_ATTRIB_STACK_DEPTH, attribDepth);
    }
};

} // namespace

Item::Item(QQuickItem* parent) : QQuickItem(parent)
{
    setFlag(ItemHasContents, true);
}

Item::~Item() = default;

bool Item::hasGLContext() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_contexts.empty();
}

double Item::aspectRatio() const
{
    return width() / height();
}

QRect Item::glRectangle(const QRectF& sceneRect, int viewportHeight, qreal devicePixelRatio)
{
    const int x = int(sceneRect.x());
    // GL counts y from the bottom. In a view 600 high at ratio 2, the rectangle (10, 20, 100, 50)
    // gets y = 600 - 20 - 50 = 530 and becomes (20, 1060, 200, 100).
    const int y = int(viewportHeight - sceneRect.y() - sceneRect.height());
    const int w = int(sceneRect.width());
    const int h = int(sceneRect.height());
    const float ratio = float(devicePixelRatio);
    return QRect(int(x * ratio), int(y * ratio), int(w * ratio), int(h * ratio));
}

void Item::setFrameClock(std::function<qint64()> clock)
{
    // The clock must count in the unit of kSlowFrameMs; an empty function selects m_frameTimer.
    m_clock = std::move(clock);
}

void Item::attachTo(QQuickWindow* window)
{
    auto* view = qobject_cast<View*>(window);
    if (!view)
        return; // drawn only inside the framework's views
    connect(view, &View::viewResized, this, &Item::resize, Qt::UniqueConnection);
    std::lock_guard<std::mutex> lock(m_mutex);
    // A fresh entry is uninitialised, so initializeGL runs again after the item moves to another
    // view.
    m_contexts[view] = ViewContext{false, view};
}

void Item::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& entry : m_contexts)
        disconnect(entry.first, &View::viewResized, this, &Item::resize);
    m_contexts.clear();
}

void Item::itemChange(ItemChange change, const ItemChangeData& value)
{
    if (change == ItemSceneChange) {
        // The old views are known only from the map, so they are disconnected before the new
        // window is recorded.
        detach();
        if (value.window)
            attachTo(value.window);
    }
    QQuickItem::itemChange(change, value);
}

void Item::resize(View* view, int, int)
{
    Q_UNUSED(view);
    // The item's own size, not the view's; applied on the render side before the next draw.
    m_pendingResize = QSize(int(width()), int(height()));
    // Brings about the synchronisation that hands the size to the node; of several resizes before
    // it, only the last counts.
    update();
}

QSGNode* Item::updatePaintNode(QSGNode* node, UpdatePaintNodeData*)
{
    auto* view = qobject_cast<View*>(window());
    if (!view || width() <= 0 || height() <= 0) {
        // The node passed in is the item's to delete. A pending resize stays stored until there is
        // a node again.
        delete node;
        return nullptr;
    }
    // The cast holds because nodes of this item are created only here.
    auto* renderNode = static_cast<ItemRenderNode*>(node);
    if (!renderNode)
        renderNode = new ItemRenderNode(this);
    renderNode->m_view = view;
    renderNode->m_rect = QRectF(0, 0, width(), height());
    renderNode->m_glRect =
        glRectangle(mapRectToScene(QRectF(0, 0, width(), height())), view->height(), view->effectiveDevicePixelRatio());
    renderNode->m_viewHeight = view->height();
    renderNode->m_pixelRatio = view->effectiveDevicePixelRatio();
    // An invalid size is not copied, as it would erase one the node has not yet drawn with.
    if (m_pendingResize.isValid()) {
        renderNode->m_pendingResize = m_pendingResize;
        m_pendingResize = QSize();
    }
    // The GUI thread is still waiting, so a subclass can copy its data for the draw here.
    synchronizeGL(view);
    renderNode->markDirty(QSGNode::DirtyMaterial);
    return renderNode;
}

void Item::renderGL(View* view, const QRect& glRect, const QSize& pendingResize)
{
    const qint64 start = m_clock ? m_clock() : 0;
    if (!m_clock)
        m_frameTimer.start();

    bool needsInit = false;
    {
        // The lock ends before the drawing calls: the mutex is not recursive, and a paintGL that
        // asked hasGLContext would block on it.
        std::lock_guard<std::mutex> lock(m_mutex);
        ViewContext& context = m_contexts[view];
        context.view = view;
        needsInit = !context.initialized;
        // Set before initializeGL runs, so a call that throws is not repeated on the next frame.
        context.initialized = true;
    }
    {
        GlStateScope scope(glRect);
        if (needsInit)
            initializeGL(view);
        if (pendingResize.isValid())
            resizeGL(view, pendingResize.width(), pendingResize.height());
        struct Bookkeeping
        {
            Item* item;
            qint64 start;
            // A destructor, so a frame whose paintGL throws is counted too. The start was taken
            // before initializeGL and resizeGL, which makes their time part of the frame.
            ~Bookkeeping()
            {
                const qint64 elapsed =
                    item->m_clock ? item->m_clock() - start : item->m_frameTimer.elapsed();
                if (elapsed > kSlowFrameMs)
                    ++item->m_slowFrames;
                if (item->m_slowFrames > kTolerableSlowFrames) {
                    item->m_slowRendering = true;
                    emit item->slowRenderingChanged(true);
                }
            }
        } bookkeeping{this, start};
        paintGL(view);
    }
}

} // namespace pad
