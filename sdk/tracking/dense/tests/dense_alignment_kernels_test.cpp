// The alignment kernels of one pyramid level: rounding of the four-lane sums, rejection rules,
// the depth gate, robust weights, and agreement of the SSE2, plain-lane and scalar kernels.

#include "DenseFrameFixtures.h"

#include "frames/camera/UndistortionMapCache.h"
#include "tracking/dense/alignment/DenseAligner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using densetest::buildFrame;
using densetest::makeFlatDepth;

namespace {

// Feeds one list of live depth samples to the aligner's scalar, four-lane, robust and direct
// kernels and compares the accepted counts and the 6 × 6 systems H, g they return. Frames come
// either from a rendered room with a known motion or from tiny flat images whose projections can
// be worked out by hand. The tests rewrite live.levelSamples after prepareLevels to choose exactly
// which samples are summed. The aligner keeps lanePath, residuals, points and residualSum between
// calls, so results are read before the next accumulation replaces them. NaN serves both as a
// missing depth and as the argument for "no scale".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Relative agreement of two normal systems, scaled by the largest entry of the first.
void expectSystemsAgree(const float Ha[36], const float ga[6], const float Hb[36], const float gb[6],
                        float tolerance, const char* what)
{
    // H and g get separate scales because their entries differ in size; a relative error per entry
    // would fail on entries that are close to zero.
    float scaleH = 0, scaleG = 0;
    for (int i = 0; i < 36; ++i)
        scaleH = std::max(scaleH, std::abs(Ha[i]));
    for (int i = 0; i < 6; ++i)
        scaleG = std::max(scaleG, std::abs(ga[i]));
    // Two all-zero systems would agree under every tolerance, so a kernel that summed nothing must
    // not pass here.
    ASSERT_GT(scaleH, 0.0f) << what;
    for (int i = 0; i < 36; ++i)
        EXPECT_NEAR(Ha[i], Hb[i], tolerance * scaleH) << what << " H[" << i << "]";
    // Near the true pose the terms of g cancel, and its largest entry may be little more than
    // rounding error. The floor ties the allowance to H: with scaleH = 1e6 and tolerance 1e-4, g
    // may differ by 0.1 even when scaleG is almost zero.
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(ga[i], gb[i], tolerance * std::max(scaleG, 1e-3f * scaleH)) << what << " g[" << i << "]";
}

// Two frames of the noiseless room 3 cm and 2 degrees apart, prepared at three levels.
struct RoomPair : ::testing::Test
{
    DenseTrackingFrame live, reference;
    Pose3f truth; // live camera to reference camera

    void SetUp() override
    {
        // Without noise and quantisation the two views differ only by the camera motion, so truth
        // fits the depth closely and most differences between kernels are arithmetic.
        kvtest::RoomFrameOptions clean;
        clean.noise = false;
        clean.quantise = false;
        kvtest::RoomRgbdFrame a, b;
        const Pose3f referencePose = kvtest::roomOrbitPose(20.0);
        const Pose3f motion = densetest::rotationAndTranslation(2.0, 0.0, 1.0, 0.0, 0.03f, 0.0f, 0.0f);
        kvtest::renderRoomFrame(a, referencePose, clean);
        kvtest::renderRoomFrame(b, referencePose * motion, clean);
        // The live camera was placed at referencePose * motion, so inverse(referencePose) *
        // livePose is motion itself, the live-to-reference pose the kernels take.
        truth = motion;
        buildFrame(reference, a.depth, 3);
        buildFrame(live, b.depth, 3);
        // The frames are prepared for different roles: the last argument is false for the live
        // frame, whose samples are walked, and true for the reference, which is looked up.
        live.prepareLevels(0.2f, 2000, false);
        reference.prepareLevels(0.2f, 2000, true);
    }
};

// Tiny flat frames with exact arithmetic: 8 × 8, fx = fy = 8, centre (4, 4), depth 1 m.
struct FlatPair
{
    DenseTrackingFrame live, reference;

    // Depths are in millimetres. Moving referenceCx shifts the projected column by the same amount
    // without touching the depth, which lets a case put a sample exactly on the image border.
    FlatPair(float liveMm, float referenceMm, float referenceCx = 4.0f)
    {
        DepthImage a, b;
        makeFlatDepth(a, KV::Intrinsics(8, 8, 8, 8, 4, 4, 0, 0, 0, 0, 0), liveMm);
        makeFlatDepth(b, KV::Intrinsics(8, 8, 8, 8, referenceCx, 4, 0, 0, 0, 0, 0), referenceMm);
        buildFrame(live, a, 1);
        buildFrame(reference, b, 1);
        live.prepareLevels(1.0f, 1000, false);
        reference.prepareLevels(1.0f, 1000, true);
    }

    // Replaces the live samples by one sample at (column, row).
    void sampleOnly(uint16_t column, uint16_t row)
    {
        const float depth = live.depthLevels[0].row(row)[column];
        // The third member is the row-major pixel index in the 8-wide image, so (3, 3) gives 27.
        // It has to match column and row, and the depth is read from the prepared level, so the
        // sample stays consistent with the frame.
        live.levelSamples[0] = {DepthSample{column, row, int32_t(row) * 8 + column, depth}};
    }
};

} // namespace

TEST_F(RoomPair, FourLaneSumsTakeTheAcceptedCountRoundedDownToFour)
{
    DenseAligner aligner({1});
    const Pose3f identity = Pose3f::identity();
    float H[36], g[6], Hs[36], gs[6], H4[36], g4[6];
    // Five samples the reference accepts, then three at 0.2 m that the depth range rejects.
    std::vector<DepthSample>& samples = live.levelSamples[0];
    // Run for its side effect: residuals holds one entry per sample, NaN where the reference
    // rejected it. The sums in Hs and gs are replaced further down.
    aligner.accumulateNormalEquationsScalar(live, reference, 0, truth, identity, Hs, gs, false,
                                            false, 0, kNaN);
    std::vector<DepthSample> accepted;
    for (size_t i = 0; i < samples.size() && accepted.size() < 5; ++i)
        if (!std::isnan(aligner.residuals[i]))
            accepted.push_back(samples[i]);
    ASSERT_EQ(accepted.size(), 5u);
    // Eight samples fill two whole groups of four, so no sample is left over at the end of the
    // list. What gets rounded is the number accepted, 5 down to 4, not the length of the list.
    std::vector<DepthSample> mixed = accepted;
    for (int i = 0; i < 3; ++i) {
        DepthSample near = accepted[0];
        near.depth = 200.0f;
        mixed.push_back(near);
    }

    samples = mixed;
    for (LaneKernelPath path : {LaneKernelPath::Sse2, LaneKernelPath::PlainLanes}) {
        aligner.lanePath = path;
        EXPECT_EQ(aligner.accumulateNormalEquations(live, reference, 0, truth, identity, H, g,
                                                    false, kNaN),
                  4);
        // The robust kernel reports all five accepted samples, yet its sums match the plain
        // kernel's, which cover four. Its return value is therefore not the number of samples in
        // H4 and g4.
        EXPECT_EQ(aligner.accumulateRobustNormalEquations(live, reference, 0, truth, identity, H4,
                                                          g4, false, 3),
                  5);
        expectSystemsAgree(H, g, H4, g4, 1e-6f, "robust kind 3 is the plain kernel");
    }
    EXPECT_EQ(aligner.accumulateNormalEquationsScalar(live, reference, 0, truth, identity, Hs, gs,
                                                      false, false, 0, kNaN),
              5);
    // The scalar kernel over the first four alone gives the four-lane sums.
    samples.assign(accepted.begin(), accepted.begin() + 4);
    float Hfour[36], gfour[6];
    EXPECT_EQ(aligner.accumulateNormalEquationsScalar(live, reference, 0, truth, identity, Hfour,
                                                      gfour, false, false, 0, kNaN),
              4);
    expectSystemsAgree(Hfour, gfour, H, g, 1e-5f, "first four");
    // Hs still holds the five-sample scalar sums and H the four-lane sums of the last path. Equal
    // matrices would mean the fifth sample had been lost in the scalar kernel too.
    float difference = 0;
    for (int i = 0; i < 36; ++i)
        difference = std::max(difference, std::abs(Hs[i] - H[i]));
    EXPECT_GT(difference, 0.0f) << "the fifth sample enters the scalar sums only";
}

TEST_F(RoomPair, SseLanesScalarAndDirectKernelsAgree)
{
    DenseAligner aligner({1});
    const Pose3f identity = Pose3f::identity();
    // Half a degree about the unit axis (0.6, 0, 0.8) and a few millimetres: enough to exercise
    // the second pose argument while samples still find their match.
    const Pose3f perturbation = densetest::rotationAndTranslation(0.5, 0.6, 0.0, 0.8, 0.004f, -0.002f, 0.003f);
    // Keep only samples the scalar kernel accepts, a multiple of four of them, so that every
    // kernel sums the same samples.
    for (bool perturbed : {false, true}) {
        const Pose3f B = perturbed ? perturbation : identity;
        DenseTrackingFrame& l = live;
        // A copy, because the filtered list overwrites level 1 below. It is put back at the end of
        // the round so that the perturbed round selects from the full set again.
        std::vector<DepthSample> all = l.levelSamples[1];
        float H[36], g[6];
        aligner.accumulateNormalEquationsScalar(l, reference, 1, truth, B, H, g, false, false, 0, kNaN);
        std::vector<DepthSample> kept;
        for (size_t i = 0; i < all.size(); ++i)
            if (!std::isnan(aligner.residuals[i]))
                kept.push_back(all[i]);
        // Drops up to three samples, for instance 1235 to 1232. Otherwise the four-lane kernels
        // would leave out a remainder that the scalar kernel sums.
        kept.resize(kept.size() - kept.size() % 4);
        ASSERT_GT(kept.size(), 1000u);
        l.levelSamples[1] = kept;

        for (float noiseScale : {kNaN, 0.5f}) {
            float Hscalar[36], gscalar[6], Hsse[36], gsse[6], Hplain[36], gplain[6];
            EXPECT_EQ(aligner.accumulateNormalEquationsScalar(l, reference, 1, truth, B, Hscalar,
                                                              gscalar, false, false, 0, noiseScale),
                      int32_t(kept.size()));
            aligner.lanePath = LaneKernelPath::Sse2;
            EXPECT_EQ(aligner.accumulateNormalEquations(l, reference, 1, truth, B, Hsse, gsse,
                                                        false, noiseScale),
                      int32_t(kept.size()));
            aligner.lanePath = LaneKernelPath::PlainLanes;
            aligner.accumulateNormalEquations(l, reference, 1, truth, B, Hplain, gplain, false,
                                              noiseScale);
            // The plain lanes repeat the SSE2 arithmetic step for step.
            for (int i = 0; i < 36; ++i)
                EXPECT_EQ(Hsse[i], Hplain[i]) << i;
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(gsse[i], gplain[i]) << i;
            // Only a tolerance is possible here: adding floats in four lanes rounds differently
            // from adding them one after another.
            expectSystemsAgree(Hscalar, gscalar, Hsse, gsse, 1e-4f, "scalar against four lanes");
            // The robust kernel against the scalar one with the same robust weights.
            if (std::isnan(noiseScale)) {
                // The robust kernel takes no noise scale, so it is comparable with the scalar
                // kernel only in the NaN round.
                for (int32_t kind : {1, 2}) {
                    float Hr[36], gr[6], Hrs[36], grs[6];
                    aligner.lanePath = LaneKernelPath::Sse2;
                    EXPECT_EQ(aligner.accumulateRobustNormalEquations(l, reference, 1, truth, B, Hr,
                                                                      gr, false, kind),
                              int32_t(kept.size()));
                    // Saved now because the scalar call that follows writes its own residualSum.
                    const float lanesSum = aligner.residualSum;
                    aligner.accumulateNormalEquationsScalar(l, reference, 1, truth, B, Hrs, grs,
                                                            false, false, kind, kNaN);
                    expectSystemsAgree(Hrs, grs, Hr, gr, 1e-4f, kind == 1 ? "biweight" : "Huber");
                    EXPECT_NEAR(lanesSum, aligner.residualSum, 1e-4f * aligner.residualSum);
                }
            }
            // The direct kernel has no parameter for the second pose, so it can match the others
            // only when B is the identity.
            if (!perturbed) {
                float Hdirect[36], gdirect[6];
                aligner.accumulateNormalEquationsDirect(l, reference, 1, truth, Hdirect, gdirect,
                                                        false, noiseScale);
                expectSystemsAgree(Hsse, gsse, Hdirect, gdirect, 1e-6f, "direct");
            }
        }
        l.levelSamples[1] = all;
    }
}

TEST(DenseAlignmentKernels, RejectionRulesAndTheDepthGate)
{
    // Only the scalar kernel takes interpolate; the four-lane one has no such argument. The border
    // cases place the sample at u' = 2.5 + 4.4 = 6.9, accepted, and 2.5 + 4.5 = 7.0, rejected, so
    // the limit width - 1 is itself outside. The gate cases sit just either side of it: 426 - 400
    // = 26 mm passes 26.5625 mm, 26.7 mm does not.
    struct Case {
        const char* name;
        float liveMm, referenceMm, referenceCx;
        uint16_t column;
        bool interpolate;
        bool accepted;
    } cases[] = {
        // The sample at column 6 projects to u' = 2.5 + reference cx.
        {"inside", 1000, 1000, 4.4f, 6, false, true},
        {"interpolated inside", 1000, 1000, 4.4f, 6, true, true},
        {"exactly on width - 1", 1000, 1000, 4.5f, 6, false, false},
        {"interpolated exactly on width - 1", 1000, 1000, 4.5f, 6, true, false},
        // Gates of 0.0265625 m below 0.5 m, whatever the live depth.
        {"0.2 m agrees but is nearer than minDepth", 200, 200, 4.0f, 3, false, false},
        {"0.4 m within the gate", 400, 426, 4.0f, 3, false, true},
        {"0.4 m beyond the gate", 400, 426.7f, 4.0f, 3, false, false},
        {"0.31 m within the gate", 310, 336, 4.0f, 3, false, true},
        {"0.31 m beyond the gate", 310, 336.7f, 4.0f, 3, false, false},
        // At 2 m: 0.005 + 0.025 + 0.02 = 0.05 m.
        {"2 m within the gate", 2000, 2049, 4.0f, 3, false, true},
        {"2 m beyond the gate", 2000, 2051, 4.0f, 3, false, false},
        {"beyond maxDepth", 3600, 3600, 4.0f, 3, false, false},
    };
    for (const Case& c : cases) {
        FlatPair pair(c.liveMm, c.referenceMm, c.referenceCx);
        pair.sampleOnly(c.column, 3);
        DenseAligner aligner({1});
        float H[36], g[6];
        const int32_t count = aligner.accumulateNormalEquationsScalar(
            pair.live, pair.reference, 0, Pose3f::identity(), Pose3f::identity(), H, g,
            c.interpolate, false, 0, kNaN);
        EXPECT_EQ(count, c.accepted ? 1 : 0) << c.name;
        // Four copies of the sample through the four-lane kernel: all or none enter the sums.
        const DepthSample only = pair.live.levelSamples[0][0];
        // A single accepted sample would round down to 0 and look like a rejection, so four are
        // needed. The sample is copied out first because assign must not be given a reference into
        // the vector it refills.
        pair.live.levelSamples[0].assign(4, only);
        for (LaneKernelPath path : {LaneKernelPath::Sse2, LaneKernelPath::PlainLanes}) {
            aligner.lanePath = path;
            EXPECT_EQ(aligner.accumulateNormalEquations(pair.live, pair.reference, 0,
                                                        Pose3f::identity(), Pose3f::identity(), H,
                                                        g, false, kNaN),
                      c.accepted ? 4 : 0)
                << c.name;
        }
    }
    // A nearer minimum lets the 0.2 m sample in.
    FlatPair pair(200, 200);
    pair.sampleOnly(3, 3);
    DenseAligner aligner({1});
    // minDepth is in metres while sample depths are in millimetres. Both images hold 200 mm, so
    // the depth gate is met and the minimum was the only obstacle.
    aligner.minDepth = 0.1f;
    float H[36], g[6];
    EXPECT_EQ(aligner.accumulateNormalEquationsScalar(pair.live, pair.reference, 0, Pose3f::identity(),
                                                      Pose3f::identity(), H, g, false, false, 0, kNaN),
              1);
}

TEST(DenseAlignmentKernels, RobustWeights)
{
    const float sigma = 2.0f; // biweight threshold 2.69, Huber threshold 9.37
    // start is the weight passed in, which comes back unchanged where the rule sets none. Using
    // 0.3 tells "kept" apart from a computed 1: Huber inside its threshold returns 0.3, whereas
    // biweight at zero returns 1. Beyond the threshold Huber ignores start: 9.37 / 18.74 = 0.5.
    struct Case {
        const char* name;
        int32_t kind;
        float residual, sigma, start, weight;
    } cases[] = {
        {"biweight at 0", 1, 0.0f, sigma, 0.3f, 1.0f},
        {"biweight inside", 1, 1.345f, sigma, 0.3f, 0.5625f}, // (1 − 0.5²)²
        {"biweight beyond 1.345 sigma", 1, 2.7f, sigma, 0.3f, 0.0f},
        {"biweight without scale", 1, 5.0f, kNaN, 0.3f, 1.0f},
        {"Huber at twice the threshold", 2, -2 * 4.685f * sigma, sigma, 0.3f, 0.5f},
        {"Huber inside keeps the start", 2, 4.0f, sigma, 0.3f, 0.3f},
        {"Huber without scale", 2, 50.0f, kNaN, 0.3f, 1.0f},
        {"kind 3 keeps the start", 3, 50.0f, sigma, 0.3f, 0.3f},
        {"kind 0 keeps the start", 0, 50.0f, sigma, 0.7f, 0.7f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(robustWeight(c.kind, c.residual, c.sigma, c.start), c.weight, 1e-6) << c.name;

    std::vector<float> scratch;
    // Upper median 3; |r − 3| = 2, 1, 0, 1, 7: upper median 1.
    const float residuals[] = {1, 2, 3, 4, 10};
    EXPECT_FLOAT_EQ(robustScale(residuals, 5, scratch), 1.4826f);
    // No residuals give a NaN scale rather than zero, and robustWeight answers NaN with weight 1
    // for both biweight and Huber, so an empty set switches the weighting off.
    EXPECT_TRUE(std::isnan(robustScale(residuals, 0, scratch)));
    const float broken[] = {1, kNaN, 3};
    EXPECT_TRUE(std::isnan(robustScale(broken, 3, scratch)));
}

TEST(DenseAlignmentKernels, InterpolatedLookupBlendsAndFallsBack)
{
    DepthImage shift;
    const KV::Intrinsics camera(4, 4, 4, 4, 2, 2, 0, 0, 0, 0, 0);
    // The value 10x + y encodes the pixel, so each expected result shows which corners were
    // blended.
    densetest::makeDepth(shift, camera, [](int32_t x, int32_t y) { return float(10 * x + y); });
    NormalImage normals;
    normals.width = normals.height = 4;
    normals.values.assign(48, 0.0f);
    for (int i = 0; i < 16; ++i)
        normals.values[size_t(i) * 3 + 2] = -1.0f;
    float s, n[3];
    // Halfway between columns 1 and 2 and a quarter from row 1 to 2.
    EXPECT_FLOAT_EQ(sampleShiftAndNormal(shift, normals, 2.0f, 1.75f, s, n), 1.0f);
    // Pixel centres lie at half positions: 2.0 is midway between columns 1 and 2 (1.5 and 2.5),
    // and 1.75 is a quarter of the way from row 1 to row 2. That gives 10 × 1.5 + 1.25 = 16.25.
    EXPECT_FLOAT_EQ(s, 16.25f);
    EXPECT_FLOAT_EQ(n[2], -1.0f);
    // A missing corner takes the top-left corner's value.
    shift.row(1)[2] = kNaN;
    sampleShiftAndNormal(shift, normals, 2.0f, 1.5f, s, n);
    // Columns 1 and 2 of row 1 would blend 11 and 21 to 16. With 21 missing, 11 stands in for it
    // and the blend stays 11 instead of becoming NaN.
    EXPECT_FLOAT_EQ(s, 11.0f);
    // Beyond the last column the top-left corner stands in as well.
    sampleShiftAndNormal(shift, normals, 3.9f, 0.5f, s, n);
    EXPECT_FLOAT_EQ(s, 30.0f);
}

TEST(DenseAlignmentKernels, ScalarKernelRefusesStronglyDistortedReferences)
{
    FlatPair pair(1000, 1000);
    pair.sampleOnly(3, 3);
    DenseAligner aligner({1});
    float H[36], g[6];
    struct Case {
        float k1;
        bool undistort;
        int32_t count;
    } cases[] = {{0.0f, true, 1}, {-0.3f, true, 0}, {-0.3f, false, 1}};
    for (const Case& c : cases) {
        // Only the reference's k1 changes, directly in the prepared level; the live frame stays
        // free of distortion. The same k1 of -0.3 is accepted once undistort is off, so the
        // refusal depends on both.
        pair.reference.depthLevels[0].metadata.intrinsics.k1 = c.k1;
        EXPECT_EQ(aligner.accumulateNormalEquationsScalar(pair.live, pair.reference, 0,
                                                          Pose3f::identity(), Pose3f::identity(),
                                                          H, g, false, c.undistort, 0, kNaN),
                  c.count)
            << c.k1 << " " << c.undistort;
        // H still holds the sums of the accepted first case, so zeros here prove that a refusal
        // clears the output instead of leaving old values behind.
        if (c.count == 0) {
            for (int i = 0; i < 36; ++i)
                EXPECT_EQ(H[i], 0.0f);
        }
    }
}

TEST(DenseAlignmentKernels, UndistortMovesLiveSamplesThroughTheirMap)
{
    FlatPair pair(1000, 1000);
    pair.sampleOnly(2, 5);
    // A reference into the live frame, so setting k1 changes the camera the kernels read. It must
    // be set before mapFor, which is asked for the map of this very lens.
    KV::Intrinsics& lens = pair.live.depthLevels[0].metadata.intrinsics;
    lens.k1 = -0.1f;
    const auto map = UndistortionMapCache::instance().mapFor(lens, false);
    ASSERT_FALSE(map->noDistortion);
    // Two floats per pixel in row-major order: pixel (2, 5) starts at (5 × 8 + 2) × 2 = 84.
    const float* undistorted = map->undistortedPositions.data() + (5 * 8 + 2) * 2;
    DenseAligner aligner({1});
    float H[36], g[6];
    for (bool undistort : {false, true}) {
        // Without undistortion the sample sits at its pixel centre, (2.5, 5.5). At 1 m depth this
        // gives the point x = (2.5 - 4) / 8 = -0.1875 and y = 0.1875.
        const float u = undistort ? undistorted[0] : 2.5f;
        const float v = undistort ? undistorted[1] : 5.5f;
        ASSERT_EQ(aligner.accumulateNormalEquationsScalar(pair.live, pair.reference, 0,
                                                          Pose3f::identity(), Pose3f::identity(),
                                                          H, g, false, undistort, 0, kNaN),
                  1);
        EXPECT_FLOAT_EQ(aligner.points[0].x, (u - 4.0f) / 8.0f) << undistort;
        EXPECT_FLOAT_EQ(aligner.points[0].y, (v - 4.0f) / 8.0f) << undistort;
        const DepthSample only = pair.live.levelSamples[0][0];
        pair.live.levelSamples[0].assign(4, only);
        EXPECT_EQ(aligner.accumulateNormalEquations(pair.live, pair.reference, 0, Pose3f::identity(),
                                                    Pose3f::identity(), H, g, undistort, kNaN),
                  4);
        // The last of the four copies is checked, which shows that the map is applied in the final
        // lane too.
        EXPECT_FLOAT_EQ(aligner.points[3].x, (u - 4.0f) / 8.0f) << undistort;
        // Back to one sample, since the next round expects the scalar kernel to count exactly 1.
        pair.live.levelSamples[0].resize(1);
    }
}
