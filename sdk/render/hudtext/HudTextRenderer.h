#pragma once

// A small GPU text engine for HUD signs: the font's atlas in one 8-bit texture, the glyph
// rectangles in a texture buffer, each queued glyph a 32-byte quad record in a second texture
// buffer, and one draw call of six vertices a glyph for the whole queue (the vertex stage builds
// the quads from gl_VertexID). Text is drawn into the current framebuffer over a canvas of the
// size given to initialize (pixels, y up).
//
// Use, with the owner's GL context current (GL 3.1 or newer): initialize once; per frame begin,
// addText (any number), flush. begin remembers the GL state that flush changes, and flush puts
// it back, also when nothing was queued. Direct state access is used when the context lists
// GL_ARB_direct_state_access and offers every entry point that path calls. Messages go to
// standard error. GL objects are left to the context (release frees them, context current).

#include "render/hudtext/HudFont.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bv {

// One queued glyph: its rectangle on the canvas (pixels, y up) and glyph code, then padding.
struct TextQuad {
    float x, y, width, height;
    float glyph;
    float padding[3];

    bool operator==(const TextQuad& o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height && glyph == o.glyph;
    }
};
static_assert(sizeof(TextQuad) == 32, "a quad is two RGBA32F texels");

class HudTextRenderer
{
public:
    HudTextRenderer() = default;
    HudTextRenderer(const HudTextRenderer&) = delete;
    HudTextRenderer& operator=(const HudTextRenderer&) = delete;

    // Takes the font (kept by reference: it must outlive the renderer) and its pixels, builds
    // the program and buffers for a canvas of width × height pixels. False when the program
    // cannot be built (nothing is drawn then).
    bool initialize(const uint8_t* atlasPixels, const FontAtlas& font, int32_t canvasWidth, int32_t canvasHeight);
    // Deletes the GL objects (context current).
    void release();

    // Starts a frame: empties the queue and remembers the GL state flush changes.
    void begin();
    // Width and height (pixels) of the text: 1 + the advances of the last line, and the line
    // advance less one per line break.
    std::pair<int32_t, int32_t> measureText(const std::string& text) const;
    // Queues the text with its pen at (x, y) (lines > 1: the first line that many lines higher);
    // colour is RRGGBBAA.
    void addText(float x, float y, const std::string& text, int32_t lines, uint32_t colour);
    void addTextRgba(float x, float y, const std::string& text, int32_t lines, const std::array<float, 4>& rgba);
    // Draws the queue, empties it and restores what begin remembered.
    void flush();

    const std::vector<TextQuad>& queuedQuads() const { return m_quads; }
    bool usesDirectStateAccess() const { return m_directStateAccess; }
    // Quad uploads made so far (an unchanged queue is drawn from the last upload).
    int32_t uploadCount() const { return m_uploads; }

    // Whether the context offers direct state access with every entry point this renderer calls.
    static bool directStateAccessAvailable();

private:
    // The GL state that flush changes, as begin found it.
    struct StateSnapshot {
        bool captured = false;
        int32_t polygonMode[2] = {0, 0};
        bool cullFace = false, stencilTest = false, depthTest = false, blend = false, primitiveRestart = false;
        int32_t stencilWriteMask = 0;
        uint8_t depthWriteMask = 0;
        int32_t blendSourceRgb = 0, blendDestinationRgb = 0, blendSourceAlpha = 0, blendDestinationAlpha = 0;
        uint8_t colorMask[4] = {0, 0, 0, 0};
        int32_t restartIndex = 0;
        int32_t program = 0, vertexArray = 0, arrayBuffer = 0, textureBufferBinding = 0, activeTexture = 0;
        int32_t textures2D[3] = {0, 0, 0};
        int32_t bufferTextures[3] = {0, 0, 0};
    };
    void capture(StateSnapshot& snapshot) const;
    void restore(const StateSnapshot& snapshot) const;
    bool createProgram();
    void setColor(const std::array<float, 4>& rgba);

    uint32_t m_program = 0;
    int32_t m_canvasLocation = -1;
    int32_t m_colorLocation = -1;
    uint32_t m_fontTexture = 0;
    uint32_t m_quadBuffer = 0;
    uint32_t m_quadTexture = 0;
    uint32_t m_glyphBuffer = 0;
    uint32_t m_glyphTexture = 0;
    uint32_t m_vertexArray = 0;
    float m_canvasWidth = 0.0f;
    float m_canvasHeight = 0.0f;
    float m_canvasScale = 1.0f;
    const FontAtlas* m_font = nullptr;
    bool m_directStateAccess = false;
    std::vector<TextQuad> m_quads;
    std::vector<TextQuad> m_uploaded; // the quads of the last upload
    int32_t m_uploads = 0;
    StateSnapshot m_snapshot;
};

} // namespace bv
