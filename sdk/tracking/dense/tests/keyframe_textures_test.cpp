/*
 * Checks on a real GL context that a keyframe's intensity and depth textures are created on
 * demand, kept on a second call and freed by releaseTextures. The texture calls need the context
 * made current by OffscreenGL, so the test skips where there is none.
 */
#include "tracking/dense/photometric/KeyframeTextures.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

TEST(KeyframeTexturesTest, MadeOnceWithTheEntrysImageAndRenderSize)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    TextureKeyframe entry;
    EXPECT_FALSE(ensureKeyframeIntensityTexture(entry)) << "no image yet";
    EXPECT_FALSE(entry.intensityTexture.isCreated());

    // A 3 × 2 image stored with padded rows: the texture holds the packed pixels.
    entry.intensity = std::make_shared<CameraImage>();
    // Allocating 4 columns and then narrowing the width to 3 leaves one padding byte per row; its
    // value 99 must not turn up in the texture.
    entry.intensity->allocate(4, 2, 1);
    entry.intensity->width = 3;
    const uint8_t rows[2][4] = {{10, 20, 30, 99}, {40, 50, 60, 99}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            entry.intensity->pixels.data()[y * entry.intensity->stride + x] = rows[y][x];
    ASSERT_TRUE(ensureKeyframeIntensityTexture(entry));
    const uint32_t name = entry.intensityTexture.glId();
    EXPECT_EQ(entry.intensityTexture.width(), 3);
    EXPECT_TRUE(ensureKeyframeIntensityTexture(entry));
    EXPECT_EQ(entry.intensityTexture.glId(), name) << "kept, not re-created";

    // The texture is attached to a framebuffer so that its pixels can be read back with
    // glReadPixels.
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name, 0);
    uint8_t back[6] = {};
    // With the default alignment of 4, the second row would start at byte 4 and the read would
    // write 7 bytes into this buffer of 6.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 3, 2, GL_RED, GL_UNSIGNED_BYTE, back);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);
    EXPECT_EQ((std::vector<int>(back, back + 6)), (std::vector<int>{10, 20, 30, 40, 50, 60}));

    entry.renderWidth = 5;
    entry.renderHeight = 4;
    ASSERT_TRUE(ensureKeyframeDepthTexture(entry));
    EXPECT_EQ(entry.depthTexture.width(), 5);
    EXPECT_EQ(entry.depthTexture.height(), 4);
    entry.depthTexture.bind();
    GLint compareMode = 0, compareFunc = 0, filter = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, &compareMode);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, &compareFunc);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    entry.depthTexture.unbind();
    // With this mode a lookup returns the result of a depth comparison, not the depth; linear
    // filtering can then blend neighbouring results.
    EXPECT_EQ(compareMode, GL_COMPARE_REF_TO_TEXTURE);
    EXPECT_EQ(compareFunc, GL_LEQUAL);
    EXPECT_EQ(filter, GL_LINEAR);

    entry.releaseTextures();
    EXPECT_FALSE(glIsTexture(name));
    EXPECT_EQ(gl.takeGLError(), 0u);
}
