// The dense aligner on the textured room: accuracy on small motions, the motion limits, the
// failure of an empty sample set, the conditioning and consistency tests, and the twist map.

#include "DenseFrameFixtures.h"

#include "tracking/dense/alignment/DenseAligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using densetest::buildFrame;
using densetest::rotationAndTranslation;
using densetest::rotationDegrees;
using densetest::translationLength;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int32_t kLevels = 3;

// The frames of the room seen from two camera poses (camera to world).
struct Pair
{
    DenseTrackingFrame live, reference;
    Pose3f truth; // live camera to reference camera

    Pair(const Pose3f& referencePose, const Pose3f& livePose, bool sensorFaults = true,
         uint32_t seed = 1)
    {
        kvtest::RoomFrameOptions options;
        options.noise = options.quantise = options.edgeHoles = sensorFaults;
        kvtest::RoomRgbdFrame a, b;
        options.seed = seed;
        kvtest::renderRoomFrame(a, referencePose, options);
        options.seed = seed + 1;
        kvtest::renderRoomFrame(b, livePose, options);
        buildFrame(reference, a.depth, kLevels);
        buildFrame(live, b.depth, kLevels);
        truth = referencePose.inversed() * livePose;
    }
};

struct Result
{
    bool ok;
    Pose3f pose;
};

// The loop-closure pair check's arguments, with the limits and the consistency thresholds given.
Result alignPair(DenseAligner& aligner, Pair& pair, bool tight, float consistentFraction = kNaN,
                 float consistentRatio = kNaN, float rotationRatio = 0.0f,
                 float translationRatio = 0.0f, const Pose3f& initial = Pose3f::identity())
{
    Result r{false, Pose3f()};
    r.pose.m[0] = 42.0f; // marks an untouched output
    r.ok = aligner.align(pair.live, pair.reference, r.pose, initial, tight, 0.6f, 2000, true, 0,
                         rotationRatio, translationRatio, consistentFraction, consistentRatio);
    return r;
}

// The error of an estimate against the truth: degrees and metres.
void expectClose(const Pose3f& estimate, const Pose3f& truth, double degrees, double metres,
                 const std::string& what)
{
    const Pose3f error = estimate.inversed() * truth;
    EXPECT_LT(rotationDegrees(error), degrees) << what;
    EXPECT_LT(translationLength(error), metres) << what;
}

} // namespace

TEST(DenseAligner, AlignsRoomPairsThreeCentimetresAndTwoDegreesApart)
{
    struct Case {
        double orbitDegrees;
        Pose3f motion;
    } cases[] = {
        {0.0, rotationAndTranslation(2.0, 0, 1, 0, 0.03f, 0, 0)},
        {25.0, rotationAndTranslation(2.0, 1, 0, 0, 0, 0.03f, 0)},
        {50.0, rotationAndTranslation(2.0, 0, 0, 1, 0, 0, 0.03f)},
        {75.0, rotationAndTranslation(2.0, 0.6, 0.8, 0, 0.0212f, 0, -0.0212f)},
    };
    // The sensor's noise moves single results along the scene's weakest mode (a turn about the
    // sphere's centre, which the sphere cannot see): the median of three noise draws is judged.
    constexpr int kDraws = 3;
    DenseAligner aligner({20, 20, 20});
    for (const Case& c : cases) {
        const Pose3f reference = kvtest::roomOrbitPose(c.orbitDegrees);
        std::vector<double> degrees, metres;
        for (int draw = 0; draw < kDraws; ++draw) {
            Pair pair(reference, reference * c.motion, true, uint32_t(1 + 2 * draw));
            const Result r = alignPair(aligner, pair, false, 0.3f, 0.6f, 0.003f, 0.01f);
            ASSERT_TRUE(r.ok) << c.orbitDegrees << " draw " << draw;
            EXPECT_GT(aligner.lastIterations, 0);
            const Pose3f error = r.pose.inversed() * pair.truth;
            degrees.push_back(rotationDegrees(error));
            metres.push_back(translationLength(error));
        }
        std::sort(degrees.begin(), degrees.end());
        std::sort(metres.begin(), metres.end());
        EXPECT_LT(degrees[kDraws / 2], 0.1) << c.orbitDegrees;
        EXPECT_LT(metres[kDraws / 2], 0.002) << c.orbitDegrees;
        // No draw strays far.
        EXPECT_LT(degrees.back(), 0.3) << c.orbitDegrees;
        EXPECT_LT(metres.back(), 0.005) << c.orbitDegrees;
    }
    EXPECT_EQ(aligner.alignCount, 4 * kDraws);
}

TEST(DenseAligner, MotionLimitsAndFailures)
{
    // A view into the room's corner (three walls), where large motions still converge once the
    // depth gate is opened up.
    const Pose3f corner = [] {
        Pose3f p = Pose3f::identity();
        const BVVector3<float> eye{0.6f, 0.3f, -0.6f};
        const float d[3] = {0.6f, 0.9f, -0.6f};
        const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const float f[3] = {d[0] / n, d[1] / n, d[2] / n};
        // right = forward × up(world y), down = forward × right
        float r[3] = {f[1] * 0 - f[2] * 1, f[2] * 0 - f[0] * 0, f[0] * 1 - f[1] * 0};
        const float rn = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
        for (float& v : r)
            v /= rn;
        const float down[3] = {f[1] * r[2] - f[2] * r[1], f[2] * r[0] - f[0] * r[2], f[0] * r[1] - f[1] * r[0]};
        for (int k = 0; k < 3; ++k) {
            p.r(k, 0) = r[k];
            p.r(k, 1) = down[k];
            p.r(k, 2) = f[k];
        }
        p.m[9] = eye.x;
        p.m[10] = eye.y;
        p.m[11] = eye.z;
        return p;
    }();
    struct Case {
        const char* name;
        Pose3f motion;
        bool tight;
        bool ok;
    } cases[] = {
        {"12 degrees, normal limits", rotationAndTranslation(12.0, 0, 0, 1, 0, 0, 0), false, true},
        {"12 degrees, tight limits", rotationAndTranslation(12.0, 0, 0, 1, 0, 0, 0), true, false},
        {"0.35 m, normal limits", rotationAndTranslation(0.0, 0, 0, 1, 0, 0, -0.35f), false, false},
        {"0.35 m, tight limits", rotationAndTranslation(0.0, 0, 0, 1, 0, 0, -0.35f), true, true},
    };
    for (const Case& c : cases) {
        Pair pair(corner, corner * c.motion, false);
        DenseAligner aligner({20, 20, 20});
        aligner.noiseConstant = 1.0f;
        const Result r = alignPair(aligner, pair, c.tight);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        if (r.ok)
            expectClose(r.pose, pair.truth, 0.2, 0.005, c.name);
        else
            EXPECT_EQ(r.pose.m[0], 42.0f) << c.name << ": a failure leaves the output untouched";
    }

    // No live sample: the first iteration finds a singular system.
    Pair pair(corner, corner, false);
    DepthImage empty;
    densetest::makeFlatDepth(empty, kvtest::roomCameraIntrinsics(), kNaN);
    buildFrame(pair.live, empty, kLevels);
    DenseAligner aligner({20, 20, 20});
    const Result r = alignPair(aligner, pair, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(aligner.lastIterations, 0);
    EXPECT_EQ(r.pose.m[0], 42.0f);

    // Depth without a shift model (known only in millimetres) aligns as shifts of the default
    // model, for either kernel: a frame onto itself stays where it is.
    kvtest::RoomRgbdFrame frame;
    kvtest::renderRoomFrame(frame, corner);
    frame.depth.shiftModel = ShiftModel{kNaN, kNaN, kNaN};
    for (int32_t robustKind : {0, 2}) {
        SCOPED_TRACE(robustKind);
        Pair unmodelled(corner, corner, false);
        buildFrame(unmodelled.live, frame.depth, kLevels);
        buildFrame(unmodelled.reference, frame.depth, kLevels);
        Pose3f out = Pose3f::identity();
        ASSERT_TRUE(aligner.align(unmodelled.live, unmodelled.reference, out, Pose3f::identity(),
                                  false, 0.6f, 2000, false, robustKind, 0, 0, kNaN, kNaN));
        EXPECT_LT(std::fabs(out.m[9]) + std::fabs(out.m[10]) + std::fabs(out.m[11]), 1e-3f);
        EXPECT_NEAR(out.m[0], 1.0f, 1e-4f);
    }
}

TEST(DenseAligner, TwoSmallIncrementsInARowEndALevel)
{
    // A frame aligned onto a copy of itself: every increment is small, so each level ends at its
    // second iteration, which is not counted.
    const Pose3f pose = kvtest::roomOrbitPose(60.0);
    Pair pair(pose, pose);
    kvtest::RoomRgbdFrame frame;
    kvtest::renderRoomFrame(frame, pose);
    buildFrame(pair.live, frame.depth, kLevels);
    buildFrame(pair.reference, frame.depth, kLevels);
    DenseAligner aligner({20, 20, 20});
    const Result r = alignPair(aligner, pair, true);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(aligner.lastIterations, kLevels);
    EXPECT_LT(rotationDegrees(r.pose), 0.01);
    EXPECT_LT(translationLength(r.pose), 1e-4);
    // Levels without iterations are skipped; the conditioning test still runs on the finest.
    DenseAligner fineOnly({2, 0, 0});
    EXPECT_TRUE(alignPair(fineOnly, pair, true).ok);
    EXPECT_EQ(fineOnly.lastIterations, 1);
    EXPECT_FALSE(alignPair(fineOnly, pair, true, kNaN, kNaN, 1.01f, 0.0f).ok);
}

TEST(DenseAligner, ConsistencyAndConditioningTests)
{
    const Pose3f reference = kvtest::roomOrbitPose(40.0);
    const Pose3f motion = rotationAndTranslation(1.0, 0, 1, 0, 0.01f, 0, 0);
    struct Case {
        const char* name;
        float fraction, ratio, rotationRatio, translationRatio;
        bool ok;
    } cases[] = {
        {"both consistency thresholds NaN skip the pass", kNaN, kNaN, 0, 0, true},
        {"a reachable ratio", kNaN, 0.5f, 0, 0, true},
        {"an unreachable ratio", kNaN, 1.01f, 0, 0, false},
        {"an unreachable fraction", 1.01f, kNaN, 0, 0, false},
        {"a reachable fraction", 0.3f, kNaN, 0, 0, true},
        {"an unreachable rotation eigen ratio", kNaN, kNaN, 1.01f, 0, false},
        {"an unreachable translation eigen ratio", kNaN, kNaN, 0, 1.01f, false},
    };
    for (const Case& c : cases) {
        Pair pair(reference, reference * motion);
        DenseAligner aligner({10, 10, 10});
        const Result r = alignPair(aligner, pair, false, c.fraction, c.ratio, c.rotationRatio,
                                   c.translationRatio);
        EXPECT_EQ(r.ok, c.ok) << c.name;
    }
}

TEST(DenseAligner, WellConditionedByEigenvalueRatios)
{
    DenseAligner aligner({1});
    double H[36] = {};
    const double diagonal[6] = {4, 2, 1, 10, 5, 0.5};
    for (int i = 0; i < 6; ++i)
        H[i * 6 + i] = diagonal[i];
    // Rotation block ratio 0.25, translation block 0.05.
    EXPECT_TRUE(aligner.isWellConditioned(H, false, 0.2f, 0.04f));
    EXPECT_FALSE(aligner.isWellConditioned(H, false, 0.3f, 0.04f));
    EXPECT_FALSE(aligner.isWellConditioned(H, false, 0.2f, 0.06f));
    EXPECT_TRUE(aligner.isWellConditioned(H, false, 0.0f, 0.0f));
    EXPECT_TRUE(std::isnan(aligner.largestEigenvalue));
    EXPECT_TRUE(aligner.isWellConditioned(H, true, 0.0f, 0.01f));
    EXPECT_FLOAT_EQ(aligner.largestEigenvalue, 10.0f);
    EXPECT_FLOAT_EQ(aligner.smallestEigenvalue, 0.5f);
}

TEST(DenseAligner, PoseFromTwistIsTheMatrixExponential)
{
    const float angle = 0.3f;
    const float rotation[6] = {0, 0, angle, 0, 0, 0};
    const Pose3f r = poseFromTwist(rotation);
    EXPECT_NEAR(r.r(0, 0), std::cos(angle), 1e-6);
    EXPECT_NEAR(r.r(1, 0), std::sin(angle), 1e-6);
    EXPECT_NEAR(r.r(0, 1), -std::sin(angle), 1e-6);
    EXPECT_NEAR(r.m[9], 0.0f, 1e-7);
    const float translation[6] = {0, 0, 0, 0.1f, -0.2f, 0.3f};
    const Pose3f t = poseFromTwist(translation);
    EXPECT_FLOAT_EQ(t.m[9], 0.1f);
    EXPECT_FLOAT_EQ(t.m[10], -0.2f);
    EXPECT_FLOAT_EQ(t.m[11], 0.3f);
    EXPECT_FLOAT_EQ(t.r(2, 2), 1.0f);
    // A screw: rotation about z with translation along x bends the path: exp gives
    // t = (sin θ / θ · tx, (1 − cos θ) / θ · tx, 0).
    const float screw[6] = {0, 0, angle, 1.0f, 0, 0};
    const Pose3f s = poseFromTwist(screw);
    EXPECT_NEAR(s.m[9], std::sin(angle) / angle, 1e-6);
    EXPECT_NEAR(s.m[10], (1 - std::cos(angle)) / angle, 1e-6);
}
