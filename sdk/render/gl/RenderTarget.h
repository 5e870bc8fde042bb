#pragma once

// An off-screen framebuffer to render into and read back: a colour attachment in one of a few
// layouts (the mode) and a 24-bit depth attachment (a renderbuffer or a depth texture),
// optionally multisampled (drawn into a multisampled framebuffer, resolved by end()).
// Framebuffers are not shared between GL contexts: create, begin, end, readBack and release run
// with the creating context current. The destructor makes no GL call: release first.

#include "render/gl/TextureObject.h"

#include <cstdint>
#include <vector>

namespace bv {

class RenderTarget
{
public:
    // Colour layouts; the row length in bytes follows from them.
    enum Mode : int32_t {
        RgbaTexture = 1,          // RGBA8 colour texture, linear filter (4 bytes a pixel)
        RgbaRenderbuffer = 2,     // RGBA8 colour renderbuffer (4 bytes a pixel)
        TwoChannelTexture = 4,    // RG8 colour texture (2 bytes a pixel)
        SingleChannelTexture = 5, // R8 colour texture (1 byte a pixel)
    };
    enum DepthKind : int32_t {
        DepthRenderbuffer = 0,
        DepthTexture = 1,
    };

    RenderTarget() = default;
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;
    ~RenderTarget() = default;

    // (Re)creates the target; the GL bindings of the caller are kept. False, with nothing
    // created, for an unknown mode or depth kind, a size outside the GL limits, a sample count
    // below 1 or an incomplete framebuffer.
    bool create(int32_t width, int32_t height, int32_t mode = RgbaTexture, int32_t depthKind = DepthRenderbuffer,
                int32_t samples = 1);
    // As create, but keeps the target when nothing changed.
    bool configure(int32_t width, int32_t height, int32_t mode, int32_t depthKind, int32_t samples);
    // Re-creates only when the size or the mode changed (same depth kind and samples).
    bool resize(int32_t width, int32_t height, int32_t mode);

    bool isCreated() const { return framebuffer != 0; }
    // Bytes of one read-back row: width × bytes a pixel of the mode; −1 when not created.
    int32_t rowLength() const;

    // Binds the framebuffer after saving the bound framebuffers, the viewport, the scissor switch
    // and the clear colour; sets the viewport to the target and disables scissoring; with clear,
    // clears colour and depth to transparent black. False when not created.
    bool begin(bool clear);
    // Resolves multisampling and restores what begin saved.
    void end();

    // The colour attachment's pixels, rows bottom first, rowLength() bytes each; false when not
    // created.
    bool readBack(std::vector<uint8_t>& pixels) const;

    // Deletes the framebuffers, renderbuffers and textures.
    void release();
    void releaseGL() { release(); }

    // The framebuffer that holds the (resolved) picture.
    uint32_t framebuffer = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t mode = 0;
    int32_t depthKind = 0;
    int32_t samples = 0;
    TextureObject colorTexture;
    TextureObject depthTexture;

private:
    bool createAttachments();

    uint32_t m_colorRenderbuffer = 0;
    uint32_t m_depthRenderbuffer = 0;
    // Multisampled drawing: framebuffer and renderbuffers resolved into the ones above.
    uint32_t m_multisampleFramebuffer = 0;
    uint32_t m_multisampleColor = 0;
    uint32_t m_multisampleDepth = 0;

    bool m_begun = false;
    int32_t m_savedDrawFramebuffer = 0;
    int32_t m_savedReadFramebuffer = 0;
    int32_t m_savedViewport[4] = {0, 0, 0, 0};
    bool m_savedScissor = false;
    float m_savedClearColor[4] = {0, 0, 0, 0};
};

} // namespace bv
