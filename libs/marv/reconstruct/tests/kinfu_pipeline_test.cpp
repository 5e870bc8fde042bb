// The GPU fusion pipeline on the host device: construction, the first frame, motion checks,
// fusion decisions, pyramid levels, reset and rendering.

#include "fusion_frames.h"
#include "kinfu_host_device.h"
#include "kinfu_test_frames.h"

#include <marv/reconstruct/kinfu-cuda/kinfu.h>

#include <ntk/utils/debug.h>

#include <testsupport/FusionScenes.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <numeric>

namespace {

using kfusion::KinFu;
using kfusion::KinFuParams;
using kfusion::cuda::DeviceBuffer2D;
using kinfutest::ScopedHostDevice;

// Radians in one degree, so 40 * kPipelineDegree is about 0.698.
constexpr float kPipelineDegree = float(CV_PI / 180.0);

// A 160 x 120 camera in the box room, and a coarse volume of 64 voxels over 2.56 m.
struct SmallRoom
{
    testsupport::SyntheticScene scene = testsupport::boxRoomWithSphere();
    testsupport::SyntheticCamera camera;
    KinFuParams params = KinFuParams::defaultParams();

    // Camera and parameters are built from the same `k`, so rendered depth images fit the
    // pipeline's projection model and image size. Tests change `params` before they construct the
    // KinFu from it. A voxel is 2.56 m / 64 = 4 cm wide, which makes the 0.1 m truncation distance
    // 2.5 voxels.
    SmallRoom()
    {
        testsupport::CameraIntrinsics k;
        k.width = 160;
        k.height = 120;
        k.fx = k.fy = 131.25;
        k.cx = 79.5;
        k.cy = 59.5;
        camera = testsupport::SyntheticCamera::lookAt(k, {0.0, 0.2, 1.0}, {0.0, 0.0, 0.0});
        params.depth_cols = 160;
        params.depth_rows = 120;
        params.intrinsics = kinfutest::pipelineIntrinsics(k);
        params.volume_dims = cv::Vec3i(64, 64, 64);
        params.volume_size_in_meters = cv::Vec3f(2.56f, 2.56f, 2.56f);
        params.volume_pose = cv::Affine3f::Identity();
        // The volume pose is the identity, so camera poses are in volume coordinates. The vector
        // is the low corner of a 2.56 m cube centred on the scene's origin: half the edge, 1.28 m,
        // along each negative axis. It must follow volume_size_in_meters.
        params.initial_camera_pose = kinfutest::pipelinePose(camera, Eigen::Vector3d(-1.28, -1.28, -1.28));
        params.bilateral_depth_sigma = 0.03f;
        params.bilateral_spatial_sigma = 4.5f;
        params.bilateral_window_size = 7;
        params.tsdf_trunc_dist = 0.1f;
        params.icp_max_neighbor_distance = 0.05f;
        params.icp_max_neighbor_angle = 40.0f * kPipelineDegree;
        params.icp_iterations = {10, 5};
    }
    DeviceBuffer2D depth() const { return kinfutest::uploadDepth(scene.render(camera).depth); }
    // Has the size the parameters ask for, so it passes the size check and reaches the pipeline as
    // a frame without measurements.
    DeviceBuffer2D emptyDepth() const { return kinfutest::uploadDepth(cv::Mat(120, 160, CV_32FC1, cv::Scalar(0))); }
};

// Fused evidence in the whole volume: zero after a reset, larger after a fusion. The 0.0 start
// value makes the sum a double; an int could overflow, as 64³ = 262144 voxels of up to 32767 each
// reach about 8.6e9. The sums are whole numbers, so tests may compare them exactly.
double totalWeight(KinFu& kinfu)
{
    std::vector<float> values;
    std::vector<int16_t> weights;
    kinfu.tsdf().downloadTsdf(values, weights);
    return std::accumulate(weights.begin(), weights.end(), 0.0);
}

// The tolerances absorb float rounding from composing and inverting poses.
bool samePose(const cv::Affine3f& a, const cv::Affine3f& b)
{
    return kinfutest::translationError(a, b) < 1e-6 && kinfutest::rotationError(a, b) < 1e-5;
}

TEST(GpuFusionPipeline, VolumeWidthMustBeAMultipleOfThirtyTwo)
{
    ScopedHostDevice host;
    SmallRoom room;
    struct Case
    {
        int width;
        bool accepted;
    };
    // 500 leaves a remainder of 20 and 33 a remainder of 1. 480 = 15 * 32 shows that a power of
    // two is not required. The other two dimensions stay at 8 to keep the volumes small.
    const Case cases[] = {{500, false}, {512, true}, {480, true}, {32, true}, {33, false}};
    for (const Case& c : cases) {
        room.params.volume_dims = cv::Vec3i(c.width, 8, 8);
        if (c.accepted) {
            EXPECT_NO_THROW(KinFu kinfu(room.params)) << c.width;
            continue;
        }
        try {
            KinFu kinfu(room.params);
            // Reached only when the constructor did not throw. It records the failure and lets the
            // remaining widths run.
            ADD_FAILURE() << c.width << " accepted";
        } catch (const cv::Exception& e) {
            // `err` holds the text of the failed assertion, so rewording the condition in the
            // library breaks this comparison too.
            EXPECT_EQ(e.err, "params.volume_dims[0] % 32 == 0");
        }
    }
    // Each KinFu lived inside the loop body, so a count above zero would be a leak, including one
    // from a constructor that threw.
    EXPECT_EQ(host.device().liveBlocks(), 0);
}

TEST(GpuFusionPipeline, TheFirstFrameIsFusedAtTheInitialPoseWhateverItHolds)
{
    ScopedHostDevice host;
    SmallRoom room;
    {
        KinFu kinfu(room.params);
        EXPECT_TRUE(kinfu.processFrame(room.emptyDepth()));
        EXPECT_EQ(kinfu.poseCount(), 1u);
        EXPECT_EQ(kinfu.status(), KinFu::kTracked);
        EXPECT_EQ(totalWeight(kinfu), 0.0) << "nothing measured, nothing fused";
    }
    KinFu kinfu(room.params);
    // A given pose is ignored for the first frame.
    EXPECT_TRUE(kinfu.processFrame(room.depth(), cv::Affine3f().translate(cv::Vec3f(1, 0, 0)), true));
    // Index -1 is the latest pose. It is the initial one, not the pose shifted by 1 m that was
    // passed in.
    EXPECT_TRUE(samePose(kinfu.getCameraPose(-1), room.params.initial_camera_pose));
    EXPECT_GT(totalWeight(kinfu), 1000.0);
    EXPECT_EQ(kinfu.frameCounter(), 1);
}

TEST(GpuFusionPipeline, ImplausibleMotionsAreRefusedAndLeaveTheHistory)
{
    ScopedHostDevice host;
    SmallRoom room;
    KinFu kinfu(room.params);
    const DeviceBuffer2D depth = room.depth();
    ASSERT_TRUE(kinfu.processFrame(depth));
    const cv::Affine3f start = kinfu.getCameraPose();
    struct Case
    {
        const char* what;
        cv::Affine3f motion;
        bool accepted;
        unsigned status;
    };
    // SmallRoom leaves the motion limits at their defaults, and the cases bracket the rotation
    // limit between 29 and 40 degrees. In the third case 0.6 rad is about 34 degrees, so both
    // limits are exceeded and the status shows which is tested first.
    const Case cases[] = {
        {"turns 40 degrees", cv::Affine3f(cv::Vec3f(0, 40 * kPipelineDegree, 0), cv::Vec3f(0, 0, 0)), false,
         KinFu::kRotationTooLarge},
        {"moves 0.3 m", cv::Affine3f(cv::Vec3f(0, 0, 0), cv::Vec3f(0.3f, 0, 0)), false, KinFu::kTranslationTooLarge},
        {"both too large: rotation first", cv::Affine3f(cv::Vec3f(0.6f, 0, 0), cv::Vec3f(0.3f, 0, 0)), false,
         KinFu::kRotationTooLarge},
        {"turns 29 degrees", cv::Affine3f(cv::Vec3f(0, 29 * kPipelineDegree, 0), cv::Vec3f(0, 0, 0)), true, KinFu::kTracked},
    };
    for (const Case& c : cases) {
        const size_t before = kinfu.poseCount();
        // The motion is applied on the right, in the camera's own frame, to the latest accepted
        // pose. A refused frame leaves that pose alone, so the next case starts from the same
        // place.
        const bool accepted = kinfu.processFrame(depth, kinfu.getCameraPose() * c.motion, true);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        EXPECT_EQ(kinfu.status(), c.status) << c.what;
        EXPECT_EQ(kinfu.poseCount(), before + (c.accepted ? 1 : 0)) << c.what;
    }
    EXPECT_TRUE(samePose(kinfu.getCameraPose(0), start));
    // After one accepted motion the history holds two poses. Index 2 is past its end and yields
    // the latest pose, like -1.
    EXPECT_TRUE(samePose(kinfu.getCameraPose(int(kinfu.poseCount())), kinfu.getCameraPose(-1)));
    EXPECT_TRUE(samePose(kinfu.getCameraPose(1), kinfu.getCameraPose(-1)));

    // A frame without depth cannot be aligned: the ICP fails.
    EXPECT_FALSE(kinfu.processFrame(room.emptyDepth()));
    EXPECT_EQ(kinfu.status(), KinFu::kIcpFailed);
    EXPECT_EQ(kinfu.poseCount(), 2u);

    // A depth image of another size is refused before any work.
    EXPECT_THROW(kinfu.processFrame(kinfutest::uploadDepth(cv::Mat(60, 80, CV_32FC1, cv::Scalar(1.0f)))),
                 ntk::exception);
    EXPECT_EQ(kinfu.poseCount(), 2u);
}

TEST(GpuFusionPipeline, MotionChecksMeasureTheOrthonormalisedRotation)
{
    struct Case
    {
        cv::Vec3f rvec, t;
        unsigned status;
    };
    // The limits are 30 degrees, about 0.5236 rad, and 0.2 m. So 0.5 rad passes and 0.53 does not;
    // (0.12, 0.16) has length 0.2, while (0.12, 0.161) has about 0.2008.
    const Case cases[] = {
        {{0, 0, 0}, {0, 0, 0}, KinFu::kTracked},
        {{0.5f, 0, 0}, {0, 0, 0}, KinFu::kTracked},
        {{0.53f, 0, 0}, {0, 0, 0}, KinFu::kRotationTooLarge},
        {{0, 0, 0}, {0.12f, 0.16f, 0}, KinFu::kTracked}, // exactly 0.2 m is allowed
        {{0, 0, 0}, {0.12f, 0.161f, 0}, KinFu::kTranslationTooLarge},
    };
    for (const Case& c : cases) {
        const kfusion::MotionCheck check = kfusion::checkMotion(cv::Affine3f(c.rvec, c.t), 30 * kPipelineDegree, 0.2f);
        EXPECT_EQ(check.status, c.status) << c.rvec << c.t;
    }
    // A scaled rotation matrix is measured by its nearest rotation.
    cv::Affine3f skewed(cv::Vec3f(0, 0, 0.1f), cv::Vec3f(0, 0, 0));
    // Stretching one entry by 1 % leaves a matrix that is no longer a rotation. Limits of 1 keep
    // the status out of the way, as only the angle matters here.
    skewed.matrix(0, 0) *= 1.01f;
    EXPECT_NEAR(kfusion::checkMotion(skewed, 1, 1).angle, 0.1f, 0.01f);

    // A default MotionCheck means no motion. It fuses at threshold 0 because reaching the
    // threshold is enough.
    kfusion::MotionCheck still;
    EXPECT_TRUE(kfusion::shouldFuse(still, 0.0f));
    EXPECT_FALSE(kfusion::shouldFuse(still, 0.001f));
    kfusion::MotionCheck moved;
    // Angle and shift are not simply added: a sum of 0.02 would still pass the threshold of 0.0101
    // below.
    moved.angle = 0.01f;
    moved.shift = 0.01f;
    EXPECT_TRUE(kfusion::shouldFuse(moved, 0.01f));
    EXPECT_FALSE(kfusion::shouldFuse(moved, 0.0101f));
}

TEST(GpuFusionPipeline, FramesFuseOnlyWhenTheCameraMovedEnough)
{
    ScopedHostDevice host;
    SmallRoom room;
    room.params.min_camera_movement = 0.01f;
    KinFu kinfu(room.params);
    const DeviceBuffer2D depth = room.depth();
    ASSERT_TRUE(kinfu.processFrame(depth));
    const double first = totalWeight(kinfu);
    ASSERT_TRUE(kinfu.processFrame(depth, kinfu.getCameraPose(), true));
    EXPECT_EQ(totalWeight(kinfu), first) << "tracked without moving: not fused";
    // A 3 cm step, above the 0.01 threshold that held back the unmoved frame.
    ASSERT_TRUE(kinfu.processFrame(depth, kinfu.getCameraPose() * cv::Affine3f().translate(cv::Vec3f(0.03f, 0, 0)), true));
    EXPECT_GT(totalWeight(kinfu), first);
}

TEST(GpuFusionPipeline, TracksOnAsManyLevelsAsIterationCountsAndResetsTheHistory)
{
    struct Case
    {
        std::vector<int> iterations;
        int reductions;
    };
    // Each iteration launches one reduction and the first frame launches none, so the expected
    // number is the sum of the counts: 10 + 5 + 4 = 19. In {3, 0, 2} the middle level is skipped,
    // but the coarser one still runs: 3 + 2 = 5.
    const Case cases[] = {{{10, 5}, 15}, {{10}, 10}, {{10, 5, 4}, 19}, {{3, 0, 2}, 5}};
    for (const Case& c : cases) {
        // A new device per case starts the reduction counter at zero. It is declared before the
        // KinFu so that it is destroyed after it.
        ScopedHostDevice host;
        SmallRoom room;
        room.params.icp_iterations = c.iterations;
        KinFu kinfu(room.params);
        const DeviceBuffer2D depth = room.depth();
        // Capturing starts before the frames, so the comparison after the reset also shows that
        // processing them prints nothing.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(kinfu.processFrame(depth));
        ASSERT_TRUE(kinfu.processFrame(depth));
        EXPECT_EQ(host.device().reductions(), c.reductions);
        // Tracking the same view again finds no motion.
        EXPECT_LT(kinfutest::translationError(kinfu.getCameraPose(), kinfu.getCameraPose(0)), 0.002);
        kinfu.reset();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Reset\n");
        // The history is not empty after a reset: one pose remains, while the frame counter and
        // the volume weights return to zero.
        EXPECT_EQ(kinfu.poseCount(), 1u);
        EXPECT_EQ(kinfu.frameCounter(), 0);
        EXPECT_EQ(totalWeight(kinfu), 0.0);
        testing::internal::CaptureStdout();
        kinfu.reset();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no frame since the last reset";
    }
}

TEST(GpuFusionPipeline, RendersTheLastRaycastOrAnyPose)
{
    ScopedHostDevice host;
    SmallRoom room;
    KinFu kinfu(room.params);
    const DeviceBuffer2D depth = room.depth();
    ASSERT_TRUE(kinfu.processFrame(depth));
    ASSERT_TRUE(kinfu.processFrame(depth));

    DeviceBuffer2D shaded, normals, both, fromPose;
    // Mode 0 shades the last raycast, 2 colours its normals, and 3 puts both side by side, hence
    // the double width. The overload with a pose raycasts from there, and its mode 1 is compared
    // with the shaded image.
    kinfu.renderImage(shaded, 0);
    kinfu.renderImage(normals, 2);
    kinfu.renderImage(both, 3);
    kinfu.renderImage(fromPose, kinfu.getCameraPose(), 1);
    ASSERT_EQ(shaded.rows(), 120);
    ASSERT_EQ(shaded.cols<uint32_t>(), 160);
    ASSERT_EQ(both.cols<uint32_t>(), 320);
    const std::vector<uint32_t> s = kinfutest::download<uint32_t>(shaded);
    const std::vector<uint32_t> n = kinfutest::download<uint32_t>(normals);
    const std::vector<uint32_t> b = kinfutest::download<uint32_t>(both);
    const std::vector<uint32_t> p = kinfutest::download<uint32_t>(fromPose);
    int lit = 0, differ = 0;
    for (int r = 0; r < 120; ++r)
        for (int c = 0; c < 160; ++c) {
            // Downloads are indexed row by row without padding. Pixel (2, 5) is element 2 * 160 +
            // 5 = 325 here, and 645 in the left and 805 in the right half of the double image.
            const uint32_t pixel = s[size_t(r) * 160 + size_t(c)];
            lit += (pixel & 0xFFu) != 0;
            // Grey shading: three equal bytes.
            EXPECT_EQ(pixel & 0xFFu, (pixel >> 16) & 0xFFu);
            EXPECT_EQ(b[size_t(r) * 320 + size_t(c)], pixel);
            EXPECT_EQ(b[size_t(r) * 320 + 160 + size_t(c)], n[size_t(r) * 160 + size_t(c)]);
            differ += pixel != p[size_t(r) * 160 + size_t(c)];
        }
    // At least 17281 of the 19200 pixels must be lit.
    EXPECT_GT(lit, 120 * 160 * 9 / 10) << "the room fills the view";
    // Fewer than 384 pixels, 2 % of the image, may differ between the stored raycast and the new
    // one.
    EXPECT_LT(differ, 120 * 160 / 50) << "the same pose renders the same view";
}

} // namespace
