/*
 * Runs two frame hooks, each under a hidden GL context kept in its own slot, so that hook code
 * finds its context bound whichever thread delivers the frame. setHooks makes the contexts and
 * builds the hooks; the call methods then lock the mutex and share one template that binds, runs
 * the hook and either restores the thread's binding or leaves it. The mutex stays held while a
 * hook or factory runs, so neither may call back into the holder.
 */
#include "capture/ColorFrameHooks.h"

#include "egl/HiddenGLContext.h"

namespace KV {

using kvegl::HiddenGLContext;

struct ColorFrameHookHolder::Slot {
    std::unique_ptr<HiddenGLContext> context;
    // Set before the attempt, so a failed creation is not repeated: later calls just return the
    // null context.
    bool contextTried = false;
    // Read in keep-current mode only. It records that an earlier call bound the context and does
    // not check what the thread has bound now.
    bool madeCurrent = false;

    HiddenGLContext* ensureContext()
    {
        if (!contextTried) {
            contextTried = true;
            context = HiddenGLContext::create();
        }
        return context.get();
    }
};

ColorFrameHookHolder::ColorFrameHookHolder()
    : m_visibleSlot(std::make_unique<Slot>()), m_multiCameraSlot(std::make_unique<Slot>())
{
}

ColorFrameHookHolder::~ColorFrameHookHolder()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HiddenGLContext* previous = HiddenGLContext::current();
    if (m_visibleSlot->context && m_visibleSlot->context->makeCurrent())
        m_visible.reset();
    if (m_multiCameraSlot->context && m_multiCameraSlot->context->makeCurrent())
        m_multiCamera.reset();
    // The caller's binding is restored unless it was one of the two contexts destroyed below,
    // which would leave the thread bound to a dead context.
    HiddenGLContext::setCurrent(previous == m_visibleSlot->context.get() ||
                                        previous == m_multiCameraSlot->context.get()
                                    ? nullptr
                                    : previous);
    // Reaches hooks whose context could not be bound above; for the others this does nothing.
    m_visible.reset();
    m_multiCamera.reset();
    m_visibleSlot.reset();
    m_multiCameraSlot.reset();
}

bool ColorFrameHookHolder::setHooks(const VisibleFactory& visible, const MultiCameraFactory& multiCamera)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    HiddenGLContext* previous = HiddenGLContext::current();
    m_visible.reset();
    if (HiddenGLContext* context = m_visibleSlot->ensureContext(); context && context->makeCurrent())
        m_visible = visible ? visible() : nullptr;
    m_multiCamera.reset();
    if (HiddenGLContext* context = m_multiCameraSlot->ensureContext(); context && context->makeCurrent())
        m_multiCamera = multiCamera ? multiCamera() : nullptr;
    HiddenGLContext::setCurrent(previous);
    // Restoring the previous binding may have undone what a keep-current call left bound, so the
    // next call of each hook must bind again.
    m_visibleSlot->madeCurrent = m_multiCameraSlot->madeCurrent = false;
    return m_visible != nullptr;
}

void ColorFrameHookHolder::setKeepCurrent(bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepCurrent = keep;
}

void ColorFrameHookHolder::forgetCurrentContexts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_visibleSlot->madeCurrent = false;
    m_multiCameraSlot->madeCurrent = false;
}

bool ColorFrameHookHolder::hasVisibleHook() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_visible != nullptr;
}

bool ColorFrameHookHolder::hasMultiCameraHook() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_multiCamera != nullptr;
}

template <typename Hook, typename Frame>
void ColorFrameHookHolder::call(Slot& slot, Hook* hook, Frame& frame, int32_t phase)
{
    if (!hook || !slot.context)
        return;
    if (m_keepCurrent) {
        // A failed bind leaves the flag false: this frame goes by without the hook, and the next
        // call tries again.
        if (!slot.madeCurrent)
            slot.madeCurrent = slot.context->makeCurrent();
        if (slot.madeCurrent)
            hook->call(frame, phase);
        return;
    }
    HiddenGLContext* previous = HiddenGLContext::current();
    if (!slot.context->makeCurrent())
        return;
    hook->call(frame, phase);
    HiddenGLContext::setCurrent(previous);
}

void ColorFrameHookHolder::callVisible(ColorFrameData& frame, int32_t phase)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    call(*m_visibleSlot, m_visible.get(), frame, phase);
}

void ColorFrameHookHolder::callMultiCamera(bv::MultiCameraColorFrame& frame, int32_t phase)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    call(*m_multiCameraSlot, m_multiCamera.get(), frame, phase);
}

bool ColorFrameHookHolder::setMultiCameraStereoParameters(const StereoParameters& parameters)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_multiCamera || !m_multiCameraSlot->context)
        return false;
    HiddenGLContext* previous = HiddenGLContext::current();
    if (!m_multiCameraSlot->context->makeCurrent())
        return false;
    m_multiCamera->setStereoParameters(parameters);
    // Leaves the thread as it was, also in keep-current mode (the next call makes it current).
    HiddenGLContext::setCurrent(previous);
    m_multiCameraSlot->madeCurrent = false;
    return true;
}

} // namespace KV
