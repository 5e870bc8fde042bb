#include "xr/engine/SharedContextDrawer.h"

#include "render/gl/GLContext.h"
#include "render/shaders/MeshShaders.h"

#include <limits>

namespace PE {

SharedContextDrawer::SharedContextDrawer(bv::OpenGLContextWrapper* context) : m_context(context)
{
    m_first.fill(std::numeric_limits<float>::quiet_NaN());
    m_second.fill(std::numeric_limits<float>::quiet_NaN());
    if (!m_context)
        return;
    bv::ScopedGLContext scope(m_context);
    if (!scope.bound())
        return;
    m_lineShader = std::make_unique<bv::RgbaVertexColorShader>();
    m_lineShader->initialize();
}

SharedContextDrawer::~SharedContextDrawer()
{
    if (!m_lineShader)
        return;
    // The program belongs to the drawer's context; delete it there.
    bv::ScopedGLContext scope(m_context);
    if (!scope.bound()) {
        // The context is gone or held by another thread: the program dies with the context, and
        // the wrapper must not make GL calls on whatever context is current here.
        m_lineShader->initialised = false;
    }
    m_lineShader.reset();
}

} // namespace PE
