/*
 * Builds a framebuffer with colour and depth attachments, lets callers draw between begin and end,
 * and reads the colour back. With more than one sample a second, multisampled framebuffer takes
 * the drawing, and end copies it into the plain one that readBack and the textures use. create
 * does all validation and clean-up; configure and resize only decide whether it has to run. A
 * nonzero framebuffer name is what marks the target as created.
 */
#include "render/gl/RenderTarget.h"

#include <GL/glew.h>

namespace bv {

namespace {

struct ColorLayout {
    GLenum internalFormat;
    GLenum format;
    int32_t bytesPerPixel;
};

// Single source for the storage format, the read-back format and the pixel size of a mode, so that
// allocation, rowLength and readBack agree. Returning false is also how an unknown mode is
// detected.
bool colorLayoutOf(int32_t mode, ColorLayout& layout)
{
    switch (mode) {
    case RenderTarget::RgbaTexture:
    case RenderTarget::RgbaRenderbuffer: layout = {GL_RGBA8, GL_RGBA, 4}; return true;
    case RenderTarget::TwoChannelTexture: layout = {GL_RG8, GL_RG, 2}; return true;
    case RenderTarget::SingleChannelTexture: layout = {GL_R8, GL_RED, 1}; return true;
    default: return false;
    }
}

// Keeps the caller's framebuffer and renderbuffer bindings across the target's set-up.
class FramebufferBindingSaver
{
public:
    FramebufferBindingSaver()
    {
        // Draw and read bindings are saved apart because binding GL_FRAMEBUFFER replaces both, and
        // the caller may have had two different ones.
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_draw);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_read);
        glGetIntegerv(GL_RENDERBUFFER_BINDING, &m_renderbuffer);
    }
    ~FramebufferBindingSaver()
    {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_draw));
        glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_read));
        glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(m_renderbuffer));
    }

private:
    GLint m_draw = 0;
    GLint m_read = 0;
    GLint m_renderbuffer = 0;
};

// Leaves the new renderbuffer bound; the saver in create puts the caller's binding back. A sample
// count of 1 gets plain storage.
GLuint makeRenderbuffer(GLenum internalFormat, int32_t samples, int32_t width, int32_t height)
{
    GLuint name = 0;
    glGenRenderbuffers(1, &name);
    glBindRenderbuffer(GL_RENDERBUFFER, name);
    if (samples > 1)
        glRenderbufferStorageMultisample(GL_RENDERBUFFER, samples, internalFormat, width, height);
    else
        glRenderbufferStorage(GL_RENDERBUFFER, internalFormat, width, height);
    return name;
}

// Zeroes the name as well, so that a repeated release does nothing.
void deleteRenderbuffer(uint32_t& name)
{
    if (name) {
        const GLuint n = name;
        glDeleteRenderbuffers(1, &n);
    }
    name = 0;
}

void deleteFramebuffer(uint32_t& name)
{
    if (name) {
        const GLuint n = name;
        glDeleteFramebuffers(1, &n);
    }
    name = 0;
}

} // namespace

bool RenderTarget::create(int32_t newWidth, int32_t newHeight, int32_t newMode, int32_t newDepthKind,
                          int32_t newSamples)
{
    // Comes before the bindings are saved: deleting a bound framebuffer resets that binding to 0,
    // so the saver cannot record a name that is about to disappear.
    release();
    ColorLayout layout;
    if (!colorLayoutOf(newMode, layout) || (newDepthKind != DepthRenderbuffer && newDepthKind != DepthTexture) ||
        newSamples < 1)
        return false;
    GLint maximum = 0, maximumSamples = 0;
    glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &maximum);
    glGetIntegerv(GL_MAX_SAMPLES, &maximumSamples);
    // Checks the renderbuffer limit here; TextureObject::allocate checks the texture limit itself.
    if (newWidth <= 0 || newHeight <= 0 || newWidth > maximum || newHeight > maximum ||
        (newSamples > 1 && newSamples > maximumSamples))
        return false;
    // createAttachments and release work from the fields, so these are set before anything is
    // built.
    width = newWidth;
    height = newHeight;
    mode = newMode;
    depthKind = newDepthKind;
    samples = newSamples;
    while (glGetError() != GL_NO_ERROR) {
    }
    // Lives until create returns, so the caller's bindings come back after a failure too, once
    // release has deleted the partial target.
    FramebufferBindingSaver saved;
    if (!createAttachments() || glGetError() != GL_NO_ERROR) {
        release();
        return false;
    }
    return true;
}

// Returns at the first failure without cleaning up. Each name is stored in its member as soon as
// it exists, so that the release in create can find it.
bool RenderTarget::createAttachments()
{
    ColorLayout layout{};
    if (!colorLayoutOf(mode, layout))
        return false;
    GLuint name = 0;
    glGenFramebuffers(1, &name);
    framebuffer = name;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // Renderbuffer colour cannot be sampled as a texture, so in this mode colorTexture stays empty
    // and the pixels are reached through readBack.
    if (mode == RgbaRenderbuffer) {
        m_colorRenderbuffer = makeRenderbuffer(layout.internalFormat, 1, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_colorRenderbuffer);
    } else {
        if (!colorTexture.allocate(width, height, layout.internalFormat, layout.format, GL_UNSIGNED_BYTE, GL_LINEAR))
            return false;
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colorTexture.glId(), 0);
    }
    if (depthKind == DepthTexture) {
        if (!depthTexture.allocateDepth(width, height))
            return false;
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, depthTexture.glId(), 0);
    } else {
        m_depthRenderbuffer = makeRenderbuffer(GL_DEPTH_COMPONENT24, 1, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_depthRenderbuffer);
    }
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        return false;
    // With samples at 4, for example, drawing goes to 4-sample renderbuffers here and ends up in
    // the attachments above. Size and formats match those attachments, which a multisample resolve
    // and a depth blit require.
    if (samples > 1) {
        glGenFramebuffers(1, &name);
        m_multisampleFramebuffer = name;
        glBindFramebuffer(GL_FRAMEBUFFER, m_multisampleFramebuffer);
        m_multisampleColor = makeRenderbuffer(layout.internalFormat, samples, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, m_multisampleColor);
        m_multisampleDepth = makeRenderbuffer(GL_DEPTH_COMPONENT24, samples, width, height);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, m_multisampleDepth);
        if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
            return false;
    }
    return true;
}

bool RenderTarget::configure(int32_t newWidth, int32_t newHeight, int32_t newMode, int32_t newDepthKind,
                             int32_t newSamples)
{
    if (isCreated() && newWidth == width && newHeight == height && newMode == mode && newDepthKind == depthKind &&
        newSamples == samples)
        return true;
    return create(newWidth, newHeight, newMode, newDepthKind, newSamples);
}

bool RenderTarget::resize(int32_t newWidth, int32_t newHeight, int32_t newMode)
{
    if (!isCreated())
        return create(newWidth, newHeight, newMode);
    // depthKind and samples are passed by value, so they survive the release in create that zeroes
    // the fields.
    return configure(newWidth, newHeight, newMode, depthKind, samples);
}

// A TwoChannelTexture target 640 pixels wide gives 640 × 2 = 1280 bytes, without row padding.
int32_t RenderTarget::rowLength() const
{
    ColorLayout layout;
    if (!isCreated() || !colorLayoutOf(mode, layout))
        return -1;
    return width * layout.bytesPerPixel;
}

// Pairs with end and does not nest: the state is saved in members, so a second begin would replace
// the caller's state with the target's own.
bool RenderTarget::begin(bool clear)
{
    if (!isCreated())
        return false;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &m_savedDrawFramebuffer);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &m_savedReadFramebuffer);
    glGetIntegerv(GL_VIEWPORT, m_savedViewport);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, m_savedClearColor);
    m_savedScissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    m_begun = true;
    glBindFramebuffer(GL_FRAMEBUFFER, m_multisampleFramebuffer ? m_multisampleFramebuffer : framebuffer);
    glViewport(0, 0, width, height);
    // Scissoring also limits glClear, so it goes off before the clear.
    glDisable(GL_SCISSOR_TEST);
    if (clear) {
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    return true;
}

void RenderTarget::end()
{
    if (!m_begun)
        return;
    m_begun = false;
    // The resolve runs before the caller's scissor switch is restored, because scissoring would
    // clip the blit. GL_NEAREST is the only filter GL accepts when depth is copied.
    if (m_multisampleFramebuffer) {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, m_multisampleFramebuffer);
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
        glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT,
                          GL_NEAREST);
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(m_savedDrawFramebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(m_savedReadFramebuffer));
    glViewport(m_savedViewport[0], m_savedViewport[1], m_savedViewport[2], m_savedViewport[3]);
    glClearColor(m_savedClearColor[0], m_savedClearColor[1], m_savedClearColor[2], m_savedClearColor[3]);
    if (m_savedScissor)
        glEnable(GL_SCISSOR_TEST);
}

bool RenderTarget::readBack(std::vector<uint8_t>& pixels) const
{
    ColorLayout layout;
    if (!isCreated() || !colorLayoutOf(mode, layout))
        return false;
    pixels.resize(static_cast<size_t>(rowLength()) * static_cast<size_t>(height));
    GLint savedRead = 0, savedAlignment = 4;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &savedRead);
    glGetIntegerv(GL_PACK_ALIGNMENT, &savedAlignment);
    // Reads the resolved framebuffer, so multisampled drawing shows up here only after end.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    // Rows must be packed tightly to fit the vector. With an alignment of 4, a one-byte layout 5
    // pixels wide would be written in steps of 8 bytes, past the 5 that rowLength counts.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, layout.format, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, savedAlignment);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(savedRead));
    return true;
}

// Also cleans up a half-built target: zero names are skipped, so it can run at any stage and more
// than once. Zeroing framebuffer makes isCreated false.
void RenderTarget::release()
{
    deleteFramebuffer(m_multisampleFramebuffer);
    deleteRenderbuffer(m_multisampleColor);
    deleteRenderbuffer(m_multisampleDepth);
    deleteFramebuffer(framebuffer);
    deleteRenderbuffer(m_colorRenderbuffer);
    deleteRenderbuffer(m_depthRenderbuffer);
    colorTexture.release();
    depthTexture.release();
    width = height = 0;
    mode = depthKind = samples = 0;
    m_begun = false;
}

} // namespace bv
