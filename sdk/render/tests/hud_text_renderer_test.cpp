// The HUD text renderer: glyph quads from the built-in font, one upload per change of the queue,
// the same picture through either state-access path, the caller's GL state put back, and a sign
// of the mixed-reality renderer.

#include "render/hudtext/HudTextRenderer.h"

#include "kvgl/OffscreenGL.h"

#include <KV/PontraEngineRenderer.h>

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace {

constexpr int kCanvasWidth = 1024;
constexpr int kCanvasHeight = 256;
constexpr uint32_t kWhite = 0xFFFFFFFFu;

// The built-in font's telling rows as the renderer was laid out with them.
TEST(HudFontTest, TellingRowsOfTheBuiltInFont)
{
    const bv::FontAtlas& font = bv::builtInHudFont();
    EXPECT_EQ(font.width, 256);
    EXPECT_EQ(font.height, 567);
    EXPECT_EQ(font.lineAdvance(), 64);
    struct Row {
        char c;
        int32_t x, y, width, height, advance, xOffset, yOffset;
    };
    // Offsets are measured from the pen with y growing downwards. A yOffset of -40 with a height
    // of 40 puts the bottom of 'A' on the baseline, while 'g' with -30 and 42 reaches 12 pixels
    // below it. The space has no box but still advances the pen by 16.
    const Row rows[] = {{' ', 138, 483, 0, 0, 16, 0, 0},
                        {'!', 175, 318, 6, 40, 15, 5, -40},
                        {'A', 1, 1, 39, 40, 37, -1, -40},
                        {'g', 76, 178, 26, 42, 32, 2, -30}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.c);
        // The cast keeps the index within 0 to 255 where char is signed.
        const bv::GlyphInfo& g = font.glyphs[uint8_t(r.c)];
        EXPECT_EQ(g.x, r.x);
        EXPECT_EQ(g.y, r.y);
        EXPECT_EQ(g.width, r.width);
        EXPECT_EQ(g.height, r.height);
        EXPECT_EQ(g.advance, r.advance);
        EXPECT_EQ(g.xOffset, r.xOffset);
        EXPECT_EQ(g.yOffset, r.yOffset);
        // u and dv are fractions of the atlas, hence the division by its width and height: 'A' at
        // x = 1 has u = 1/256.
        EXPECT_FLOAT_EQ(g.u, r.x / 256.0f);
        EXPECT_FLOAT_EQ(g.dv, r.height / 567.0f);
    }
    // Every printable character has a glyph with ink in it; the rest are empty records.
    const uint8_t* pixels = bv::builtInHudFontPixels();
    for (int c = 0; c < 256; ++c) {
        const bv::GlyphInfo& g = font.glyphs[c];
        // The space has an advance but no area, so it belongs with the empty records; codes 33 to
        // 126 must have ink.
        if (c <= 32 || c > 126) {
            EXPECT_EQ(g.width * g.height, 0) << c;
            continue;
        }
        // The atlas holds one byte a pixel in rows of 256. Values up to 128 are not counted, so a
        // glyph of faint pixels alone would fail.
        int ink = 0;
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x)
                ink += pixels[size_t(g.y + y) * 256 + size_t(g.x + x)] > 128 ? 1 : 0;
        EXPECT_GT(ink, 0) << "glyph " << c;
    }
}

// Gives each test a cleared offscreen canvas and a renderer loaded with the built-in font. m_gl is
// declared before m_text, so it is constructed first and destroyed last.
class HudTextTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // A skip here keeps the test body from running, but TearDown still runs and therefore
        // repeats this check before touching GL.
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        m_gl.bindAndClear();
        ASSERT_TRUE(m_text.initialize(bv::builtInHudFontPixels(), bv::builtInHudFont(), kCanvasWidth, kCanvasHeight));
    }
    void TearDown() override
    {
        if (!m_gl.ready())
            return;
        // Released before the error query, so that GL errors raised by the release are caught as
        // well.
        m_text.release();
        EXPECT_EQ(m_gl.takeGLError(), 0u);
    }

    // The smallest rectangle (x0, y0, x1, y1; y from the bottom) holding every inked pixel.
    std::array<int, 4> inkBounds() const
    {
        const std::vector<uint8_t> rgba = m_gl.readRgba();
        // Starts inverted so that the first inked pixel sets all four bounds; a canvas without ink
        // returns {1024, 256, -1, -1}. The upper bounds are inclusive: a single inked pixel at (5,
        // 7) gives {5, 7, 5, 7}.
        std::array<int, 4> box = {kCanvasWidth, kCanvasHeight, -1, -1};
        for (int y = 0; y < kCanvasHeight; ++y)
            for (int x = 0; x < kCanvasWidth; ++x)
                if (rgba[(size_t(y) * kCanvasWidth + size_t(x)) * 4 + 3] > 0) {
                    box[0] = std::min(box[0], x);
                    box[1] = std::min(box[1], y);
                    box[2] = std::max(box[2], x);
                    box[3] = std::max(box[3], y);
                }
        return box;
    }

    kvgltest::OffscreenGL m_gl{kCanvasWidth, kCanvasHeight};
    bv::HudTextRenderer m_text;
};

TEST_F(HudTextTest, GlyphQuadsFollowThePenAndTheMetrics)
{
    struct Case {
        const char* name;
        float x, y;
        std::string text;
        int32_t lines;
        std::vector<std::array<float, 5>> quads; // x, y, width, height, glyph
    };
    // Quad x is the pen plus the xOffset, with the pen starting at x + 1: 'A' at 100 gives 100 + 1
    // - 1 = 100, and the next 'A' stands 37 further on. Quad y is the bottom edge, the baseline
    // minus (height + yOffset): 'g' gives 0 - (42 - 30) = -12. With two lines, y is the baseline
    // of the last one, so the first sits 64 higher. Bytes from 128 add neither a quad nor an
    // advance; their literal is split because an A right after \xA9 would be read as another hex
    // digit.
    const Case cases[] = {
        {"one capital", 100, 100, "A", 1, {{100, 100, 39, 40, 65}}},
        {"the pen advances", 100, 100, "AA", 1, {{100, 100, 39, 40, 65}, {137, 100, 39, 40, 65}}},
        {"a descender", 0, 0, "g", 1, {{3, -12, 26, 42, 103}}}, // pen at 1, x offset 2
        {"two lines", 0, 0, "A\nA", 2, {{0, 64, 39, 40, 65}, {0, 0, 39, 40, 65}}},
        {"bytes of 128 and above", 100, 100, "A\xC3\xA9" "A", 1, {{100, 100, 39, 40, 65}, {137, 100, 39, 40, 65}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_text.begin();
        m_text.addText(c.x, c.y, c.text, c.lines, kWhite);
        // A reference into the renderer's queue, so it is compared before flush is called.
        const std::vector<bv::TextQuad>& quads = m_text.queuedQuads();
        ASSERT_EQ(quads.size(), c.quads.size());
        for (size_t i = 0; i < quads.size(); ++i) {
            EXPECT_EQ(quads[i].x, c.quads[i][0]);
            EXPECT_EQ(quads[i].y, c.quads[i][1]);
            EXPECT_EQ(quads[i].width, c.quads[i][2]);
            EXPECT_EQ(quads[i].height, c.quads[i][3]);
            EXPECT_EQ(quads[i].glyph, c.quads[i][4]);
        }
        m_text.flush();
    }
    // The width is the pen's starting pixel plus the advances, 1 + 37 + 37 = 75, which is why an
    // empty string still measures 1 by one line of 64.
    EXPECT_EQ(m_text.measureText("AA"), std::make_pair(75, 64));
    EXPECT_EQ(m_text.measureText(""), std::make_pair(1, 64));
}

TEST_F(HudTextTest, TheSameQueueUploadsOnceAndMovedTextIsDrawnWhereItStands)
{
    auto draw = [this](float x) {
        m_gl.bindAndClear();
        m_text.begin();
        m_text.addText(x, 100, "Hello", 1, kWhite);
        m_text.flush();
        return inkBounds();
    };
    const std::array<int, 4> first = draw(100);
    EXPECT_EQ(m_text.uploadCount(), 1);
    // The canvas was cleared in between, so equal bounds show that the repeated queue was drawn
    // again from the data already uploaded.
    EXPECT_EQ(draw(100), first);
    EXPECT_EQ(m_text.uploadCount(), 1);
    // A new x changes the queued quads and costs a second upload. The move is a whole number of
    // pixels, so both side edges shift by exactly 300.
    const std::array<int, 4> moved = draw(400);
    EXPECT_EQ(m_text.uploadCount(), 2);
    EXPECT_EQ(moved[0], first[0] + 300);
    EXPECT_EQ(moved[2], first[2] + 300);
    EXPECT_EQ(moved[1], first[1]);
    // The ink lies where the quads say: from the first glyph's left edge ("H" starts 1 + 5 pixels
    // right of the pen), on the baseline at y = 100 (round letters reach a pixel below it).
    EXPECT_EQ(first[0], 106);
    EXPECT_GE(first[1], 98);
    EXPECT_LE(first[1], 100);
}

TEST_F(HudTextTest, BothStateAccessPathsDrawTheSame)
{
    auto draw = [this](bv::HudTextRenderer& text) {
        m_gl.bindAndClear();
        text.begin();
        text.addText(10, 60, "Path test: Ag!", 1, 0xFF8040FFu);
        text.flush();
        return m_gl.readRgba();
    };
    const std::vector<uint8_t> withDefault = draw(m_text);
    if (!m_text.usesDirectStateAccess())
        std::printf("this context offers no direct state access: both draws bind\n");

    // A context listing the extension without one of the entry points that path calls: the
    // renderer binds instead.
    const PFNGLTEXTUREBUFFERPROC textureBuffer = __glewTextureBuffer;
    // GLEW calls glTextureBuffer through this global pointer, so a null here makes the entry point
    // look absent to the whole process, not just to the renderer built below.
    __glewTextureBuffer = nullptr;
    EXPECT_FALSE(bv::HudTextRenderer::directStateAccessAvailable());
    bv::HudTextRenderer binding;
    const bool built =
        binding.initialize(bv::builtInHudFontPixels(), bv::builtInHudFont(), kCanvasWidth, kCanvasHeight);
    // Put back before the assertion on built, which would otherwise leave the test with the
    // pointer still null. The second renderer must stay on the binding path even though the entry
    // point is there again when it draws.
    __glewTextureBuffer = textureBuffer;
    ASSERT_TRUE(built);
    EXPECT_FALSE(binding.usesDirectStateAccess());
    const std::vector<uint8_t> withBinding = draw(binding);
    binding.release();
    EXPECT_EQ(withBinding, withDefault);
    // Two blank pictures would also be equal, so the picture must hold some ink. Bytes are
    // counted, not pixels: one inked pixel can add up to four.
    EXPECT_GT(std::count_if(withDefault.begin(), withDefault.end(), [](uint8_t b) { return b > 0; }), 1000);
}

// The state flush changes, compared as one record.
struct CallerState {
    std::array<GLint, 16> values{};
    bool operator==(const CallerState& o) const { return values == o.values; }
    static CallerState take()
    {
        CallerState s;
        GLboolean mask[4], depthMask;
        glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
        // The list fills slots 0 to 5 and zeroes the rest, so it has to come before the queries
        // into slots 6 to 14; slot 15 stays zero. The colour mask is packed into bits: red and
        // blue alone give 1 + 4 = 5.
        s.values = {glIsEnabled(GL_BLEND), glIsEnabled(GL_DEPTH_TEST), glIsEnabled(GL_CULL_FACE),
                    glIsEnabled(GL_PRIMITIVE_RESTART), mask[0] + 2 * mask[1] + 4 * mask[2] + 8 * mask[3], depthMask};
        glGetIntegerv(GL_BLEND_SRC_RGB, &s.values[6]);
        glGetIntegerv(GL_BLEND_DST_ALPHA, &s.values[7]);
        glGetIntegerv(GL_CURRENT_PROGRAM, &s.values[8]);
        glGetIntegerv(GL_ACTIVE_TEXTURE, &s.values[9]);
        glGetIntegerv(GL_STENCIL_WRITEMASK, &s.values[10]);
        glGetIntegerv(GL_PRIMITIVE_RESTART_INDEX, &s.values[11]);
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &s.values[12]);
        // A texture binding belongs to a texture unit, so unit 0 is selected for the query and the
        // unit saved in slot 9 is made active again. Taking a record thus leaves the state as it
        // was.
        glActiveTexture(GL_TEXTURE0);
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &s.values[13]);
        glActiveTexture(GLenum(s.values[9]));
        glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &s.values[14]);
        return s;
    }
};

TEST_F(HudTextTest, FlushPutsTheCallersStateBack)
{
    GLuint texture = kvgltest::makeTexture(0, 1, 1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, "\x10");
    GLuint vertexArray = 0, buffer = 0;
    glGenVertexArrays(1, &vertexArray);
    glGenBuffers(1, &buffer);
    // The empty string has no glyphs to draw, yet the state must come back for it too.
    for (const char* text : {"", "Some text"}) {
        SCOPED_TRACE(text);
        // Most of these values differ from GL's defaults, so a flush that reset the state instead
        // of restoring it would be noticed. They are set on each pass because the end of the loop
        // body turns culling off.
        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        glDisable(GL_BLEND);
        glBlendFuncSeparate(GL_ONE, GL_SRC_COLOR, GL_DST_ALPHA, GL_ONE_MINUS_DST_COLOR);
        glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
        glDepthMask(GL_FALSE);
        glStencilMask(0x0F);
        glPrimitiveRestartIndex(7);
        glBindVertexArray(vertexArray);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture);
        // Another unit than the one holding the texture is active, so the record shows a change of
        // the active unit as well as of unit 0's binding.
        glActiveTexture(GL_TEXTURE3);
        const CallerState before = CallerState::take();
        m_text.begin();
        m_text.addText(10, 10, text, 1, kWhite);
        m_text.flush();
        EXPECT_TRUE(CallerState::take() == before);
        // Changed after begin: the next flush restores what its own begin found.
        glDisable(GL_CULL_FACE);
        m_text.begin();
        m_text.flush();
        EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    }
    // glClear obeys the write masks too, so they are opened again before the context is used
    // further.
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDepthMask(GL_TRUE);
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDeleteBuffers(1, &buffer);
    glDeleteVertexArrays(1, &vertexArray);
    glActiveTexture(GL_TEXTURE0);
    glDeleteTextures(1, &texture);
}

TEST_F(HudTextTest, ALineIsCentredInTheSignCanvas)
{
    // As the mixed-reality renderer lays out its signs.
    const std::string text = "Move closer";
    m_text.begin();
    const std::pair<int32_t, int32_t> extent = m_text.measureText(text);
    // The height is weighted by 0.6 because a line's 64 pixels include space around the letters:
    // (256 - 0.6 * 64) / 2 = 108.8, cut to 108. A 40-pixel capital on that baseline spans 108 to
    // 148, with its middle at 128.
    m_text.addText(float((kCanvasWidth - extent.first) / 2), float(int((kCanvasHeight - 0.6f * extent.second) / 2)),
                   text, 1, kWhite);
    m_text.flush();
    const std::array<int, 4> box = inkBounds();
    EXPECT_NEAR((box[0] + box[2]) / 2.0, kCanvasWidth / 2.0, 4.0);
    EXPECT_NEAR((box[1] + box[3]) / 2.0, kCanvasHeight / 2.0, 16.0);
}

TEST(PontraEngineRendererSignTest, ASignIsDrawnAroundItsPositionAndLeavesTheStateAlone)
{
    constexpr int kSize = 256;
    kvgltest::OffscreenGL gl(kSize, kSize);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    KV::PontraEngineRenderer renderer;
    ASSERT_TRUE(renderer.initialize());
    // With a focal length of 128 pixels the view is 256 / 128 * 2 = 4 m wide at a distance of 2 m.
    const KV::Matrix4 projection(kvgltest::pinholeProjection(128, 128, 128, 128, kSize, kSize, 0.1f, 100.0f));
    gl.bindAndClear();
    glEnable(GL_DEPTH_TEST);
    const GLint viewportBefore[4] = {0, 0, kSize, kSize};
    // A 2 m wide sign 2 m away spans half the view's width and an eighth of its height.
    renderer.renderHUDSign(projection, KV::Matrix4(), {0.0f, 0.0f, 2.0f}, "MMMMMMMMMMMMMMMMMMMM", {1, 1, 1, 1}, 2.0f);
    EXPECT_TRUE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    GLint viewport[4];
    glGetIntegerv(GL_VIEWPORT, viewport);
    EXPECT_TRUE(std::equal(viewport, viewport + 4, viewportBefore));
    // Starts at a value that differs from the expected 0, so a query that wrote nothing would
    // fail.
    GLint program = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    EXPECT_EQ(program, 0);
    int inside = 0, outside = 0;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // The sign's projection around the centre (128, 128): 2 m at 2 m cover 128 columns, 64
            // to 191, and an eighth of the height is 32 rows, 112 to 143.
            const bool inSign = x >= 64 && x < 192 && y >= 112 && y < 144;
            const bool inked = gl.rgbaAt(x, y)[3] > 0;
            (inSign ? inside : outside) += inked ? 1 : 0;
        }
    // The box has 128 * 32 = 4096 pixels; a modest share proves that text was drawn, while a
    // single inked pixel outside means a wrong size or place.
    EXPECT_GT(inside, 100);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

} // namespace
