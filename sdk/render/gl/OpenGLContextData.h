#pragma once

// The library's side of a public KV::OpenGLContext: the context of the GL layer it owns.

#include "render/gl/GLContext.h"

#include <KV/OpenGLContext.h>

namespace KV {

struct OpenGLContext::That {
    bv::OpenGLContextWrapper* wrapper = nullptr;
};

} // namespace KV

namespace bv {

// The GL layer's context behind a public one (null for null).
inline OpenGLContextWrapper* wrapperOf(const KV::OpenGLContext* context)
{
    return context && context->that() ? context->that()->wrapper : nullptr;
}

} // namespace bv
