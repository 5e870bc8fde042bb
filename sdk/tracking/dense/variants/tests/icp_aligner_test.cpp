// Point-to-plane ICP: association tolerances and depth limits, sampling, the 32-bit sample index,
// weighting, and recovering known motions between room frames with the motion limits.

#include "IcpFixtures.h"

#include "tracking/dense/variants/icp/DepthNormalEstimator.h"
#include "tracking/dense/variants/icp/IcpAligner.h"
#include "tracking/dense/variants/icp/IcpFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using bv::IcpAligner;
using bv::IcpFrame;

namespace {

KV::Intrinsics smallCamera() { return KV::Intrinsics(64, 48, 60.0f, 60.0f, 32.0f, 24.0f, 0, 0, 0, 0, 0); }

// Normals facing the camera everywhere.
NormalImage facingNormals(int32_t w, int32_t h)
{
    NormalImage normals;
    normals.width = w;
    normals.height = h;
    normals.values.assign(size_t(w) * h * 3, 0.0f);
    for (size_t i = 0; i < normals.values.size(); i += 3)
        normals.values[i + 2] = -1.0f;
    return normals;
}

// A flat reference (rendered form) and a flat live frame, both prepared, one level.
struct FlatPair {
    IcpFrame reference;
    IcpFrame live;
    FlatPair(const KV::Intrinsics& in, float referenceMm, float liveMm, float fraction = 1.0f, int32_t minSamples = 0)
    {
        DepthImage ref, liveDepth;
        icptest::makeDepth(ref, in, [=](int32_t, int32_t) { return referenceMm; });
        icptest::makeDepth(liveDepth, in, [=](int32_t, int32_t) { return liveMm; });
        reference.setFromRenderedDepth(ref, facingNormals(in.width, in.height), in.width, in.height, 1);
        reference.prepare(fraction, minSamples, nullptr, true);
        live.setFromSensorDepth(DepthImage(), liveDepth, in.width, in.height, 1, nullptr);
        live.prepare(fraction, minSamples, nullptr, false);
    }
};

size_t correspondenceCount(IcpAligner& aligner, FlatPair& pair, const Pose3f& referenceToLive = Pose3f::identity())
{
    std::vector<bv::IcpCorrespondence> buffer;
    aligner.findCorrespondences(buffer, pair.live, pair.reference, 0, referenceToLive, false);
    return buffer.size();
}

// Two room frames: reference at the orbit's pose, live moved by `motion` (live camera to
// reference camera), with their shift images and a shared normal estimator.
struct RoomPair {
    DepthFrameData referenceData, liveData;
    std::shared_ptr<bv::DepthNormalEstimator> estimator;
    IcpFrame reference, live;
    RoomPair(const Pose3f& motion, int32_t levels)
    {
        const Pose3f base = kvtest::roomOrbitPose(20.0);
        icptest::makeRoomFrame(referenceData, base, 1.0, 3);
        icptest::makeRoomFrame(liveData, base * motion, 1.033, 4);
        estimator = std::make_shared<bv::DepthNormalEstimator>(kvtest::roomCameraIntrinsics(), kvtest::kinectShiftModel());
        reference.setFromSensorDepth(referenceData.shiftImage, referenceData.millimeterImage, 640, 480, levels, estimator);
        live.setFromSensorDepth(liveData.shiftImage, liveData.millimeterImage, 640, 480, levels, estimator);
    }
};

} // namespace

TEST(IcpAligner, DepthAgreementToleranceAndDepthLimits)
{
    const KV::Intrinsics in = smallCamera();
    IcpAligner aligner({5}, in);
    struct Case {
        float liveMm;
        float referenceMm;
        bool paired;
    };
    // At 1 m the tolerance is 0.00125 + 0.0125 + 0.02 = 0.03375 m; below 0.5 m it keeps its
    // 0.5 m value (0.0265625 m).
    const Case cases[] = {{1000, 1033, true},  {1000, 1034, false}, {1000, 967, true}, {1000, 966, false},
                          {400, 426, true},    {400, 427, false},   {2000, 2000, true}};
    for (const Case c : cases) {
        FlatPair pair(in, c.referenceMm, c.liveMm);
        EXPECT_EQ(correspondenceCount(aligner, pair) > 0, c.paired) << c.liveMm << " against " << c.referenceMm;
    }
    // Live depth exactly at minDepth or maxDepth is refused; just inside both is kept.
    FlatPair atMin(in, 500, 500), atMax(in, 2500, 2500);
    aligner.minDepth = 500.0f * IcpFrame::kMetresPerMillimetre;
    aligner.maxDepth = 2500.0f * IcpFrame::kMetresPerMillimetre;
    EXPECT_EQ(correspondenceCount(aligner, atMin), 0u);
    EXPECT_EQ(correspondenceCount(aligner, atMax), 0u);
    aligner.minDepth = 0.499f;
    aligner.maxDepth = 2.501f;
    EXPECT_EQ(correspondenceCount(aligner, atMin), size_t(in.width * in.height));
    EXPECT_EQ(correspondenceCount(aligner, atMax), size_t(in.width * in.height));
    // Samples that land behind the live camera or outside its image pair with nothing.
    FlatPair pair(in, 1000, 1000);
    EXPECT_EQ(correspondenceCount(aligner, pair, Pose3f::fromTranslation(0, 0, -1.5f)), 0u);
    EXPECT_EQ(correspondenceCount(aligner, pair, Pose3f::fromTranslation(3.0f, 0, 0)), 0u);
}

TEST(IcpFrame, SamplesEveryValidPixelBelowTheMinimumAndAFractionAboveIt)
{
    // 1,500 valid pixels (a 50 × 30 patch) with a minimum of 2000: all of them.
    const KV::Intrinsics in = smallCamera();
    DepthImage depth;
    icptest::makeDepth(depth, in, [](int32_t x, int32_t y) { return x < 50 && y < 30 ? 1000.0f : NAN; });
    IcpFrame patch;
    patch.setFromRenderedDepth(depth, facingNormals(in.width, in.height), in.width, in.height, 1);
    patch.prepare(0.2f, 2000, nullptr, true);
    EXPECT_EQ(patch.samples(0).validCount, 1500.0f);
    EXPECT_EQ(patch.samples(0).size(), 1500u);
    // A full 640 × 480 level at 0.2: about 61,440 samples; the next level (153,600 → 2000 at
    // least, 0.2 of 76,800 ≈ 15,360) likewise; the draws differ from frame to frame.
    const KV::Intrinsics room = kvtest::roomCameraIntrinsics();
    DepthImage full;
    icptest::makeDepth(full, room, [](int32_t, int32_t) { return 1500.0f; });
    IcpFrame frame;
    frame.setFromRenderedDepth(full, facingNormals(640, 480), 640, 480, 2);
    frame.prepare(0.2f, 2000, nullptr, true);
    EXPECT_NEAR(double(frame.samples(0).size()), 61440.0, 1500.0);
    EXPECT_NEAR(double(frame.samples(1).size()), 15360.0, 700.0);
    // Points are the back-projected pixel centres.
    const bv::IcpPixel first = frame.samples(0).pixels[0];
    const float* point = frame.samples(0).points.data();
    EXPECT_NEAR(point[0], (first.column + 0.5f - room.cx) / room.fx * 1.5f, 1e-5f);
    EXPECT_NEAR(point[2], 1.5f, 1e-6f);
    EXPECT_NEAR(frame.computeMeanDepth(), 320.0f * 240.0f, 0.5f);
    EXPECT_NEAR(frame.meanDepth, 1.5f, 1e-5f);
}

TEST(IcpAligner, PairsEverySampleWithItsOwnPixelBeyond65536Samples)
{
    // Every pixel of a 640 × 480 level sampled: 307,200 samples, far more than 16 bits address.
    const KV::Intrinsics in = kvtest::roomCameraIntrinsics();
    FlatPair pair(in, 1200, 1200);
    ASSERT_EQ(pair.reference.samples(0).size(), 640u * 480u);
    IcpAligner aligner({5}, in);
    std::vector<bv::IcpCorrespondence> buffer;
    aligner.findCorrespondences(buffer, pair.live, pair.reference, 0, Pose3f::identity(), false);
    ASSERT_EQ(buffer.size(), 640u * 480u);
    size_t mismatched = 0;
    for (const bv::IcpCorrespondence& c : buffer) {
        const bv::IcpPixel sample = pair.reference.samples(0).pixels[c.sampleIndex];
        mismatched += sample.column != c.column || sample.row != c.row;
    }
    EXPECT_EQ(mismatched, 0u);
    EXPECT_EQ(buffer.back().sampleIndex, 640u * 480u - 1);
}

TEST(IcpAligner, WeightingModes)
{
    struct Case {
        int32_t mode;
        float z;
        float weight;
    };
    // Mode 5: s = (max(z, 0.5) in mm)² / (300000 · 1000), w = 1 / s².
    const float s2 = 2000.0f * 2000.0f / 3e8f, sHalf = 500.0f * 500.0f / 3e8f;
    const Case cases[] = {{1, 2.0f, 0.5f},          {2, 2.0f, 0.25f},          {3, 2.0f, 1.0f / 16},
                          {4, 2.0f, 1.0f / 64},     {5, 2.0f, 1 / (s2 * s2)},  {5, 0.3f, 1 / (sHalf * sHalf)},
                          {0, 2.0f, 1.0f},          {6, 2.0f, 1.0f},           {-1, 0.7f, 1.0f}};
    for (const Case c : cases)
        EXPECT_NEAR(IcpAligner::depthWeight(c.z, c.mode), c.weight, c.weight * 1e-5f) << c.mode << " at " << c.z;
    // The weight scales the normal equations: a flat scene at 2 m in mode 2 gives a quarter of mode 0's.
    const KV::Intrinsics in = smallCamera();
    FlatPair pair(in, 2000, 2000);
    IcpAligner aligner({5}, in);
    std::vector<bv::IcpCorrespondence> buffer;
    aligner.findCorrespondences(buffer, pair.live, pair.reference, 0, Pose3f::identity(), false);
    float plain[36], weighted[36], g[6];
    aligner.accumulateNormalEquations(buffer, pair.live, pair.reference, 0, Pose3f::identity(), plain, g, 0, false);
    aligner.accumulateNormalEquations(buffer, pair.live, pair.reference, 0, Pose3f::identity(), weighted, g, 2, false);
    EXPECT_GT(plain[35], 0.0f);
    EXPECT_NEAR(weighted[35], plain[35] * 0.25f, plain[35] * 1e-4f);
    EXPECT_NEAR(g[5], 0.0f, 1e-3f) << "identical frames leave no residual";
}

TEST(IcpAligner, RecoversSmallMotionsBetweenRoomFramesCoarseToFine)
{
    struct Case {
        const char* name;
        std::vector<int32_t> schedule;
        Pose3f motion; // live camera to reference camera
    };
    const Case cases[] = {
        {"two levels", {5, 5}, icptest::rotationAndTranslation(2.0, 0, 1, 0, 0.03f, -0.01f, 0.02f)},
        {"two levels of 20", {20, 20}, icptest::rotationAndTranslation(3.0, 0.6, 0.8, 0, -0.02f, 0.02f, 0.04f)},
        {"three levels", {5, 5, 5}, icptest::rotationAndTranslation(1.5, 1, 0, 0, 0.05f, 0.0f, -0.03f)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoomPair pair(c.motion, int32_t(c.schedule.size()));
        IcpAligner aligner(c.schedule, kvtest::roomCameraIntrinsics());
        Pose3f out;
        ASSERT_TRUE(aligner.align(pair.live, pair.reference, out, Pose3f::identity(), false, 0.2f, 2000, 0, false));
        const Pose3f error = out.inversed() * c.motion;
        EXPECT_LT(icptest::rotationDegrees(error), 0.2);
        EXPECT_LT(icptest::translationLength(error), 0.005);
        EXPECT_GT(aligner.iterationCount, 0);
        EXPECT_EQ(aligner.alignCount, 1);
        EXPECT_FALSE(std::isnan(aligner.largestEigenvalue));
    }
}

TEST(IcpAligner, MotionLimitsRefuseLargeJumpsAndTightenAfterAFailedFrame)
{
    // The limits measure the result's distance from the initial pose: 15° and √0.1 m normally,
    // 10° and √0.15 m after a failed frame. Live frames rolled about the optical axis or moved
    // sideways are recovered from the identity (with a wide depth agreement, so that far moves
    // still pair), then accepted or refused by the distance they moved.
    struct Case {
        const char* name;
        Pose3f motion;
        bool normalPasses;
        bool lostPasses;
    };
    const Case cases[] = {
        {"roll 8 degrees", icptest::rotationAndTranslation(8.0, 0, 0, 1, 0, 0, 0), true, true},
        {"roll 12 degrees", icptest::rotationAndTranslation(12.0, 0, 0, 1, 0, 0, 0), true, false},
        {"roll 17 degrees", icptest::rotationAndTranslation(17.0, 0, 0, 1, 0, 0, 0), false, false},
        {"0.2 m aside", icptest::rotationAndTranslation(0.0, 0, 0, 1, 0.2f, 0, 0), true, true},
        {"0.35 m aside", icptest::rotationAndTranslation(0.0, 0, 0, 1, 0.35f, 0, 0), false, true},
        {"0.4 m aside", icptest::rotationAndTranslation(0.0, 0, 0, 1, 0.4f, 0, 0), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoomPair pair(c.motion, 3);
        for (const bool lostFlag : {false, true}) {
            IcpAligner aligner({20, 20, 20}, kvtest::roomCameraIntrinsics());
            aligner.depthNoiseC = 0.6f;
            Pose3f out;
            const bool passed = aligner.align(pair.live, pair.reference, out, Pose3f::identity(), lostFlag, 0.2f, 2000,
                                              0, false);
            EXPECT_EQ(passed, lostFlag ? c.lostPasses : c.normalPasses) << (lostFlag ? "after a failure" : "normal");
            if (passed) {
                const Pose3f error = out.inversed() * c.motion;
                EXPECT_LT(icptest::rotationDegrees(error), 1.0);
                EXPECT_LT(icptest::translationLength(error), 0.02);
            }
            // Without the limits the far moves are recovered too: the refusal is the limits' doing.
            if (!passed) {
                aligner.cosMaxRotation = aligner.cosMaxRotationLost = -1.0f;
                aligner.maxTranslationSq = aligner.maxTranslationSqLost = 100.0f;
                ASSERT_TRUE(aligner.align(pair.live, pair.reference, out, Pose3f::identity(), lostFlag, 0.2f, 2000, 0,
                                          false));
                const Pose3f error = out.inversed() * c.motion;
                EXPECT_LT(icptest::rotationDegrees(error), 1.0);
                EXPECT_LT(icptest::translationLength(error), 0.02);
            }
        }
    }
}

TEST(IcpAligner, FramesWithoutValidPixelsFail)
{
    const KV::Intrinsics in = smallCamera();
    FlatPair pair(in, NAN, 1000);
    IcpAligner aligner({5}, in);
    Pose3f out = Pose3f::fromTranslation(9, 9, 9);
    EXPECT_FALSE(aligner.align(pair.live, pair.reference, out, Pose3f::identity(), false, 0.2f, 2000, 0, false));
    EXPECT_EQ(out.m[9], 9.0f) << "the output is untouched on failure";
}
