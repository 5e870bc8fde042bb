#pragma once

// Loads the GL entry points beyond OpenGL 1.1 (GLEW) once per process; needs a current context.
// Under EGL, GLEW's initialisation loads the core and extension entry points and then answers
// that it found no GLX display: that answer counts as success. True when the entry points are in.
namespace bv {

bool loadGLEntryPoints();

} // namespace bv
