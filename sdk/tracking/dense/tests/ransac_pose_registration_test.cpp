/*
 * Checks the rigid, reprojection-counting and PnP RANSAC solvers against synthetic data whose true
 * motion is known. Helpers draw points from a seed, move them by a chosen rotation and
 * translation, and push the first few targets away as outliers. The tests hand these points to a
 * solver, run it, then read back transform, counts and masks. The rigid solvers leave the three
 * drawn pairs out of their count, so the expected numbers are the agreeing pairs minus three,
 * while the PnP inlier list is expected to hold all points.
 */
#include "tracking/dense/registration/PnpRansac.h"
#include "tracking/dense/registration/RigidRansacWithReprojection.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// Eigen's angle-axis form needs a unit axis, so the axis is normalised here and callers may pass
// any nonzero vector, such as (0.2, 1, 0.1).
Eigen::Matrix3f rotationAbout(float degrees, const Eigen::Vector3f& axis)
{
    return Eigen::AngleAxisf(degrees * float(M_PI) / 180.0f, axis.normalized()).toRotationMatrix();
}

RansacPoint3 transformed(const Eigen::Matrix3f& r, const Eigen::Vector3f& t, const RansacPoint3& p)
{
    const Eigen::Vector3f q = r * Eigen::Vector3f(p[0], p[1], p[2]) + t;
    return {q.x(), q.y(), q.z()};
}

Eigen::Matrix4f asMatrix(const RansacTransform& t)
{
    // Eigen matrices are column-major by default, so the 16 floats are read column by column and
    // the translation sits in elements 12 to 14. Returning by value copies them, so the result
    // does not depend on the lifetime of t.
    return Eigen::Map<const Eigen::Matrix4f>(t.data());
}

// Well-spread points in a 2 m cube, from a fixed seed.
std::vector<RansacPoint3> spreadPoints(size_t count, uint32_t seed)
{
    // The generator's sequence is set by the C++ standard but the distribution's mapping is not,
    // so the points repeat within one standard library and may differ between two. Expected values
    // must therefore not rest on particular coordinates.
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> coordinate(-1.0f, 1.0f);
    std::vector<RansacPoint3> points(count);
    // Depth is shifted to 1 to 3 m, which keeps every z positive for the tests that project these
    // points by dividing by z.
    for (RansacPoint3& p : points)
        p = {coordinate(generator), coordinate(generator), 2.0f + coordinate(generator)};
    return points;
}

// source[i] and target[i] form a pair; rotation and translation take source to target for the
// pairs that are not outliers.
struct Correspondences {
    std::vector<RansacPoint3> source, target;
    Eigen::Matrix3f rotation;
    Eigen::Vector3f translation;
};

// Pairs related by a rotation and translation, the first `outliers` targets moved far away.
Correspondences makeCorrespondences(size_t count, size_t outliers)
{
    Correspondences c;
    c.rotation = rotationAbout(25.0f, {0.2f, 1.0f, 0.1f});
    c.translation = {0.3f, -0.2f, 0.5f};
    c.source = spreadPoints(count, 7);
    for (size_t i = 0; i < count; ++i) {
        c.target.push_back(transformed(c.rotation, c.translation, c.source[i]));
        // The x shift grows with i, from 1.0 for the first outlier to 2.9 for the twentieth. With
        // one shared shift the outliers would agree among themselves on a second rigid motion and
        // compete with the true one.
        if (i < outliers)
            c.target.back() = {c.target.back()[0] + 1.0f + 0.1f * float(i), c.target.back()[1] - 0.7f,
                               c.target.back()[2] + 0.5f};
    }
    return c;
}

// Compares the largest absolute entry difference, so r may also be a scaled rotation, as in the
// similarity test. A tolerance of 0 demands exact equality. The bottom row of the matrix is not
// checked.
void expectTransform(const RansacTransform& t, const Eigen::Matrix3f& r, const Eigen::Vector3f& tr,
                     float tolerance)
{
    const Eigen::Matrix4f m = asMatrix(t);
    const Eigen::Matrix3f rotation = m.topLeftCorner<3, 3>();
    const Eigen::Vector3f translation = m.topRightCorner<3, 1>();
    EXPECT_LE((rotation - r).cwiseAbs().maxCoeff(), tolerance) << m;
    EXPECT_LE((translation - tr).cwiseAbs().maxCoeff(), tolerance) << m;
}

} // namespace

TEST(RigidRansac, PureTranslationCountsInliersWithoutTheDrawnTriple)
{
    const std::vector<RansacPoint3> source = {
        {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {0, 1, 1}};
    std::vector<RansacPoint3> target;
    for (const RansacPoint3& p : source)
        target.push_back({p[0] + 1.0f, p[1], p[2]});
    RigidRansac ransac;
    ransac.setSourcePoints(source.data(), source.data() + source.size());
    ransac.setTargetPoints(target.data(), target.data() + target.size());
    // All six pairs agree, and the three that formed the hypothesis are not counted: 6 - 3 = 3.
    // The mask below follows the same rule.
    EXPECT_EQ(ransac.run(), 3);
    expectTransform(ransac.transform(), Eigen::Matrix3f::Identity(), {1, 0, 0}, 1e-4f);
    int marked = 0;
    for (bool bit : ransac.inlierMask())
        marked += bit;
    EXPECT_EQ(marked, 3);
}

TEST(RigidRansac, RecoversTheTransformDespiteFortyPercentOutliers)
{
    const Correspondences c = makeCorrespondences(50, 20);
    RigidRansac ransac;
    ransac.setSourcePoints(c.source.data(), c.source.data() + c.source.size());
    ransac.setTargetPoints(c.target.data(), c.target.data() + c.target.size());
    EXPECT_EQ(ransac.run(), 27); // 30 inliers, the drawn triple not counted
    expectTransform(ransac.transform(), c.rotation, c.translation, 1e-4f);
    for (size_t i = 0; i < 20; ++i)
        EXPECT_FALSE(ransac.inlierMask()[i]) << i;

    // The same data again: the same transform, bit for bit.
    const RansacTransform first = ransac.transform();
    // The run is repeated on the same object without setting anything again, so nothing left
    // behind by the first run may change the answer.
    ransac.run();
    EXPECT_EQ(ransac.transform(), first);
}

TEST(RigidRansac, IterationLimitsAndStopCount)
{
    const Correspondences c = makeCorrespondences(40, 0);
    RigidRansac ransac;
    ransac.setSourcePoints(c.source.data(), c.source.data() + c.source.size());
    ransac.setTargetPoints(c.target.data(), c.target.data() + c.target.size());
    // At most 37 of the 40 pairs can be counted, so a stop count of 500 is out of reach and the
    // iteration limit is what ends this run.
    ransac.setMaxIterations(1);
    ransac.setStopInliers(500);
    EXPECT_EQ(ransac.run(), 37);
    EXPECT_EQ(ransac.iterationsRun(), 1);

    ransac.setMaxIterations(1000);
    ransac.setStopInliers(10);
    ransac.run();
    EXPECT_EQ(ransac.iterationsRun(), 1); // the first hypothesis already reaches the stop count

    ransac.setInlierThreshold(0.0f); // nothing can be an inlier: every iteration runs
    ransac.setMaxIterations(25);
    EXPECT_EQ(ransac.run(), 0);
    EXPECT_EQ(ransac.iterationsRun(), 25);
    // With no inlier in any iteration the result is exactly the identity, although the earlier
    // runs on this object had found a real motion.
    expectTransform(ransac.transform(), Eigen::Matrix3f::Identity(), Eigen::Vector3f::Zero(), 0.0f);
}

TEST(RigidRansac, TooFewOrMismatchedPointsKeepTheIdentity)
{
    const Correspondences c = makeCorrespondences(6, 0);
    for (size_t sourceCount : {size_t(2), size_t(6)}) {
        RigidRansac ransac;
        ransac.setSourcePoints(c.source.data(), c.source.data() + sourceCount);
        // The first case has two pairs, fewer than the three a hypothesis needs. The second has
        // six sources against five targets. Both must end before the first iteration.
        ransac.setTargetPoints(c.target.data(), c.target.data() + (sourceCount == 6 ? 5 : 2));
        EXPECT_EQ(ransac.run(), 0);
        EXPECT_EQ(ransac.transform(), identityTransform());
        EXPECT_EQ(ransac.iterationsRun(), 0);
    }
}

// Four pairs of which all agree: every hypothesis has one extra inlier. The stored transform must
// still be the rotation, not a fit to that single extra pair.
TEST(RigidRansac, RefitWithFewExtraInliersKeepsTheRotation)
{
    const Correspondences c = makeCorrespondences(4, 0);
    RigidRansac ransac;
    ransac.setSourcePoints(c.source.data(), c.source.data() + 4);
    ransac.setTargetPoints(c.target.data(), c.target.data() + 4);
    EXPECT_EQ(ransac.run(), 1);
    expectTransform(ransac.transform(), c.rotation, c.translation, 1e-4f);
}

TEST(RigidRansac, ScaleModeEstimatesASimilarity)
{
    // Doubling q = R p + t gives 2R p + 2t, so both the linear part and the translation of the
    // expected matrix are doubled.
    Correspondences c = makeCorrespondences(20, 0);
    for (RansacPoint3& p : c.target)
        p = {2.0f * p[0], 2.0f * p[1], 2.0f * p[2]};
    RigidRansac ransac;
    ransac.setScaleMode(1);
    ransac.setSourcePoints(c.source.data(), c.source.data() + c.source.size());
    ransac.setTargetPoints(c.target.data(), c.target.data() + c.target.size());
    EXPECT_EQ(ransac.run(), 17);
    expectTransform(ransac.transform(), 2.0f * c.rotation, 2.0f * c.translation, 1e-4f);
}

TEST(RigidRansacWithReprojection, PixelThresholdDecidesTwoDimensionalInliers)
{
    const Correspondences c = makeCorrespondences(12, 0);
    const KV::Intrinsics in(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    // Points in the target frame and where the source camera sees them, moved off by an offset.
    const std::vector<float> offsets = {0.0f, 1.9f, 2.1f, 5.0f};
    std::vector<RansacPoint3> observed;
    std::vector<RansacPoint2> pixels;
    for (size_t j = 0; j < offsets.size(); ++j) {
        const RansacPoint3& s = c.source[j];
        // The observed point is given in the target frame while its pixel belongs to the source
        // camera, so the two only meet once the estimated motion is undone.
        observed.push_back(c.target[j]);
        // The offset is added to the horizontal coordinate alone, so it equals the pixel error.
        // The values 1.9 and 2.1 lie on either side of the default threshold, and 5.0 well beyond
        // it.
        pixels.push_back({500.0f * s[0] / s[2] + 320.0f + offsets[j], 500.0f * s[1] / s[2] + 240.0f});
    }
    RigidRansacWithReprojection ransac;
    ransac.setCorrespondences(c.source.data(), c.source.data() + c.source.size(), c.target.data(),
                              c.target.data() + c.target.size());
    ransac.setObservations(in, pixels.data(), pixels.data() + pixels.size(), observed.data(),
                           observed.data() + observed.size());
    ransac.setMaxIterations(20);
    int64_t inliers3 = -1, inliers2 = -1;
    ransac.run(inliers3, inliers2);
    // Of the 12 pairs the drawn three are left out here, while the pixel count below covers the
    // four observations without such a deduction.
    EXPECT_EQ(inliers3, 9);
    EXPECT_EQ(inliers2, 2);
    EXPECT_EQ(ransac.inlierMask2d(), (std::vector<bool>{true, true, false, false}));
    expectTransform(ransac.transform(), c.rotation, c.translation, 1e-4f);

    RigidRansacWithReprojection empty;
    // Both counts still hold 9 and 2 from the run above, so the zeros show that a run without data
    // writes its outputs too.
    empty.run(inliers3, inliers2);
    EXPECT_EQ(inliers3, 0);
    EXPECT_EQ(inliers2, 0);
    EXPECT_EQ(empty.transform(), identityTransform());
}

namespace {

// points[i] is seen at pixels[i]; solvers rely on equal lengths and matching order.
struct PnpScene {
    std::vector<std::array<double, 3>> points;
    std::vector<std::array<double, 2>> pixels;
    Pose3d camera; // camera in the points' frame
};

PnpScene makePnpScene(const KV::Intrinsics& in)
{
    PnpScene scene;
    // The rotation is built in float and then widened, so it is orthonormal only to float
    // precision, far finer than the 1e-3 tolerance used on the recovered pose.
    const Eigen::Matrix3d r = rotationAbout(10.0f, {0.1f, 1.0f, 0.0f}).cast<double>();
    const Eigen::Vector3d t(0.2, -0.1, -0.3);
    scene.camera = Pose3d::identity();
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            scene.camera.r(row, column) = r(row, column);
        // The translation follows the nine rotation entries, in m[9] to m[11].
        scene.camera.m[9 + row] = t[row];
    }
    for (const RansacPoint3& p : spreadPoints(30, 3)) {
        const Eigen::Vector3d world(p[0], p[1], p[2]);
        // The camera pose maps camera to world, so projecting needs its inverse: subtract t, then
        // apply the transposed rotation.
        const Eigen::Vector3d local = r.transpose() * (world - t);
        scene.points.push_back({world.x(), world.y(), world.z()});
        scene.pixels.push_back({in.fx * local.x() / local.z() + in.cx,
                                in.fy * local.y() / local.z() + in.cy});
    }
    return scene;
}

// Compares all twelve stored numbers. A NaN in either pose fails the check, because no comparison
// with NaN holds.
void expectPose(const Pose3d& actual, const Pose3d& expected, double tolerance)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], tolerance) << i;
}

} // namespace

TEST(SolvePnpRansacPose, RecoversTheCameraWithAndWithoutAGuess)
{
    const KV::Intrinsics in(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    const PnpScene scene = makePnpScene(in);
    const PnpRansacSettings settings{100, 2.0f, 0.99};

    struct Case {
        const char* name;
        Pose3d start;
    };
    Pose3d nearGuess = scene.camera;
    nearGuess.m[9] += 0.02;
    Pose3d guessWithNaN = Pose3d::identity();
    // A single NaN in the rotation must be enough to discard the whole guess; if it entered the
    // computation, expectPose would fail.
    guessWithNaN.m[4] = std::nan("");
    const Case cases[] = {{"no guess", Pose3d()}, {"near guess", nearGuess},
                          {"guess with one NaN is ignored", guessWithNaN}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pose is both the starting guess and the result, so each case works on its own copy.
        Pose3d pose = c.start;
        std::vector<int32_t> inliers;
        EXPECT_TRUE(solvePnpRansacPose(settings, in, scene.points, scene.pixels, inliers, pose));
        EXPECT_EQ(inliers.size(), scene.points.size());
        expectPose(pose, scene.camera, 1e-3);
    }
}

TEST(SolvePnpRansacPose, RefusesTooFewOrMismatchedCorrespondences)
{
    const KV::Intrinsics in(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    PnpScene scene = makePnpScene(in);
    // The list starts with stale entries to show that a refused call empties it, while the pose
    // must stay exactly as it was passed in.
    std::vector<int32_t> inliers = {1, 2};
    Pose3d pose = Pose3d::identity();
    scene.pixels.pop_back();
    EXPECT_FALSE(solvePnpRansacPose(PnpRansacSettings(), in, scene.points, scene.pixels, inliers, pose));
    EXPECT_TRUE(inliers.empty());
    expectPose(pose, Pose3d::identity(), 0.0);
    // Now the lengths agree again and only the count of three is too small.
    scene.points.resize(3);
    scene.pixels.resize(3);
    EXPECT_FALSE(solvePnpRansacPose(PnpRansacSettings(), in, scene.points, scene.pixels, inliers, pose));
}

TEST(RigidRansacWithReprojection, ObservationsAreComparedThroughTheLens)
{
    const Correspondences c = makeCorrespondences(12, 0);
    const KV::Intrinsics in(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0.3f, 0, 0, 0, 0);
    std::vector<RansacPoint3> observed;
    std::vector<RansacPoint2> pixels;
    std::vector<bool> expected;
    for (size_t j = 0; j < c.source.size(); ++j) {
        const RansacPoint3& s = c.source[j];
        const float u = 500.0f * s[0] / s[2] + 320.0f, v = 500.0f * s[1] / s[2] + 240.0f;
        // distortPixel changes its arguments in place, so the ideal position is kept in u and v.
        float du = u, dv = v;
        KV::Intrinsics::distortPixel(du, dv, in);
        observed.push_back(c.target[j]);
        // Even observations are where the lens shows the point, odd ones its ideal position,
        // which only counts when the lens moves it by less than the threshold.
        if (j % 2 == 0) {
            pixels.push_back({du, dv});
            expected.push_back(true);
        } else {
            pixels.push_back({u, v});
            // The solver projects this point to (du, dv), so for an observation at (u, v) the
            // pixel error is the lens displacement itself.
            expected.push_back(std::hypot(du - u, dv - v) < 2.0f);
        }
    }
    // At least one odd observation has to be expected to fail, otherwise a mask that is true
    // throughout would pass.
    ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0);
    RigidRansacWithReprojection ransac;
    ransac.setCorrespondences(c.source.data(), c.source.data() + c.source.size(), c.target.data(),
                              c.target.data() + c.target.size());
    ransac.setObservations(in, pixels.data(), pixels.data() + pixels.size(), observed.data(),
                           observed.data() + observed.size());
    int64_t inliers3 = 0, inliers2 = 0;
    ransac.run(inliers3, inliers2);
    EXPECT_EQ(inliers3, 9);
    EXPECT_EQ(ransac.inlierMask2d(), expected);
    EXPECT_EQ(inliers2, std::count(expected.begin(), expected.end(), true));
}
