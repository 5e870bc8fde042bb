// The pose initializer facade: its error texts, the strategies it runs with the filtered gravity
// and the camera pose it returns.

#include "engine/pose/CameraPoseInitializerThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "tracking/planes/SegmentingPlaneDetector.h"

#include "kvtest/SyntheticDepthScene.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Wraps a rendered depth image as a frame. The values are read row by row, so mm must hold at
// least width × height of them: in an image 40 wide, the pixel at x 3, y 2 is mm[83].
KV::DepthFrame frameOf(const kvtest::DepthSceneCamera& camera, const std::vector<float>& mm)
{
    const KV::Intrinsics in(camera.width, camera.height, camera.fx, camera.fy, camera.cx,
                            camera.cy, 0, 0, 0, 0, 0);
    auto payload = std::make_shared<DepthFrameData>();
    // The recorded and the current intrinsics are set alike, so the frame describes one camera
    // whichever of the two is read.
    payload->metadata.recordedIntrinsics = in;
    payload->metadata.intrinsics = in;
    payload->millimeterImage.allocate(camera.width, camera.height);
    payload->shiftImage.allocate(camera.width, camera.height);
    for (int y = 0; y < camera.height; ++y)
        for (int x = 0; x < camera.width; ++x) {
            payload->millimeterImage.row(y)[x] = mm[size_t(y) * size_t(camera.width) + size_t(x)];
            payload->shiftImage.row(y)[x] = 100.0f;
        }
    return KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
}

// A frame with the same depth at every pixel, seen by a camera whose principal point is the image
// centre: 40 × 30 pixels give cx 20 and cy 15.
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
    // The 1e-6 case shows that a very short vector counts as zero, not just an exact one; the next
    // test accepts 1e-5, which brackets the limit. The last case has usable gravity, so only the
    // empty frame can cause its error.
    const Case cases[] = {
        {1, {0.0f, nan, -9.81f}, false, "Invalid gravity: NaN."},
        {1, {0.0f, 0.0f, 0.0f}, false, "Invalid gravity: zero norm."},
        {2, {1e-6f, 0.0f, 0.0f}, false, "Invalid gravity: zero norm."},
        {0, {0.0f, 0.0f, -9.81f}, false, "TableTopCube strategy needs a depthFrame."},
    };
    for (const Case& c : cases) {
        KV::CameraPoseInitializerOptions options;
        options.strategy = c.strategy;
        // A new initializer for each case, so the check for no valid pose cannot be affected by an
        // earlier update.
        const KV::CameraPoseInitializer initializer({0.5f, 0.5f, 0.5f}, options);
        std::string error;
        EXPECT_FALSE(initializer.updateCameraPoseWithGravity(c.gravity, KV::DepthFrame(), error));
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(initializer.hasValidPose());
    }
}

TEST(CameraPoseInitializer, AcceptsWhatNeedsNoFurtherInput)
{
    struct Case {
        const char* name;
        int strategy;
        KV::Vector3<float> gravity;
        bool validPose;
    };
    const Case cases[] = {
        {"a norm of exactly 1e-5", 1, {1e-5f, 0.0f, 0.0f}, true},
        {"gravity alone ignores the missing depth frame", 1, {0.0f, -9.81f, 0.0f}, true},
        {"no strategy keeps the pose", -1, {0.0f, -9.81f, 0.0f}, false},
        {"an unknown strategy keeps the pose", 5, {0.0f, -9.81f, 0.0f}, false},
    };
    for (const Case& c : cases) {
        KV::CameraPoseInitializerOptions options;
        options.strategy = c.strategy;
        // Among these cases only -1 makes the options invalid. Strategy 5 passes as valid, yet its
        // update leaves the pose alone.
        EXPECT_EQ(options.isValid(), c.strategy != -1) << c.name;
        const KV::CameraPoseInitializer initializer({1.0f, 1.0f, 1.0f}, options);
        const KV::Matrix4 before = initializer.cameraPose();
        // The marker text shows that a successful update neither writes nor clears the caller's
        // error string.
        std::string error = "untouched";
        EXPECT_TRUE(initializer.updateCameraPoseWithGravity(c.gravity, KV::DepthFrame(), error)) << c.name;
        EXPECT_EQ(error, "untouched") << c.name;
        EXPECT_EQ(initializer.hasValidPose(), c.validPose) << c.name;
        if (!c.validPose) {
            const KV::Matrix4 after = initializer.cameraPose();
            // The pose before a first valid update may contain NaN, which never equals itself, so
            // an element that is NaN both before and after counts as unchanged.
            for (int i = 0; i < 16; ++i)
                EXPECT_TRUE(after.m[i] == before.m[i] || (std::isnan(after.m[i]) && std::isnan(before.m[i])))
                    << c.name << " element " << i;
        }
    }
}

TEST(CameraPoseInitializer, TheCameraPoseInvertsThePublishedPlacement)
{
    KV::CameraPoseInitializerOptions options;
    options.strategy = 1;
    // The implementation object is built by hand and its pointer kept, so that the test can store
    // an estimate of its own choosing without running an update. The detector is passed in but no
    // update asks it for a plane.
    auto* that = new KV::CameraPoseInitializer::That({1.0f, 1.0f, 1.0f}, options,
                                                     std::make_unique<SegmentingPlaneDetector>());
    const KV::CameraPoseInitializer initializer(that);
    CameraPoseEstimate estimate;
    estimate.hasValidPose = true;
    estimate.pose = Pose3f::identity();
    // Elements 9 to 11 are the translation, after the nine of the rotation. With an identity
    // rotation the inverse just negates it: (1, 2, 3) becomes (-1, -2, -3).
    estimate.pose.m[9] = 1.0f;
    estimate.pose.m[10] = 2.0f;
    estimate.pose.m[11] = 3.0f;
    that->state.storeEstimate(estimate);
    const KV::Matrix4 pose = initializer.cameraPose();
    // The returned 4 × 4 matrix keeps its translation in elements 12 to 14, unlike the estimate's
    // layout above.
    EXPECT_FLOAT_EQ(pose.m[12], -1.0f);
    EXPECT_FLOAT_EQ(pose.m[13], -2.0f);
    EXPECT_FLOAT_EQ(pose.m[14], -3.0f);
    EXPECT_FLOAT_EQ(pose.m[0], 1.0f);
    // Elements 3 and 15 belong to the bottom row, which must stay 0 and 1 for a rigid transform.
    EXPECT_EQ(pose.m[3], 0.0f);
    EXPECT_EQ(pose.m[15], 1.0f);
    EXPECT_TRUE(initializer.hasValidPose());
}

TEST(CameraPoseInitializer, TableTopWithALevelCameraUsesTheCentreDepth)
{
    KV::CameraPoseInitializerOptions options;
    options.strategy = 0;
    const KV::CameraPoseInitializer initializer({0.5f, 0.5f, 0.5f}, options);
    std::string error;
    // Device x down maps to the depth camera's y: a level camera.
    ASSERT_TRUE(initializer.updateCameraPoseWithGravity({-9.81f, 0.0f, 0.0f},
                                                        flatFrame(40, 30, 1000.0f), error));
    // The flat surface faces the camera and stands parallel to gravity, so it is no table. The
    // update still has to give a valid pose, now without a support plane.
    EXPECT_TRUE(initializer.hasValidPose());
    EXPECT_FALSE(initializer.hasSupportPlane());
    // The volume centre sits 40 % of its depth behind the surface; the camera pose maps it back.
    const KV::Vector3<float> centre = initializer.cameraPose() * KV::Vector3<float>{0.0f, 0.0f, 1.2f};
    // The surface lies at 1.0 m and 40 % of the 0.5 m volume is 0.2 m, hence the point at 1.2 m.
    // It must land on the middle of the volume, 0.25 m along each axis.
    EXPECT_NEAR(centre.x, 0.25f, 1e-5f);
    EXPECT_NEAR(centre.y, 0.25f, 1e-5f);
    EXPECT_NEAR(centre.z, 0.25f, 1e-5f);
}

TEST(CameraPoseInitializer, VolumeStrategyPutsTheCameraAtTheCentre)
{
    KV::CameraPoseInitializerOptions options;
    options.strategy = 2;
    // Built with a size other than the one set next: were the first size still used, the camera
    // would end up at (2, 2, 2).
    KV::CameraPoseInitializer initializer({4.0f, 4.0f, 4.0f}, options);
    // The size set last is the one the next update places.
    initializer.setVolumeSizeInMeters({2.0f, 1.0f, 3.0f});
    EXPECT_FLOAT_EQ(initializer.volumeSizeInMeters().z, 3.0f);
    std::string error;
    // The slanted gravity turns the camera but must not move it from the centre, and the empty
    // frame shows that this strategy needs no depth.
    ASSERT_TRUE(initializer.updateCameraPoseWithGravity({0.3f, -9.7f, 0.2f}, KV::DepthFrame(),
                                                        error));
    EXPECT_TRUE(error.empty());
    EXPECT_TRUE(initializer.hasValidPose());
    // The translation is the camera's position in the volume, so it must be half of the size (2,
    // 1, 3).
    const KV::Vector3<float> camera = initializer.cameraPose().translation();
    EXPECT_NEAR(camera.x, 1.0f, 1e-5f);
    EXPECT_NEAR(camera.y, 0.5f, 1e-5f);
    EXPECT_NEAR(camera.z, 1.5f, 1e-5f);
}

TEST(CameraPoseInitializer, TableTopFindsTheTableAmongClutter)
{
    // A camera tilted down towards a table 1 m below it along gravity, a wall on its right and
    // three balls on the table; the facade's own plane detector has to find the table.
    const float gy = 0.6f, gz = 0.8f; // gravity in the depth camera
    const kvtest::DepthSceneCamera camera;
    kvtest::DepthScene scene;
    // A plane is a normal and an offset. The table holds the points with 0.6y + 0.8z = 1, which is
    // 1 m along the unit gravity vector; the wall is x = 0.4. Both normals point back towards the
    // camera.
    const std::array<float, 4> table = {0.0f, -gy, -gz, 1.0f};
    scene.planes = {table, {-1.0f, 0.0f, 0.0f, 0.4f}};
    for (const auto& ball : {std::array<float, 3>{-0.2f, 0.05f, 0.08f},
                             std::array<float, 3>{0.05f, -0.1f, 0.1f},
                             std::array<float, 3>{-0.05f, 0.2f, 0.05f}}) {
        // Solves the table's equation for z at the ball's x and y. For the first ball, y = 0.05
        // gives (1 - 0.03) / 0.8 = 1.2125.
        const float z = (1.0f - gy * ball[1]) / gz; // on the table
        // Lifts the centre by one radius against gravity so that the ball touches the table
        // instead of being cut by it. The first ball's centre moves from y 0.05, z 1.2125 to y
        // 0.002, z 1.1485.
        scene.spheres.push_back({ball[0], ball[1] - ball[2] * gy, z - ball[2] * gz, ball[2]});
    }
    // Noise and missing pixels keep the table from being an exact plane, so the detector has to
    // tolerate both.
    scene.noiseMm = 1.5f;
    scene.dropFraction = 0.03f;
    const KV::DepthFrame frame = frameOf(camera, kvtest::renderDepthMillimetres(camera, scene));

    KV::CameraPoseInitializerOptions options;
    options.strategy = 0;
    const KV::CameraPoseInitializer initializer({0.6f, 0.4f, 0.8f}, options);
    std::string error;
    // The device's x and z axes carry the depth camera's y and z.
    ASSERT_TRUE(initializer.updateCameraPoseWithGravity({-9.81f * gy, 0.0f, -9.81f * gz}, frame,
                                                        error));
    EXPECT_TRUE(initializer.hasValidPose());
    // Asserted because the placement expected below depends on the table; without a plane the
    // volume would be placed by other means.
    ASSERT_TRUE(initializer.hasSupportPlane());
    // The volume's centre lies half its height above the table where the optical axis meets it.
    const float axisHit = 1.0f / gz;
    // The optical axis meets the table at 1 / 0.8 = 1.25 m. Going up 0.2 m, half of the 0.4 m
    // height, against gravity gives the centre (0, -0.12, 1.09).
    const KV::Vector3<float> centre{0.0f, -0.5f * 0.4f * gy, axisHit - 0.5f * 0.4f * gz};
    const KV::Vector3<float> inVolume = initializer.cameraPose() * centre;
    // Half of the size (0.6, 0.4, 0.8) is expected. The tolerance is 1 cm rather than the 1e-5
    // used above, because the plane is found in noisy depth.
    EXPECT_NEAR(inVolume.x, 0.3f, 0.01f);
    EXPECT_NEAR(inVolume.y, 0.2f, 0.01f);
    EXPECT_NEAR(inVolume.z, 0.4f, 0.01f);
}

} // namespace
