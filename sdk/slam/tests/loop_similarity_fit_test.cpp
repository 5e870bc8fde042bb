// The loop-closure similarity fit: a scene with a known similarity, bearing outliers and point
// pairs; the seeding from the frames' poses; the stages without bearings or points; the gate.

#include "slam/inertial/LoopSimilarityFit.h"

#include "slam/geometry/Sim3.h"
#include "slam/records/Frame.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <random>

namespace {

using bv::slam::LoopMatch;
using bv::slam::LoopPointList;

// A transform holding NaN tells the fit that no start value is given, and it then seeds itself
// from the frames' poses.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kTrueScale = 1.7;
constexpr double kTrueAngleDegrees = 20.0;
constexpr int kBearingCount = 150;
constexpr double kOutlierShare = 0.15;
constexpr int kPointPairs = 80;
constexpr double kPixelNoise = 0.05;

const KV::Intrinsics kCamera(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);

Eigen::Matrix3d trueRotation()
{
    return Eigen::AngleAxisd(kTrueAngleDegrees * M_PI / 180.0,
                             Eigen::Vector3d(0.2, 1.0, -0.3).normalized())
        .toRotationMatrix();
}

// The length is 0.5, not 1. Bearings fix only the direction of the translation, so recovering this
// length tests the stage that uses the point pairs.
const Eigen::Vector3d kTrueTranslation = Eigen::Vector3d(-0.9, 0.2, 0.1).normalized() * 0.5;

Pose3d poseFrom(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    Pose3d pose;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            pose.r(i, j) = r(i, j);
        // The translation sits in elements 9 to 11 of the pose's array, after the nine rotation
        // values.
        pose.m[9 + i] = t[i];
    }
    return pose;
}

double angleDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    // The angle of the rotation between a and b. Both must be pure rotations, so a scaled matrix
    // has to be divided by its scale first.
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

// The inverse of project() up to depth: the pixel becomes a ray of length 1, with no distortion
// applied.
Eigen::Vector3d bearing(const Eigen::Vector2d& pixel)
{
    return Eigen::Vector3d((pixel.x() - kCamera.cx) / kCamera.fx,
                           (pixel.y() - kCamera.cy) / kCamera.fy, 1.0)
        .normalized();
}

Eigen::Vector2d project(const Eigen::Vector3d& x)
{
    return {kCamera.fx * x.x() / x.z() + kCamera.cx, kCamera.fy * x.y() / x.z() + kCamera.cy};
}

// The weighted residual norm of a bearing pair at the true rotation and direction (keypoints on
// level 0): the fixture's test that an outlier is beyond the gate.
double normAtTruth(const Eigen::Vector2d& pa, const Eigen::Vector2d& pb, double c)
{
    // Turns the pixel threshold c into an angle. At the image centre this is c / 500, and it
    // shrinks towards the edges, where the distance from the camera centre to the pixel is longer.
    auto sigma = [&](const Eigen::Vector2d& p) {
        const double offset = std::hypot(p.x() - kCamera.cx, p.y() - kCamera.cy);
        return c / std::hypot(offset, double(kCamera.fx));
    };
    const Eigen::Vector3d a = bearing(pa), b = bearing(pb);
    // The two keypoints' deviations are combined as the root of their summed squares, and the
    // reciprocal weights the residual.
    const bv::slam::ReprojectionFunctor f{
        {a.x(), a.y(), a.z()}, {b.x(), b.y(), b.z()}, 1.0 / std::hypot(sigma(pa), sigma(pb))};
    const Eigen::Quaterniond q(trueRotation());
    const Eigen::Vector3d t = kTrueTranslation.normalized();
    // One array holds the quaternion as x, y, z, w and then the translation direction, so the
    // functor gets pose and pose + 4.
    const double pose[7] = {q.x(), q.y(), q.z(), q.w(), t.x(), t.y(), t.z()};
    double r[3];
    f(pose, pose + 4, r);
    return std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
}

// A synthetic loop between two frames. The bearing matches index the frames' keypoints, while the
// point matches index pointsA and pointsB, which come from a second, separate set of scene points.
// trueInliers keeps the order of matches, because the tests compare the lists element by element.
struct LoopScene {
    bv::SparseConfig config;
    std::shared_ptr<bv::slam::Frame> frameA = bv::slam::makeSharedFrame();
    std::shared_ptr<bv::slam::Frame> frameB = bv::slam::makeSharedFrame();
    std::vector<LoopMatch> matches;
    std::vector<LoopMatch> trueInliers;
    std::vector<LoopMatch> pointMatches;
    LoopPointList pointsA, pointsB;

    // B's camera from A's camera: x_B = s·R·x_A + t.
    Eigen::Vector3d toB(const Eigen::Vector3d& a) const
    {
        return kTrueScale * trueRotation() * a + kTrueTranslation;
    }

    explicit LoopScene(uint32_t seed = 11)
    {
        // All values are drawn from this one generator in sequence, so an added or removed draw
        // changes everything after it for every seed.
        std::mt19937 random(seed);
        auto uniform = [&](double a, double b) {
            return std::uniform_real_distribution<double>(a, b)(random);
        };
        auto noise = [&] { return std::normal_distribution<double>(0.0, kPixelNoise)(random); };
        auto scenePoint = [&] {
            return Eigen::Vector3d(uniform(-1.2, 1.2), uniform(-0.9, 0.9), uniform(1.5, 3.0));
        };
        frameA->primaryIntrinsics = kCamera;
        frameB->primaryIntrinsics = kCamera;
        // The frames' poses give the rigid part of the similarity, 3° off.
        frameA->pose = Pose3d::identity();
        const Eigen::Matrix3d off =
            Eigen::AngleAxisd(3.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
        const Eigen::Matrix3d r = trueRotation() * off;
        // The pose is stored inverted, so that frameB->pose.inversed() * frameA->pose gives back r
        // and the true translation. That product is the seed; it holds no scale, so the factor 1.7
        // has to come from the fit.
        frameB->pose = poseFrom(r, kTrueTranslation).inversed();

        std::vector<bv::KeyPoint>& a = frameA->keypoints().keypoints;
        std::vector<bv::KeyPoint>& b = frameB->keypoints().keypoints;
        for (int i = 0; i < kBearingCount; ++i) {
            const Eigen::Vector3d x = scenePoint();
            const Eigen::Vector2d pa = project(x) + Eigen::Vector2d(noise(), noise());
            Eigen::Vector2d pb = project(toB(x)) + Eigen::Vector2d(noise(), noise());
            // 0.15 * 150 is 22.5, cut to 22: matches 0 to 21 are outliers and the other 128 are
            // inliers.
            const bool outlier = i < int(kOutlierShare * kBearingCount);
            if (outlier) {
                // Shifted 20 to 40 pixels, far enough from the epipolar plane to fail the gate.
                const Eigen::Vector2d exact = pb;
                // A shift along the epipolar plane would hardly change the residual, so shifts are
                // redrawn until the norm reaches four times the threshold. Each try starts from
                // the exact pixel, which keeps the shift within 20 to 40 pixels.
                do {
                    const double angle = uniform(0.0, 2.0 * M_PI), length = uniform(20.0, 40.0);
                    pb = exact + length * Eigen::Vector2d(std::cos(angle), std::sin(angle));
                } while (normAtTruth(pa, pb, config.poseMonoInlierThreshold) <
                         4.0 * config.poseMonoInlierThreshold);
            }
            a.emplace_back(float(pa.x()), float(pa.y()), 7.0f, 0.0f, 1.0f);
            b.emplace_back(float(pb.x()), float(pb.y()), 7.0f, 0.0f, 1.0f);
            // Outliers stay on level 0, the level normAtTruth() assumes. Inliers are spread over
            // levels 0 to 2 and differ between the frames: match 22 has level 1 in A and 2 in B.
            a.back().octave = outlier ? 0 : i % 3;
            b.back().octave = outlier ? 0 : (i + 1) % 3;
            // The cost is unique to each match, so sameMatches() also shows that the fit passes
            // the records on unchanged.
            const LoopMatch match{uint64_t(i), uint64_t(i), uint64_t(1000 + i)};
            matches.push_back(match);
            if (!outlier)
                trueInliers.push_back(match);
        }
        for (int i = 0; i < kPointPairs; ++i) {
            const Eigen::Vector3d x = scenePoint();
            // The point pairs carry no noise beyond the rounding to float, so they determine scale
            // and translation length closely.
            pointsA.push_back(x.cast<float>());
            pointsB.push_back(toB(x).cast<float>());
            pointMatches.push_back({uint64_t(i), uint64_t(i), 0});
        }
    }

    Eigen::Matrix4f nanTransform() const { return Eigen::Matrix4f::Constant(kNaNf); }
};

bool sameMatches(const std::vector<LoopMatch>& a, const std::vector<LoopMatch>& b)
{
    // The form with both end iterators returns false for lists of different length, and the order
    // counts as well.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const LoopMatch& x, const LoopMatch& y) {
                          return x.query == y.query && x.index == y.index && x.cost == y.cost;
                      });
}

TEST(LoopSimilarityFit, RecoversAKnownSimilarityAndItsInliers)
{
    for (uint32_t seed : {11u, 3u, 29u, 41u}) {
        SCOPED_TRACE(seed);
        const LoopScene s(seed);
        Eigen::Matrix4f transform = s.nanTransform();
        // Starts with three stale entries, so the comparison below fails if the fit appends
        // instead of replacing.
        std::vector<LoopMatch> inliers(3);
        const uint64_t count =
            bv::slam::fitRelativeSim3(s.config, transform, s.matches, s.pointMatches, s.frameA,
                                      s.frameB, s.pointsA, s.pointsB, inliers);
        EXPECT_EQ(count, s.trueInliers.size());
        EXPECT_TRUE(sameMatches(inliers, s.trueInliers));

        const Eigen::Matrix3d scaledRotation = transform.topLeftCorner<3, 3>().cast<double>();
        // The determinant of a scaled rotation is the cube of its scale, here about 1.7³ = 4.913,
        // so the cube root gives the scale back.
        const double scale = std::cbrt(scaledRotation.determinant());
        EXPECT_NEAR(scale, kTrueScale, 0.005 * kTrueScale);
        EXPECT_LT(angleDegrees(scaledRotation / scale, trueRotation()), 0.1);
        const Eigen::Vector3d t = transform.topRightCorner<3, 1>().cast<double>();
        EXPECT_LT((t - kTrueTranslation).norm(), 0.01);
        EXPECT_EQ(transform.row(3), Eigen::RowVector4f(0, 0, 0, 1));
    }
}

TEST(LoopSimilarityFit, ATransformWithOneNaNIsSeededFromThePosesAsAWhole)
{
    const LoopScene s;
    // No bearings and no points: the output is the seed, normalised (unit scale, unit
    // translation direction).
    Eigen::Matrix4f spoiled = Eigen::Matrix4f::Identity() * 3.0f;
    // A single NaN is enough to discard the whole matrix. If the other entries were kept, the 3s
    // on the diagonal would show up in the comparison with the seed.
    spoiled(1, 2) = kNaNf;
    std::vector<LoopMatch> inliers(2);
    EXPECT_EQ(bv::slam::fitRelativeSim3(s.config, spoiled, {}, {}, s.frameA, s.frameB, {}, {},
                                        inliers),
              0u);
    EXPECT_TRUE(inliers.empty());
    // The rigid transform from A's camera to B's camera, worked out here as the expected seed.
    const Pose3d seed = s.frameB->pose.inversed() * s.frameA->pose;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(spoiled(r, c), seed.r(r, c), 1e-6) << r << ", " << c;
    // The poses give a translation of length 0.5. With no points to fix the length, the fit
    // returns the direction at length 1.
    const Eigen::Vector3d direction =
        Eigen::Vector3d(seed.m[9], seed.m[10], seed.m[11]).normalized();
    EXPECT_LT((spoiled.topRightCorner<3, 1>().cast<double>() - direction).norm(), 1e-6);
}

TEST(LoopSimilarityFit, WithoutBearingsTheScaleStageStillRuns)
{
    LoopScene s;
    // Seed with the true rotation and direction; points related by scale 4.
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
    // The start values are wrong on purpose: scale 2.5 where the points say 4, and a translation
    // of length 7 * 0.5 = 3.5 instead of 0.5. Rotation and direction are right, since no bearings
    // are there to correct them.
    transform.topLeftCorner<3, 3>() = (2.5 * trueRotation()).cast<float>();
    transform.topRightCorner<3, 1>() = (7.0 * kTrueTranslation).cast<float>();
    for (size_t i = 0; i < s.pointsA.size(); ++i)
        s.pointsB[i] = (4.0 * trueRotation() * s.pointsA[i].cast<double>() + kTrueTranslation)
                           .cast<float>();
    std::vector<LoopMatch> inliers;
    // The return value counts bearing inliers, so it is 0 although the transform is fitted from
    // the points.
    EXPECT_EQ(bv::slam::fitRelativeSim3(s.config, transform, {}, s.pointMatches, s.frameA,
                                        s.frameB, s.pointsA, s.pointsB, inliers),
              0u);
    const Eigen::Matrix3d expected = 4.0 * trueRotation();
    EXPECT_LT((transform.topLeftCorner<3, 3>().cast<double>() - expected).norm(), 1e-4);
    EXPECT_LT((transform.topRightCorner<3, 1>().cast<double>() - kTrueTranslation).norm(), 1e-5);

    // The record itself: |q|² = sR = 4, |t| = sT.
    bv::Sim3<double> pose = bv::Sim3<double>::identity();
    pose.setFromScaledRotation(trueRotation());
    const Eigen::Vector3d unit = kTrueTranslation.normalized();
    for (int i = 0; i < 3; ++i)
        pose.values[4 + i] = unit[i];
    // Works in place on the seven values: the quaternion's length takes up the scale and the last
    // three values take up the translation's length.
    bv::slam::fitTranslationAndScale(s.config, pose.values, s.pointsA, s.pointsB, s.pointMatches);
    EXPECT_NEAR(pose.scale(), 4.0, 1e-5);
    EXPECT_NEAR(pose.translationNorm(), kTrueTranslation.norm(), 1e-5);
}

TEST(LoopSimilarityFit, TheGateIsInclusiveAndRejectsNaN)
{
    const std::vector<LoopMatch> matches = {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}};
    const double gate = 2.4476519360399265;
    // The second norm is the next double above the gate, so accepting the first and refusing the
    // second fixes the comparison as "at most the gate". NaN fails every ordered comparison, so it
    // must be refused by that same test.
    const std::vector<double> norms = {gate, std::nextafter(gate, 10.0),
                                       std::numeric_limits<double>::quiet_NaN(), 0.0};
    std::vector<LoopMatch> inliers(5);
    bv::slam::selectBearingInliers(matches, norms, gate, inliers);
    EXPECT_TRUE(sameMatches(inliers, {matches[0], matches[3]}));
}

TEST(LoopSimilarityFit, FramesWithoutAPoseGiveNoInliers)
{
    LoopScene s;
    // A default Pose3d counts as no pose. The NaN transform needs the poses for its seed, so the
    // fit cannot start and returns 0 with the stale inlier cleared.
    s.frameB->pose = Pose3d();
    Eigen::Matrix4f transform = s.nanTransform();
    std::vector<LoopMatch> inliers(1);
    EXPECT_EQ(bv::slam::fitRelativeSim3(s.config, transform, s.matches, s.pointMatches, s.frameA,
                                        s.frameB, s.pointsA, s.pointsB, inliers),
              0u);
    EXPECT_TRUE(inliers.empty());
}

TEST(LoopSimilarityFit, BadIndicesThrowAndLeaveTheSeededTransform)
{
    const LoopScene s;
    std::vector<LoopMatch> inliers;
    std::vector<LoopMatch> badMatch = s.matches;
    // The number of keypoints is one past the last valid index, the smallest index that has to be
    // refused.
    badMatch[5].index = s.frameB->keypoints().keypoints.size();
    Eigen::Matrix4f transform = s.nanTransform();
    EXPECT_THROW(bv::slam::fitRelativeSim3(s.config, transform, badMatch, s.pointMatches,
                                           s.frameA, s.frameB, s.pointsA, s.pointsB, inliers),
                 std::out_of_range);
    // The seed is written to the transform before the indices are checked, so after the throw the
    // caller holds the seeded matrix and not the NaN input.
    EXPECT_FALSE(transform.array().isNaN().any());
    EXPECT_EQ(transform.row(3), Eigen::RowVector4f(0, 0, 0, 1));

    std::vector<LoopMatch> shortPointMatches = s.pointMatches;
    // Leaves 79 point matches against 80 points on each side; the mismatch in number throws even
    // though every index left is valid.
    shortPointMatches.pop_back();
    EXPECT_THROW(bv::slam::fitRelativeSim3(s.config, transform, s.matches, shortPointMatches,
                                           s.frameA, s.frameB, s.pointsA, s.pointsB, inliers),
                 std::out_of_range);
}

} // namespace
