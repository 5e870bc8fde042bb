/*
 * Wraps an internal state view and an offscreen colour target behind the public renderer class.
 * Samples and the preset go straight to the view, while renderState draws the view into the
 * target, whose texture callers fetch by GL name. Drawing does nothing until initialize has
 * succeeded once.
 */
#include <KV/InternalStateRenderer.h>

#include "debug/state/InternalStateView.h"
#include "render/gl/GLContext.h"
#include "render/gl/OpenGLContextData.h"
#include "render/gl/RenderTarget.h"

#include <memory>

namespace KV {

namespace {
constexpr int kDefaultWidth = 640;
constexpr int kDefaultHeight = 480;
} // namespace

struct InternalStateRenderer::That {
    std::unique_ptr<bv::InternalStateView> view = std::make_unique<bv::InternalStateView>();
    bv::RenderTarget target;
    bv::OpenGLContextWrapper* context = nullptr;
    int width = kDefaultWidth;
    int height = kDefaultHeight;
    bool initialised = false;
};

InternalStateRenderer::InternalStateRenderer() : m_that(new That) {}

InternalStateRenderer::~InternalStateRenderer()
{
    if (m_that->initialised) {
        // GL objects are released only if their context can be bound; the CPU side is deleted
        // either way.
        bv::ScopedGLContext scope(m_that->context);
        if (scope.bound()) {
            m_that->target.release();
            m_that->view->releaseGL();
        }
    }
    delete m_that;
}

bool InternalStateRenderer::initialize(OpenGLContext* context)
{
    bv::OpenGLContextWrapper* wrapper = bv::wrapperOf(context);
    if (!wrapper)
        return false;
    bv::ScopedGLContext scope(wrapper);
    if (!scope.bound())
        return false;
    m_that->context = wrapper;
    m_that->view->initializeGL();
    // Set last, so a failed initialize leaves drawing disabled and the destructor without GL work.
    m_that->initialised = true;
    return true;
}

void InternalStateRenderer::renderState()
{
    if (!m_that->initialised)
        return;
    bv::RenderTarget& target = m_that->target;
    // The target is sized before it is begun, and a failure of either returns early, so end runs
    // only after a successful begin. No context is bound here, unlike in initialize.
    if (!target.resize(m_that->width, m_that->height, bv::RenderTarget::RgbaTexture) || !target.begin(false))
        return;
    m_that->view->renderState(m_that->view->preset(), m_that->width, m_that->height);
    target.end();
}

void InternalStateRenderer::addPontraEngineStateSample(const PontraEngineInternalState& state)
{
    m_that->view->addSample(state);
}

void InternalStateRenderer::setCurrentPreset(SLAMRendererPreset preset) { m_that->view->setPreset(preset); }

SLAMRendererPreset InternalStateRenderer::getCurrentPreset() const
{
    return static_cast<SLAMRendererPreset>(m_that->view->preset());
}

// The target owns this texture, so the name must not be used once the renderer is destroyed.
uint32_t InternalStateRenderer::colorTexture() const { return m_that->target.colorTexture.glId(); }
// Nothing changes the stored size after construction, so these report 640 and 480.
int InternalStateRenderer::width() const { return m_that->width; }
int InternalStateRenderer::height() const { return m_that->height; }

} // namespace KV
