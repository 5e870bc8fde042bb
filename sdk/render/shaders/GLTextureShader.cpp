#include <KV/GLTextureShader.h>

#include "render/gl/GLEntryPoints.h"
#include "render/shaders/CameraImageShaders.h"
#include "render/shaders/QuadShaders.h"

#include <GL/glew.h>

namespace KV {

namespace {

const float kTextureShaderIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Builds the program on first use and makes it current for one draw, restoring the caller's.
class ProgramInUse
{
public:
    explicit ProgramInUse(bv::Shader& shader)
    {
        // The caller's context may come from elsewhere; without any context nothing is drawn.
        // Loaded entry points say nothing of the calling thread (an earlier context loaded them):
        // only a current context answers for its version. Without that check a first draw with
        // no context would build program 0 and mark the shader built for good.
        if (!bv::loadGLEntryPoints() || glGetString(GL_VERSION) == nullptr)
            return;
        m_active = true;
        if (!shader.initialised)
            shader.initialize();
        glGetIntegerv(GL_CURRENT_PROGRAM, &m_previous);
        glUseProgram(shader.program);
        m_usable = shader.program != 0;
    }
    ~ProgramInUse()
    {
        if (m_active)
            glUseProgram(static_cast<GLuint>(m_previous));
    }
    bool usable() const { return m_usable; }

private:
    GLint m_previous = 0;
    bool m_active = false;
    bool m_usable = false;
};

} // namespace

struct GLTextureShaderRGBA::That {
    bv::TexturedQuadShader shader;
};

GLTextureShaderRGBA::GLTextureShaderRGBA() : m_that(new That) {}
GLTextureShaderRGBA::~GLTextureShaderRGBA() { delete m_that; }

void GLTextureShaderRGBA::renderWithTexture(int textureUnit)
{
    ProgramInUse inUse(m_that->shader);
    if (inUse.usable())
        m_that->shader.drawFullScreen(1.0f, textureUnit, false, kTextureShaderIdentity, kTextureShaderIdentity, 1.0f);
}

struct GLTextureShaderGray::That {
    bv::GrayTexturedQuadShader shader;
};

GLTextureShaderGray::GLTextureShaderGray() : m_that(new That) {}
GLTextureShaderGray::~GLTextureShaderGray() { delete m_that; }

void GLTextureShaderGray::renderWithTexture(int textureUnit)
{
    ProgramInUse inUse(m_that->shader);
    if (inUse.usable())
        m_that->shader.drawFullScreen(1.0f, textureUnit, false, kTextureShaderIdentity, kTextureShaderIdentity, 1.0f);
}

struct GLTextureShaderYCbCr::That {
    bv::YCbCrImageShader shader;
};

GLTextureShaderYCbCr::GLTextureShaderYCbCr(bool handleDistortion, bool handleK3, bool enableLighting,
                                           bool onlyYChannel)
    : m_that(new That)
{
    m_that->shader.handleDistortion = handleDistortion;
    m_that->shader.handleK3 = handleK3;
    m_that->shader.enableLighting = enableLighting;
    m_that->shader.onlyYChannel = onlyYChannel;
}

GLTextureShaderYCbCr::~GLTextureShaderYCbCr() { delete m_that; }

void GLTextureShaderYCbCr::renderWithTextures(int lumaUnit, int chromaUnit)
{
    ProgramInUse inUse(m_that->shader);
    if (inUse.usable())
        m_that->shader.drawFullScreen(1.0f, lumaUnit, chromaUnit, nullptr, false, kTextureShaderIdentity,
                                      kTextureShaderIdentity);
}

} // namespace KV
