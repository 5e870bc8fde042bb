// The GPU projective ICP's host logic: iteration counts and levels, the solve of each step, the
// conditioning test, the coarse-to-fine loop, and the whole tracker on the host device.

#include "kinfu_host_device.h"
#include "kinfu_test_frames.h"

#include <marv/reconstruct/kinfu-cuda/kinfu.h>
#include <marv/reconstruct/kinfu-cuda/projective_icp.h>

#include <testsupport/SyntheticScene.h>

#include <ntk/utils/debug.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

namespace {

using kfusion::cuda::DeviceBuffer2D;
using kfusion::cuda::ProjectiveICP;
using kfusion::device::ComputeIcpHelper;
using kfusion::device::kIcpSums;
using kinfutest::ScopedHostDevice;

// The 27 sums of a system A x = b.
std::vector<float> sumsOf(const cv::Matx66f& A, const cv::Vec6f& b)
{
    // Row by row, the upper triangle of A from the diagonal on, followed by that row's entry of b:
    // 21 + 6 = 27 values. Row 0 fills elements 0 to 5 and b[0] is element 6; row 1 starts at 7.
    // The lower triangle is never read, so A must be symmetric. solveStep expects this order.
    std::vector<float> sums;
    for (int i = 0; i < 6; ++i) {
        for (int j = i; j < 6; ++j)
            sums.push_back(A(i, j));
        sums.push_back(b[i]);
    }
    return sums;
}

// The unknowns are ordered rotation first, translation last, so the first three entries form the
// rotation block and the last three the translation block.
cv::Matx66f diagonal(float r0, float r1, float r2, float t0, float t1, float t2)
{
    cv::Matx66f A = cv::Matx66f::zeros();
    const float d[6] = {r0, r1, r2, t0, t1, t2};
    for (int i = 0; i < 6; ++i)
        A(i, i) = d[i];
    return A;
}

TEST(GpuProjectiveIcp, IterationsAreFourCountsAndLevelsEndAtTheLastNonZero)
{
    ScopedHostDevice host;
    ProjectiveICP icp;
    struct Case
    {
        std::vector<int> given;
        std::vector<int> stored;
        int levels;
    };
    // Entry 0 is the finest level. Short lists are filled with zeros and counts after the fourth
    // are dropped. The number of levels is the index of the last non-zero count plus one, so {0,
    // 0, 3} uses three levels although two of them do nothing. The same object takes all the
    // cases, which shows that no count survives from an earlier call.
    const Case cases[] = {
        {{}, {0, 0, 0, 0}, 0},
        {{10, 5}, {10, 5, 0, 0}, 2},
        {{10, 5, 4}, {10, 5, 4, 0}, 3},
        {{10, 5, 4, 3, 2, 1}, {10, 5, 4, 3}, 4},
        {{0, 0, 3}, {0, 0, 3, 0}, 3},
        {{7}, {7, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        icp.setIterations(c.given);
        EXPECT_EQ(icp.iterations(), c.stored);
        EXPECT_EQ(icp.usedLevels(), c.levels);
    }
}

TEST(GpuProjectiveIcp, StartsWithItsDefaultThresholds)
{
    ScopedHostDevice host;
    ProjectiveICP icp;
    // 20 degrees in radians.
    EXPECT_FLOAT_EQ(icp.maxNeighborAngle(), 0.34906584f);
    EXPECT_FLOAT_EQ(icp.maxNeighborDistance(), 0.1f);
    EXPECT_FLOAT_EQ(icp.minEigenRatioRotation(), 0.001f);
    EXPECT_FLOAT_EQ(icp.minEigenRatioTranslation(), 0.01f);
    EXPECT_EQ(icp.usedLevels(), 0);
    icp.setMinEigenRatios(0.0, 0.0);
    EXPECT_EQ(icp.minEigenRatioRotation(), 0.0f);
}

TEST(GpuProjectiveIcp, SolveStepRefusesSingularSystemsAndSolvesTheOthers)
{
    ScopedHostDevice host;
    ProjectiveICP icp;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* what;
        cv::Matx66f A;
        int result;
        bool printsQnan;
    };
    // The determinant of a diagonal matrix is the product of its entries: five times 1e-3 gives
    // 1e-15. 1e-3f is slightly above 0.001, which keeps the first case on the passing side, and
    // 0.999e-3f puts the second just below the limit. The case with determinant -1 shows that the
    // magnitude counts, not the sign.
    const Case cases[] = {
        // OpenCV's float LU treats pivots below the float epsilon as singular: the smallest
        // determinants come from several small pivots.
        {"determinant 1e-15 passes", diagonal(1e-3f, 1e-3f, 1e-3f, 1e-3f, 1e-3f, 1), ProjectiveICP::kSuccess, false},
        {"determinant below 1e-15", diagonal(1e-3f, 1e-3f, 1e-3f, 1e-3f, 0.999e-3f, 1), ProjectiveICP::kFailure, false},
        {"a pivot below the float epsilon", diagonal(1e-8f, 1, 1, 1, 1, 1), ProjectiveICP::kFailure, false},
        {"negative determinant, large", diagonal(-1, 1, 1, 1, 1, 1), ProjectiveICP::kSuccess, false},
        {"zero", cv::Matx66f::zeros(), ProjectiveICP::kFailure, false},
        {"NaN", diagonal(nan, 1, 1, 1, 1, 1), ProjectiveICP::kFailure, true},
    };
    for (const Case& c : cases) {
        cv::Affine3f increment;
        const std::vector<float> sums = sumsOf(c.A, cv::Vec6f::all(0.0f));
        testing::internal::CaptureStdout();
        // With `false` the conditioning test is left out. The first case needs that: its
        // translation block has an eigenvalue ratio of 0.001, below the default threshold of 0.01,
        // and would be refused for that instead of being accepted for its determinant.
        const int result = icp.solveStep(sums.data(), false, increment);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result) << c.what;
        // Only the NaN case may print; a plain singular system fails silently.
        EXPECT_EQ(printed, c.printsQnan ? "qnan\n" : "") << c.what;
    }

    // x = A⁻¹ b: rotation vector (0.01, 0, 0), translation (0, 0.02, 0).
    const std::vector<float> sums = sumsOf(diagonal(2, 2, 2, 4, 4, 4), cv::Vec6f(0.02f, 0, 0, 0, 0.08f, 0));
    cv::Affine3f increment;
    ASSERT_EQ(icp.solveStep(sums.data(), true, increment), ProjectiveICP::kSuccess);
    EXPECT_NEAR(increment.rvec()[0], 0.01f, 1e-6f);
    EXPECT_NEAR(increment.translation()[1], 0.02f, 1e-6f);
    // The length equals the y component, so x and z are zero.
    EXPECT_NEAR(cv::norm(increment.translation()), 0.02, 1e-6);
}

TEST(GpuProjectiveIcp, ConditioningComparesEigenvalueRatiosWithTheThresholds)
{
    ScopedHostDevice host;
    ProjectiveICP icp;
    struct Case
    {
        const char* what;
        cv::Matx66f A;
        double rotationThreshold, translationThreshold;
        bool wellConditioned;
    };
    // The diagonal of this block alone would give a ratio of 1. Its eigenvalues give 0.0005 /
    // 1.9995, about 0.00025, so the test must really decompose the block.
    cv::Matx66f coupled = diagonal(1, 1, 1, 1, 1, 1);
    coupled(0, 1) = coupled(1, 0) = 0.9995f; // eigenvalues 1.9995, 0.0005, 1 of the rotation block
    // The ratio is the smallest over the largest eigenvalue of a block: 0.01 / 2 = 0.005 in the
    // fifth case. A ratio fails only when it is below its threshold, so at threshold 0 a ratio of
    // 0 passes and -1 does not. The zero matrix gives 0 / 0, and a comparison with NaN is false,
    // so it passes; turning the comparison around would change that.
    const Case cases[] = {
        {"identity", diagonal(1, 1, 1, 1, 1, 1), 0.001, 0.01, true},
        {"rotation ratio 0.0005", diagonal(1, 1, 0.0005f, 1, 1, 1), 0.001, 0.01, false},
        {"rotation ratio 0.002", diagonal(1, 1, 0.002f, 1, 1, 1), 0.001, 0.01, true},
        {"rotation ratio from a coupled block", coupled, 0.001, 0.01, false},
        {"translation ratio 0.005", diagonal(1, 1, 1, 2, 1, 0.01f), 0.001, 0.01, false},
        {"translation ratio 0.02", diagonal(1, 1, 1, 1, 1, 0.02f), 0.001, 0.01, true},
        {"thresholds off, singular block", diagonal(1, 1, 0, 1, 1, 0), 0.0, 0.0, true},
        {"thresholds off, negative ratio", diagonal(1, 1, -1, 1, 1, 1), 0.0, 0.0, false},
        {"ratio not a number passes", diagonal(0, 0, 0, 0, 0, 0), 0.001, 0.01, true},
    };
    for (const Case& c : cases) {
        icp.setMinEigenRatios(c.rotationThreshold, c.translationThreshold);
        EXPECT_EQ(icp.isWellConditioned(c.A), c.wellConditioned) << c.what;
    }
    // Only the final step of an alignment is held to the test.
    icp.setMinEigenRatios(0.001, 0.01);
    // A rotation ratio of 0.0005 is below 0.001, yet the determinant is far from singular, so only
    // the flag decides between the two results.
    const std::vector<float> sums = sumsOf(diagonal(1, 1, 0.0005f, 1, 1, 1), cv::Vec6f::all(0.0f));
    cv::Affine3f increment;
    EXPECT_EQ(icp.solveStep(sums.data(), false, increment), ProjectiveICP::kSuccess);
    EXPECT_EQ(icp.solveStep(sums.data(), true, increment), ProjectiveICP::kFailure);
}

// A host device whose reductions return scripted sums and record the parameter records they get.
class ScriptedIcpDevice : public kinfutest::HostDevice
{
public:
    // Each reduction takes one entry of 27 sums from the front, so entries are listed in launch
    // order, coarsest level first. `helpers` gets one record per launch and serves as the launch
    // count in these tests.
    std::deque<std::vector<float>> script;
    std::vector<ComputeIcpHelper> helpers;

    void icpReduce(const ComputeIcpHelper& helper, const kfusion::device::IcpPreviousFrame&,
                   const kfusion::cuda::PtrStep<float>&, int, float* hostSums, kfusion::cuda::Stream) override
    {
        helpers.push_back(helper);
        // A fatal assertion returns from this function, which leaves the output sums unwritten and
        // the test failed. The record is stored before it, so the surplus launch is still counted.
        ASSERT_FALSE(script.empty()) << "more reductions than scripted";
        std::copy(script.front().begin(), script.front().end(), hostSums);
        script.pop_front();
    }
};

// Pyramids of `levels` empty images of 64 x 48 pixels at level 0.
std::vector<DeviceBuffer2D> blankPyramid(int levels, int bytesPerPixel)
{
    // Each level halves both sides: 48 x 64, 24 x 32, 12 x 16 as rows and columns. `create` takes
    // the row length in bytes. The pixels are never filled in, as scripted reductions do not read
    // them.
    std::vector<DeviceBuffer2D> pyramid;
    pyramid.resize(size_t(levels));
    for (int level = 0; level < levels; ++level)
        pyramid[size_t(level)].create(48 >> level, (64 >> level) * bytesPerPixel);
    return pyramid;
}

// The scope comes first because members are constructed in order and destroyed in reverse: the
// device is current before the tracker and the images are made, and outlives them. Points and
// normals take 16 bytes per pixel.
struct ScriptedAlignment
{
    kinfutest::ScopedDevice<ScriptedIcpDevice> scope;
    ProjectiveICP icp;
    kfusion::CameraIntrinsics intrinsics{100.0f, 110.0f, 32.0f, 24.0f};
    std::vector<DeviceBuffer2D> points = blankPyramid(3, 16), normals = blankPyramid(3, 16);

    // The same images serve as current and previous frame; the result comes from the script alone.
    int run(cv::Affine3f& motion) { return icp.alignPoints(motion, intrinsics, points, normals, points, normals); }
    ScriptedIcpDevice& device() { return scope.device(); }
};

// Increment solved from a diagonal system: rotation vector `r`, translation `t`.
std::vector<float> stepTo(const cv::Vec3f& r, const cv::Vec3f& t, float smallestRotationEigenvalue = 1.0f)
{
    // The matrix is the identity unless the last argument is given, so the solution is (r, t)
    // itself. A smaller eigenvalue divides the third rotation component: with 0.0005, r[2] would
    // come out 2000 times larger, so callers that lower it pass a zero rotation.
    return sumsOf(diagonal(1, 1, smallestRotationEigenvalue, 1, 1, 1), cv::Vec6f(r[0], r[1], r[2], t[0], t[1], t[2]));
}

TEST(GpuProjectiveIcp, IncrementsComposeAfterTheMotionSoFarCoarseToFine)
{
    ScriptedAlignment a;
    a.icp.setIterations({1, 1, 1});
    a.icp.setMaxNeighborAngle(0.5f);
    a.icp.setMaxNeighborDistance(0.05f);
    // Level 2 turns by 0.1 rad about z, level 1 shifts by 1 cm along x and level 0 does nothing.
    // With the increments composed the other way round, the shift would be turned to about
    // (0.00995, 0.001, 0).
    a.device().script = {stepTo({0, 0, 0.1f}, {0, 0, 0}), stepTo({0, 0, 0}, {0.01f, 0, 0}),
                         stepTo({0, 0, 0}, {0, 0, 0})};
    cv::Affine3f motion;
    ASSERT_EQ(a.run(motion), ProjectiveICP::kSuccess);

    // The translation is applied after the rotation: it is not rotated.
    EXPECT_NEAR(motion.translation()[0], 0.01f, 1e-6f);
    EXPECT_NEAR(motion.translation()[1], 0.0f, 1e-6f);
    EXPECT_NEAR(motion.rvec()[2], 0.1f, 1e-6f);

    ASSERT_EQ(a.device().helpers.size(), 3u);
    const int expectedRows[] = {12, 24, 48};
    for (int i = 0; i < 3; ++i) {
        const ComputeIcpHelper& h = a.device().helpers[size_t(i)];
        // Scales 4, 2 and 1 for levels 2, 1 and 0. At the coarsest level the focal length is 100 /
        // 4 = 25, the centre 32 / 4 = 8 and the width 64 / 4 = 16. Division by a power of two is
        // exact in float, so these values can be compared without a tolerance.
        const float scale = float(1 << (2 - i));
        EXPECT_EQ(h.rows, float(expectedRows[i]));
        EXPECT_EQ(h.cols, 64.0f / scale);
        EXPECT_EQ(h.f.x, 100.0f / scale);
        EXPECT_EQ(h.f.y, 110.0f / scale);
        EXPECT_EQ(h.c.x, 32.0f / scale);
        EXPECT_EQ(h.finv.y, 1.0f / (110.0f / scale));
        EXPECT_EQ(h.min_cosine, std::cos(0.5f));
        EXPECT_EQ(h.dist2_thres, 0.05f * 0.05f);
        // The point form passes the current points and leaves the depth image null; a kernel can
        // tell the two forms apart by that.
        EXPECT_NE(h.vcurr.data, nullptr);
        EXPECT_EQ(h.dcurr.data, nullptr);
    }
    // Each reduction starts from the motion so far: the second one sees the first rotation.
    EXPECT_EQ(a.device().helpers[0].aff.R.rows[0].y, 0.0f);
    // Element (0, 1) of a rotation by 0.1 about z is -sin(0.1), about -0.0998.
    EXPECT_NEAR(a.device().helpers[1].aff.R.rows[0].y, -std::sin(0.1f), 1e-6f);
}

TEST(GpuProjectiveIcp, OnlyTheFinalIterationOfTheFinestLevelIsHeldToTheConditioningTest)
{
    struct Case
    {
        const char* what;
        std::vector<int> iterations;
        std::vector<bool> illConditioned; // per scripted reduction
        double ratioThreshold;
        int result;
        float finalTranslation;           // x of the motion: 0.01 per applied increment
    };
    // Two increments of 1 cm are scripted in each case. A refused final step is dropped and leaves
    // 0.01; otherwise both are applied and give 0.02. In the last case both iterations run at
    // level 1, and as the test belongs to level 0, the ill-conditioned second step is applied as
    // well.
    const Case cases[] = {
        {"fails on the final step, which is not applied", {2}, {false, true}, 0.001, ProjectiveICP::kFailure, 0.01f},
        {"an earlier ill-conditioned step passes", {2}, {true, false}, 0.001, ProjectiveICP::kSuccess, 0.02f},
        {"thresholds 0 switch the test off", {2}, {false, true}, 0.0, ProjectiveICP::kSuccess, 0.02f},
        {"level 0 skipped: no test at all", {0, 2}, {false, true}, 0.001, ProjectiveICP::kSuccess, 0.02f},
    };
    for (const Case& c : cases) {
        ScriptedAlignment a;
        a.icp.setIterations(c.iterations);
        a.icp.setMinEigenRatios(c.ratioThreshold, c.ratioThreshold);
        // 0.0005 is below the threshold of 0.001 but does not make the system singular, so such a
        // step can only fail by the conditioning test.
        for (bool ill : c.illConditioned)
            a.device().script.push_back(stepTo({0, 0, 0}, {0.01f, 0, 0}, ill ? 0.0005f : 1.0f));
        cv::Affine3f motion;
        EXPECT_EQ(a.run(motion), c.result) << c.what;
        EXPECT_NEAR(motion.translation()[0], c.finalTranslation, 1e-6f) << c.what;
        // An empty script shows that both reductions ran; a third would have failed inside the
        // device.
        EXPECT_TRUE(a.device().script.empty()) << c.what;
    }
}

TEST(GpuProjectiveIcp, WithoutIterationsAlignmentIsTheIdentityAndLaunchesNothing)
{
    ScriptedAlignment a;
    // The starting value is far from the identity to show that the argument is overwritten and not
    // taken as a first guess. The empty pyramids are accepted because no level is used.
    cv::Affine3f motion(cv::Vec3f(0.1f, 0, 0), cv::Vec3f(1, 2, 3));
    EXPECT_EQ(a.icp.alignPoints(motion, a.intrinsics, {}, {}, {}, {}), ProjectiveICP::kSuccess);
    EXPECT_TRUE(motion.matrix == cv::Affine3f::Identity().matrix);
    EXPECT_TRUE(a.device().helpers.empty());
}

TEST(GpuProjectiveIcp, ASingularSystemEndsTheAlignment)
{
    ScriptedAlignment a;
    a.icp.setIterations({3});
    // The second system has determinant 0, so the loop stops there with one iteration left.
    a.device().script = {stepTo({0, 0, 0}, {0.01f, 0, 0}), sumsOf(cv::Matx66f::zeros(), cv::Vec6f::all(0.0f))};
    cv::Affine3f motion;
    EXPECT_EQ(a.run(motion), ProjectiveICP::kFailure);
    EXPECT_EQ(a.device().helpers.size(), 2u) << "the third iteration never runs";
    // A failed alignment leaves the motion found so far in the output, so callers must look at the
    // result before they use it.
    EXPECT_NEAR(motion.translation()[0], 0.01f, 1e-6f);
}

TEST(GpuProjectiveIcp, PyramidsThatDoNotFitTheLevelsAreRefused)
{
    ScriptedAlignment a;
    cv::Affine3f motion;
    a.icp.setIterations({1, 1, 1, 1});
    EXPECT_THROW(a.run(motion), ntk::exception) << "four levels of a three-level pyramid";

    a.icp.setIterations({1, 1});
    std::vector<DeviceBuffer2D> wider = blankPyramid(2, 16);
    // Level 1 becomes 40 pixels wide where the other images have 32.
    wider[1].create(24, 40 * 16);
    EXPECT_THROW(a.icp.alignPoints(motion, a.intrinsics, wider, a.normals, a.points, a.normals), ntk::exception)
        << "current points wider than the previous normals";
    // Depth takes 2 bytes per pixel, so a level 0 row is 128 bytes long, against 1024 for the
    // points passed in its place.
    std::vector<DeviceBuffer2D> depth = blankPyramid(2, 2);
    EXPECT_THROW(a.icp.alignDepth(motion, a.intrinsics, a.points, a.normals, depth, a.normals), ntk::exception)
        << "point images where depth images belong";
    EXPECT_TRUE(a.device().helpers.empty()) << "nothing is launched for images that do not fit";

    // With matching images the depth form runs one reduction per level and fills the records the
    // other way round: depth set, points null.
    a.device().script = {stepTo({0, 0, 0}, {0, 0, 0}), stepTo({0, 0, 0}, {0, 0, 0})};
    EXPECT_EQ(a.icp.alignDepth(motion, a.intrinsics, depth, a.normals, depth, a.normals), ProjectiveICP::kSuccess);
    ASSERT_EQ(a.device().helpers.size(), 2u);
    EXPECT_NE(a.device().helpers[0].dcurr.data, nullptr);
    EXPECT_EQ(a.device().helpers[0].vcurr.data, nullptr);
}

TEST(GpuProjectiveIcp, FramePairFormIsNotSupported)
{
    ScopedHostDevice host;
    ProjectiveICP icp;
    kfusion::cuda::FramePyramids frame;
    cv::Affine3f motion;
    try {
        icp.alignFrames(motion, kfusion::CameraIntrinsics(), frame, frame);
        // Reached only when nothing was thrown; the catch block then checks the error code and the
        // exact text of the assertion.
        FAIL() << "no error raised";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
        EXPECT_EQ(e.err, "!\"Not implemented\"");
    }
}

TEST(GpuProjectiveIcp, ReductionBufferGrowsToTheLevelAndNeverShrinks)
{
    ScopedHostDevice host;
    DeviceBuffer2D buffer;
    struct Case
    {
        int partialCount;
        bool recreated;
        int floatsPerRow;
    };
    // A row holds one partial sum per block: 640 / 32 * 480 / 8 = 20 * 60 = 1200, and for 1280 x
    // 960 it is 40 * 120 = 4800. A negative count selects the 640 x 480 size. The buffer is
    // carried from case to case, so their order matters.
    const Case cases[] = {
        {-1, true, 1200},   // a 640 x 480 image in 32 x 8 blocks
        {1200, false, 1200},
        {300, false, 1200}, // never shrinks
        {4800, true, 4800}, // 1280 x 960
        {10, false, 4800},
    };
    for (const Case& c : cases) {
        const int before = host.device().allocations();
        ComputeIcpHelper::allocateBuffer(buffer, c.partialCount);
        // A change in the device's allocation count is how the test tells a new buffer from a
        // reused one.
        EXPECT_EQ(host.device().allocations() != before, c.recreated) << c.partialCount;
        EXPECT_EQ(buffer.rows(), 28);
        EXPECT_EQ(buffer.cols<float>(), c.floatsPerRow);
    }
    DeviceBuffer2D small;
    ComputeIcpHelper::allocateBuffer(small, 3);
    EXPECT_EQ(small.cols<float>(), 27) << "room for the 27 totals at least";
}

// The whole tracker on the host device: two views of a room 2 cm and 1.5 degrees apart.
class GpuIcpOnRoom : public ::testing::TestWithParam<bool>
{
};

TEST_P(GpuIcpOnRoom, RecoversTheMotionBetweenTwoViews)
{
    const bool depthForm = GetParam();
    ScopedHostDevice host;
    const testsupport::SyntheticScene room = testsupport::SyntheticScene::texturedRoom();
    testsupport::CameraIntrinsics k;
    k.width = 320;
    k.height = 240;
    k.fx = k.fy = 262.5;
    k.cx = 159.5;
    k.cy = 119.5;
    const testsupport::SyntheticCamera previous =
        testsupport::SyntheticCamera::lookAt(k, {0.3, 0.2, 1.2}, {0.0, -0.6, -1.5});
    testsupport::SyntheticCamera current = previous;
    // The length of the shift is about 0.0197 m, and 0.026 rad is about 1.49 degrees.
    const Eigen::Isometry3d move =
        Eigen::Translation3d(0.015, -0.01, 0.008) * Eigen::AngleAxisd(0.026, Eigen::Vector3d(0.2, 1.0, 0.1).normalized());
    // Appending the inverse to the world-to-camera transform moves the camera itself by `move` in
    // world coordinates.
    current.setWorldToCamera(previous.worldToCamera() * move.inverse());

    const kfusion::CameraIntrinsics intrinsics = kinfutest::pipelineIntrinsics(k);
    // Three levels, one for each iteration count set below.
    const kinfutest::DevicePyramids prev = kinfutest::buildPyramids(room.render(previous).depth, intrinsics, 3);
    const kinfutest::DevicePyramids curr = kinfutest::buildPyramids(room.render(current).depth, intrinsics, 3);

    ProjectiveICP icp;
    icp.setIterations({10, 5, 4});
    icp.setMaxNeighborDistance(0.1f);
    icp.setMaxNeighborAngle(0.5f);
    cv::Affine3f motion;
    const int result = depthForm ? icp.alignDepth(motion, intrinsics, curr.depth, curr.normals, prev.depth, prev.normals)
                                 : icp.alignPoints(motion, intrinsics, curr.points, curr.normals, prev.points, prev.normals);
    ASSERT_EQ(result, ProjectiveICP::kSuccess);

    // The tracker returns the current camera's pose relative to the previous one, a transform from
    // current to previous camera coordinates. The known poses give the same transform to compare
    // with.
    const cv::Affine3f expected = kinfutest::pipelinePose(previous).inv() * kinfutest::pipelinePose(current);
    EXPECT_LT(kinfutest::translationError(motion, expected), 0.002);
    EXPECT_LT(kinfutest::rotationError(motion, expected), 0.1 * CV_PI / 180.0);
    // 10 + 5 + 4 reductions: the loop does not stop early once the motion has converged.
    EXPECT_EQ(host.device().reductions(), 19);
}

// false runs the point form and true the depth form.
INSTANTIATE_TEST_SUITE_P(PointAndDepthForms, GpuIcpOnRoom, ::testing::Values(false, true));

} // namespace
