#include <ntk/geometry/pose_3d.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

constexpr float kPi = static_cast<float>(M_PI);

void expectPointNear(const cv::Point3f& actual, const cv::Point3f& expected, float tolerance)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

void expectVecNear(const cv::Vec3f& actual, const cv::Vec3f& expected, float tolerance)
{
    EXPECT_NEAR(actual[0], expected[0], tolerance);
    EXPECT_NEAR(actual[1], expected[1], tolerance);
    EXPECT_NEAR(actual[2], expected[2], tolerance);
}

void expectSameTransform(const ntk::Pose3D& a, const ntk::Pose3D& b, double tolerance)
{
    const cv::Mat ta = a.cameraTransformMatDouble();
    const cv::Mat tb = b.cameraTransformMatDouble();
    EXPECT_LE(cv::norm(ta, tb, cv::NORM_INF), tolerance) << ta << "\n" << tb;
}

// A pose with intrinsics and a rotated, translated camera, used where the exact values do not
// matter but a trivial transform would hide faults.
ntk::Pose3D genericPose()
{
    ntk::Pose3D pose;
    pose.setCameraParameters(520.0, 515.0, 318.0, 242.0);
    pose.applyTransformAfter(cv::Vec3f(0.3f, -0.1f, 0.8f), cv::Vec3f(0.2f, -0.4f, 0.7f));
    return pose;
}

struct ProjectionCase
{
    const char* name;
    bool hasIntrinsics;
    double fx, fy, cx, cy;
    bool orthographic;
    cv::Vec3f translation; // applied after, on an identity transform
    cv::Vec3f angles;
    cv::Point3f world;
    cv::Point3f expected; // (u, v, d), worked out by hand from x_c = T·p
};

TEST(Pose3DTest, ProjectsPointsPerspectiveAndOrthographic)
{
    const float halfPi = kPi / 2;
    const ProjectionCase cases[] = {
        // Identity projection: (x/z, y/z, z).
        {"default pose", false, 0, 0, 0, 0, false, {0, 0, 0}, {0, 0, 0}, {1, 2, -4}, {-0.25f, -0.5f, -4}},
        // Unit intrinsics: u = x_c/−z_c, v = y_c/z_c, d = −z_c.
        {"unit intrinsics", true, 1, 1, 0, 0, false, {0, 0, 0}, {0, 0, 0}, {1, 2, -4}, {0.25f, -0.5f, 4}},
        // u = 320 + 500·0.1/2, v = 240 − 500·0.2/2.
        {"pinhole", true, 500, 500, 320, 240, false, {0, 0, 0}, {0, 0, 0}, {0.1f, 0.2f, -2}, {345, 190, 2}},
        // Camera point (0.5, 0, −2): u = 320 + 500·0.5/2.
        {"translated", true, 500, 500, 320, 240, false, {0.5f, 0, -1}, {0, 0, 0}, {0, 0, -1}, {445, 240, 2}},
        // Ry(π/2) sends (2, 0, 0) to (0, 0, −2): straight ahead at depth 2.
        {"rotated about y", true, 500, 500, 320, 240, false, {0, 0, 0}, {0, halfPi, 0}, {2, 0, 0}, {320, 240, 2}},
        // No divide: u = cx + fx·x_c, v = cy − fy·y_c.
        {"orthographic", true, 100, 100, 0, 0, true, {0, 0, 0}, {0, 0, 0}, {0.5f, 0.5f, -3}, {50, -50, 3}},
        // Rz(π/2) sends (0.5, 0, −3) to (0, 0.5, −3): u = 10, v = 10 − 100·0.5.
        {"orthographic rotated", true, 100, 100, 10, 10, true, {0, 0, 0}, {0, 0, halfPi}, {0.5f, 0, -3}, {10, -40, 3}},
    };
    for (const ProjectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        ntk::Pose3D pose;
        if (c.hasIntrinsics)
            pose.setCameraParameters(c.fx, c.fy, c.cx, c.cy, c.orthographic);
        if (c.translation != cv::Vec3f(0, 0, 0) || c.angles != cv::Vec3f(0, 0, 0))
            pose.applyTransformAfter(c.translation, c.angles);
        const cv::Point3f projected = pose.projectToImage(c.world);
        expectPointNear(projected, c.expected, 1e-4f);
        if (c.hasIntrinsics) // the identity projection has no meaningful inverse on depth
            expectPointNear(pose.unprojectFromImage(cv::Point2f(projected.x, projected.y), projected.z),
                            c.world, 1e-5f);
    }
}

TEST(Pose3DTest, DirectOpencvCameraProjectsLikeOpencv)
{
    const cv::Mat K = (cv::Mat_<double>(3, 3) << 570, 0, 320, 0, 565, 240, 0, 0, 1);
    const cv::Vec3d rvec(0.1, -0.2, 0.05);
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    const cv::Mat t = (cv::Mat_<double>(3, 1) << 0.05, -0.02, 0.3);
    ntk::Pose3D pose;
    pose.setFromOpencvCameraDirect(K, R, t);

    // The same scene point in OpenCV's frame (y down, z forward) and in ours (y up, z backward).
    const std::vector<cv::Point3d> opencvPoints = {{0.1, 0.2, 1.5}, {-0.4, 0.3, 2.5}};
    std::vector<cv::Point2d> expected;
    cv::projectPoints(opencvPoints, rvec, cv::Vec3d(t), K, cv::noArray(), expected);
    for (size_t i = 0; i < opencvPoints.size(); ++i) {
        const cv::Point3f ours(static_cast<float>(opencvPoints[i].x), static_cast<float>(-opencvPoints[i].y),
                               static_cast<float>(-opencvPoints[i].z));
        const cv::Point3f p = pose.projectToImage(ours);
        EXPECT_NEAR(p.x, expected[i].x, 1e-3);
        EXPECT_NEAR(p.y, expected[i].y, 1e-3);
    }
    EXPECT_TRUE(pose.hasCameraParams());
    EXPECT_FALSE(pose.isOrthographic());
}

TEST(Pose3DTest, OpencvCameraUsesInverseRotationAndNegatedTranslation)
{
    // T := [G·R⁻¹·G | −G·t] on an identity transform, G = diag(1, −1, −1).
    const cv::Mat K = cv::Mat::eye(3, 3, CV_64F);
    const cv::Mat R = (cv::Mat_<double>(3, 3) << 0, -1, 0, 1, 0, 0, 0, 0, 1); // Rz(π/2)
    const cv::Mat t = (cv::Mat_<double>(3, 1) << 0.1, 0.2, 0.3);
    ntk::Pose3D pose;
    pose.setFromOpencvCamera(K, R, t);
    const cv::Mat expected = (cv::Mat_<double>(4, 4) << 0, -1, 0, -0.1,  //
                              1, 0, 0, 0.2,                                //
                              0, 0, 1, 0.3,                                //
                              0, 0, 0, 1);
    EXPECT_LE(cv::norm(pose.cameraTransformMatDouble(), expected, cv::NORM_INF), 1e-7);
}

struct EulerCase
{
    const char* name;
    bool fromAngles; // built from the expected angles, else from `rotation`
    cv::Matx33f rotation;
    cv::Vec3f expected;
};

TEST(Pose3DTest, EulerAnglesIncludingGimbalLock)
{
    const float c = std::cos(0.4f), s = std::sin(0.4f);
    const EulerCase cases[] = {
        // Rz(0.3)·Ry(0.2)·Rx(0.1) with Ry's angle away from ±π/2: the regular branch.
        {"regular", true, cv::Matx33f::eye(), {0.1f, 0.2f, 0.3f}},
        // y = +π/2: first column (0, 0, −1), so s = 0 and z is set to 0.
        {"gimbal +pi/2", false, cv::Matx33f(0, 0, 1, 0, 1, 0, -1, 0, 0), {0, kPi / 2, 0}},
        // Ry(−π/2)·Rx(0.4): rows (0, −s, −c), (0, c, −s), (1, 0, 0); x = atan2(s, c) = 0.4.
        {"gimbal -pi/2 with roll", false, cv::Matx33f(0, -s, -c, 0, c, -s, 1, 0, 0), {0.4f, -kPi / 2, 0}},
    };
    for (const EulerCase& e : cases) {
        SCOPED_TRACE(e.name);
        ntk::Pose3D pose;
        if (e.fromAngles)
            pose.applyTransformAfter(cv::Vec3f(0, 0, 0), e.expected);
        else
            pose.setCameraTransformFromMat(cv::Mat(e.rotation));
        expectVecNear(pose.eulerAngles(), e.expected, 2e-6f);
    }
}

TEST(Pose3DTest, EulerAnglesRebuildTheRotation)
{
    const ntk::Pose3D pose = genericPose();
    ntk::Pose3D rebuilt;
    rebuilt.applyTransformAfter(pose.cameraTranslation(), pose.eulerAngles());
    expectSameTransform(rebuilt, pose, 1e-6);
}

TEST(Pose3DTest, CompositionAndInversionRestoreTheTransform)
{
    const ntk::Pose3D original = genericPose();

    // M then M⁻¹ on the world side.
    ntk::Pose3D pose = original;
    const cv::Vec3f t(0.5f, -1.0f, 2.0f);
    const cv::Vec3f angles(0.3f, 0.1f, -0.2f);
    pose.applyTransformBefore(t, angles);
    ntk::Pose3D motion;
    motion.applyTransformAfter(t, angles);
    const cv::Mat m = motion.cameraTransformMatDouble();
    const cv::Mat rInverse = m(cv::Rect(0, 0, 3, 3)).t();
    const cv::Mat tInverse = -rInverse * m(cv::Rect(3, 0, 1, 3));
    pose.applyTransformBefore(cv::Vec3f(tInverse), rInverse);
    expectSameTransform(pose, original, 1e-6);

    // invert twice; and T·T⁻¹ is the identity.
    ntk::Pose3D twice = original;
    twice.invert();
    const cv::Mat product = original.cameraTransformMatDouble() * twice.cameraTransformMatDouble();
    EXPECT_LE(cv::norm(product, cv::Mat::eye(4, 4, CV_64F), cv::NORM_INF), 1e-12);
    twice.invert();
    expectSameTransform(twice, original, 1e-12);
    expectSameTransform(original.inverted().inverted(), original, 1e-12);

    // Applying a pose before is applying its motion before.
    ntk::Pose3D viaPose = original;
    viaPose.applyPoseBefore(motion);
    ntk::Pose3D viaMotion = original;
    viaMotion.applyTransformBefore(t, angles);
    expectSameTransform(viaPose, viaMotion, 1e-6);

    // A half turn before and after cancel out on an identity transform; twice is the identity.
    ntk::Pose3D halfTurns;
    halfTurns.preRotateHalfTurnAroundX();
    expectPointNear(halfTurns.transformToCamera({0, 1, 1}), {0, -1, -1}, 1e-6f);
    halfTurns.postRotateHalfTurnAroundX();
    expectSameTransform(halfTurns, ntk::Pose3D(), 1e-6);
}

TEST(Pose3DTest, RotationVectorsAndDistances)
{
    ntk::Pose3D rodrigues;
    rodrigues.applyTransformBeforeRodrigues(cv::Vec3f(1, 2, 3), cv::Vec3f(0, 0.3f, 0.4f));
    expectVecNear(rodrigues.rotationVector(), {0, 0.3f, 0.4f}, 1e-6f);
    expectVecNear(rodrigues.cameraTranslation(), {1, 2, 3}, 0);

    ntk::Pose3D noRotation;
    noRotation.applyTransformBeforeRodrigues(cv::Vec3f(1, 0, 0), cv::Vec3f(0, 0, 0));
    expectVecNear(noRotation.rotationVector(), {0, 0, 0}, 0);
    expectVecNear(noRotation.eulerAngles(), {0, 0, 0}, 0);

    const ntk::Pose3D pose = genericPose();
    const std::pair<float, float> self = pose.distanceTo(pose);
    EXPECT_EQ(self.first, 0.0f);
    EXPECT_EQ(self.second, 0.0f);

    ntk::Pose3D moved;
    moved.applyTransformAfter(cv::Vec3f(3, 4, 0), cv::Vec3f(0, 0, 0.5f));
    const std::pair<float, float> distance = ntk::Pose3D().distanceTo(moved);
    EXPECT_NEAR(distance.first, 5.0f, 1e-6f);
    EXPECT_NEAR(distance.second, 0.5f, 1e-6f);

    const cv::Vec3f between = ntk::rotationVectorBetween({1, 0, 0}, {0, 2, 0});
    expectVecNear(between, {0, 0, kPi / 2}, 1e-6f);
}

TEST(Pose3DTest, IdentityTestsUseStrictTranslationBound)
{
    double cosAngle = 0, squaredTranslation = 0;
    ntk::Pose3D pose;
    pose.applyTransformAfter(cv::Vec3f(0.1f, 0.2f, 0.2f), cv::Vec3f(0, 0, 0.5f));
    pose.deviationFromIdentity(cosAngle, squaredTranslation);
    EXPECT_NEAR(cosAngle, std::cos(0.5), 1e-7);
    EXPECT_NEAR(squaredTranslation, 0.09, 1e-7);

    EXPECT_FALSE(ntk::Pose3D().isCloseToIdentity(1.0, 0.0)); // 0 < 0 is false
    EXPECT_TRUE(ntk::Pose3D().isCloseToIdentity(1.0, 1e-12));
    EXPECT_TRUE(pose.isCloseToIdentity(0.8, 0.1));
    EXPECT_FALSE(pose.isCloseToIdentity(0.9, 0.1));
    EXPECT_FALSE(pose.isCloseToIdentity(0.8, 0.09));
}

TEST(Pose3DTest, IntrinsicsSettersAndViewRays)
{
    ntk::Pose3D pose;
    EXPECT_FALSE(pose.hasCameraParams());
    const cv::Mat K = (cv::Mat_<float>(3, 3) << 500, 0, 320, 0, 400, 240, 0, 0, 1);
    pose.setCameraParameters(1, 1, 0, 0, true);
    pose.setIntrinsicsFromMat(K);
    EXPECT_TRUE(pose.hasCameraParams());
    EXPECT_FALSE(pose.isOrthographic());
    pose.shrinkIntrinsics(2);
    EXPECT_DOUBLE_EQ(pose.focalX(), 250);
    EXPECT_DOUBLE_EQ(pose.focalY(), 200);
    EXPECT_DOUBLE_EQ(pose.imageCenterX(), 160);
    EXPECT_DOUBLE_EQ(pose.imageCenterY(), 120);
    // The projection follows the new intrinsics.
    expectPointNear(pose.projectToImage({0.2f, 0.1f, -1}), {210, 100, 1}, 1e-4f);
    pose.scaleIntrinsics(2);
    EXPECT_DOUBLE_EQ(pose.focalX(), 500);

    expectVecNear(pose.viewRayAtPixel(240, 320), {0, 0, -1}, 0);
    // Row 0 lies above the centre: y positive in the camera frame.
    const cv::Vec3f ray = pose.viewRayAtPixel(0, 820);
    expectVecNear(ray, cv::normalize(cv::Vec3f(1.0f, 0.6f, -1.0f)), 1e-6f);
}

TEST(Pose3DTest, ReorientingConstructorTurnsYOntoTheNegatedAxisAboutTheCentre)
{
    // The second axis takes the other construction of the frame (n nearly along x).
    const cv::Vec3d axes[] = {{0, 0, -1}, {-1, 0, 0}, {0.3, -0.5, 0.2}};
    const cv::Point3f centre(1, 2, 3);
    for (const cv::Vec3d& axis : axes) {
        SCOPED_TRACE(axis);
        const ntk::Pose3D pose(ntk::Pose3D(), axis, centre);
        const cv::Vec3f n = cv::normalize(cv::Vec3f(-axis));
        expectPointNear(pose.transformToCamera(centre), centre, 1e-5f);
        const cv::Point3f up = pose.transformToCamera(centre + cv::Point3f(0, 1, 0)) - centre;
        expectPointNear(up, cv::Point3f(n[0], n[1], n[2]), 1e-5f);
        EXPECT_NEAR(cv::determinant(pose.cameraTransformMatDouble()(cv::Rect(0, 0, 3, 3))), 1.0, 1e-6);
    }
}

// The whole image and single rows with a depth limit, against the back-projection of one pixel at a
// time in the same operations, to the bit: a row wide enough for the processor's lanes and the
// columns after them, with holes (0, NaN) and depths beyond the limit.
TEST(Pose3DTest, DepthBackProjectionGivesThePlainRuleToTheBitInRowBands)
{
    const ntk::Pose3D pose = genericPose();
    cv::Mat1f depth(5, 23);
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c)
            depth(r, c) = 0.4f + 0.137f * float((r * depth.cols + c) % 19);
    depth(0, 5) = 0.f;
    depth(1, 9) = std::numeric_limits<float>::quiet_NaN();
    const double* inv = pose.matrixViews().invProjection;
    const auto plain = [&](int r, int c, int k) {
        const double d = depth(r, c);
        const double x = c * d, y = r * d;
        return static_cast<float>(inv[k] * x + inv[k + 4] * y + inv[k + 8] * d + inv[k + 12]);
    };
    const auto same = [](float a, float b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(float)) == 0;
    };
    // Bands of two rows, last band first.
    const vortk::RowBands reversedPairs = [](int rows, const std::function<void(int, int)>& band) {
        for (int begin = (rows - 1) / 2 * 2; begin >= 0; begin -= 2)
            band(begin, std::min(rows, begin + 2));
    };
    cv::Mat whole, banded;
    pose.unprojectDepthImageToPoints3(depth, cv::Mat(), whole);
    pose.unprojectDepthImageToPoints3(depth, cv::Mat(), banded, reversedPairs);
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c)
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(same(whole.at<cv::Vec3f>(r, c)[k], plain(r, c, k))) << r << "," << c;
                EXPECT_TRUE(same(banded.at<cv::Vec3f>(r, c)[k], plain(r, c, k))) << r << "," << c;
            }
}

TEST(Pose3DTest, DepthImageBackProjectionHonoursMask)
{
    const ntk::Pose3D pose = genericPose();
    cv::Mat1f depth(3, 4);
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c)
            depth(r, c) = 0.5f + 0.25f * static_cast<float>(r * depth.cols + c);
    depth(2, 3) = 0.0f;

    cv::Mat points;
    pose.unprojectDepthImageToPoints3(depth, cv::Mat(), points);
    ASSERT_EQ(points.type(), CV_32FC3);
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c) {
            const cv::Vec3f p = points.at<cv::Vec3f>(r, c);
            const cv::Point3f expected = pose.unprojectFromImage(cv::Point2f(float(c), float(r)), depth(r, c));
            expectPointNear({p[0], p[1], p[2]}, expected, 1e-4f);
        }
    // Zero depth gives the camera centre.
    const cv::Vec3f centre = points.at<cv::Vec3f>(2, 3);
    expectPointNear(pose.transformToCamera({centre[0], centre[1], centre[2]}), {0, 0, 0}, 1e-5f);

    cv::Mat1b mask(depth.size(), 255);
    mask(0, 1) = 0;
    mask(2, 0) = 0;
    cv::Mat points4;
    pose.unprojectDepthImageToPoints4(depth, mask, points4);
    ASSERT_EQ(points4.type(), CV_32FC4);
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c) {
            const cv::Vec4f p = points4.at<cv::Vec4f>(r, c);
            if (mask(r, c) == 0) {
                EXPECT_TRUE(std::isnan(p[0]) && std::isnan(p[3]));
                continue;
            }
            EXPECT_NEAR(p[3], 1.0f, 1e-6f);
        }

    // Projecting the points back gives (column, row, depth); masked-out pixels stay untouched.
    cv::Mat projected(depth.size(), CV_32FC4, cv::Scalar::all(-7));
    pose.projectPointImage(points4, mask, projected);
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c) {
            const cv::Vec4f p = projected.at<cv::Vec4f>(r, c);
            if (mask(r, c) == 0) {
                EXPECT_EQ(p, cv::Vec4f(-7, -7, -7, -7));
                continue;
            }
            if (depth(r, c) == 0.0f)
                continue; // the camera centre has no image position
            EXPECT_NEAR(p[0], c, 1e-3f);
            EXPECT_NEAR(p[1], r, 1e-3f);
            EXPECT_NEAR(p[2], depth(r, c), 1e-5f);
            EXPECT_EQ(p[3], -7.0f);
        }
}

TEST(Pose3DTest, CopiesAreIndependentAndDefaultMatricesAreIdentity)
{
    ntk::Pose3D fresh;
    const ntk::Pose3D::MatrixViews views = fresh.matrixViews();
    for (int k = 0; k < 16; ++k) {
        EXPECT_EQ(views.projection[k], k % 5 == 0 ? 1.0 : 0.0) << k;
        EXPECT_EQ(views.invProjection[k], k % 5 == 0 ? 1.0 : 0.0) << k;
    }

    ntk::Pose3D a = genericPose();
    ntk::Pose3D b = a;
    b.applyTransformAfter(cv::Vec3f(1, 0, 0), cv::Vec3f(0, 0, 0));
    EXPECT_GT(cv::norm(a.cameraTransformMatDouble(), b.cameraTransformMatDouble(), cv::NORM_INF), 0.5);

    ntk::Pose3D c;
    c.swap(b);
    expectSameTransform(b, ntk::Pose3D(), 0);
    EXPECT_DOUBLE_EQ(c.focalX(), 520.0);
    EXPECT_GT(cv::norm(c.cameraTransformMatDouble(), b.cameraTransformMatDouble(), cv::NORM_INF), 0.5);

    // The stored inverse projection is the inverse of the projection (column-major 4 x 4).
    const ntk::Pose3D::MatrixViews m = a.matrixViews();
    for (int r = 0; r < 4; ++r)
        for (int col = 0; col < 4; ++col) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += m.projection[k * 4 + r] * m.invProjection[col * 4 + k];
            EXPECT_NEAR(sum, r == col ? 1.0 : 0.0, 1e-9) << r << "," << col;
        }
}

} // namespace
