#pragma once

// The GL tests' fixture: a hidden GL context of the library made current on the calling thread,
// with a framebuffer (RGBA8 or RGBA32F colour, 24-bit depth) bound as the drawing target, and
// read-back of its pixels. Machines without a usable OpenGL make none (ready() false; tests skip).

#include <array>
#include <cstdint>
#include <vector>

namespace bv {
class OpenGLContextWrapper;
}

namespace kvgltest {

class OffscreenGL
{
public:
    OffscreenGL(int width, int height, bool floatColor = false);
    // Releases the framebuffer and the context (unbinding it).
    ~OffscreenGL();
    OffscreenGL(const OffscreenGL&) = delete;
    OffscreenGL& operator=(const OffscreenGL&) = delete;

    bool ready() const { return m_framebuffer != 0; }
    bv::OpenGLContextWrapper* context() const { return m_context; }
    int width() const { return m_width; }
    int height() const { return m_height; }

    // Binds the framebuffer with the viewport over it; clears colour and depth.
    void bindAndClear(float r = 0.0f, float g = 0.0f, float b = 0.0f, float a = 0.0f);
    // One pixel; y counts from the bottom row (GL's order).
    std::array<uint8_t, 4> rgbaAt(int x, int y) const;
    std::array<float, 4> floatAt(int x, int y) const;
    // The whole picture, rows bottom first.
    std::vector<uint8_t> readRgba() const;
    std::vector<float> readFloat() const;
    // GL errors since the last call (0 for none), clearing them.
    unsigned int takeGLError() const;

private:
    bv::OpenGLContextWrapper* m_context = nullptr;
    unsigned int m_framebuffer = 0;
    unsigned int m_color = 0;
    unsigned int m_depth = 0;
    int m_width;
    int m_height;
    bool m_float;
};

// A new 2D texture on unit GL_TEXTURE0 + unit (left bound there; unit 0 active afterwards) with
// nearest lookups clamped to the edge, filled from data (rows packed, bottom row first).
unsigned int makeTexture(int unit, int width, int height, unsigned int internalFormat, unsigned int format,
                         unsigned int type, const void* data);

// Column-major 4x4 matrices for the tests.
using Matrix4 = std::array<float, 16>;
Matrix4 identityMatrix();
// A camera looking down +z (eye z in front), x right and y up: the eye point (x, y, z) lands on
// the pixel (fx x / z + cx, fy y / z + cy) of a width × height viewport (pixels counted from the
// bottom-left corner), depth clipped to [nearZ, farZ].
Matrix4 pinholeProjection(float fx, float fy, float cx, float cy, int width, int height, float nearZ, float farZ);
// A translation.
Matrix4 translationMatrix(float x, float y, float z);

} // namespace kvgltest
