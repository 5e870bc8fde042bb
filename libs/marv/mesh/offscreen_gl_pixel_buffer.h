#pragma once

// ntk::OffscreenGLPixelBuffer: an OpenGL context with an offscreen surface and a framebuffer
// object of a fixed size, usable from a worker thread.
//
// Qt creates offscreen surfaces on the application's main thread only. A buffer constructed on
// another thread hands the surface's creation (and later its release) to the main thread's event
// loop and waits for it, so the main thread must be running its event loop then. A buffer made
// or destroyed on the main thread does the work directly.

#include <QObject>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLFramebufferObject;
class QThread;

namespace ntk {

class OffscreenGLPixelBuffer : public QObject
{
    Q_OBJECT

public:
    OffscreenGLPixelBuffer(int width, int height);
    ~OffscreenGLPixelBuffer() override;

    int width() const { return m_width; }
    int height() const { return m_height; }

    // Makes the context current on the calling (owner) thread; the first call creates the
    // framebuffer object (with a depth attachment), binds it and sets the viewport to the
    // buffer's size. Returns false when the context cannot be made current.
    bool makeCurrent();

signals:
    void constructedInMainThread();
    void destroyedInMainThread();

private slots:
    void constructInMainThread();
    void destroyInMainThread();

private:
    static bool onMainThread();
    void waitForFlag(int value);

    QOffscreenSurface* m_surface = nullptr;
    QOpenGLContext* m_context = nullptr;
    QOpenGLFramebufferObject* m_framebuffer = nullptr;
    QThread* m_ownerThread = nullptr;
    int m_width = 0;
    int m_height = 0;
    QAtomicInt m_constructed;
};

} // namespace ntk
