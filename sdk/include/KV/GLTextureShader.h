#pragma once

// Shaders that draw textures over the whole viewport of the calling thread's current OpenGL
// context: an RGBA texture, the red channel of a texture as grey, or a bi-planar YCbCr image (a
// luma texture and a half-size two-channel chroma texture) converted to RGB. The program is built
// on the first draw; draws and destruction need the same context (or one sharing with it)
// current. Without a current context a draw does nothing. Image row 0 lands at the top of the viewport; depth testing is left disabled by the
// RGBA and grey draws and left as found by the YCbCr draw.

#include <KV/Export.h>

namespace KV {

class KV_EXPORT GLTextureShaderRGBA
{
public:
    GLTextureShaderRGBA();
    ~GLTextureShaderRGBA();
    GLTextureShaderRGBA(const GLTextureShaderRGBA&) = delete;
    GLTextureShaderRGBA& operator=(const GLTextureShaderRGBA&) = delete;

    // textureUnit: the index n of GL_TEXTURE0 + n holding the texture.
    void renderWithTexture(int textureUnit);

private:
    struct That;
    That* m_that;
};

class KV_EXPORT GLTextureShaderGray
{
public:
    GLTextureShaderGray();
    ~GLTextureShaderGray();
    GLTextureShaderGray(const GLTextureShaderGray&) = delete;
    GLTextureShaderGray& operator=(const GLTextureShaderGray&) = delete;

    void renderWithTexture(int textureUnit);

private:
    struct That;
    That* m_that;
};

class KV_EXPORT GLTextureShaderYCbCr
{
public:
    // The variants of the program: radial undistortion (k1, k2, and k3 with handleK3), lighting,
    // luma only. Without intrinsics to draw with, the distortion variants leave the image as is.
    explicit GLTextureShaderYCbCr(bool handleDistortion = false, bool handleK3 = false, bool enableLighting = false,
                                  bool onlyYChannel = false);
    ~GLTextureShaderYCbCr();
    GLTextureShaderYCbCr(const GLTextureShaderYCbCr&) = delete;
    GLTextureShaderYCbCr& operator=(const GLTextureShaderYCbCr&) = delete;

    // Unit indices of the luma and chroma textures.
    void renderWithTextures(int lumaUnit, int chromaUnit);

private:
    struct That;
    That* m_that;
};

} // namespace KV
