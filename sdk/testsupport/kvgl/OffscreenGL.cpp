/*
 * Gives tests a private GL context with a framebuffer of their own, plus textures and matrices to
 * draw with. Construction leaves the context current and the framebuffer bound; a failure on the
 * way leaves the framebuffer name at 0, which is what ready() reports. A test then clears, draws
 * and reads pixels back, all on the thread where the context is current.
 */
#include "kvgl/OffscreenGL.h"

#include "render/gl/GLContext.h"

#include <GL/glew.h>

namespace kvgltest {

OffscreenGL::OffscreenGL(int width, int height, bool floatColor)
    : m_width(width), m_height(height), m_float(floatColor)
{
    m_context = bv::createSharedGLContext(nullptr);
    if (!m_context || !bv::makeGLContextCurrent(m_context))
        return;
    GLuint names[2] = {0, 0};
    glGenRenderbuffers(2, names);
    m_color = names[0];
    m_depth = names[1];
    glBindRenderbuffer(GL_RENDERBUFFER, m_color);
    glRenderbufferStorage(GL_RENDERBUFFER, floatColor ? GL_RGBA32F : GL_RGBA8, width, height);
    glBindRenderbuffer(GL_RENDERBUFFER, m_depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_color);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depth);
    // Only a complete framebuffer is kept, since ready() tests its name. The renderbuffers of a
    // rejected one stay until the destructor.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE)
        m_framebuffer = framebuffer;
    else
        glDeleteFramebuffers(1, &framebuffer);
    glViewport(0, 0, width, height);
}

OffscreenGL::~OffscreenGL()
{
    if (!m_context)
        return;
    // GL names can be deleted only with their context current; the context itself is destroyed
    // either way. Names still 0 after an early return are ignored by glDeleteRenderbuffers.
    if (bv::makeGLContextCurrent(m_context)) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        if (m_framebuffer)
            glDeleteFramebuffers(1, &m_framebuffer);
        const GLuint names[2] = {m_color, m_depth};
        glDeleteRenderbuffers(2, names);
    }
    bv::destroyGLContext(m_context);
}

void OffscreenGL::bindAndClear(float r, float g, float b, float a)
{
    glBindFramebuffer(GL_FRAMEBUFFER, m_framebuffer);
    glViewport(0, 0, m_width, m_height);
    glClearColor(r, g, b, a);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

std::array<uint8_t, 4> OffscreenGL::rgbaAt(int x, int y) const
{
    std::array<uint8_t, 4> pixel{};
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
    // Pack alignment is context state that other code may have changed. With 8, a 3-pixel RGBA8
    // row of 12 bytes would be padded to 16 and readRgba() would overrun its buffer. RGBA float
    // pixels take 16 bytes, so the float reads fit every alignment.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    return pixel;
}

std::array<float, 4> OffscreenGL::floatAt(int x, int y) const
{
    std::array<float, 4> pixel{};
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_FLOAT, pixel.data());
    return pixel;
}

std::vector<uint8_t> OffscreenGL::readRgba() const
{
    std::vector<uint8_t> pixels(static_cast<size_t>(m_width) * m_height * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

std::vector<float> OffscreenGL::readFloat() const
{
    std::vector<float> pixels(static_cast<size_t>(m_width) * m_height * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_framebuffer);
    glReadPixels(0, 0, m_width, m_height, GL_RGBA, GL_FLOAT, pixels.data());
    return pixels;
}

unsigned int OffscreenGL::takeGLError() const
{
    GLenum first = glGetError();
    // GL may hold several error flags, so the rest are drained to keep them out of the next check.
    while (glGetError() != GL_NO_ERROR) {
    }
    return first;
}

unsigned int makeTexture(int unit, int width, int height, unsigned int internalFormat, unsigned int format,
                         unsigned int type, const void* data)
{
    GLuint name = 0;
    glGenTextures(1, &name);
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, name);
    // The default minifying filter expects mipmaps; with level 0 alone the texture would be
    // incomplete.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Rows are packed: a 3-pixel row of single bytes takes 3 bytes, where the default alignment of
    // 4 would skip one.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(internalFormat), width, height, 0, format, type, data);
    glActiveTexture(GL_TEXTURE0);
    return name;
}

Matrix4 identityMatrix() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Matrix4 pinholeProjection(float fx, float fy, float cx, float cy, int width, int height, float nearZ, float farZ)
{
    Matrix4 m{};
    // Clip w is eye z (m[11]), so the division gives 2 (fx x / z + cx) / width - 1. With width
    // 100, fx = cx = 50, x = 1 and z = 2 that is 0.5, which is pixel 75.
    m[0] = 2.0f * fx / width;
    m[8] = 2.0f * cx / width - 1.0f;
    m[5] = 2.0f * fy / height;
    m[9] = 2.0f * cy / height - 1.0f;
    // Maps nearZ to -1 and farZ to 1. For 1 and 3 the terms are 2 and -3: z = 1 gives -1 / 1, z =
    // 3 gives 3 / 3.
    m[10] = (farZ + nearZ) / (farZ - nearZ);
    m[14] = -2.0f * farZ * nearZ / (farZ - nearZ);
    m[11] = 1.0f;
    return m;
}

Matrix4 translationMatrix(float x, float y, float z)
{
    Matrix4 m = identityMatrix();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

} // namespace kvgltest
