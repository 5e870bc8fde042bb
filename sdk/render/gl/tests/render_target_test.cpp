/*
 * Runs render targets and texture holders against a real offscreen context. Targets are created,
 * cleared to a known colour and read back, while the caller's GL state is compared before and
 * after; further checks cover which requests keep the existing objects and which are refused. The
 * texture checks follow a holder from allocation through upload to release. Each test skips when
 * no context can be made and checks that no GL error is left pending.
 */
#include "render/gl/RenderTarget.h"
#include "render/gl/TextureObject.h"

#include "kvgl/OffscreenGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <vector>

using bv::RenderTarget;
using bv::TextureObject;

TEST(RenderTarget, EachModeRendersAndReadsBackWithTheCallersStateRestored)
{
    kvgltest::OffscreenGL gl(16, 16);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    struct Case {
        int32_t mode;
        int32_t depthKind;
        int32_t samples;
        int32_t bytesPerPixel;
    };
    // Bytes per pixel fixes the expected row length: at width 6 it is 24, 12 or 6. The last case
    // renders with 4 samples but still reads back one 4-byte value per pixel.
    const Case cases[] = {
        {RenderTarget::RgbaTexture, RenderTarget::DepthRenderbuffer, 1, 4},
        {RenderTarget::RgbaRenderbuffer, RenderTarget::DepthRenderbuffer, 1, 4},
        {RenderTarget::TwoChannelTexture, RenderTarget::DepthTexture, 1, 2},
        {RenderTarget::SingleChannelTexture, RenderTarget::DepthRenderbuffer, 1, 1},
        {RenderTarget::RgbaTexture, RenderTarget::DepthTexture, 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " depth " << c.depthKind << " samples " << c.samples);
        // Every case starts from the fixture's own framebuffer, which the 16 expected of the
        // viewport after end() relies on.
        gl.bindAndClear();
        GLint callerFramebuffer = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &callerFramebuffer);
        // Scissor test and clear colour are set to unusual values, so that a target that failed to
        // restore them would be noticed.
        glEnable(GL_SCISSOR_TEST);
        glClearColor(0.1f, 0.2f, 0.3f, 0.4f);

        RenderTarget target;
        ASSERT_TRUE(target.create(6, 3, c.mode, c.depthKind, c.samples));
        EXPECT_EQ(target.rowLength(), 6 * c.bytesPerPixel);
        // In the renderbuffer modes the image has no texture, so the matching holder must stay
        // empty.
        EXPECT_EQ(target.colorTexture.isCreated(), c.mode != RenderTarget::RgbaRenderbuffer);
        EXPECT_EQ(target.depthTexture.isCreated(), c.depthKind == RenderTarget::DepthTexture);

        ASSERT_TRUE(target.begin(true));
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(viewport[2], 6);
        EXPECT_EQ(viewport[3], 3);
        // A clear obeys the scissor box, so a scissor test left on from the caller could clip
        // drawing into the target.
        EXPECT_FALSE(glIsEnabled(GL_SCISSOR_TEST));
        glClearColor(1.0f, 0.5f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        target.end();

        GLint framebufferAfter = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebufferAfter);
        EXPECT_EQ(framebufferAfter, callerFramebuffer);
        glGetIntegerv(GL_VIEWPORT, viewport);
        EXPECT_EQ(viewport[2], 16);
        EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
        float clearColor[4] = {};
        glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColor);
        EXPECT_FLOAT_EQ(clearColor[0], 0.1f);
        // Switched off again so that it cannot clip the clear at the start of the next case.
        glDisable(GL_SCISSOR_TEST);

        std::vector<uint8_t> pixels;
        ASSERT_TRUE(target.readBack(pixels));
        // 6 x 3 pixels give 72, 36 or 18 bytes, with no padding between rows.
        ASSERT_EQ(pixels.size(), size_t(6 * 3 * c.bytesPerPixel));
        EXPECT_EQ(pixels[0], 255) << "red of the first pixel";
        // With one channel, the second byte is the red of the next pixel, so there is no green to
        // check. A green of 0.5 is 127.5 in 8 bits and may round either way, hence the tolerance
        // of 1.
        if (c.bytesPerPixel >= 2) {
            EXPECT_NEAR(pixels[1], 128, 1) << "green of the first pixel";
        }
        EXPECT_EQ(gl.takeGLError(), 0u);
        target.release();
        EXPECT_FALSE(target.isCreated());
        // A row length of -1 is the answer for a target that holds nothing.
        EXPECT_EQ(target.rowLength(), -1);
    }
}

TEST(RenderTarget, RecreatesOnlyOnChangeAndRefusesBadParameters)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    RenderTarget target;
    EXPECT_FALSE(target.begin(true)) << "not created";
    std::vector<uint8_t> pixels;
    EXPECT_FALSE(target.readBack(pixels));
    ASSERT_TRUE(target.create(8, 8));
    const uint32_t framebuffer = target.framebuffer;
    const uint32_t texture = target.colorTexture.glId();
    // Comparing GL names tells a kept object from a new one. The target was created with default
    // mode, depth kind and samples, so these calls also expect the defaults to equal the values
    // spelled out here.
    ASSERT_TRUE(target.resize(8, 8, RenderTarget::RgbaTexture));
    EXPECT_EQ(target.colorTexture.glId(), texture) << "same size and mode: kept";
    ASSERT_TRUE(target.configure(8, 8, RenderTarget::RgbaTexture, RenderTarget::DepthRenderbuffer, 1));
    EXPECT_EQ(target.framebuffer, framebuffer);
    ASSERT_TRUE(target.resize(10, 8, RenderTarget::RgbaTexture));
    EXPECT_EQ(target.width, 10);
    // The size is unchanged, but the mode is not: one byte per pixel makes the row 10 bytes
    // instead of 40.
    ASSERT_TRUE(target.resize(10, 8, RenderTarget::SingleChannelTexture));
    EXPECT_EQ(target.rowLength(), 10);

    struct Bad {
        int32_t width, height, mode, depthKind, samples;
    };
    // Each row breaks one parameter and keeps the others valid: zero width, negative height,
    // unknown mode, unknown depth kind, no samples, and a width of 1048576, beyond the texture
    // size limit.
    const Bad bad[] = {{0, 8, 1, 0, 1}, {8, -1, 1, 0, 1}, {8, 8, 3, 0, 1}, {8, 8, 1, 2, 1}, {8, 8, 1, 0, 0},
                       {1 << 20, 8, 1, 0, 1}};
    for (const Bad& b : bad) {
        SCOPED_TRACE(testing::Message() << b.width << "x" << b.height << " mode " << b.mode << " depth "
                                        << b.depthKind << " samples " << b.samples);
        EXPECT_FALSE(target.create(b.width, b.height, b.mode, b.depthKind, b.samples));
        // A refused create does not fall back to the old target: the first bad row already has to
        // drop the 10 x 8 one made above.
        EXPECT_FALSE(target.isCreated());
        EXPECT_EQ(target.rowLength(), -1);
    }
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(TextureObject, AllocatesUploadsAndReleasesOnlyWhatItOwns)
{
    kvgltest::OffscreenGL gl(4, 4);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    TextureObject empty;
    EXPECT_EQ(empty.glId(), 0u);
    const uint8_t three[3] = {7, 8, 9};
    EXPECT_FALSE(empty.upload(three)) << "nothing to upload into";

    // An odd width: rows are packed without padding.
    TextureObject r8;
    ASSERT_TRUE(r8.allocateR8(3, 1, GL_NEAREST));
    EXPECT_EQ(r8.byteSize(), 3u);
    EXPECT_FALSE(r8.upload(nullptr));
    ASSERT_TRUE(r8.upload(three));
    GLuint framebuffer = 0;
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    // The holder has no read function, so the uploaded texels are checked by attaching the texture
    // to a temporary framebuffer.
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, r8.glId(), 0);
    uint8_t back[3] = {};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, 3, 1, GL_RED, GL_UNSIGNED_BYTE, back);
    EXPECT_EQ(back[0], 7);
    EXPECT_EQ(back[2], 9);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &framebuffer);

    TextureObject chroma;
    ASSERT_TRUE(chroma.allocateChroma(4, 2));
    // 4 x 2 pixels of two bytes each. The size passed is that of the chroma plane itself; it is
    // not halved from the luma size.
    EXPECT_EQ(chroma.byteSize(), 16u);
    TextureObject depth;
    ASSERT_TRUE(depth.allocateDepth(4, 4));
    // The parameter queries read whatever is bound to the active unit, so the texture must be
    // bound first.
    depth.bind();
    GLint compareMode = 0, compareFunc = 0, filter = 0;
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, &compareMode);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, &compareFunc);
    glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filter);
    EXPECT_EQ(compareMode, GL_COMPARE_REF_TO_TEXTURE);
    EXPECT_EQ(compareFunc, GL_LEQUAL);
    EXPECT_EQ(filter, GL_LINEAR);
    depth.unbind();

    TextureObject bad;
    EXPECT_FALSE(bad.allocateR8(0, 4, GL_LINEAR));
    EXPECT_FALSE(bad.allocateR8(1 << 20, 4, GL_LINEAR));
    EXPECT_FALSE(bad.isCreated());

    // Release deletes the texture.
    const GLuint name = r8.glId();
    // The name was saved because release resets the holder's to 0, and the deleted name is still
    // needed for the second query.
    EXPECT_TRUE(glIsTexture(name));
    r8.release();
    EXPECT_FALSE(glIsTexture(name));
    EXPECT_EQ(r8.glId(), 0u);
    // Destroying a holder does not delete its texture, so each one that owns a texture is released
    // by hand while the context is current.
    chroma.release();
    depth.release();
    EXPECT_EQ(gl.takeGLError(), 0u);
}
