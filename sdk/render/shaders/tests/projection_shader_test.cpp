// What the projection and depth-reprojection programs paint, read back from a float framebuffer:
// a wall one metre in front of the view (or a rendered view's depth of it) coloured from cameras
// placed beside the view, with shadow maps that hide the wall from them or not.

#include "render/shaders/ProjectionShaders.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace {

using Pixel = std::array<float, 4>;

// With a focal length of 32 and a centre of 32, pixel column p looks at x = (p + 0.5 - 32) / 32 on
// the wall, so the view spans -1 to 1 there.
constexpr int kViewport = 64;
constexpr float kFocal = 32.0f;
constexpr float kCenter = 32.0f;
constexpr float kWallDepth = 1.0f; // eye z of the wall: the clip w is 1, so biased depth is window depth
constexpr float kShadowBias = 0.003f;
// The alpha of 0.25 matches none of the alphas the programs are expected to write (0, 0.7, 0.8 and
// 1), so an untouched pixel cannot pass for a drawn one.
const Pixel kCleared = {0.25f, 0.25f, 0.25f, 0.25f};
// Wider than one step of an 8-bit channel (1/255, about 0.004), and narrow enough to tell the
// expected colours apart.
constexpr float kTolerance = 0.01f;

// Units of the images, shadow maps and the rendered view's depth.
constexpr int kColorUnit = 0;  // cameras 0..3 on 0..3
constexpr int kShadowUnit = 4; // cameras 0..3 on 4..7
constexpr int kLumaUnit = 8;
constexpr int kChromaUnit = 9;
constexpr int kViewDepthUnit = 10;

KV::Matrix4 kv(const kvgltest::Matrix4& m) { return KV::Matrix4(m); }
// The tests pass this for the view and for the cameras alike, so a camera with an identity view
// sees exactly what the view sees.
KV::Matrix4 viewProjection()
{
    return kv(kvgltest::pinholeProjection(kFocal, kFocal, kCenter, kCenter, kViewport, kViewport, 0.1f, 100.0f));
}
KV::Matrix4 translation(float x, float y, float z) { return kv(kvgltest::translationMatrix(x, y, z)); }

// The window depth of a point at eye depth z.
float windowDepth(float z)
{
    // Dividing by w gives -1 to 1, and the last line maps that to 0 to 1, as GL does with its
    // default depth range.
    const KV::Vector4 clip = viewProjection() * KV::Vector4{0.0f, 0.0f, z, 1.0f};
    return 0.5f * clip.z / clip.w + 0.5f;
}

// Takes components in 0 to 1 with chroma centred on 0.5. The result is not clamped, so a saturated
// colour may have a channel below 0 or above 1.
Pixel bt709(float y, float cb, float cr)
{
    cb -= 0.5f;
    cr -= 0.5f;
    return {y + 1.57481f * cr, y - 0.18732f * cb - 0.46813f * cr, y + 1.8556f * cb, 1.0f};
}

// Scales bytes the way a normalised texture does. The fourth byte is ignored, because the alpha
// these programs write does not come from the image and each test states its own.
Pixel rgbaOf(const std::array<uint8_t, 4>& bytes, float alpha)
{
    return {bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f, alpha};
}

// Each test gets its own offscreen target and list of textures. The helpers put their textures on
// the fixed units above, and the tests point the programs' samplers at the same units.
class ProjectionShaderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!m_gl.ready())
            GTEST_SKIP() << "no OpenGL on this machine";
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        // Draws must reach the colour buffer whatever the depth buffer holds, so that a missing
        // pixel can only be the program's doing.
        glDisable(GL_DEPTH_TEST);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a skip in SetUp, so the check is repeated before any
        // GL call.
        if (!m_gl.ready())
            return;
        // Textures made for every case of a test are released together, while the context in m_gl
        // still exists.
        glDeleteTextures(GLsizei(m_textures.size()), m_textures.data());
        // GL errors stay pending until they are read, so this also fails a test whose pixels were
        // right but which made an invalid call.
        EXPECT_EQ(m_gl.takeGLError(), 0u);
    }

    // Records the texture for TearDown, so callers may ignore the returned name. A later texture
    // for the same unit takes the place of the earlier one, which is how loops change their
    // images.
    GLuint texture(int unit, int width, int height, GLenum internalFormat, GLenum format, GLenum type,
                   const void* data)
    {
        m_textures.push_back(kvgltest::makeTexture(unit, width, height, internalFormat, format, type, data));
        return m_textures.back();
    }
    // A single texel gives the same colour wherever the lookup lands, so these tests depend on
    // visibility and weights, not on exact texture coordinates.
    void colorImage(int camera, const std::array<uint8_t, 4>& rgba)
    {
        texture(kColorUnit + camera, 1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    // A camera's shadow map holding one depth everywhere, compared (less or equal).
    void shadowMap(int camera, float depth)
    {
        const std::vector<float> values(16, depth);
        texture(kShadowUnit + camera, 4, 4, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_FLOAT, values.data());
        // glTexParameteri acts on the texture bound to the active unit, so the map's own unit has
        // to be selected first. This relies on makeTexture leaving the new texture bound there.
        glActiveTexture(GL_TEXTURE0 + kShadowUnit + camera);
        // With comparison on, a shadow lookup returns whether the reference depth is at most the
        // stored one: 1 for seen, 0 for hidden. Without it the sampler would return the raw depth.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
        glActiveTexture(GL_TEXTURE0);
    }
    void ycbcrImage(uint8_t y, uint8_t cb, uint8_t cr)
    {
        // Luma is one red channel, and chroma is a two-channel texel with cb in red and cr in
        // green. Swapping the two bytes would swap the colour differences.
        texture(kLumaUnit, 1, 1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, &y);
        const uint8_t chroma[2] = {cb, cr};
        texture(kChromaUnit, 1, 1, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, chroma);
    }
    // The rendered view's depth: the wall on the left half, background (1.0) on the right.
    void viewDepthWithBackgroundOnTheRight()
    {
        // Everything starts as background, then columns 0 to 31 get the wall. Tests read columns
        // 16 and 48, well away from the seam at 32.
        std::vector<float> depth(size_t(kViewport) * kViewport, 1.0f);
        for (int y = 0; y < kViewport; ++y)
            for (int x = 0; x < kViewport / 2; ++x)
                depth[size_t(y) * kViewport + x] = windowDepth(kWallDepth);
        // The float format keeps the computed depth without rounding it to an integer step, so the
        // wall is rebuilt at the depth windowDepth was given.
        texture(kViewDepthUnit, kViewport, kViewport, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT,
                depth.data());
    }

    // The wall (two triangles at eye depth kWallDepth beyond the view's edges).
    static void drawWall()
    {
        // The view reaches only 1 to each side at this depth, so a half-width of 2 covers every
        // pixel. The positions carry their own w of 1.
        const float s = 2.0f, z = kWallDepth;
        const float positions[] = {-s, -s, z, 1, s, -s, z, 1, s, s, z, 1, -s, -s, z, 1, s, s, z, 1, -s, s, z, 1};
        // With no buffer bound, the pointer below is taken as an address in client memory, not as
        // an offset into a buffer.
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, positions);
        glDrawArrays(GL_TRIANGLES, 0, 6);
        // The positions live on this function's stack, so the array is switched off before
        // returning and no later draw can read it.
        glDisableVertexAttribArray(0);
    }
    static void drawFullScreen()
    {
        // Corners are given directly in clip space, in strip order, with matching 0 to 1
        // coordinates on attribute 3. The quad covers the background too, so only the depth
        // texture decides where colour appears.
        const float positions[] = {-1, -1, 1, -1, -1, 1, 1, 1};
        const float coords[] = {0, 0, 1, 0, 0, 1, 1, 1};
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glEnableVertexAttribArray(0);
        glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, positions);
        glEnableVertexAttribArray(3);
        glVertexAttribPointer(3, 2, GL_FLOAT, GL_FALSE, 0, coords);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDisableVertexAttribArray(0);
        glDisableVertexAttribArray(3);
    }

    void expectPixel(int x, int y, const Pixel& expected)
    {
        const std::array<float, 4> got = m_gl.floatAt(x, y);
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(got[size_t(c)], expected[size_t(c)], kTolerance) << "pixel (" << x << ", " << y << ") channel " << c;
    }

    kvgltest::OffscreenGL m_gl{kViewport, kViewport, true};
    std::vector<GLuint> m_textures;
};

// Shadow-map depths relative to the wall's biased depth.
const float kHiddenShadow = windowDepth(kWallDepth) - kShadowBias - 0.002f; // nearer by more than the bias
// The programs compare the wall's depth less 0.003. This map stores the wall less 0.001, so the
// test passes and the wall is seen; kHiddenShadow stores the wall less 0.005, so it fails.
const float kBiasedShadow = windowDepth(kWallDepth) - kShadowBias + 0.002f; // nearer, within the bias
// The far end of the depth range, as in a map nothing was drawn into: every depth up to 1 passes
// the comparison.
constexpr float kEmptyShadow = 1.0f;
// A camera view that puts the wall outside the camera's image.
const KV::Matrix4 kLookingAway = translation(5.0f, 0.0f, 0.0f);

// This program still writes the fragment when the camera does not see it, with alpha 0, whereas
// the YCbCr program in the next test leaves the pixel untouched.
TEST_F(ProjectionShaderTest, ProjectedRGBAFadesWhatTheCameraDoesNotSee)
{
    const std::array<uint8_t, 4> image = {51, 102, 153, 255};
    struct Case {
        const char* name;
        bool occlusionTest;
        float shadow;
        KV::Matrix4 cameraView;
        float alpha;
    };
    const float opacity = 0.8f;
    const Case cases[] = {
        {"seen", true, kEmptyShadow, KV::Matrix4(), opacity},
        {"nearer shadow within the bias", true, kBiasedShadow, KV::Matrix4(), opacity},
        {"hidden by the shadow map", true, kHiddenShadow, KV::Matrix4(), 0.0f},
        {"outside the image", true, kEmptyShadow, kLookingAway, 0.0f},
        {"no occlusion test ignores the shadow", false, kHiddenShadow, KV::Matrix4(), opacity},
        {"no occlusion test still fades outside", false, kHiddenShadow, kLookingAway, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing for each case keeps a pixel painted by the previous one from satisfying the
        // check.
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        colorImage(0, image);
        shadowMap(0, c.shadow);
        bv::KVGLShaderProjectedRGBA shader;
        // The switch is part of the program text, so it has to be set before use(), after which
        // the program must exist.
        shader.defines = c.occlusionTest ? "#define ENABLE_SHADOW_OCCLUSION_TEST 1\n"
                                         : "#define ENABLE_SHADOW_OCCLUSION_TEST 0\n";
        shader.use();
        ASSERT_NE(shader.program, 0u);
        shader.setUniforms(viewProjection(), viewProjection(), KV::Matrix4(), opacity);
        // glUniform calls write to the current program, so these must stay between use() and
        // unuse().
        glUniformMatrix4fv(shader.cameraView0Location, 1, GL_FALSE, c.cameraView.m);
        glUniform1i(shader.color0Location, kColorUnit);
        glUniform1i(shader.shadow0Location, kShadowUnit);
        drawWall();
        shader.unuse();
        // The image's red, green and blue are expected even at alpha 0.
        expectPixel(32, 32, rgbaOf(image, c.alpha));
        // A pixel near a corner shows that the result holds across the wall and not only on the
        // optical axis.
        expectPixel(5, 60, rgbaOf(image, c.alpha));
    }
}

TEST_F(ProjectionShaderTest, ProjectedYCbCrDiscardsHiddenFarAndOutsidePoints)
{
    struct Case {
        const char* name;
        float shadow;
        KV::Matrix4 cameraView;
        bool drawn;
    };
    // In the last case the wall ends up at depth 1 + 4 = 5 from the camera. It is still inside the
    // image and passes the empty shadow map, so only the distance limit can drop it.
    const Case cases[] = {
        {"seen", kEmptyShadow, KV::Matrix4(), true},
        {"nearer shadow within the bias", kBiasedShadow, KV::Matrix4(), true},
        {"hidden by the shadow map", kHiddenShadow, KV::Matrix4(), false},
        {"outside the image", kEmptyShadow, kLookingAway, false},
        {"farther than 4 from the camera", kEmptyShadow, translation(0.0f, 0.0f, 4.0f), false},
    };
    // These bytes give about (0.894, 0.406, 0.302). The three channels differ clearly, so
    // exchanged chroma or a wrong coefficient shows.
    const uint8_t y = 128, cb = 100, cr = 191;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        ycbcrImage(y, cb, cr);
        shadowMap(0, c.shadow);
        bv::KVGLShaderProjectedYCbCr shader;
        shader.use();
        ASSERT_NE(shader.program, 0u);
        shader.setUniforms(viewProjection(), viewProjection(), KV::Matrix4());
        glUniformMatrix4fv(shader.cameraView0Location, 1, GL_FALSE, c.cameraView.m);
        glUniform1i(shader.lumaLocation, kLumaUnit);
        glUniform1i(shader.chromaLocation, kChromaUnit);
        glUniform1i(shader.shadow0Location, kShadowUnit);
        // GL gives -1 for a uniform the linked program does not use: a single camera is not
        // weighted here.
        EXPECT_EQ(shader.weight0Location, -1);
        drawWall();
        shader.unuse();
        expectPixel(32, 32, c.drawn ? bt709(y / 255.0f, cb / 255.0f, cr / 255.0f) : kCleared);
    }
}

TEST_F(ProjectionShaderTest, FourViewsColourEachQuadrantFromTheCameraThatSeesIt)
{
    const std::array<uint8_t, 4> colours[4] = {
        {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 0, 255}};
    // Camera k moved so that it sees one quadrant of the wall only.
    const KV::Matrix4 quadrantViews[4] = {translation(1, 1, 0), translation(-1, 1, 0), translation(1, -1, 0),
                                          translation(-1, -1, 0)};
    // Pixel (16, 16) looks at about (-0.48, -0.48). Camera 0 moves that to (0.52, 0.52), inside
    // its -1 to 1 range, while each other camera pushes at least one coordinate to -1.48.
    const int quadrantPixels[4][2] = {{16, 16}, {48, 16}, {16, 48}, {48, 48}};

    // Draws the wall once with the given views, weights and shadow depths. A failed ASSERT leaves
    // only this lambda, so the pixel checks after the call still run.
    auto draw = [&](const KV::Matrix4* views, const float* weights, const float* shadows) {
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        bv::KVGLShaderProjectedRGBAFourViews shader;
        shader.use();
        ASSERT_NE(shader.program, 0u);
        shader.setUniforms(viewProjection(), viewProjection(), KV::Matrix4());
        for (int k = 0; k < 4; ++k) {
            colorImage(k, colours[k]);
            shadowMap(k, shadows[k]);
            // Selected again on each turn, so the uniforms reach this program whatever the texture
            // helpers left current.
            glUseProgram(shader.program);
            glUniformMatrix4fv(shader.cameraViewLocations[k], 1, GL_FALSE, views[k].m);
            glUniform1i(shader.colorLocations[k], kColorUnit + k);
            glUniform1i(shader.shadowLocations[k], kShadowUnit + k);
            glUniform1f(shader.weightLocations[k], weights[k]);
        }
        drawWall();
        shader.unuse();
    };

    const float ones[4] = {1, 1, 1, 1};
    const float empty[4] = {kEmptyShadow, kEmptyShadow, kEmptyShadow, kEmptyShadow};
    // One camera sees each quadrant, so dividing by the weights that take part leaves its colour
    // pure.
    draw(quadrantViews, ones, empty);
    for (int k = 0; k < 4; ++k)
        expectPixel(quadrantPixels[k][0], quadrantPixels[k][1], rgbaOf(colours[k], 1.0f));

    // Cameras that all see the whole wall blend by weight; a hidden one takes no part.
    const KV::Matrix4 same[4];
    // Without camera 2 the remaining weights add up to 1 + 3 = 4, giving red 1/4 and green 3/4.
    // Counting the hidden camera would give 1/8 and 3/8, with blue at 1/2.
    const float weights[4] = {1, 3, 4, 0};
    const float thirdHidden[4] = {kEmptyShadow, kEmptyShadow, kHiddenShadow, kEmptyShadow};
    draw(same, weights, thirdHidden);
    expectPixel(32, 32, {0.25f, 0.75f, 0.0f, 1.0f});

    // Seen by none: nothing drawn.
    const float hidden[4] = {kHiddenShadow, kHiddenShadow, kHiddenShadow, kHiddenShadow};
    // No weight is left to divide by, and the program must leave the pixel alone instead of
    // writing a colour.
    draw(same, ones, hidden);
    expectPixel(32, 32, kCleared);
}

TEST_F(ProjectionShaderTest, ThreeViewReprojectionBlendsTheCamerasThatSeeEachPixel)
{
    const std::array<uint8_t, 4> colours[3] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
    struct Case {
        const char* name;
        bool distortionFree;
        float weights[3];
        float shadows[3];
        KV::Matrix4 firstView;
        Pixel expected; // at the wall's half
    };
    const float alpha = 0.7f;
    // Weights 1, 1, 2 add up to 4 and give 0.25, 0.25, 0.5. With the second camera hidden the sum
    // is 3, so red becomes 1/3 and blue 2/3.
    const Case cases[] = {
        {"one camera", true, {1, 0, 0}, {kEmptyShadow, kEmptyShadow, kEmptyShadow}, KV::Matrix4(), {1, 0, 0, alpha}},
        {"one camera through the radial model", false, {1, 0, 0}, {kEmptyShadow, kEmptyShadow, kEmptyShadow},
         KV::Matrix4(), {1, 0, 0, alpha}},
        {"blend by weight", true, {1, 1, 2}, {kEmptyShadow, kEmptyShadow, kEmptyShadow}, KV::Matrix4(),
         {0.25f, 0.25f, 0.5f, alpha}},
        {"hidden camera left out", true, {1, 1, 2}, {kEmptyShadow, kHiddenShadow, kEmptyShadow}, KV::Matrix4(),
         {1.0f / 3, 0.0f, 2.0f / 3, alpha}},
        {"camera looking away left out", true, {1, 1, 0}, {kEmptyShadow, kEmptyShadow, kEmptyShadow}, kLookingAway,
         {0, 1, 0, alpha}},
        {"all weights zero", true, {0, 0, 0}, {kEmptyShadow, kEmptyShadow, kEmptyShadow}, KV::Matrix4(), kCleared},
        {"only hidden cameras", false, {1, 1, 1}, {kHiddenShadow, kHiddenShadow, kHiddenShadow}, KV::Matrix4(),
         kCleared},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        viewDepthWithBackgroundOnTheRight();
        bv::KVGLShaderDepthReprojectionThreeViews shader(c.distortionFree);
        shader.use();
        ASSERT_NE(shader.program, 0u);
        // The radial terms are zero here, so the variant with the radial model has to paint the
        // same colours as the distortion-free one.
        shader.setUniforms(viewProjection(), viewProjection(), 0.0f, 0.0f, KV::Matrix4(), alpha);
        glUniform1i(shader.depthLocation, kViewDepthUnit);
        for (int k = 0; k < 3; ++k) {
            colorImage(k, colours[k]);
            shadowMap(k, c.shadows[k]);
            glUseProgram(shader.program);
            // Only the first camera can be turned away; the other two always look along with the
            // view.
            glUniformMatrix4fv(shader.cameraViewLocations[k], 1, GL_FALSE, (k == 0 ? c.firstView : KV::Matrix4()).m);
            glUniform1i(shader.colorLocations[k], kColorUnit + k);
            glUniform1i(shader.shadowLocations[k], kShadowUnit + k);
            glUniform1f(shader.weightLocations[k], c.weights[k]);
        }
        drawFullScreen();
        shader.unuse();
        expectPixel(16, 32, c.expected);
        expectPixel(48, 32, kCleared); // background
    }
}

TEST_F(ProjectionShaderTest, ThreeViewReprojectionLooksUpThroughTheRadialModel)
{
    // A camera image black on its left half, white on its right; a pixel left of the centre
    // samples white once a strong radial term pushes its lookup past the middle.
    const uint8_t halves[8] = {0, 0, 0, 255, 255, 255, 255, 255};
    struct Case {
        bool distortionFree;
        float k1;
        float red;
    };
    // The third case shows that the distortion-free program ignores k1, and the second that the
    // radial program with k1 at 0 changes nothing. Only both together reach the white half.
    const Case cases[] = {{true, 0.0f, 0.0f}, {false, 0.0f, 0.0f}, {true, -2.0f, 0.0f}, {false, -2.0f, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "distortion-free " << c.distortionFree << " k1 " << c.k1);
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        viewDepthWithBackgroundOnTheRight();
        texture(kColorUnit, 2, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, halves);
        bv::KVGLShaderDepthReprojectionThreeViews shader(c.distortionFree);
        shader.use();
        shader.setUniforms(viewProjection(), viewProjection(), c.k1, 0.0f, KV::Matrix4(), 1.0f);
        glUniform1i(shader.depthLocation, kViewDepthUnit);
        for (int k = 0; k < 3; ++k) {
            shadowMap(k, kEmptyShadow);
            glUseProgram(shader.program);
            glUniformMatrix4fv(shader.cameraViewLocations[k], 1, GL_FALSE, KV::Matrix4().m);
            glUniform1i(shader.colorLocations[k], kColorUnit);
            glUniform1i(shader.shadowLocations[k], kShadowUnit + k);
            // All three samplers share the one image, but only the first camera has weight, so the
            // pixel is the result of a single lookup.
            glUniform1f(shader.weightLocations[k], k == 0 ? 1.0f : 0.0f);
        }
        drawFullScreen();
        shader.unuse();
        // Pixel 4 from the left: n.x ≈ −0.86, r² ≈ 0.74; with k1 −2 the factor is −0.48 and the lookup
        // lands at x ≈ +0.41, in the white half.
        EXPECT_NEAR(m_gl.floatAt(4, 32)[0], c.red, kTolerance);
    }
}

TEST_F(ProjectionShaderTest, YCbCrReprojectionConvertsWithBt709AndSkipsTheBackground)
{
    struct Case {
        uint8_t y, cb, cr;
    };
    // The last case converts to a red of about -0.26. The expected value keeps it negative, so
    // neither the program nor the target may clamp.
    const Case cases[] = {{128, 128, 128}, {128, 100, 191}, {40, 200, 60}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.y) << " " << int(c.cb) << " " << int(c.cr));
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        viewDepthWithBackgroundOnTheRight();
        ycbcrImage(c.y, c.cb, c.cr);
        bv::KVGLShaderDepthReprojectionYCbCr shader;
        shader.use();
        ASSERT_NE(shader.program, 0u);
        shader.setUniforms(viewProjection(), viewProjection(), KV::Matrix4());
        glUniform1i(shader.depthLocation, kViewDepthUnit);
        glUniformMatrix4fv(shader.cameraView0Location, 1, GL_FALSE, KV::Matrix4().m);
        glUniform1i(shader.lumaLocation, kLumaUnit);
        glUniform1i(shader.chromaLocation, kChromaUnit);
        // This program uses neither shadow maps nor weights, so the test sets up no shadow map.
        EXPECT_EQ(shader.shadow0Location, -1);
        EXPECT_EQ(shader.weight0Location, -1);
        drawFullScreen();
        shader.unuse();
        expectPixel(16, 32, bt709(c.y / 255.0f, c.cb / 255.0f, c.cr / 255.0f));
        expectPixel(48, 32, kCleared);
    }
    // Y 0.5 with neutral chroma is grey.
    const Pixel grey = bt709(0.5f, 0.5f, 0.5f);
    // This checks the bt709 helper itself. Exactly 0.5 is needed, since a chroma byte of 128 is
    // 0.502 and leaves a faint tint.
    EXPECT_FLOAT_EQ(grey[0], 0.5f);
    EXPECT_FLOAT_EQ(grey[1], 0.5f);
    EXPECT_FLOAT_EQ(grey[2], 0.5f);
}

TEST_F(ProjectionShaderTest, RGBAReprojectionDiscardsWhatTheCameraDoesNotSee)
{
    // The image's alpha is about 0.5 but the drawn pixel is expected to have 1, which shows that
    // the program does not pass the image's alpha on.
    const std::array<uint8_t, 4> image = {200, 100, 50, 128};
    struct Case {
        const char* name;
        bool shadows;
        float shadow;
        KV::Matrix4 cameraView;
        bool drawn;
    };
    const Case cases[] = {
        {"seen", true, kEmptyShadow, KV::Matrix4(), true},
        {"hidden by the shadow map", true, kHiddenShadow, KV::Matrix4(), false},
        {"shadows off", false, kHiddenShadow, KV::Matrix4(), true},
        {"outside the image", false, kEmptyShadow, kLookingAway, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_gl.bindAndClear(kCleared[0], kCleared[1], kCleared[2], kCleared[3]);
        viewDepthWithBackgroundOnTheRight();
        colorImage(0, image);
        shadowMap(0, c.shadow);
        bv::KVGLShaderDepthReprojectionRGBA shader;
        // With shadows compiled out, the hiding map set above must have no effect, while the check
        // against the image's edges still applies.
        shader.defines = c.shadows ? "#define VDR_V2_USE_SHADOWS 1\n" : "#define VDR_V2_USE_SHADOWS 0\n";
        shader.use();
        ASSERT_NE(shader.program, 0u);
        shader.setUniforms(viewProjection(), viewProjection(), KV::Matrix4());
        glUniform1i(shader.depthLocation, kViewDepthUnit);
        glUniformMatrix4fv(shader.cameraView0Location, 1, GL_FALSE, c.cameraView.m);
        glUniform1i(shader.color0Location, kColorUnit);
        glUniform1i(shader.shadow0Location, kShadowUnit);
        drawFullScreen();
        shader.unuse();
        expectPixel(16, 32, c.drawn ? rgbaOf(image, 1.0f) : kCleared);
        expectPixel(48, 32, kCleared); // background: never coloured
    }
}

} // namespace
