// Photometric alignment of RGB-D tracking frames: identical frames, a known motion in the room,
// the overlap limits and the degenerate step.

#include "RgbdFixtures.h"

#include "tracking/dense/variants/rgbd/PhotometricAligner.h"
#include "tracking/dense/variants/rgbd/RgbdTrackerConfig.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace bv;
using rgbdtest::RgbdInput;

namespace {

// The order matters: build fills the frame, initLevels sets up its pyramid, and prepare comes
// last. The tests prepare only the reference; the live frame is passed to the aligner without it.
// The input must already hold its intensity image, since its metadata is read here.
void buildFrame(RgbdTrackingFrame& frame, const RgbdTrackerConfig& config, RgbdInput& input, bool prepare)
{
    const KV::Intrinsics in = input.depth.metadata.intrinsics;
    frame.build(RgbdFrameSettings::from(config), input.depth, input.intensity, in,
                input.intensity->metadata.intrinsics, config.levelCount());
    frame.initLevels();
    if (prepare)
        frame.prepare();
}

Pose3f roomPose(double degrees, float lift = 0.0f)
{
    Pose3f p = kvtest::roomOrbitPose(degrees);
    // m[9] to m[11] hold the translation, so this shifts the camera along the second world axis
    // and leaves its rotation as it was.
    p.m[10] += lift;
    return p;
}

} // namespace

TEST(PhotometricAligner, IdenticalTexturedFramesStayAtIdentityAndConverge)
{
    RgbdTrackerConfig config;
    RgbdInput a, b;
    rgbdtest::roomInput(a, roomPose(20.0), 1.0);
    // The same pose as the first input with only a later time, so the right answer is exactly
    // identity and the tolerances below cover numerical noise alone.
    rgbdtest::roomInput(b, roomPose(20.0), 1.1);
    RgbdTrackingFrame reference, live;
    buildFrame(reference, config, a, true);
    buildFrame(live, config, b, false);
    PhotometricAligner aligner(&config);
    Pose3f E;
    const AlignmentResult result = aligner.align(reference, live, Pose3f::identity(), E);
    EXPECT_TRUE(result.ran);
    EXPECT_TRUE(result.converged);
    EXPECT_DOUBLE_EQ(result.sigma, 0.25);
    EXPECT_LT(rgbdtest::rotationDegrees(E), 1e-3);
    EXPECT_LT(rgbdtest::translationLength(E), 1e-4);
    EXPECT_GT(result.validFraction, 0.9f);
    EXPECT_NEAR(result.meanDepth, reference.meanDepth, 0.5);
}

TEST(PhotometricAligner, RecoversASmallMotionInTheRoom)
{
    RgbdTrackerConfig config;
    RgbdInput a, b;
    const Pose3f refPose = roomPose(20.0);
    // 1.5 degrees further along the orbit and 0.02 higher, so rotation and translation both have
    // to be recovered.
    const Pose3f livePose = roomPose(21.5, 0.02f);
    rgbdtest::roomInput(a, refPose, 1.0, true);
    rgbdtest::roomInput(b, livePose, 1.033, true);
    RgbdTrackingFrame reference, live;
    buildFrame(reference, config, a, true);
    buildFrame(live, config, b, false);
    PhotometricAligner aligner(&config);
    Pose3f E;
    const AlignmentResult result = aligner.align(reference, live, Pose3f::identity(), E);
    ASSERT_TRUE(result.ran);
    // E is live-from-reference: livePose⁻¹ · refPose.
    const Pose3f truth = livePose.inversed() * refPose;
    // This product is identity when E equals the truth, so its rotation and translation are what
    // is left of the error.
    const Pose3f error = truth.inversed() * E;
    EXPECT_LT(rgbdtest::rotationDegrees(error), 0.2);
    EXPECT_LT(rgbdtest::translationLength(error), 0.01);
    // The true motion is over 0.03 long, three times the error allowed above, so an aligner that
    // stayed at identity would not pass.
    EXPECT_GT(rgbdtest::translationLength(truth), 0.03);
}

// The expected flags are derived from the measured valid fraction, not from the angle. A fraction
// of 0.3, for example, must pass a normal step but count as low overlap on the last iteration.
// Only the turns of 0 and 70 degrees have their fraction pinned down.
TEST(PhotometricAligner, OverlapLimitsStopTheAlignment)
{
    RgbdTrackerConfig config;
    RgbdInput a, b;
    rgbdtest::roomInput(a, roomPose(20.0), 1.0);
    rgbdtest::roomInput(b, roomPose(20.0), 1.1);
    RgbdTrackingFrame reference, live;
    buildFrame(reference, config, a, true);
    buildFrame(live, config, b, false);
    PhotometricAligner aligner(&config);
    // Turns about the camera's y axis move the points sideways out of view.
    for (const float turn : {0.0f, 24.0f, 70.0f}) {
        const float a2 = turn * float(M_PI) / 180.0f;
        Pose3f E = Pose3f::identity();
        E.r(0, 0) = std::cos(a2);
        E.r(0, 2) = std::sin(a2);
        E.r(2, 0) = -std::sin(a2);
        E.r(2, 2) = std::cos(a2);
        AlignmentIteration normal;
        normal.level = 0;
        normal.finestLevel = true;
        // A copy that differs only in lastIteration, so any difference between the two results
        // comes from the stricter limit of 0.4 instead of 0.2.
        AlignmentIteration final = normal;
        final.lastIteration = true;
        const AlignmentResult r1 = aligner.step(reference, live, E, normal);
        const AlignmentResult r2 = aligner.step(reference, live, E, final);
        // One fraction serves both checks, because both steps use the same frames and the same
        // pose.
        const float f = r1.validFraction;
        EXPECT_EQ(r1.lowOverlap, f < 0.2f) << turn;
        EXPECT_EQ(r2.lowOverlap, f < 0.4f) << turn;
        EXPECT_EQ(r1.ok, !r1.lowOverlap) << turn;
        if (turn == 0.0f) {
            EXPECT_GT(f, 0.9f);
        } else if (turn == 70.0f) {
            EXPECT_LT(f, 0.2f);
        }
    }
    // A whole alignment from far outside stops without a result.
    Pose3f far = Pose3f::identity();
    far.m[9] = 5.0f;
    Pose3f E;
    const AlignmentResult result = aligner.align(reference, live, far, E);
    EXPECT_FALSE(result.ran);
    EXPECT_TRUE(result.lowOverlap);
    // E holds the start pose although no iteration succeeded, so a caller has to look at ran and
    // not at E to know whether there is a result.
    EXPECT_EQ(E.m[9], 5.0f);
}

TEST(PhotometricAligner, FewerThanTwoValidResidualsFailTheStep)
{
    RgbdTrackerConfig config;
    // With both limits at zero the low-overlap stop cannot end the alignment first, which leaves
    // the lack of residuals as the cause of failure.
    config.minOverlap = config.minOverlapFinal = 0.0f;
    RgbdInput a, b;
    // One valid depth pixel (with its diagonal neighbours, so that it is selected).
    const KV::Intrinsics in = rgbdtest::pinhole(40, 30, 40.0f);
    rgbdtest::makeInput(a, in, 1.0,
                        [](int32_t x, int32_t y) { return std::abs(x - 20) <= 1 && std::abs(y - 15) <= 1 ? 1000.0f : NAN; },
                        rgbdtest::texture);
    rgbdtest::makeInput(b, in, 1.1, [](int32_t, int32_t) { return 1000.0f; }, rgbdtest::texture);
    // A single level with three iterations. It is set before buildFrame, which takes the level
    // count from the config.
    config.iterationsPerLevel = {3};
    // Keeps the point selection free of random choice, so the few points present are the same in
    // each run.
    config.randomSubsampling = false;
    RgbdTrackingFrame reference, live;
    buildFrame(reference, config, a, true);
    buildFrame(live, config, b, false);
    // Checks the setup: the 3 × 3 patch of valid depth must leave no more than four selected
    // points, or the test would not reach the case it is about.
    ASSERT_LE(reference.levels[0].pointCount, 4);
    PhotometricAligner aligner(&config);
    Pose3f E;
    const AlignmentResult result = aligner.align(reference, live, Pose3f::identity(), E);
    EXPECT_FALSE(result.ran);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.sigma, 0.0);
}

TEST(PhotometricAligner, RotationPriorPullsTowardsThePredictedOrientation)
{
    RgbdTrackerConfig config;
    config.useRotationPrior = true;
    RgbdInput a, b;
    rgbdtest::roomInput(a, roomPose(20.0), 1.0);
    rgbdtest::roomInput(b, roomPose(20.0), 1.1);
    RgbdTrackingFrame reference, live;
    buildFrame(reference, config, a, true);
    buildFrame(live, config, b, false);
    PhotometricAligner aligner(&config);
    // With the reference at identity and an identity estimate, the predicted orientation is itself
    // the whole deviation: 1 degree.
    aligner.referencePose = Pose3f::identity();
    // Predicted: 1 degree about z from the reference orientation.
    const float h = 0.5f * float(M_PI) / 180.0f;
    // A quaternion with the scalar part last, built from half the angle: sin and cos of 0.5
    // degrees describe a turn of 1 degree about z.
    aligner.predictedOrientation[0] = 0;
    aligner.predictedOrientation[1] = 0;
    aligner.predictedOrientation[2] = std::sin(h);
    aligner.predictedOrientation[3] = std::cos(h);
    AlignmentIteration it;
    // The images are identical, so the gradient about z comes almost entirely from the prior: 10⁴
    // · 1 · 0.573 / 0.01, about 5.73 · 10⁵. The margin of 5 · 10³ is below one percent of that,
    // and the absolute value leaves the sign open.
    const AlignmentResult r = aligner.step(reference, live, Pose3f::identity(), it);
    ASSERT_TRUE(r.ok);
    // θ = 1 degree; its derivative about z is ±1 degree per 0.01 rad step, scaled by 10⁴.
    EXPECT_NEAR(std::fabs(r.gRotation[2]), 1e4 * 1.0 * (0.01 * 180.0 / M_PI) / 0.01, 5e3);
    // Entry 3 lies past the three rotation entries and must stay exactly zero, as must the first
    // entry of HImu.
    EXPECT_EQ(r.gRotation[3], 0.0);
    EXPECT_EQ(r.HImu[0], 0.0);
}
