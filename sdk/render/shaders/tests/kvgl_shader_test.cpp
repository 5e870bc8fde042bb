// The lazily built KVGLShader programs: built once on first use, a failed build not retried, and
// the wrappers handing their parameters to the program they wrap.

#include "render/shaders/KVGLShader.h"
#include "render/shaders/ProjectionShaders.h"

#include "gl_call_counter.h"
#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// The value starts at -1, which is no program name, so a failed query cannot be read as program 0.
GLint currentProgram()
{
    GLint program = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    return program;
}

// Every member of the family, made fresh.
struct FamilyMember {
    const char* name;
    // This is a factory rather than an instance, so a test makes its shader while a context is
    // current and gets one that has not been built yet.
    std::function<std::unique_ptr<bv::KVGLShader>()> make;
};

const FamilyMember kFamily[] = {
    {"LightedGray", [] { return std::make_unique<bv::KVGLShaderLightedGray>(); }},
    {"LightedWithPerVertexColor", [] { return std::make_unique<bv::KVGLShaderLightedWithPerVertexColor>(); }},
    {"Xray", [] { return std::make_unique<bv::KVGLShaderXray>(); }},
    {"DepthOnly", [] { return std::make_unique<bv::KVGLShaderDepthOnly>(); }},
    {"Checkerboard", [] { return std::make_unique<bv::KVGLShaderCheckerboard>(1); }},
    {"SurfaceGrid", [] { return std::make_unique<bv::KVGLShaderSurfaceGrid>(); }},
    {"YCbCrTexture", [] { return std::make_unique<bv::KVGLShaderYCbCrTexture>(1); }},
    {"FancyLine", [] { return std::make_unique<bv::KVGLShaderFancyPontraEngineLineShader>(); }},
    {"ProjectedYCbCr", [] { return std::make_unique<bv::KVGLShaderProjectedYCbCr>(); }},
    {"ProjectedRGBA",
     [] {
         // The defines have to be set before the first use, because that is when the program's
         // text is compiled.
         auto shader = std::make_unique<bv::KVGLShaderProjectedRGBA>();
         shader->defines = "#define ENABLE_SHADOW_OCCLUSION_TEST 1\n";
         return shader;
     }},
    {"ProjectedRGBAFourViews", [] { return std::make_unique<bv::KVGLShaderProjectedRGBAFourViews>(); }},
    {"ReprojectionThreeViews", [] { return std::make_unique<bv::KVGLShaderDepthReprojectionThreeViews>(false); }},
    {"ReprojectionThreeViewsUndistorted",
     [] { return std::make_unique<bv::KVGLShaderDepthReprojectionThreeViews>(true); }},
    {"ReprojectionYCbCr", [] { return std::make_unique<bv::KVGLShaderDepthReprojectionYCbCr>(); }},
    {"ReprojectionRGBA",
     [] {
         auto shader = std::make_unique<bv::KVGLShaderDepthReprojectionRGBA>();
         shader->defines = "#define VDR_V2_USE_SHADOWS 0\n";
         return shader;
     }},
};

TEST(KVGLShaderTest, EveryMemberBuildsOnceOnFirstUse)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    for (const FamilyMember& member : kFamily) {
        SCOPED_TRACE(member.name);
        std::unique_ptr<bv::KVGLShader> shader = member.make();
        EXPECT_FALSE(shader->compiled);
        // Made per member so that the counts start from zero, and after the shader so that it is
        // destroyed first and the shader's own cleanup runs through the restored GLEW pointers.
        GLObjectCallCounter counter;
        shader->use();
        ASSERT_TRUE(shader->compiled);
        EXPECT_NE(shader->program, 0u);
        EXPECT_EQ(currentProgram(), GLint(shader->program));
        shader->unuse();
        EXPECT_EQ(currentProgram(), 0);
        // The second use must bind the program already built, so one creation is still the total.
        shader->use();
        EXPECT_EQ(counter.programsCreated, 1);
        EXPECT_EQ(currentProgram(), GLint(shader->program));
        shader->unuse();
        EXPECT_EQ(gl.takeGLError(), 0u);
    }
}

TEST(KVGLShaderTest, AFailedBuildCountsAsCompiledAndBindsProgramZero)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    // Another program is bound first, so finding 0 afterwards shows that the failed shader bound
    // it and did not merely leave the state alone.
    bv::KVGLShaderLightedGray other;
    other.use();
    ASSERT_NE(currentProgram(), 0);

    bv::KVGLShaderProjectedRGBA broken;
    broken.defines = "#error a variant that does not compile\n";
    GLObjectCallCounter counter;
    broken.use();
    EXPECT_TRUE(broken.compiled);
    EXPECT_EQ(broken.program, 0u);
    EXPECT_EQ(currentProgram(), 0);
    // GL ignores uniform calls on location -1, so setting this uniform after a failed build has no
    // effect.
    EXPECT_EQ(broken.opacityLocation, -1);
    // The count is taken after the failed build instead of being fixed, so the check holds however
    // many stages were made before the failure.
    const int shadersMade = counter.shadersCreated;
    broken.use();
    EXPECT_EQ(counter.shadersCreated, shadersMade); // not retried
    // The failure comes at compiling, before a program object is asked for.
    EXPECT_EQ(counter.programsCreated, 0);
    EXPECT_EQ(currentProgram(), 0);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(KVGLShaderTest, YCbCrDrawTakesTheLumaUnitAndTheNextForChroma)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Case {
        GLenum firstUnit;
        GLint luma, chroma;
    };
    // Sampler uniforms hold a unit number, not the enum: GL_TEXTURE2 gives luma 2 and chroma 3.
    // Going from unit 2 back to 0 shows that the values are set anew by a later draw.
    const Case cases[] = {{GL_TEXTURE2, 2, 3}, {GL_TEXTURE0, 0, 1}, {GL_TEXTURE5, 5, 6}};
    bv::KVGLShaderYCbCrTexture shader;
    const KV::Matrix4 identity;
    for (const Case& c : cases) {
        // Uniform values go to the current program, so use has to come before draw.
        shader.use();
        shader.draw(identity, identity, c.firstUnit, 0.5f);
        GLint luma = -1, chroma = -1;
        GLfloat opacity = -1.0f;
        // The query names its program, so it reads what GL holds and not what the wrapper was
        // told.
        glGetUniformiv(shader.program, shader.impl->lumaSamplerLocation, &luma);
        glGetUniformiv(shader.program, shader.impl->chromaSamplerLocation, &chroma);
        glGetUniformfv(shader.program, shader.impl->opacityLocation, &opacity);
        EXPECT_EQ(luma, c.luma);
        EXPECT_EQ(chroma, c.chroma);
        EXPECT_FLOAT_EQ(opacity, 0.5f);
        shader.unuse();
    }
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(KVGLShaderTest, WrappersPassTheirConstructionFlagsToTheProgram)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::KVGLShaderCheckerboard smooth(1), sharp(0);
    bv::KVGLShaderYCbCrTexture lit(1), plain(0);
    // The list type is spelled out because the four pointers have two different types, from which
    // no common one could be deduced.
    for (bv::KVGLShader* shader : std::initializer_list<bv::KVGLShader*>{&smooth, &sharp, &lit, &plain})
        shader->use();
    EXPECT_TRUE(smooth.impl->antialiasing);
    EXPECT_FALSE(sharp.impl->antialiasing);
    EXPECT_TRUE(lit.impl->enableLighting);
    EXPECT_FALSE(plain.impl->enableLighting);
    // The wrapper's program is the Impl's: the Impl deletes it, never the wrapper.
    EXPECT_EQ(lit.program, lit.impl->program);
    lit.unuse();
}

} // namespace
