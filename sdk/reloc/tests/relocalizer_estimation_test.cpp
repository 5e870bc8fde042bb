// Pose estimation against a forest trained on the box room: the depth gate, the sample and
// hypothesis schedule, the gravity and final-inlier checks at their exact limits, repeatability,
// the debug image, and the inputs that must end with the empty result instead of spinning.

#include "reloc/relocalizer/PoseEstimation.h"

#include "base/geometry/PoseHelpers.h"
#include "base/threads/ThreadPool.h"
#include "relocalizer_room.h"

#include <Eigen/Core>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace {

using namespace bv::reloc;
using relocalizer_test::RoomView;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The forest and the rendered view are built once and shared by the whole suite, so tests must not
// alter them. A test that needs other depth or gravity passes its own to estimate().
class RoomEstimation : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The raw pointer takes over ownership from the smart pointer, so TearDownTestSuite has to
        // delete it.
        s_forest = relocalizer_test::roomForest().release();
        s_view = new RoomView;
        relocalizer_test::renderRoomView(99.0, *s_view);
    }
    static void TearDownTestSuite()
    {
        delete s_forest;
        delete s_view;
    }

    // A null depth or gravity selects the shared view's own, but a null forest is passed on as
    // null, which one test relies on. The default s_forest is read at each call, so it is the
    // trained forest once the suite is set up.
    bv::RelocalizerResult estimate(const EstimationOptions& o, EstimationTrace* trace = nullptr,
                                   CameraImage* debug = nullptr, const float* gravity = nullptr,
                                   const DepthImage* depth = nullptr, const RegressionForest* forest = s_forest)
    {
        return estimatePose(forest, o, *m_pool, nullptr, depth ? *depth : s_view->depth, s_view->grey, s_view->rgb,
                            gravity ? gravity : s_view->up, debug, trace);
    }

    static RegressionForest* s_forest;
    static RoomView* s_view;
    // Not static: gtest constructs a new fixture object for each test, so each one starts with its
    // own pool.
    bv::ThreadPool::Ptr m_pool = bv::ThreadPool::create("relocalizer_test_pool", 3);
};

RegressionForest* RoomEstimation::s_forest = nullptr;
RoomView* RoomEstimation::s_view = nullptr;

// Compares bits, not values: 0 and -0 count as different, and NaNs with equal bits count as the
// same.
bool samePose(const Pose3f& a, const Pose3f& b) { return std::memcmp(a.m, b.m, sizeof(a.m)) == 0; }

TEST_F(RoomEstimation, FindsTheViewAndRepeatsBitForBit)
{
    EstimationTrace trace;
    // This run fills a trace and the second does not, so the bitwise comparison also shows that
    // tracing leaves the result unchanged. Later tests depend on this repeatability when they move
    // a limit by one step and expect the same winner.
    const bv::RelocalizerResult first = estimate(relocalizer_test::roomEstimation(), &trace);
    ASSERT_FALSE(first.cameraPose.hasNaN());
    EXPECT_EQ(first.sensorCode, 1);
    EXPECT_EQ(first.key, -1);
    EXPECT_EQ(first.timestamp, 100.0);
    // The estimate relative to the true pose; elements 9 to 11 hold the translation, which must
    // stay under 5 cm.
    const Pose3f d = s_view->pose.inversed() * first.cameraPose;
    EXPECT_LT(std::hypot(d.m[9], d.m[10], d.m[11]), 0.05f);
    const bv::RelocalizerResult second = estimate(relocalizer_test::roomEstimation());
    EXPECT_TRUE(samePose(first.cameraPose, second.cameraPose));
}

TEST_F(RoomEstimation, SampleCountAndHypothesesHalvingPerRound)
{
    EstimationOptions o = relocalizer_test::roomEstimation();
    o.hypothesisCount = 1024;
    o.batchSize = 500;
    // Above the ten rounds that 1024 hypotheses need to halve down to one, so this cap does not
    // end the race.
    o.maxRounds = 12;
    // If failed hypotheses were dropped, the counts per round would depend on the data and could
    // not be listed exactly.
    o.dropFailedHypotheses = false;
    o.averagingMinHypotheses = 2;
    o.averagingMaxHypotheses = 1; // never
    o.addGravityVariant = false;
    EstimationTrace trace;
    estimate(o, &trace);
    // Ten rounds with a batch of 500 each.
    EXPECT_EQ(trace.sampleCount, 5000u);
    const std::vector<size_t> halving = {1024, 512, 256, 128, 64, 32, 16, 8, 4, 2};
    EXPECT_EQ(trace.hypothesesPerRound, halving);
    EXPECT_EQ(trace.hypothesesLeft, 1u);
    // Averages and gravity variants join the race.
    o.averagingMaxHypotheses = 1024;
    o.addGravityVariant = true;
    estimate(o, &trace);
    ASSERT_GE(trace.hypothesesPerRound.size(), 2u);
    // Half of the 1024 go on, and two added hypotheses join them. The trace is the one used above,
    // so this also needs each run to start its record afresh.
    EXPECT_EQ(trace.hypothesesPerRound[1], 512u + 2u);
}

TEST_F(RoomEstimation, DepthGateNeedsHalfThePixelsStrictlyInRange)
{
    const int32_t w = s_view->depth.width, h = s_view->depth.height;
    // The first half of the pixels is set to a depth inside the range and the rest to NaN, so the
    // gate passes with no pixel to spare.
    DepthImage half;
    half.assign(s_view->depth);
    for (int32_t i = 0; i < w * h; ++i)
        *half.pixelAt(i % w, i / w) = i < w * h / 2 ? 1500.0f : NAN;
    EstimationTrace trace;
    estimate(relocalizer_test::roomEstimation(), &trace, nullptr, nullptr, &half);
    EXPECT_TRUE(trace.passedDepthGate);

    // One of them exactly at the lower bound does not count: the gate closes.
    *half.pixelAt(0, 0) = 300.0f;
    CameraImage debug;
    debug.allocate(7, 5, 4);
    // The odd size and the fill pattern make a write visible: when the gate closes, the debug
    // image must be neither resized nor cleared. A rejection later in the estimation does clear
    // it.
    std::memset(debug.pixels.data(), 0x5A, debug.pixels.size());
    const bv::RelocalizerResult r = estimate(relocalizer_test::roomEstimation(), &trace, &debug, nullptr, &half);
    EXPECT_FALSE(trace.passedDepthGate);
    EXPECT_EQ(r.sensorCode, -1);
    EXPECT_TRUE(r.cameraPose.hasNaN());
    // The empty result still carries the frame's time.
    EXPECT_EQ(r.timestamp, 100.0);
    EXPECT_EQ(debug.width, 7);
    EXPECT_EQ(debug.pixels.data()[0], 0x5A);
}

// The angle the gravity check measures for a pose: the scene's up axis in the camera against g.
double gravityAngle(const Pose3f& pose, const float g[3])
{
    // This repeats the check's arithmetic, orthonormalised rotation included, because the test
    // below sets limits only a float step away from the angle found here.
    BVMatrix3<float> r;
    std::copy(pose.m, pose.m + 9, r.m);
    orthonormalizeRotation3f(r);
    // The transposed rotation takes the scene's y axis into the camera, where g is given.
    const Eigen::Vector3f up = Eigen::Map<const Eigen::Matrix3f>(r.m).transpose() * Eigen::Vector3f::UnitY();
    // Rounding can push the dot product of two unit vectors just past 1, where acos would return
    // NaN.
    const double dot = std::clamp(double(up.dot(Eigen::Vector3f(g[0], g[1], g[2]))), -1.0, 1.0);
    return std::acos(dot) * 57.29577951308232;
}

TEST_F(RoomEstimation, GravityCheckKeepsTheExactLimitAndIsSkippedWithoutGravity)
{
    EstimationOptions o = relocalizer_test::roomEstimation();
    // The gravity-aligned variant would match the measured direction exactly; without it the
    // winner keeps the small angle to the tilted measurement below.
    o.addGravityVariant = false;
    // A measured up direction tilted a little from the truth.
    float tilted[3] = {s_view->up[0] + 0.03f, s_view->up[1], s_view->up[2] - 0.02f};
    // The dot product is the cosine of the angle only for unit vectors, so the altered direction
    // is scaled back to length 1.
    const float norm = std::sqrt(tilted[0] * tilted[0] + tilted[1] * tilted[1] + tilted[2] * tilted[2]);
    for (float& v : tilted)
        v /= norm;
    // A wide limit lets the winner through, so that its angle can be measured and used as the
    // limit.
    o.maxGravityAngle = 90.0f;
    const bv::RelocalizerResult free = estimate(o, nullptr, nullptr, tilted);
    ASSERT_FALSE(free.cameraPose.hasNaN());
    const double angle = gravityAngle(free.cameraPose, tilted);
    ASSERT_GT(angle, 0.1);
    // The limit is a float but the angle a double. If the conversion rounds down, the limit falls
    // below the angle and would reject it, so it is raised by one float step.
    float limit = float(angle);
    if (double(limit) < angle)
        limit = std::nextafter(limit, 90.0f);
    o.maxGravityAngle = limit;
    EstimationTrace trace;
    EXPECT_FALSE(estimate(o, &trace, nullptr, tilted).cameraPose.hasNaN());
    EXPECT_FALSE(trace.rejectedByGravity);
    // Now a float just below the angle, with which the same winner must be turned down.
    o.maxGravityAngle = std::nextafter(float(angle), 0.0f);
    if (double(o.maxGravityAngle) >= angle)
        o.maxGravityAngle = std::nextafter(o.maxGravityAngle, 0.0f);
    const bv::RelocalizerResult rejected = estimate(o, &trace, nullptr, tilted);
    EXPECT_TRUE(rejected.cameraPose.hasNaN());
    EXPECT_TRUE(trace.rejectedByGravity);
    // The code stays 1 although the pose is NaN, while input refused before sampling gives -1.
    // Whether a pose was found must be read from the pose itself.
    EXPECT_EQ(rejected.sensorCode, 1);

    // No gravity: no check, even with no angle allowed (the features then read the frame
    // unrolled, which this forest, trained with the room's roll, answers worse).
    o.maxGravityAngle = 0.0f;
    o.minFinalInliers = 0;
    // Null would select the view's own gravity in estimate(), so missing gravity has to be passed
    // as NaN values.
    const float none[3] = {kNaN, kNaN, kNaN};
    estimate(o, &trace, nullptr, none);
    EXPECT_FALSE(trace.rejectedByGravity);
    // The same zero limit with gravity present does reject, which shows that the run before it
    // skipped the check.
    estimate(o, &trace, nullptr, tilted);
    EXPECT_TRUE(trace.rejectedByGravity);
}

TEST_F(RoomEstimation, FinalInliersMustExceedTheMinimum)
{
    EstimationOptions o = relocalizer_test::roomEstimation();
    o.minFinalInliers = 0;
    EstimationTrace trace;
    ASSERT_FALSE(estimate(o, &trace).cameraPose.hasNaN());
    // Saved now because the later runs overwrite the trace.
    const uint32_t inliers = trace.finalInliers;
    // Also keeps the unsigned inliers - 1 below from wrapping around.
    ASSERT_GT(inliers, 10u);
    // The count must be strictly greater: a minimum equal to the count rejects, and one less
    // accepts.
    o.minFinalInliers = inliers;
    EXPECT_TRUE(estimate(o, &trace).cameraPose.hasNaN());
    o.minFinalInliers = inliers - 1;
    EXPECT_FALSE(estimate(o, &trace).cameraPose.hasNaN());
}

TEST_F(RoomEstimation, DebugImageShowsInliersByDepthAgreementAndClearsOnRejection)
{
    CameraImage debug;
    // Smaller than the depth image on purpose: an accepted estimate has to resize it to the
    // depth's size.
    debug.allocate(3, 3, 4);
    EstimationOptions o = relocalizer_test::roomEstimation();
    ASSERT_FALSE(estimate(o, nullptr, &debug).cameraPose.hasNaN());
    ASSERT_EQ(debug.width, s_view->depth.width);
    ASSERT_EQ(debug.height, s_view->depth.height);
    std::set<uint32_t> colours;
    size_t green = 0;
    for (int32_t y = 0; y < debug.height; ++y)
        for (int32_t x = 0; x < debug.width; ++x) {
            uint32_t v;
            // Rows are reached through the stride, which may exceed four bytes times the width.
            std::memcpy(&v, debug.pixels.data() + y * debug.stride + 4 * x, 4);
            colours.insert(v);
            green += v == 0xff00ff00u;
        }
    // Zero is a pixel with nothing drawn on it. Going through the set reports an unexpected colour
    // once, not once per pixel.
    for (uint32_t v : colours)
        EXPECT_TRUE(v == 0 || v == 0xff00ff00u || v == 0xff00ffffu || v == 0xff0000ffu) << std::hex << v;
    EXPECT_GT(green, 81u);
    // A rejected estimate clears the image and draws nothing.
    o.minFinalInliers = 1000000;
    // The image still holds the accepted run's drawing, so all zeros can only come from clearing
    // it.
    EXPECT_TRUE(estimate(o, nullptr, &debug).cameraPose.hasNaN());
    EXPECT_TRUE(std::all_of(debug.pixels.data(), debug.pixels.data() + debug.pixels.size(),
                            [](uint8_t b) { return b == 0; }));
}

TEST_F(RoomEstimation, HopelessInputEndsWithTheEmptyResult)
{
    const EstimationOptions o = relocalizer_test::roomEstimation();
    // Not null but without trees, which is a separate case from having no forest.
    RegressionForest empty;
    RegressionForest undescendable;
    undescendable.trees.resize(2);
    for (TreeNode& tree : undescendable.trees) {
        tree.split = std::make_shared<SplitFeature>();
        tree.split->kind = ColorPair; // no children: every descent stops
    }
    DepthImage noDepth;
    noDepth.assign(s_view->depth);
    for (int32_t y = 0; y < noDepth.height; ++y)
        for (int32_t x = 0; x < noDepth.width; ++x)
            *noDepth.pixelAt(x, y) = NAN;
    struct Case {
        const char* name;
        const RegressionForest* forest;
        const DepthImage* depth;
    };
    // A null depth here means the shared view's, so the first three cases fail because of the
    // forest alone and the last because of the depth alone.
    for (const Case& c : {Case{"no forest", nullptr, nullptr}, Case{"a forest without trees", &empty, nullptr},
                          Case{"an undescendable forest", &undescendable, nullptr},
                          Case{"no depth", s_forest, &noDepth}}) {
        SCOPED_TRACE(c.name);
        EstimationTrace trace;
        const bv::RelocalizerResult r = estimate(o, &trace, nullptr, nullptr, c.depth, c.forest);
        EXPECT_EQ(r.sensorCode, -1);
        EXPECT_TRUE(r.cameraPose.hasNaN());
        // None of these inputs may yield even one sample; a loop that waited for samples would
        // never end.
        EXPECT_EQ(trace.sampleCount, 0u);
    }
}

TEST_F(RoomEstimation, NoRigidTripleEndsWithoutAPose)
{
    // A tolerance no triple of noisy points meets: every hypothesis gives up with a NaN pose.
    EstimationOptions o = relocalizer_test::roomEstimation();
    o.rigidityTolerance = 1e-12f;
    EstimationTrace trace;
    const bv::RelocalizerResult r = estimate(o, &trace);
    // Samples were drawn, so this run gets past the exits tested above and fails only when poses
    // are formed from them.
    EXPECT_GT(trace.sampleCount, 0u);
    EXPECT_TRUE(r.cameraPose.hasNaN());
}

} // namespace
