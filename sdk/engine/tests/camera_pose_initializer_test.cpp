// The pose initializer facade: its error texts, the strategies it runs with the filtered gravity
// and the camera pose it returns.

#include "engine/pose/CameraPoseInitializerThat.h"
#include "frames/depth/DepthFrameThat.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

KV::DepthFrame flatFrame(int width, int height, float millimetres)
{
    const KV::Intrinsics in(width, height, 50.0f, 50.0f, width / 2.0f, height / 2.0f, 0, 0, 0, 0,
                            0);
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.recordedIntrinsics = in;
    payload->metadata.intrinsics = in;
    payload->millimeterImage.allocate(width, height);
    payload->shiftImage.allocate(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            payload->millimeterImage.row(y)[x] = millimetres;
            payload->shiftImage.row(y)[x] = 100.0f;
        }
    return KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
}

TEST(CameraPoseInitializer, RejectsUnusableInput)
{
    const float nan = std::nanf("");
    struct Case
    {
        int strategy;
        KV::Vector3<float> gravity;
        bool withFrame;
        const char* error;
    };
    const Case cases[] = {
        {1, {0.0f, nan, -9.81f}, false, "Invalid gravity: NaN."},
        {1, {0.0f, 0.0f, 0.0f}, false, "Invalid gravity: zero norm."},
        {2, {1e-6f, 0.0f, 0.0f}, false, "Invalid gravity: zero norm."},
        {0, {0.0f, 0.0f, -9.81f}, false, "TableTopCube strategy needs a depthFrame."},
    };
    for (const Case& c : cases) {
        KV::CameraPoseInitializerOptions options;
        options.strategy = c.strategy;
        KV::CameraPoseInitializer initializer(options);
        std::string error;
        EXPECT_FALSE(initializer.updateCameraPoseWithGravity(c.gravity, KV::DepthFrame(), error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(initializer.hasValidPose());
    }
}

TEST(CameraPoseInitializer, TableTopWithALevelCameraUsesTheCentreDepth)
{
    KV::CameraPoseInitializerOptions options;
    options.strategy = 0;
    options.volumeSizeInMeters = {0.5f, 0.5f, 0.5f};
    KV::CameraPoseInitializer initializer(options);
    std::string error;
    // Device x down maps to the depth camera's y: a level camera.
    ASSERT_TRUE(initializer.updateCameraPoseWithGravity({-9.81f, 0.0f, 0.0f},
                                                        flatFrame(40, 30, 1000.0f), error));
    EXPECT_TRUE(initializer.hasValidPose());
    EXPECT_FALSE(initializer.hasSupportPlane());
    // The volume centre sits 40 % of its depth behind the surface; the camera pose maps it back.
    const KV::Vector3<float> centre = initializer.cameraPose() * KV::Vector3<float>{0.0f, 0.0f, 1.2f};
    EXPECT_NEAR(centre.x, 0.25f, 1e-5f);
    EXPECT_NEAR(centre.y, 0.25f, 1e-5f);
    EXPECT_NEAR(centre.z, 0.25f, 1e-5f);
}

TEST(CameraPoseInitializer, VolumeStrategyPutsTheCameraAtTheCentre)
{
    KV::CameraPoseInitializerOptions options;
    options.strategy = 2;
    options.volumeSizeInMeters = {2.0f, 1.0f, 3.0f};
    KV::CameraPoseInitializer initializer(options);
    std::string error;
    ASSERT_TRUE(initializer.updateCameraPoseWithGravity({0.3f, -9.7f, 0.2f}, KV::DepthFrame(),
                                                        error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(initializer.hasValidPose());
    const KV::Vector3<float> camera = initializer.cameraPose().translation();
    EXPECT_NEAR(camera.x, 1.0f, 1e-5f);
    EXPECT_NEAR(camera.y, 0.5f, 1e-5f);
    EXPECT_NEAR(camera.z, 1.5f, 1e-5f);
}

} // namespace
