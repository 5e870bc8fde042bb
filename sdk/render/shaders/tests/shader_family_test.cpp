/*
 * Builds the shader classes on a small offscreen context and checks what they leave behind:
 * program names, uniform and attribute locations, uniform values and GL state. Most tests
 * initialise a shader, call its setUniforms or unbind, and query GL directly, so nothing is drawn.
 * The context is declared first in each test that needs one, so it outlives the shaders, whose
 * destructors delete their programs. Without OpenGL those tests are skipped; the preamble test
 * only compares text and needs no context.
 */
#include "render/shaders/ShaderLibrary.h"

#include "gl_call_counter.h"
#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <typeinfo>
#include <memory>
#include <string>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// A program whose fragment text does not compile.
class BrokenShader : public bv::SourceShader
{
public:
    void initialize() override
    {
        // The fragment text uses an undeclared name, so this leaves program at 0. The steps below
        // run all the same, as the test needs to see how they cope.
        buildProgram(vertexSource(), fragmentSource(), {{bv::kAttributePosition, "a_position"}});
        opacityLocation = uniformLocation("u_opacity");
        initialised = true;
    }
    const char* vertexSource() const override { return "attribute vec4 a_position;\nvoid main() { gl_Position = a_position; }\n"; }
    const char* fragmentSource() const override { return "void main() { gl_FragColor = missing; }\n"; }
    // Starts at 0, which is a valid location, so the -1 the test finds must have been written by
    // the lookup.
    int32_t opacityLocation = 0;
};

// Reads the value back from the program itself, which need not be current. If the query fails the
// result stays -1, a value none of the tests expects.
float uniformValue(uint32_t program, int32_t location)
{
    float value = -1.0f;
    glGetUniformfv(program, location, &value);
    return value;
}

} // namespace

TEST(ShaderFamily, YCbCrVariantPreambleFollowsTheFlags)
{
    struct Case {
        bool distortion, k3, lighting, lumaOnly;
        const char* preamble;
    };
    // The text is compared exactly, including blank lines and order. With k3 the K1K2K3 line comes
    // first and the K1K2 line is 0, so the two models are never on together.
    const Case cases[] = {
        {true, false, false, false,
         "\n#define HANDLE_K1K2_DISTORTION 1\n\n#define HANDLE_K1K2K3_DISTORTION 0\n\n#define ENABLE_LIGHTING 0\n"
         "\n#define ONLY_Y_CHANNEL 0\n"},
        {true, true, true, false,
         "\n#define HANDLE_K1K2K3_DISTORTION 1\n\n#define HANDLE_K1K2_DISTORTION 0\n\n#define ENABLE_LIGHTING 1\n"
         "\n#define ONLY_Y_CHANNEL 0\n"},
        // k3 without distortion: no distortion at all.
        {false, true, false, true,
         "\n#define HANDLE_K1K2_DISTORTION 0\n\n#define HANDLE_K1K2K3_DISTORTION 0\n\n#define ENABLE_LIGHTING 0\n"
         "\n#define ONLY_Y_CHANNEL 1\n"},
    };
    for (const Case& c : cases) {
        bv::YCbCrImageShader shader;
        shader.handleDistortion = c.distortion;
        shader.handleK3 = c.k3;
        shader.enableLighting = c.lighting;
        shader.onlyYChannel = c.lumaOnly;
        // Depends only on the flags, so it works before initialize() and without a GL context.
        EXPECT_EQ(shader.variantPreamble(), c.preamble);
    }
}

TEST(ShaderFamily, UninitialisedMakesNoGLCallAndAFailedBuildDestroysCleanly)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    GLObjectCallCounter counter;
    { bv::VertexColorShader neverInitialised; }
    // The object was destroyed at the brace above. A destructor that called glDeleteProgram
    // without checking for a built program would be counted here.
    EXPECT_EQ(counter.programDeleteCalls, 0);

    CaptureStdout();
    // Held by pointer so that reset() can run the destructor at a chosen point, between the state
    // checks and the deletion count.
    auto broken = std::make_unique<BrokenShader>();
    broken->initialize();
    EXPECT_EQ(GetCapturedStdout(), "") << "the family builder is silent on compile failures";
    // The flag records that initialize() ran, not that it succeeded; a nonzero program is the sign
    // of success.
    EXPECT_TRUE(broken->initialised);
    EXPECT_EQ(broken->program, 0u);
    EXPECT_EQ(broken->opacityLocation, -1);
    broken.reset();
    EXPECT_EQ(counter.programsDeleted, 0);
    EXPECT_EQ(gl.takeGLError(), 0u);

    {
        bv::FlatColorShader built;
        built.initialize();
        ASSERT_NE(built.program, 0u);
    }
    EXPECT_EQ(counter.programsDeleted, 1) << "a built program goes with its object";
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(ShaderFamily, BlendingFamiliesBlendBelowThresholdAndLoadTheirOpacities)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    const auto identity = kvgltest::identityMatrix();
    const float colour[3] = {1.0f, 0.5f, 0.25f};
    bv::VertexColorShader vertexColor;
    bv::UnlitVertexColorShader unlit;
    bv::UnlitVertexColorLevelsShader unlitLevels;
    bv::ShadedVertexColorLevelsShader shadedLevels;
    bv::FlatColorShader flat;
    bv::ShadedGrayHighlightShader highlight;
    struct Case {
        const char* name;
        bv::BlendingShader* shader;
        // The setUniforms signatures differ, so each case wraps its own and varies only the
        // opacity.
        std::function<void(float)> set;
        int32_t opacityLocation;
        bool clampsToOne;
    };
    // Must come before the table below, which copies the opacity locations by value.
    for (bv::BlendingShader* s : std::initializer_list<bv::BlendingShader*>{&vertexColor, &unlit, &unlitLevels,
                                                                            &shadedLevels, &flat, &highlight})
        s->initialize();
    const Case cases[] = {
        {"VertexColorShader", &vertexColor,
         [&](float o) { vertexColor.setUniforms(identity.data(), identity.data(), o); }, vertexColor.opacityLocation,
         true},
        {"UnlitVertexColorShader", &unlit, [&](float o) { unlit.setUniforms(identity.data(), identity.data(), o); },
         unlit.opacityLocation, false},
        {"UnlitVertexColorLevelsShader", &unlitLevels,
         [&](float o) { unlitLevels.setUniforms(identity.data(), identity.data(), o, 1.0f, 0.0f, 1.0f, true); },
         unlitLevels.opacityLocation, false},
        {"ShadedVertexColorLevelsShader", &shadedLevels,
         [&](float o) { shadedLevels.setUniforms(identity.data(), identity.data(), o, 1.0f, 0.0f, 1.0f, true); },
         shadedLevels.opacityLocation, true},
        {"FlatColorShader", &flat, [&](float o) { flat.setUniforms(identity.data(), identity.data(), colour, o); },
         flat.opacityLocation, false},
        {"ShadedGrayHighlightShader", &highlight,
         [&](float o) { highlight.setUniformsWithHighlight(identity.data(), identity.data(), o, 1.0f); },
         highlight.opacityLocation, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.shader->program, 0u);
        glUseProgram(c.shader->program);
        glDisable(GL_BLEND);
        // The threshold is 0.99 itself: 0.99 and 0.995 draw without blending, 0.989 with it. Some
        // shaders also round an opaque value up to 1, others load 0.995 as given.
        c.set(0.99f);
        EXPECT_FALSE(glIsEnabled(GL_BLEND)) << "0.99 draws opaque";
        c.set(0.995f);
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
        EXPECT_FLOAT_EQ(uniformValue(c.shader->program, c.opacityLocation), c.clampsToOne ? 1.0f : 0.995f);
        // An unbind after a non-blending setUniforms leaves blending as the caller had it.
        glEnable(GL_BLEND);
        c.shader->unbind();
        EXPECT_TRUE(glIsEnabled(GL_BLEND));
        glDisable(GL_BLEND);
        // unbind() left program 0 current, and setUniforms needs this shader's program current for
        // its glUniform calls.
        glUseProgram(c.shader->program);
        c.set(0.989f);
        EXPECT_TRUE(glIsEnabled(GL_BLEND));
        EXPECT_FLOAT_EQ(uniformValue(c.shader->program, c.opacityLocation), 0.989f);
        c.shader->unbind();
        // This time setUniforms had switched blending on, so unbind() switches it off; together
        // with the check above, it undoes only what its own shader did.
        EXPECT_FALSE(glIsEnabled(GL_BLEND));
        GLint current = -1;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current);
        EXPECT_EQ(current, 0);
    }

    // DimXrayShader blends on every setUniforms and always stops in unbind.
    bv::DimXrayShader dim;
    dim.initialize();
    glUseProgram(dim.program);
    glDisable(GL_BLEND);
    dim.setUniforms(identity.data(), identity.data());
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    dim.unbind();
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(ShaderFamily, LookUpLoadsTheDefaults)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::UnlitVertexColorLevelsShader levels;
    levels.initialize();
    // Linking sets uniforms to 0, so the values of 1 prove that initialize() loaded them. Black at
    // 0 would read the same either way.
    EXPECT_FLOAT_EQ(uniformValue(levels.program, levels.opacityLocation), 1.0f);
    EXPECT_FLOAT_EQ(uniformValue(levels.program, levels.blackLocation), 0.0f);
    EXPECT_FLOAT_EQ(uniformValue(levels.program, levels.whiteLocation), 1.0f);
    EXPECT_FLOAT_EQ(uniformValue(levels.program, levels.gammaLocation), 1.0f);
    EXPECT_FLOAT_EQ(uniformValue(levels.program, levels.scaleLocation), 0.0f) << "scale waits for setUniforms";
    bv::ShadedGrayHighlightShader highlight;
    highlight.initialize();
    EXPECT_FLOAT_EQ(uniformValue(highlight.program, highlight.opacityLocation), 1.0f);
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0) << "program 0 is current again after the defaults";
}

TEST(ShaderFamily, TheLibraryBuildsEveryProgram)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    CaptureStdout();
    bv::ShaderLibrary library;
    // These are checked before initialize(), so they come from constructing the library and are in
    // place when the programs are built.
    EXPECT_TRUE(library.checkerboard.antialiasing);
    EXPECT_FLOAT_EQ(library.packedDepthNormal.depthQuantum, 0.001f);
    // NaN is unequal to everything, itself included, so it needs isnan instead of a comparison.
    EXPECT_TRUE(std::isnan(library.scaledDepthNormal.depthQuantum));
    library.initialize();
    EXPECT_EQ(GetCapturedStdout(), "");
    const auto shaders = library.shaders();
    // Adding a shader to the library or taking one out means changing this count.
    EXPECT_EQ(shaders.size(), 29u);
    for (size_t i = 0; i < shaders.size(); ++i) {
        EXPECT_TRUE(shaders[i]->initialised) << "member " << i;
        EXPECT_NE(shaders[i]->program, 0u) << "member " << i;
    }
    EXPECT_NE(library.fadingPoint.buffer, 0u);
    // A location other than -1 means the linked program really uses the uniform; one that is
    // declared but unused is dropped.
    EXPECT_NE(library.litTexturedMesh.materialShininessLocation, -1);
    EXPECT_NE(library.litTexturedMesh.lightSpecularColorLocation, -1);
    EXPECT_EQ(library.flatColor.normalScaleLocation, -1) << "not referenced by the texts";

    // The programs the library does not hold build too.
    bv::YCbCrImageShader ycbcr;
    ycbcr.handleDistortion = ycbcr.handleK3 = ycbcr.enableLighting = true;
    bv::RectifyYCbCrShader rectify;
    bv::CameraBackgroundShader background;
    bv::GrayTexturedQuadShader gray;
    bv::TexturedQuadShader quad;
    bv::DepthMapEdgeHighlightShader edgeHighlight;
    bv::CubeLineProgram cubeLine;
    bv::CubeOccludedLineProgram cubeOccluded;
    bv::CubeDepthHighlightProgram cubeHighlight;
    bv::FadingPointShader fading;
    bv::InfiniteFloorShader floor;
    bv::DistanceColoredLineShader line;
    bv::ImagePointShader imagePoint;
    bv::Shader* others[] = {&ycbcr, &rectify, &background, &gray, &quad, &edgeHighlight, &cubeLine,
                            &cubeOccluded, &cubeHighlight, &fading, &floor, &line, &imagePoint};
    for (bv::Shader* shader : others) {
        shader->initialize();
        // typeid on the dereferenced pointer gives the actual class, so a failure names the shader
        // that did not build.
        EXPECT_NE(shader->program, 0u) << typeid(*shader).name();
    }
    EXPECT_NE(imagePoint.imageDimensionsLocation, -1);
    EXPECT_NE(imagePoint.colorLocation, -1);
    // Vertex arrays are set up by fixed attribute number, so the names must be bound to these
    // numbers before linking; otherwise the linker picks its own.
    EXPECT_EQ(glGetAttribLocation(imagePoint.program, "_a_pt_"), 0);
    EXPECT_EQ(glGetAttribLocation(library.keyframeBlend.program, "a_keyframe1"), 4);
    EXPECT_EQ(glGetAttribLocation(library.rgbVertexColor.program, "a_rgb"), 8);
    EXPECT_EQ(glGetAttribLocation(library.rgbaVertexColor.program, "a_rgba"), 7);
    EXPECT_EQ(gl.takeGLError(), 0u);
}
