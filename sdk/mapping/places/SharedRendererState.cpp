#include "mapping/places/SharedRendererState.h"

#include "base/Log.h"
#include "render/gl/GLContext.h"
#include "render/renderer/MeshRendererVboGLES2.h"

namespace bv {

SharedRendererState::SharedRendererState(const SharedRendererSettings& settings,
                                         const SharedRendererParameter& parameter)
    : SharedRendererStateBase(settings, parameter), m_index(kInitialIndexBuckets)
{
    m_index.max_load_factor(1.0f);
}

SharedRendererState::~SharedRendererState() { releaseRenderer(); }

void SharedRendererState::releaseRenderer()
{
    // The renderer's destructor makes its context current to release its GL objects and then
    // restores the calling thread's context; only then may the context go.
    m_renderer.reset();
    if (m_context)
        destroyGLContext(m_context);
    m_context = nullptr;
}

bool SharedRendererState::attachSharedRenderer(MeshRendererVboGLES2* sceneRenderer)
{
    if (!sceneRenderer)
        return false;
    std::unique_ptr<MeshRendererVboGLES2> made = sceneRenderer->createSharing();
    if (!made || !made->context()) {
        logMessage("WARNING", "SharedRendererState", "no renderer sharing the scene renderer's objects could be made");
        return false;
    }
    releaseRenderer();
    m_renderer = std::move(made);
    m_context = m_renderer->context();
    return true;
}

} // namespace bv
