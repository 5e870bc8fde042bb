#pragma once

// The engine core's small drawing object, bound to the core's own GL context (the one it creates
// sharing with the caller's). It holds two 3x3 blocks (row-major; all NaN until set) and the GL
// program it draws coloured lines with. Created when the core gets its GL context, replaced with
// it, and destroyed with the core. Construction and destruction make the drawer's context current
// for their GL calls and then restore the calling thread's context; without a context (or when it
// cannot be bound) no program is built and destruction makes no GL call.

#include <array>
#include <memory>

namespace bv {
class OpenGLContextWrapper;
class RgbaVertexColorShader;
} // namespace bv

namespace PE {

class SharedContextDrawer
{
public:
    explicit SharedContextDrawer(bv::OpenGLContextWrapper* context);
    ~SharedContextDrawer();
    SharedContextDrawer(const SharedContextDrawer&) = delete;
    SharedContextDrawer& operator=(const SharedContextDrawer&) = delete;

    bv::OpenGLContextWrapper* context() const { return m_context; }
    std::array<float, 9>& firstBlock() { return m_first; }
    std::array<float, 9>& secondBlock() { return m_second; }
    // The line program; null when no context could be bound at construction.
    const bv::RgbaVertexColorShader* lineShader() const { return m_lineShader.get(); }

private:
    bv::OpenGLContextWrapper* m_context;
    std::array<float, 9> m_first;
    std::array<float, 9> m_second;
    std::unique_ptr<bv::RgbaVertexColorShader> m_lineShader;
};

} // namespace PE
