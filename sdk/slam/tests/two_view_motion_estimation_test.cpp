/*
 * Exercises the recovery of camera motion from two sets of matched pixels, using synthetic scenes
 * whose true motion and points are known. A scene builder projects random points into both views,
 * and the tests run the full estimator or its separate steps on the result: drawing sample sets,
 * choosing between homography and fundamental matrix, and recovering pose and points. Live pixels
 * are stored in reverse, so a mix-up of the two match indices spoils the geometry. Recovery steps
 * can be replaced by callables, which lets tests force one path to fail. Failed estimates are
 * recognised by a NaN pose, the reset flag and two separate counters.
 */
#include "slam/backend/MotionRecovery.h"
#include "slam/backend/TwoViewMotion.h"
#include "slam/geometry/TwoViewMatrices.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <random>
#include <set>

namespace {

using bv::SparseConfig;
using bv::fundamentalFromPoses;
using bv::slam::MapInitCounts;
using bv::slam::TwoViewFrames;
using bv::slam::TwoViewMatch;
using bv::slam::TwoViewModelTrace;
using bv::slam::TwoViewRecovery;
using bv::slam::TwoViewSampleSet;
using bv::slam::chooseTwoViewModels;
using bv::slam::estimateTwoViewMotion;
using bv::slam::findFundamental;
using bv::slam::kChiSquare1Dof;
using bv::slam::kChiSquare2Dof;
using bv::slam::kTwoViewSampleSetCount;
using bv::slam::kTwoViewSampleSize;
using bv::slam::makeTwoViewSampleSets;
using bv::slam::recoverMotionFromFundamental;

constexpr float kTwoViewFocal = 500.0f;
constexpr int kTwoViewWidth = 640;
constexpr int kTwoViewHeight = 480;
constexpr double kPi = 3.14159265358979323846;

// Textured scatters depth independently of the image position, while Plane ties depth to x and y,
// the case a homography describes exactly.
enum class SceneShape { Textured, Plane };

// Two views of random points: the live camera sees x₂ = R·x₁ + t. Pixels get Gaussian noise.
struct TwoViewSceneData {
    TwoViewFrames frames;
    std::vector<TwoViewMatch> matches;
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    std::vector<Eigen::Vector3d> truth; // reference camera coordinates
};

// Pinhole projection with the principal point at the image centre: the point (1, 0.5, 4) lands at
// 500 / 4 + 320 = 445 and 250 / 4 + 240 = 302.5. Depth is not checked here, so the caller has to
// reject points at or behind the camera.
Eigen::Vector2d project(const Eigen::Vector3d& x)
{
    return {kTwoViewFocal * x.x() / x.z() + kTwoViewWidth / 2.0, kTwoViewFocal * x.y() / x.z() + kTwoViewHeight / 2.0};
}

// Draws points until the requested number is visible in both views, so a motion that leaves no
// common view would never finish. The fixed default seed gives the same scene on each run, which
// the tight tolerances of the tests rely on.
TwoViewSceneData makeScene(SceneShape shape, const Eigen::Vector3d& translation, double yawDeg,
                           int count, double noise, uint32_t seed = 3)
{
    TwoViewSceneData s;
    const KV::Intrinsics k(kTwoViewWidth, kTwoViewHeight, kTwoViewFocal, kTwoViewFocal, kTwoViewWidth / 2.0f,
                           kTwoViewHeight / 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    s.frames.referenceIntrinsics = k;
    s.frames.liveIntrinsics = k;
    // The right-hand factor acts first: half the angle about X, then the full angle about Y. A yaw
    // of 3 degrees therefore includes a tilt of 1.5 degrees, and the motion is not about a single
    // image axis.
    s.rotation = Eigen::AngleAxisd(yawDeg * kPi / 180.0, Eigen::Vector3d::UnitY()) *
                 Eigen::AngleAxisd(0.5 * yawDeg * kPi / 180.0, Eigen::Vector3d::UnitX());
    s.translation = translation;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // A normal distribution needs a positive deviation, so 1.0 stands in when the noise is zero;
    // in that case the distribution is never drawn from.
    std::normal_distribution<double> n(0.0, noise > 0.0 ? noise : 1.0);
    while (int(s.truth.size()) < count) {
        Eigen::Vector3d x(u(rng) * 1.5, u(rng) * 1.1, 0.0);
        // Textured depths run from 3 to 6. Plane depths stay between about 2.66 and 5.34 for the x
        // and y ranges above, so the reference depth is positive for both shapes.
        x.z() = shape == SceneShape::Plane ? 4.0 + 0.6 * x.x() + 0.4 * x.y() : 3.0 + 1.5 * (u(rng) + 1.0);
        const Eigen::Vector3d x2 = s.rotation * x + s.translation;
        Eigen::Vector2d p1 = project(x), p2 = project(x2);
        // Rejects points too close to or behind the live camera, or outside either image. The test
        // uses exact pixels, before noise is added, so a noisy pixel may end up slightly outside
        // the border.
        if (x2.z() <= 0.5 || p2.x() < 0 || p2.y() < 0 || p2.x() >= kTwoViewWidth || p2.y() >= kTwoViewHeight ||
            p1.x() < 0 || p1.y() < 0 || p1.x() >= kTwoViewWidth || p1.y() >= kTwoViewHeight)
            continue;
        if (noise > 0.0) {
            p1 += Eigen::Vector2d(n(rng), n(rng)) * 1.0;
            p2 += Eigen::Vector2d(n(rng), n(rng)) * 1.0;
        }
        const uint64_t i = s.truth.size();
        s.truth.push_back(x);
        s.frames.referencePixels.push_back(p1);
        // The live keypoints are stored in reverse order so the two indices differ.
        s.frames.livePixels.insert(s.frames.livePixels.begin(), p2);
        // The live index is left at 0 for now, because each later insertion at the front shifts
        // the live pixels already stored.
        s.matches.push_back({i, 0, 0});
    }
    // Once the count is final, the reversed position is known: with 5 points, query 1 has live
    // index 5 - 1 - 1 = 3.
    for (TwoViewMatch& m : s.matches)
        m.index = uint64_t(count) - 1 - m.query;
    return s;
}

// Angle of the rotation that separates the two matrices, in degrees; 0 when they are equal, and
// independent of the argument order.
double rotationErrorDeg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / kPi;
}

// Copies the pose into Eigen types. The translation sits in elements 9 to 11 of the pose array,
// after the nine rotation values.
void splitPose(const Pose3d& pose, Eigen::Matrix3d& r, Eigen::Vector3d& t)
{
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r(row, c) = pose.r(row, c);
    t = {pose.m[9], pose.m[10], pose.m[11]};
}

TEST(TwoViewMotionEstimation, RecoversTheMotionOfATexturedScene)
{
    TwoViewSceneData s = makeScene(SceneShape::Textured, {-0.4, 0.05, 0.3}, 3.0, 200, 0.02);
    SparseConfig settings;
    Pose3d pose;
    std::vector<Eigen::Vector3d> points;
    std::vector<TwoViewMatch> used;
    MapInitCounts counts;
    // Starts as true so the test proves that a successful call clears the flag and does not merely
    // leave it alone.
    bool reset = true;
    TwoViewModelTrace trace;
    ASSERT_TRUE(estimateTwoViewMotion(settings, s.frames, s.matches, pose, points, used, counts,
                                      reset, &trace));
    EXPECT_FALSE(reset);
    EXPECT_FALSE(trace.usedHomography);
    EXPECT_GT(trace.fundamentalScore, trace.homographyScore);
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    splitPose(pose, r, t);
    EXPECT_LT(rotationErrorDeg(r, s.rotation), 0.1);
    // Compares the directions of the translations, since their lengths differ by the unknown
    // scale.
    const double angle =
        std::acos(std::min(1.0, t.normalized().dot(s.translation.normalized()))) * 180.0 / kPi;
    EXPECT_LT(angle, 1.0);
    ASSERT_EQ(points.size(), used.size());
    // The kept points lie on the true rays at one common scale.
    const double scale = s.translation.norm() / t.norm();
    int kept = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        // Points and used matches stay parallel; a point that was not kept is marked by NaN and
        // not removed, so index i still refers to the same match in both.
        if (points[i].hasNaN())
            continue;
        ++kept;
        // The query index leads from the used match back to the true point. Depth may be off by 3
        // percent after scaling.
        EXPECT_NEAR(points[i].z() * scale / s.truth[used[i].query].z(), 1.0, 0.03);
    }
    EXPECT_GT(kept, int(0.9 * used.size()));
}

TEST(TwoViewMotionEstimation, ExactPlaneTriesTheHomographyAndReportsItsTwinSolutions)
{
    // Both solutions of an exactly planar homography explain every correspondence in front of
    // both cameras here: the homography is tried first and the draw is refused as ambiguous.
    TwoViewSceneData s = makeScene(SceneShape::Plane, {-0.4, 0.05, 0.3}, 3.0, 200, 0.1);
    SparseConfig settings;
    Pose3d pose;
    std::vector<Eigen::Vector3d> points;
    std::vector<TwoViewMatch> used;
    MapInitCounts homographyCounts;
    bool reset = true;
    TwoViewModelTrace trace;
    // A generic lambda fits the recovery signature whatever its parameters are. By failing without
    // touching the counters, it makes sure that the second count checked below comes from the
    // homography.
    const TwoViewRecovery noFundamental = [](auto&&...) { return false; };
    EXPECT_FALSE(estimateTwoViewMotion(settings, s.frames, s.matches, pose, points, used,
                                       homographyCounts, reset, &trace, {}, noFundamental));
    EXPECT_TRUE(trace.triedHomography);
    EXPECT_GT(trace.homographyInliers, size_t(0.9 * s.matches.size()));
    EXPECT_EQ(homographyCounts.secondCount, 1);
    EXPECT_EQ(homographyCounts.failureCount, 0);
    EXPECT_TRUE(pose.hasNaN());
}

// Noise alone can imitate a small parallax, so a rotation without translation must be refused
// instead of giving a made-up motion. The failure must leave a NaN pose and no points.
TEST(TwoViewMotionEstimation, PureRotationIsNotAccepted)
{
    TwoViewSceneData s = makeScene(SceneShape::Textured, {0.0, 0.0, 0.0}, 4.0, 200, 0.3);
    SparseConfig settings;
    Pose3d pose;
    std::vector<Eigen::Vector3d> points;
    std::vector<TwoViewMatch> used;
    MapInitCounts counts;
    bool reset = false;
    EXPECT_FALSE(estimateTwoViewMotion(settings, s.frames, s.matches, pose, points, used, counts,
                                       reset));
    EXPECT_TRUE(pose.hasNaN());
    EXPECT_TRUE(points.empty());
    // Ambiguity or missing parallax, never "too few points".
    EXPECT_EQ(counts.failureCount, 0);
}

// The sample sets depend on the number of correspondences alone, which makes the whole estimate
// repeatable from run to run.
TEST(TwoViewMotionEstimation, SampleSetsAreDeterministicDistinctAndInRange)
{
    const std::vector<TwoViewSampleSet> a = makeTwoViewSampleSets(100);
    const std::vector<TwoViewSampleSet> b = makeTwoViewSampleSets(100);
    ASSERT_EQ(a.size(), size_t(kTwoViewSampleSetCount));
    EXPECT_EQ(a, b);
    // The generator state·214013 + 2531011 from 0, value (state >> 16) & 0x7FFF, position value
    // mod (m - 1): the first set of 100 correspondences, worked out by hand.
    EXPECT_EQ(a[0], (TwoViewSampleSet{38, 75, 92, 37, 20, 47, 88, 85}));
    // The count enters through the divisor, so one more correspondence already changes the second
    // draw: 7719 mod 99 = 96 instead of 75.
    EXPECT_NE(a[0], makeTwoViewSampleSets(101)[0]);
    std::set<TwoViewSampleSet> distinctSets(a.begin(), a.end());
    // Whole sets may coincide by chance; this bound allows at most one repeat among them.
    EXPECT_GT(distinctSets.size(), size_t(kTwoViewSampleSetCount - 2));
    for (const TwoViewSampleSet& set : a) {
        const std::set<int32_t> unique(set.begin(), set.end());
        // A repeated index inside a set would shrink the std::set below the sample size. The set
        // is sorted, so its first and last elements are enough for the range check.
        EXPECT_EQ(unique.size(), size_t(kTwoViewSampleSize));
        EXPECT_GE(*unique.begin(), 0);
        EXPECT_LT(*unique.rbegin(), 100);
    }
    // Exactly eight correspondences: every set is a permutation of all of them.
    for (const TwoViewSampleSet& set : makeTwoViewSampleSets(8))
        EXPECT_EQ(std::set<int32_t>(set.begin(), set.end()).size(), size_t(8));
    // Seven correspondences cannot fill a set of eight, so the result is empty and not a list of
    // short sets.
    EXPECT_TRUE(makeTwoViewSampleSets(7).empty());
}

TEST(TwoViewMotionEstimation, ScoreRatioChoosesTheModelsToTry)
{
    // In terms of the homography's share sh / (sh + sf), the cases give: 0.3 and 0.4 the
    // fundamental matrix alone, 0.5 and 0.6 both, 0.7 the homography alone. Two zero scores have
    // no share and choose neither. The disable flag takes away the fundamental matrix, so a share
    // of 0.3 is then left with nothing to try.
    struct Case {
        double sh, sf;
        bool disable;
        bool h, f;
    };
    const Case cases[] = {{3, 7, false, false, true}, {5, 5, false, true, true},
                          {7, 3, false, true, false}, {3, 7, true, false, false},
                          {0, 0, false, false, false}, {4, 6, false, false, true},
                          {6, 4, false, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sh << " " << c.sf << " " << c.disable);
        // Both outputs start as the opposite of what is expected, so an output the function
        // forgets to write fails the check.
        bool h = !c.h, f = !c.f;
        chooseTwoViewModels(c.sh, c.sf, c.disable, h, f);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(f, c.f);
    }
}

TEST(TwoViewMotionEstimation, FundamentalIsTriedWhenTheHomographyFailsInTheMiddleBand)
{
    // A plane scene with a replaced homography recovery that fails: the fundamental path follows
    // only when the ratio lies in the middle band, else the call fails after the homography.
    TwoViewSceneData s = makeScene(SceneShape::Plane, {-0.4, 0.05, 0.1}, 3.0, 150, 0.3);
    // The counters show which recoveries were really called, something the return value cannot
    // tell because both replacements fail.
    int homographyCalls = 0, fundamentalCalls = 0;
    const TwoViewRecovery failH = [&](auto&&...) {
        ++homographyCalls;
        return false;
    };
    const TwoViewRecovery failF = [&](auto&&...) {
        ++fundamentalCalls;
        return false;
    };
    SparseConfig settings;
    Pose3d pose;
    std::vector<Eigen::Vector3d> points;
    std::vector<TwoViewMatch> used;
    MapInitCounts counts;
    bool reset = false;
    TwoViewModelTrace trace;
    EXPECT_FALSE(estimateTwoViewMotion(settings, s.frames, s.matches, pose, points, used, counts,
                                       reset, &trace, failH, failF));
    // The expected path is worked out from the scores of this very run, so the test holds whether
    // the noisy plane falls in the middle band or above it. The homography has to be among the
    // choices either way.
    bool expectH = false, expectF = false;
    chooseTwoViewModels(trace.homographyScore, trace.fundamentalScore, false, expectH, expectF);
    EXPECT_TRUE(expectH);
    EXPECT_EQ(homographyCalls, 1);
    EXPECT_EQ(fundamentalCalls, expectF ? 1 : 0);
    EXPECT_TRUE(pose.hasNaN());
}

TEST(TwoViewMotionEstimation, TooFewModelInliersRequestsAReset)
{
    TwoViewSceneData s = makeScene(SceneShape::Textured, {-0.4, 0.05, 0.1}, 3.0, 120, 0.3);
    struct Case {
        int32_t minInliers;
        bool abort;
    };
    // The fundamental inliers of the clean scene are nearly all matches; a bound above the match
    // count aborts, a bound both models miss but one reaches does not.
    TwoViewModelTrace probe;
    {
        // A first run with default settings, made only for its trace: the inlier counts it reports
        // set the bounds used in the cases below.
        SparseConfig settings;
        Pose3d pose;
        std::vector<Eigen::Vector3d> points;
        std::vector<TwoViewMatch> used;
        MapInitCounts counts;
        bool reset = false;
        estimateTwoViewMotion(settings, s.frames, s.matches, pose, points, used, counts, reset,
                              &probe);
    }
    // The larger of the two counts decides, because one model reaching the bound is enough to go
    // on.
    const int32_t most = int32_t(std::max(probe.fundamentalInliers, probe.homographyInliers));
    // The cases sit on both sides of the limit: a minimum equal to the larger count passes, one
    // more aborts. With 120 matches, the first case asks for 121, which no model can reach.
    const Case cases[] = {{int32_t(s.matches.size()) + 1, true}, {most + 1, true}, {most, false},
                          {0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.minInliers);
        SparseConfig settings;
        settings.minInitModelInliers = c.minInliers;
        Pose3d pose;
        std::vector<Eigen::Vector3d> points;
        std::vector<TwoViewMatch> used;
        MapInitCounts counts;
        bool reset = false;
        const bool ok =
            estimateTwoViewMotion(settings, s.frames, s.matches, pose, points, used, counts, reset);
        EXPECT_EQ(reset, c.abort);
        // When the bound is met the whole estimate must succeed, so lowering the minimum is shown
        // to be the only thing that separates the two outcomes.
        EXPECT_EQ(ok, !c.abort);
        EXPECT_EQ(counts.failureCount, c.abort ? 1 : 0);
    }
}

TEST(TwoViewMotionEstimation, ExternalPosesGiveTheFundamentalMatrix)
{
    TwoViewSceneData s = makeScene(SceneShape::Textured, {-0.4, 0.05, 0.1}, 3.0, 60, 0.0);
    // World from camera: the reference at the origin, the live camera at inverse(R, t).
    Pose3d reference = Pose3d::identity();
    // Built as live from reference, the direction of R and t in the scene, then inverted below
    // because the frames hold world from camera poses. With the reference at the origin, world and
    // reference camera coordinates coincide.
    Pose3d liveFromReference = Pose3d::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            liveFromReference.r(r, c) = s.rotation(r, c);
    for (int i = 0; i < 3; ++i)
        liveFromReference.m[9 + i] = s.translation[i];
    s.frames.externalPoses = true;
    s.frames.referencePose = reference;
    s.frames.livePose = liveFromReference.inversed();
    Eigen::Matrix3d fromPoses;
    fundamentalFromPoses(s.frames.referencePose, s.frames.livePose, s.frames.referenceIntrinsics,
                         s.frames.liveIntrinsics, fromPoses);
    Eigen::Matrix3d found;
    std::vector<TwoViewMatch> inliers;
    // Sample sets are still passed in, but with external poses the result must equal the matrix
    // computed from them. The pixels carry no noise, so each match has to count as an inlier.
    const double score = findFundamental(s.frames, s.matches, makeTwoViewSampleSets(60),
                                         kChiSquare1Dof, kChiSquare2Dof, 1.0, found, inliers);
    EXPECT_GT(score, 0.0);
    EXPECT_TRUE(found.isApprox(fromPoses, 1e-12));
    EXPECT_EQ(inliers.size(), s.matches.size());

    // The recovery takes the motion from the poses too (the metric translation kept).
    SparseConfig settings;
    std::vector<Eigen::Vector3d> points;
    Pose3d pose;
    MapInitCounts counts;
    ASSERT_TRUE(recoverMotionFromFundamental(settings, s.frames, found, inliers, 1.0, 0.5f, 20,
                                             points, pose, counts));
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    splitPose(pose, r, t);
    EXPECT_LT(rotationErrorDeg(r, s.rotation), 1e-6);
    // Compares length as well as direction: the translation must come from the poses and not be
    // reduced to a unit vector.
    EXPECT_TRUE(t.isApprox(s.translation, 1e-9));
    for (size_t i = 0; i < points.size(); ++i) {
        if (!points[i].hasNaN()) {
            EXPECT_TRUE(points[i].isApprox(s.truth[inliers[i].query], 1e-6));
        }
    }
}

// Each case breaks one precondition: eight matches at least, live indices inside the pixel list,
// and a homography sample size in the accepted range. Sizes 3 and 9 are refused; a homography
// needs four points, and a sample set holds eight.
TEST(TwoViewMotionEstimation, BadInputFailsWithoutCrashing)
{
    TwoViewSceneData s = makeScene(SceneShape::Textured, {-0.4, 0.05, 0.1}, 3.0, 40, 0.3);
    struct Case {
        const char* name;
        size_t keep;
        uint64_t badIndex;
        int32_t sampleSize;
    };
    const Case cases[] = {{"seven matches", 7, 0, 8},
                          {"index out of range", 40, 1000, 8},
                          {"sample size 9", 40, 0, 9},
                          {"sample size 3", 40, 0, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so the bad index written in one case does not leak into the next.
        std::vector<TwoViewMatch> matches(s.matches.begin(), s.matches.begin() + c.keep);
        // Zero means no index is damaged. The value 1000 lies far beyond the 40 live pixels and
        // would read outside the list if it were used unchecked.
        if (c.badIndex)
            matches[3].index = c.badIndex;
        SparseConfig settings;
        settings.homographySampleSize = c.sampleSize;
        Pose3d pose;
        std::vector<Eigen::Vector3d> points;
        std::vector<TwoViewMatch> used;
        MapInitCounts counts;
        bool reset = true;
        EXPECT_FALSE(estimateTwoViewMotion(settings, s.frames, matches, pose, points, used, counts,
                                           reset));
        // The flag starts as true, so bad input must actively clear it. This differs from too few
        // model inliers, which also fails but does request a reset.
        EXPECT_FALSE(reset);
        EXPECT_TRUE(pose.hasNaN());
    }
}

} // namespace
