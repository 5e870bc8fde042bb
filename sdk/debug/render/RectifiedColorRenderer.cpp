/*
 * Construction makes only CPU-side records: the texture objects exist, but the output target stays
 * null and both cameras start out invalid. Destruction does the real work, since whatever GL
 * objects were made since then must be freed with their own context current.
 */
#include "debug/render/RectifiedColorRenderer.h"

#include "base/Log.h"
#include "render/gl/GLContext.h"
#include "render/gl/RenderTarget.h"
#include "render/gl/TextureObject.h"

#include <GL/glew.h>

#include <optional>

#include <cmath>

namespace bv {

RectifiedColorIntrinsics::RectifiedColorIntrinsics()
{
    for (float& value : matrix)
        value = NAN;
}

RectifiedColorRenderer::RectifiedColorRenderer(OpenGLContextWrapper* context) : gpu(std::make_unique<Gpu>())
{
    gpu->context = context;
    gpu->luma = std::make_unique<TextureObject>();
    gpu->chroma = std::make_unique<TextureObject>();
}

RectifiedColorRenderer::~RectifiedColorRenderer()
{
    const bool holdsGL = gpu->shader.initialised || (gpu->target && gpu->target->isCreated()) ||
                         gpu->luma->isCreated() || gpu->chroma->isCreated();
    if (!holdsGL)
        return; // nothing was made on the GPU: no context needed
    // Left empty when the right context is already current, so no switch happens then.
    std::optional<ScopedGLContext> scope;
    if (currentGLContext() != gpu->context)
        scope.emplace(gpu->context);
    // Tests the outcome of the switch, which can fail.
    if (currentGLContext() != gpu->context) {
        BV_LOG_ERROR("RectifiedColorRenderer: its GL context cannot be made current; GL objects are left to it");
        gpu->shader.initialised = false; // the program cannot be deleted without its context
        return;
    }
    if (gpu->shader.initialised && gpu->shader.program) {
        glDeleteProgram(gpu->shader.program);
        gpu->shader.program = 0;
        gpu->shader.initialised = false;
    }
    if (gpu->target)
        gpu->target->release();
    gpu->target.reset();
    // Released here because gpu itself is destroyed after this body, when scope has already ended.
    gpu->chroma->release();
    gpu->luma->release();
}

} // namespace bv
