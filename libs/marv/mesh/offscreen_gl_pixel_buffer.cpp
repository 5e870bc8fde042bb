/*
 * Creation and release of the surface are handed to the main thread, while the context and
 * framebuffer belong to the thread that ran the constructor. The object moves itself to the main
 * thread, queues a slot there and sleeps until m_constructed changes: 1 after construction, 0
 * after release. makeCurrent and the destructor then run on the owner thread.
 */
#include "offscreen_gl_pixel_buffer.h"

#include <QCoreApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QSurfaceFormat>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <thread>

namespace ntk {

namespace {

// How long the waiting thread sleeps between two looks at the hand-off flag.
constexpr std::chrono::milliseconds kPollInterval(2);

} // namespace

bool OffscreenGLPixelBuffer::onMainThread()
{
    // Without an application object there is no thread to hand work to, so the caller counts as
    // the main thread.
    const QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void OffscreenGLPixelBuffer::waitForFlag(int value)
{
    while (m_constructed.loadAcquire() != value)
        std::this_thread::sleep_for(kPollInterval);
}

OffscreenGLPixelBuffer::OffscreenGLPixelBuffer(int width, int height)
    : m_ownerThread(QThread::currentThread()), m_width(width), m_height(height)
{
    if (onMainThread()) {
        constructInMainThread();
        return;
    }
    // The timer runs its slot in the thread this object lives in, so the move has to come before
    // singleShot.
    moveToThread(QCoreApplication::instance()->thread());
    QTimer::singleShot(0, this, &OffscreenGLPixelBuffer::constructInMainThread);
    waitForFlag(1);
}

void OffscreenGLPixelBuffer::constructInMainThread()
{
    const QSurfaceFormat format;
    m_context = new QOpenGLContext;
    m_context->setFormat(format);
    m_context->create();
    // The context must belong to the owner thread before makeCurrent can be called there; on the
    // main thread both moves change nothing.
    m_context->moveToThread(m_ownerThread);
    m_surface = new QOffscreenSurface;
    m_surface->setFormat(m_context->format());
    m_surface->create();
    moveToThread(m_ownerThread);
    // The release store pairs with the acquire load in waitForFlag: once the waiter sees 1, it
    // also sees the pointers set above.
    m_constructed.storeRelease(1);
    emit constructedInMainThread();
}

bool OffscreenGLPixelBuffer::makeCurrent()
{
    if (!m_context->isValid() && !m_context->create())
        return false;
    if (!m_context->makeCurrent(m_surface))
        return false;
    if (!m_framebuffer) {
        m_framebuffer = new QOpenGLFramebufferObject(m_width, m_height, QOpenGLFramebufferObject::Depth);
        m_framebuffer->bind();
        m_context->functions()->glViewport(0, 0, m_width, m_height);
    }
    return true;
}

OffscreenGLPixelBuffer::~OffscreenGLPixelBuffer()
{
    // A framebuffer object is freed through its context, so the context is made current first and
    // deleted afterwards; the surface goes last because the context still uses it here.
    if (m_context && m_surface && m_context->makeCurrent(m_surface)) {
        QOpenGLFramebufferObject::bindDefault();
        delete m_framebuffer;
        m_context->doneCurrent();
    } else {
        delete m_framebuffer;
    }
    m_framebuffer = nullptr;
    delete m_context;
    m_context = nullptr;
    if (onMainThread()) {
        delete m_surface;
        m_surface = nullptr;
        m_constructed.storeRelease(0);
        return;
    }
    moveToThread(QCoreApplication::instance()->thread());
    QTimer::singleShot(0, this, &OffscreenGLPixelBuffer::destroyInMainThread);
    waitForFlag(0);
}

void OffscreenGLPixelBuffer::destroyInMainThread()
{
    if (m_surface)
        m_surface->deleteLater();
    m_surface = nullptr;
    moveToThread(m_ownerThread);
    m_constructed.storeRelease(0);
    emit destroyedInMainThread();
}

} // namespace ntk
