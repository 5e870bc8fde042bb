/*
 * Tests updateLineSegmentExtent(), which moves the endpoints of a 3D segment to match endpoints
 * observed in several views, together with the line geometry and pose conversion helpers. Views
 * gathers the parallel lists that function takes, and the FrontalLine fixture adds one view whose
 * answer is known. The largest test runs a whole chain: Ceres first finds the line from noisy
 * observations, then the extent fit finds where the segment starts and ends on it. The other tests
 * pin single results, refusals and unchanged outputs.
 */
#include "line_scene.h"

#include "slam/geometry/LineGeometry.h"
#include "slam/geometry/LineSegmentCosts.h"
#include "slam/geometry/LineSegmentExtent.h"
#include "slam/geometry/PoseConversions.h"

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using Vector3f = Eigen::Vector3f;
using Pixelf = Eigen::Vector2f;

// The views of an extent fit.
struct Views {
    std::vector<Pixelf> first, second;
    std::vector<KV::Intrinsics> intrinsics;
    std::vector<Pose3f> poses;

    void add(const Pose3d& pose, const Eigen::Vector2d& a, const Eigen::Vector2d& b,
             const KV::Intrinsics& k = linescene::camera())
    {
        first.push_back(a.cast<float>());
        second.push_back(b.cast<float>());
        intrinsics.push_back(k);
        poses.push_back(pose.toFloat());
    }
    // p and q are both input and output: they give the line and receive the fitted ends.
    bool fit(Vector3f& p, Vector3f& q) const
    {
        return bv::updateLineSegmentExtent(p, q, first, second, intrinsics, poses);
    }
};

// A camera 2 in front of the landmark origin looking back at it, turned about the vertical axis
// and then about its own horizontal axis.
Pose3d viewAround(double yaw, double pitch)
{
    const Pose3d turned = linescene::pose(Eigen::Vector3d(0, yaw, 0), Eigen::Vector3d::Zero());
    const Pose3d tilted = linescene::pose(Eigen::Vector3d(pitch, 0, 0), Eigen::Vector3d::Zero());
    const Pose3d shifted = linescene::pose(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 2));
    // Applied from right to left. The two rotations leave the landmark origin in place, so it
    // lands at (0, 0, 2) for any yaw and pitch.
    return shifted * tilted * turned;
}

double distanceFromLine(const Eigen::Vector3d& x, const Eigen::Vector3d& a,
                        const Eigen::Vector3d& b)
{
    return (x - a).cross((b - a).normalized()).norm();
}

TEST(LineSegmentExtent, RefinementThenExtentRecoversASegmentSeenBySixCameras)
{
    const Eigen::Vector3d trueP(-0.6, 0.1, 0.2), trueQ(0.5, -0.2, -0.1);
    std::mt19937 random(61);
    std::normal_distribution<double> noise(0.0, 0.5);
    std::vector<Pose3d> cameras;
    std::vector<std::pair<Eigen::Vector2d, Eigen::Vector2d>> observed;
    for (int i = 0; i < 6; ++i) {
        cameras.push_back(viewAround(-0.75 + 0.3 * i, 0.6 * ((i % 3) - 1)));
        const Eigen::Vector2d noiseA(noise(random), noise(random)),
            noiseB(noise(random), noise(random));
        observed.emplace_back(linescene::project(cameras.back(), trueP) + noiseA,
                              linescene::project(cameras.back(), trueQ) + noiseB);
    }

    double p[3] = {trueP.x() + 0.03, trueP.y() - 0.04, trueP.z() + 0.02};
    double q[3] = {trueQ.x() - 0.04, trueQ.y() + 0.03, trueQ.z() - 0.01};
    ceres::Problem problem;
    // The residuals are distances to the projected line, so moving p or q along the line costs
    // nothing. This solve settles the line only, which is why the checks after it measure distance
    // from the line. The problem owns the cost functions and deletes them.
    for (size_t i = 0; i < cameras.size(); ++i)
        problem.AddResidualBlock(
            bv::FixedPoseLineSegmentCost::create(observed[i].first, observed[i].second,
                                                 cameras[i], linescene::camera(), 2.0),
            nullptr, p, q);
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = 100;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();

    const Eigen::Vector3d estimatedP(p), estimatedQ(q);
    EXPECT_LT(distanceFromLine(trueP, estimatedP, estimatedQ), 0.01);
    EXPECT_LT(distanceFromLine(trueQ, estimatedP, estimatedQ), 0.01);

    // The extent: shrink a segment that overshoots both ends, grow one that covers the middle.
    Views views;
    for (size_t i = 0; i < cameras.size(); ++i)
        views.add(cameras[i], observed[i].first, observed[i].second);
    // Left unnormalised so that 0 and 1 mark the estimated ends: −0.5 to 1.5 is twice the segment,
    // 0.4 to 0.6 a fifth of it.
    const Vector3f lineP = estimatedP.cast<float>(), direction = (estimatedQ - estimatedP).cast<float>();
    for (const auto& [from, to] : {std::pair<float, float>{-0.5f, 1.5f}, {0.4f, 0.6f}}) {
        Vector3f a = lineP + from * direction, b = lineP + to * direction;
        ASSERT_TRUE(views.fit(a, b));
        EXPECT_LT((a.cast<double>() - trueP).norm(), 0.03);
        EXPECT_LT((b.cast<double>() - trueQ).norm(), 0.03);
    }
}

// Camera at the origin looking along z; the segment x ∈ [−0.5, 0.5] at y = 0, z = 2.
struct FrontalLine : ::testing::Test {
    const Pose3d camera = Pose3d::identity();
    const Eigen::Vector3d p{-0.5, 0.0, 2.0}, q{0.5, 0.0, 2.0};
    Views views;
    void SetUp() override
    {
        views.add(camera, linescene::project(camera, p), linescene::project(camera, q));
    }
};

// The fit refuses when an observed length exceeds 1.1 times the projected one. The test finds the
// largest float that passes, about 1.1 · 250 = 275, and the next one up, which must fail.
TEST_F(FrontalLine, ObservedLengthAtTheRatioIsAcceptedAndBeyondItRefused)
{
    // A second view looks at the middle of the line with a vertical observed segment: it does
    // not move the extent, and its observed length is compared with the projected one.
    const float middleU = linescene::kCentreU;
    Vector3f a = p.cast<float>(), b = q.cast<float>();
    views.add(camera, {middleU, 0.0}, {middleU, 1.0});
    ASSERT_TRUE(views.fit(a, b));
    // The projected length of the refitted segment in that view, as the check forms it.
    const float fx = linescene::kFocal, cx = linescene::kCentreU;
    // The same float operations in the same order matter here, because the limit is tested to one
    // float step. The line is horizontal, so u alone gives the length.
    const float projected = std::abs((cx + b.x() / b.z() * fx) - (cx + a.x() / a.z() * fx));
    float longest = float(1.1 * double(projected));
    // Rounding to float may land above the exact limit; one step down is then the largest value
    // accepted.
    if (double(longest) > 1.1 * double(projected))
        longest = std::nextafter(longest, 0.0f);

    for (const auto& [length, accepted] :
         {std::pair<float, bool>{longest, true},
          {std::nextafter(longest, std::numeric_limits<float>::max()), false}}) {
        Vector3f a2 = p.cast<float>(), b2 = q.cast<float>();
        views.second.back() = Pixelf(middleU, length);
        EXPECT_EQ(views.fit(a2, b2), accepted) << length;
        // Refused or not, the endpoints are the refitted ones.
        EXPECT_EQ(a2, a);
        EXPECT_EQ(b2, b);
    }
}

TEST_F(FrontalLine, NoExtentLeavesTheEndpointsUnchanged)
{
    const Vector3f p0 = Vector3f(-0.3f, 0.0f, 2.0f), q0 = Vector3f(0.2f, 0.0f, 2.0f);
    struct Case {
        const char* name;
        Views views;
    };
    std::vector<Case> cases(4);
    cases[0].name = "no view";
    cases[1].name = "both observed ends on one pixel";
    cases[1].views.add(camera, {400, 240}, {400, 240});
    cases[2].name = "line behind the camera";
    cases[2].views.add(linescene::pose(Eigen::Vector3d(0, 3.14159265358979, 0),
                                       Eigen::Vector3d::Zero()),
                       {200, 240}, {400, 240});
    // The pose takes (x, 0, 2) to (0, 0, x + 2): the ends at x = −0.3 and 0.2 sit on the optical
    // axis at depths 1.7 and 2.2, and no single point of the line is closest to the ray.
    cases[3].name = "rays parallel to the line";
    // A camera on the line's own axis: both rays run along the line.
    cases[3].views.add(linescene::pose(Eigen::Vector3d(0, -1.5707963267948966, 0),
                                       Eigen::Vector3d(0, 0, 0)) *
                           linescene::pose(Eigen::Vector3d::Zero(), Eigen::Vector3d(2, 0, -2)),
                       {320, 240}, {320, 240});
    for (const Case& c : cases) {
        Vector3f a = p0, b = q0;
        EXPECT_FALSE(c.views.fit(a, b)) << c.name;
        EXPECT_EQ(a, p0) << c.name;
        EXPECT_EQ(b, q0) << c.name;
    }
}

TEST_F(FrontalLine, DistortedObservationsAreUndistortedBeforeTheScan)
{
    KV::Intrinsics radial = linescene::camera();
    radial.k1 = 0.1f;
    radial.k2 = -0.02f;
    float ua = 195.0f, va = 240.0f, ub = 445.0f, vb = 240.0f;
    KV::Intrinsics::distortPixel(ua, va, radial);
    KV::Intrinsics::distortPixel(ub, vb, radial);
    Views distorted;
    distorted.add(camera, {ua, va}, {ub, vb}, radial);
    // Starts short of the true ends, so the fit has to grow it. The tolerance of 2e-3 equals half
    // a pixel: 0.002 · 500 / 2 = 0.5.
    Vector3f a(-0.1f, 0.0f, 2.0f), b(0.1f, 0.0f, 2.0f);
    ASSERT_TRUE(distorted.fit(a, b));
    EXPECT_NEAR(a.x(), -0.5f, 2e-3);
    EXPECT_NEAR(b.x(), 0.5f, 2e-3);
}

// The pose count sets how many views are expected, and a shorter list throws instead of cutting
// the fit down.
TEST(LineSegmentExtent, ShorterListsThanPosesAreRefused)
{
    Vector3f a(0, 0, 2), b(1, 0, 2);
    const std::vector<Pose3f> poses(2, Pose3f::identity());
    const std::vector<KV::Intrinsics> intrinsics(2, linescene::camera());
    const std::vector<Pixelf> one(1, Pixelf(1, 1)), two(2, Pixelf(1, 1));
    EXPECT_THROW(bv::updateLineSegmentExtent(a, b, one, two, intrinsics, poses), std::out_of_range);
    EXPECT_THROW(bv::updateLineSegmentExtent(a, b, two, two, {linescene::camera()}, poses),
                 std::out_of_range);
}

TEST(LineGeometry, ClosestPointsAndNearPlane)
{
    // Skew lines one unit apart.
    double s = 0.0, t = 0.0;
    const double distance = bv::closestPointsBetweenLines<double>(
        {0, 0, 0}, {1, 0, 0}, {2, 1, 3}, {0, 0, 2}, &s, &t);
    // The closest points are (2, 0, 0) and (2, 1, 0). The parameters count in units of the given
    // directions, so 3 + 2t = 0 gives t = −1.5.
    EXPECT_NEAR(distance, 1.0, 1e-12);
    EXPECT_NEAR(s, 2.0, 1e-12);
    EXPECT_NEAR(t, -1.5, 1e-12);
    float sf = 7.0f;
    // Parallel lines have no unique closest pair: the distance is NaN and the output parameter is
    // left alone.
    EXPECT_TRUE(std::isnan(bv::closestPointsBetweenLines<float>({0, 0, 0}, {1, 0, 0}, {0, 1, 0},
                                                                {2, 0, 0}, &sf)));
    EXPECT_EQ(sf, 7.0f);

    struct ClipCase {
        double pz, qz;
        int result;
        double newPz, newQz;
    };
    // Results: 0 means p moved, 1 means q moved, 2 means neither. A depth of 0.05 is kept although
    // it is nearer than 0.1, while 0.0005 and negative depths are moved when the other end is in
    // front; −1 and 0 together stay as they are.
    for (const ClipCase& c : {ClipCase{0.0005, 2.0, 0, 0.1, 2.0}, ClipCase{0.05, 2.0, 2, 0.05, 2.0},
                              ClipCase{2.0, -1.0, 1, 2.0, 0.1}, ClipCase{-1.0, 3.0, 0, 0.1, 3.0},
                              ClipCase{-1.0, 0.0, 2, -1.0, 0.0}, ClipCase{2.0, 0.0002, 1, 2.0, 0.1}}) {
        // With depths −1 and 3, p moves (0.1 + 1) / 4 = 0.275 of the way to q, to (0.725, 0.275,
        // 0.1).
        Eigen::Vector3d p(1.0, 0.0, c.pz), q(0.0, 1.0, c.qz);
        const Eigen::Vector3d p0 = p, q0 = q;
        EXPECT_EQ(bv::clipSegmentToNearPlane(p, q, 0.1), c.result) << c.pz << " " << c.qz;
        EXPECT_EQ(p.z(), c.newPz);
        EXPECT_EQ(q.z(), c.newQz);
        // A moved endpoint stays on the segment's line.
        EXPECT_NEAR((p - p0).cross(q0 - p0).norm() + (q - p0).cross(q0 - p0).norm(), 0.0, 1e-12);
    }
}

TEST(LineSegmentExtent, BackProjectionAndSampleVariance)
{
    const KV::Intrinsics k = linescene::camera();
    // (420 − 320) / 500 = 0.2 and (140 − 240) / 500 = −0.2, scaled by the depth. The last argument
    // chooses whether lens distortion is removed.
    const Eigen::Vector3d x = bv::backProjectPixel(420.0, 140.0, k, 1.0, true);
    EXPECT_EQ(x, Eigen::Vector3d(0.2, -0.2, 1.0));
    EXPECT_EQ(bv::backProjectPixel(420.0, 140.0, k, 3.0, false), Eigen::Vector3d(0.6, -0.6, 3.0));
    KV::Intrinsics radial = k;
    radial.k1 = 0.2f;
    const Eigen::Vector3d undistorted = bv::backProjectPixel(420.0, 140.0, radial, 1.0, true);
    EXPECT_LT(undistorted.head<2>().norm(), x.head<2>().norm());
    EXPECT_EQ(bv::backProjectPixel(420.0, 140.0, radial, 1.0, false), x);

    // The divisor is n − 1, so fewer than two values give NaN; for 1 to 4 the squared deviations
    // sum to 5, giving 5 / 3.
    EXPECT_TRUE(std::isnan(bv::sampleVariance({})));
    EXPECT_TRUE(std::isnan(bv::sampleVariance({3.0})));
    EXPECT_EQ(bv::sampleVariance({2.5, 2.5}), 0.0);
    EXPECT_DOUBLE_EQ(bv::sampleVariance({1.0, 2.0, 3.0, 4.0}), 5.0 / 3.0);
}

TEST(PoseConversions, QuaternionTranslationRoundTrip)
{
    const Pose3d pose = linescene::pose(Eigen::Vector3d(0.3, -0.4, 1.2), Eigen::Vector3d(1, 2, 3));
    const bv::Se3Pose<double> block = bv::toQuaternionTranslation(pose);
    const Pose3d back = bv::poseFromRotation(block);
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(back.m[i], pose.m[i], 1e-12) << i;

    // A drifted rotation gives the quaternion of the nearest rotation.
    Pose3d drifted = pose;
    drifted.m[0] *= 1.001;
    drifted.m[4] *= 0.999;
    const bv::Se3Pose<double> nearest = bv::toQuaternionTranslation(drifted);
    double norm = 0.0;
    for (int i = 0; i < 4; ++i) {
        norm += nearest.values[i] * nearest.values[i];
        EXPECT_NEAR(nearest.values[i], block.values[i], 2e-3);
    }
    EXPECT_NEAR(norm, 1.0, 1e-12);

    // The identity quaternion, and a longer one that nothing normalises.
    const Pose3d identity = bv::poseFromRotation({{0, 0, 0, 1, 4, 5, 6}});
    EXPECT_EQ(identity.m[0], 1.0);
    EXPECT_EQ(identity.m[4], 1.0);
    EXPECT_EQ(identity.m[3], 0.0);
    EXPECT_EQ(identity.m[11], 6.0);
    EXPECT_EQ(bv::poseFromRotation({{0, 0, 0, 2, 0, 0, 0}}).m[0], 1.0);
    // m[4] = 1 − 2(x² + z²) = −1; normalising first would give x² = 0.5 and a result of 0.
    EXPECT_EQ(bv::poseFromRotation({{1, 0, 0, 1, 0, 0, 0}}).m[4], -1.0);

    const bv::PinholeParameters pinhole = bv::pinholeFromIntrinsics(linescene::camera());
    EXPECT_EQ(pinhole.fx, 500.0);
    EXPECT_EQ(pinhole.cy, 240.0);
}

} // namespace
