// The keyframe projection program drawn over one full-screen quad whose points project (identity
// keyframe matrices) onto the whole keyframe image, with 1 × 1 colour and shadow textures.

#include "render/shaders/KeyframeProjectionShader.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

using bv::KeyframeProjectionShader;
using bv::KeyframeProjectionShaderCache;

TEST(KeyframeProjectionShaderCache, KeysByRequestAndClampsTheCountToFour)
{
    KeyframeProjectionShaderCache cache;
    // The cache is keyed by the count as asked, not as clamped: requests for 6 and 4 give two
    // separate objects, although the first is also limited to 4 keyframes.
    KeyframeProjectionShader* six = cache.keyframeProjectionShaderFor(true, 6);
    KeyframeProjectionShader* four = cache.keyframeProjectionShaderFor(true, 4);
    KeyframeProjectionShader* distorted = cache.keyframeProjectionShaderFor(false, 4);
    EXPECT_EQ(six->keyframeCount, 4);
    EXPECT_NE(six, four);
    EXPECT_NE(four, distorted);
    EXPECT_EQ(cache.keyframeProjectionShaderFor(true, 6), six);
    // The repeated request for (true, 6) adds nothing, which leaves (true, 6), (true, 4) and
    // (false, 4).
    EXPECT_EQ(cache.size(), 3u);
    // No GL context is made in this test, so creating and looking up shaders must not build them;
    // that waits for initialize.
    EXPECT_FALSE(six->initialised);
    // The first argument appears inverted in the defines: true gives HANDLE_KEYFRAME_K1K2 0 and
    // false gives 1.
    EXPECT_EQ(six->definesText(), "\n#define HANDLE_KEYFRAME_K1K2 0\n\n#define NUM_KEYFRAMES 4\n");
    EXPECT_EQ(cache.keyframeProjectionShaderFor(false, 2)->definesText(),
              "\n#define HANDLE_KEYFRAME_K1K2 1\n\n#define NUM_KEYFRAMES 2\n");
    EXPECT_EQ(cache.keyframeProjectionShaderFor(false, 0)->keyframeCount, 1);
}

namespace {

struct KeyframeInput {
    std::array<uint8_t, 4> color;
    float shadowDepth; // what the keyframe's shadow map holds (window depth)
    float weight;
};

// Draws the quad with the keyframes and returns the centre pixel.
std::array<float, 4> drawKeyframeQuad(kvgltest::OffscreenGL& gl, const std::vector<KeyframeInput>& keyframes,
                                      float w)
{
    KeyframeProjectionShaderCache cache;
    KeyframeProjectionShader* shader = cache.keyframeProjectionShaderFor(true, int32_t(keyframes.size()));
    shader->initialize();
    EXPECT_NE(shader->program, 0u);
    std::vector<GLuint> textures;
    for (size_t i = 0; i < keyframes.size(); ++i) {
        // Keyframe i has its colour on unit 2i and its shadow map on unit 2i + 1, so four
        // keyframes take units 0 to 7; the uniforms set below must use the same numbers.
        textures.push_back(kvgltest::makeTexture(int(2 * i), 1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE,
                                                 keyframes[i].color.data()));
        const GLuint shadow = kvgltest::makeTexture(int(2 * i + 1), 1, 1, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT,
                                                    GL_FLOAT, &keyframes[i].shadowDepth);
        // Texture parameters go to the texture bound on the active unit, so the shadow unit is
        // selected first.
        glActiveTexture(GLenum(GL_TEXTURE0 + 2 * i + 1));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        // A sample now yields a comparison result: the coordinate 0.9 passes against a stored 1.0
        // and fails against 0.5.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
        glActiveTexture(GL_TEXTURE0);
        textures.push_back(shadow);
    }
    // No case expects 0.5 in all four channels, so a quad that was never drawn cannot be taken for
    // the zeros of an unseen fragment.
    gl.bindAndClear(0.5f, 0.5f, 0.5f, 0.5f);
    glUseProgram(shader->program);
    const KV::Matrix4 identity = KV::Matrix4::identity();
    KV::Intrinsics intrinsics(1, 1, 1.f, 1.f, 0.5f, 0.5f, 0.f, 0.f, 0.f, 0.f, 0.f);
    shader->setCommonUniforms(identity, identity, intrinsics, identity);
    for (size_t i = 0; i < keyframes.size(); ++i)
        shader->setKeyframeUniforms(int32_t(i), identity, int32_t(2 * i), int32_t(2 * i + 1), keyframes[i].weight);
    // A quad at normalised depth 0.8 (window depth 0.9, keyframe shadow coordinate 0.9): clip
    // (x w, y w, 0.8 w, w); s.z before division is 0.9 w.
    const float quad[] = {-w, -w, 0.8f * w, w, w, -w, 0.8f * w, w, -w, w, 0.8f * w, w, w, w, 0.8f * w, w};
    glEnableVertexAttribArray(0);
    // The points are read from client memory, so no buffer may be bound to GL_ARRAY_BUFFER and
    // quad has to live until the draw.
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, 0, quad);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glDisableVertexAttribArray(0);
    glUseProgram(0);
    const std::array<float, 4> pixel = gl.floatAt(gl.width() / 2, gl.height() / 2);
    glDeleteTextures(GLsizei(textures.size()), textures.data());
    return pixel;
}

} // namespace

TEST(KeyframeProjectionShader, BlendsTheKeyframesThatSeeAFragment)
{
    kvgltest::OffscreenGL gl(8, 8, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Case {
        const char* name;
        std::vector<KeyframeInput> keyframes;
        float w;
        std::array<float, 4> expected;
    };
    const std::array<uint8_t, 4> red = {255, 0, 0, 255}, blue = {0, 0, 255, 255};
    // Weights are normalised over the keyframes that see the fragment: red at 1 and blue at 3 give
    // 0.25 and 0.75, and with blue shadowed red alone gives 1. Alpha is 1 when some keyframe sees
    // the fragment and 0 otherwise. The depth limit lies between 0.9 × 4 = 3.6 and 0.9 × 5 = 4.5.
    const Case cases[] = {
        {"seen", {{red, 1.0f, 1.0f}}, 1.0f, {1, 0, 0, 1}},
        {"shadowed", {{red, 0.5f, 1.0f}}, 1.0f, {0, 0, 0, 0}},
        {"biased depth 4.5 beyond the limit", {{red, 1.0f, 1.0f}}, 5.0f, {0, 0, 0, 0}},
        {"biased depth 3.6 within it", {{red, 1.0f, 1.0f}}, 4.0f, {1, 0, 0, 1}},
        {"weighted", {{red, 1.0f, 1.0f}, {blue, 1.0f, 3.0f}}, 1.0f, {0.25f, 0, 0.75f, 1}},
        {"one of two shadowed", {{red, 1.0f, 1.0f}, {blue, 0.2f, 3.0f}}, 1.0f, {1, 0, 0, 1}},
        {"four, none seeing", {{red, 0.1f, 1.0f}, {red, 0.1f, 1.0f}, {blue, 0.1f, 1.0f}, {blue, 0.1f, 1.0f}},
         1.0f, {0, 0, 0, 0}},
        {"four, two seeing",
         {{red, 0.1f, 1.0f}, {red, 1.0f, 1.0f}, {blue, 0.1f, 1.0f}, {blue, 1.0f, 1.0f}},
         1.0f, {0.5f, 0, 0.5f, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::array<float, 4> pixel = drawKeyframeQuad(gl, c.keyframes, c.w);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(pixel[i], c.expected[i], 0.01f) << "channel " << i;
    }
    EXPECT_EQ(gl.takeGLError(), 0u);
}
