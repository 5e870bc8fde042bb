#include "render/shaders/CameraImageShaders.h"
#include "render/shaders/QuadShaders.h"

#include "kvgl/OffscreenGL.h"

#include <KV/GLTextureShader.h>

#include <GL/glew.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <array>
#include <cmath>
#include <vector>

using kvgltest::makeTexture;

// Run first in its own process (as the test runner does), this draws before anything loaded the
// GL entry points: without a current context the draws must do nothing rather than crash.
TEST(TextureShaders, PublicShadersWithoutAContextDrawNothing)
{
    KV::GLTextureShaderRGBA rgba;
    KV::GLTextureShaderGray gray;
    KV::GLTextureShaderYCbCr ycbcr;
    rgba.renderWithTexture(0);
    gray.renderWithTexture(0);
    ycbcr.renderWithTextures(0, 1);

    // Nor do they spoil the shader for later draws under a context.
    kvgltest::OffscreenGL gl(1, 1, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    const uint8_t texel[4] = {0, 255, 0, 255};
    GLuint texture = makeTexture(2, 1, 1, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, texel);
    gl.bindAndClear();
    rgba.renderWithTexture(2);
    EXPECT_FLOAT_EQ(gl.floatAt(0, 0)[1], 1.0f);
    glDeleteTextures(1, &texture);
}

TEST(TextureShaders, DrawQuadLeavesCullingAndDepthTestAsFound)
{
    kvgltest::OffscreenGL gl(8, 8, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    const auto identity = kvgltest::identityMatrix();
    bv::YCbCrImageShader ycbcr;
    ycbcr.initialize();
    bv::TexturedQuadShader quad;
    quad.initialize();
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled ? "enabled before" : "disabled before");
        gl.bindAndClear();
        if (enabled) {
            glEnable(GL_CULL_FACE);
            glEnable(GL_DEPTH_TEST);
        } else {
            glDisable(GL_CULL_FACE);
            glDisable(GL_DEPTH_TEST);
        }
        glUseProgram(ycbcr.program);
        ycbcr.drawFullScreen(0.5f, 0, 1, nullptr, false, identity.data(), identity.data());
        EXPECT_EQ(glIsEnabled(GL_CULL_FACE) == GL_TRUE, enabled);
        EXPECT_EQ(glIsEnabled(GL_DEPTH_TEST) == GL_TRUE, enabled);
        EXPECT_FALSE(glIsEnabled(GL_BLEND)) << "blending is switched off again";

        glUseProgram(quad.program);
        quad.drawFullScreen(1.0f, 0, false, identity.data(), identity.data(), 1.0f);
        EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST)) << "the full-screen quad leaves depth testing off";
    }
    glUseProgram(0);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

TEST(TextureShaders, PublicShadersDrawTheirTexturesUpright)
{
    kvgltest::OffscreenGL gl(2, 2, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    // Row 0 (uploaded first) must land on the top row of the viewport.
    const uint8_t rgba[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128, 255, 255, 255, 255};
    GLuint colour = makeTexture(3, 2, 2, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    const float luma[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    GLuint lumaTexture = makeTexture(4, 2, 2, GL_R32F, GL_RED, GL_FLOAT, luma);
    const uint8_t chroma[2] = {128, 128};
    GLuint chromaTexture = makeTexture(5, 1, 1, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, chroma);
    GLint callerProgram = 0;
    {
        KV::GLTextureShaderRGBA shaderRGBA;
        KV::GLTextureShaderGray shaderGray;
        KV::GLTextureShaderYCbCr shaderYCbCr(true, true, false, false);

        gl.bindAndClear();
        shaderRGBA.renderWithTexture(3);
        auto topLeft = gl.floatAt(0, 1);
        auto bottomLeft = gl.floatAt(0, 0);
        EXPECT_FLOAT_EQ(topLeft[0], 1.0f);
        EXPECT_FLOAT_EQ(topLeft[1], 0.0f);
        EXPECT_FLOAT_EQ(bottomLeft[2], 1.0f);
        EXPECT_NEAR(bottomLeft[3], 128.0f / 255.0f, 1e-6f) << "alpha = opacity 1 × texel alpha";

        gl.bindAndClear();
        shaderGray.renderWithTexture(3);
        auto grayTopRight = gl.floatAt(1, 1);
        EXPECT_FLOAT_EQ(grayTopRight[0], 0.0f) << "the red channel of the green texel";
        EXPECT_FLOAT_EQ(grayTopRight[3], 1.0f);
        auto grayBottomRight = gl.floatAt(1, 0);
        EXPECT_FLOAT_EQ(grayBottomRight[1], 1.0f);

        gl.bindAndClear();
        glUseProgram(0);
        // Distortion asked for but no intrinsics to draw with: the image stays as it is.
        shaderYCbCr.renderWithTextures(4, 5);
        glGetIntegerv(GL_CURRENT_PROGRAM, &callerProgram);
        EXPECT_NEAR(gl.floatAt(0, 1)[0], 0.25f, 1e-5f);
        EXPECT_NEAR(gl.floatAt(1, 1)[1], 0.5f, 1e-5f);
        EXPECT_NEAR(gl.floatAt(1, 0)[2], 1.0f, 1e-5f);
    }
    EXPECT_EQ(callerProgram, 0) << "the caller's program is current again";
    glDeleteTextures(1, &colour);
    glDeleteTextures(1, &lumaTexture);
    glDeleteTextures(1, &chromaTexture);
    EXPECT_EQ(gl.takeGLError(), 0u);
}

// The warp into a camera with radial distortion against OpenCV's projection of the same points:
// the source texel each output pixel shows must be where OpenCV distorts that texel's ray to.
TEST(TextureShaders, RadialDistortionWarpAgreesWithOpenCV)
{
    constexpr int kSize = 64;
    kvgltest::OffscreenGL gl(kSize, kSize, true);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    // Each source texel holds its own coordinates (texel centres, in pixels).
    std::vector<float> coordinates(size_t(kSize) * kSize * 2);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            coordinates[size_t(y * kSize + x) * 2] = x + 0.5f;
            coordinates[size_t(y * kSize + x) * 2 + 1] = y + 0.5f;
        }
    GLuint source = makeTexture(0, kSize, kSize, GL_RG32F, GL_RG, GL_FLOAT, coordinates.data());
    const float focal = 40.0f, centre = 32.0f, k1 = -0.2f, k2 = 0.05f;
    bv::RadialDistortionWarpShader warp;
    warp.initialize();
    ASSERT_NE(warp.program, 0u);
    gl.bindAndClear();
    glUseProgram(warp.program);
    const auto identity = kvgltest::identityMatrix();
    glUniform2f(warp.imageSizeLocation, kSize, kSize);
    glUniform2f(warp.outputFocalLocation, focal, focal);
    glUniform2f(warp.outputPrincipalPointLocation, centre, centre);
    glUniform2f(warp.sourceFocalLocation, focal, focal);
    glUniform2f(warp.sourcePrincipalPointLocation, centre, centre);
    glUniform2f(warp.distortionLocation, k1, k2);
    warp.drawFullScreen(1.0f, 0, false, identity.data(), identity.data(), 1.0f);
    glUseProgram(0);
    const std::vector<float> picture = gl.readFloat();

    const cv::Matx33d camera(focal, 0, centre, 0, focal, centre, 0, 0, 1);
    const std::vector<double> distortion = {k1, k2, 0.0, 0.0};
    int compared = 0;
    for (int row = 4; row < kSize; row += 9)
        for (int column = 4; column < kSize; column += 9) {
            // The full-screen quad puts texture row 0 at the top of the viewport.
            const int glRow = kSize - 1 - row;
            const float* pixel = &picture[size_t(glRow * kSize + column) * 4];
            if (pixel[3] == 0.0f)
                continue;
            // The source texel's ray, in the warp's pixel convention (texel centre + 0.5).
            const cv::Point3d ray((pixel[0] + 0.5 - centre) / focal, (pixel[1] + 0.5 - centre) / focal, 1.0);
            std::vector<cv::Point2d> projected;
            cv::projectPoints(std::vector<cv::Point3d>{ray}, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), camera,
                              distortion, projected);
            // The output pixel's own position in the same convention: its centre + 0.5.
            EXPECT_NEAR(projected[0].x, column + 1.0, 0.75) << "pixel " << column << ", " << row;
            EXPECT_NEAR(projected[0].y, row + 1.0, 0.75) << "pixel " << column << ", " << row;
            ++compared;
        }
    EXPECT_GT(compared, 40);
    glDeleteTextures(1, &source);
    EXPECT_EQ(gl.takeGLError(), 0u);
}
