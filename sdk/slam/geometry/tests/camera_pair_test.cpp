/*
 * Checks when two cameras count as a rectified pair and where one camera's centre lands in the
 * other's image. The pair check runs over a table in which most rows change one thing from a
 * matching pair. The projection cases go through epipoleOf, which places camera A relative to a
 * fixed camera B, and compare the pixel with OpenCV, with the intrinsics' own distortion and with
 * hand-written pinhole arithmetic. NaN and zero depth are covered as inputs with a defined
 * outcome.
 */
#include "two_view_scene.h"

#include "slam/geometry/CameraPair.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <limits>

namespace {

using namespace twoview;

KV::Intrinsics withFx(float fx)
{
    KV::Intrinsics in = pinhole();
    in.fx = fx;
    return in;
}

TEST(IsRectifiedCameraPair, Table)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    KV::Intrinsics wider = pinhole();
    wider.width = 641;
    KV::Intrinsics distorted = pinhole();
    distorted.k3 = 1e-6f;
    struct Case {
        const char* name;
        Eigen::Vector4d quaternion;
        Eigen::Vector3d translation;
        KV::Intrinsics a, b;
        bool expected;
    };
    const Eigen::Vector4d identity(0, 0, 0, 1);
    // Quaternions are stored x, y, z, w. The negated identity is the same rotation but is expected
    // to fail, so the check looks at coefficients rather than at the rotation they describe. A
    // baseline along x passes, while 1e-5 along y or z already fails.
    const Case cases[] = {
        {"same camera, no motion", identity, {0, 0, 0}, pinhole(), pinhole(), true},
        {"horizontal baseline", identity, {0.05, 0, 0}, pinhole(), pinhole(), true},
        {"vertical offset", identity, {0, 1e-5, 0}, pinhole(), pinhole(), false},
        {"offset along the view", identity, {0, 0, 1e-5}, pinhole(), pinhole(), false},
        {"negated identity quaternion", {0, 0, 0, -1}, {0.05, 0, 0}, pinhole(), pinhole(), false},
        {"small rotation", {0, 1e-5, 0, 1}, {0.05, 0, 0}, pinhole(), pinhole(), false},
        {"fx 500 against 500.001", identity, {0.05, 0, 0}, withFx(500.0f), withFx(500.001f), false},
        {"both fx NaN", identity, {0.05, 0, 0}, withFx(nan), withFx(nan), true},
        {"one fx NaN", identity, {0.05, 0, 0}, withFx(nan), withFx(500.0f), false},
        {"widths 640 and 641", identity, {0.05, 0, 0}, pinhole(), wider, false},
        {"k3 differs", identity, {0.05, 0, 0}, pinhole(), distorted, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bv::isRectifiedCameraPair(c.quaternion, c.translation, c.a, c.b), c.expected)
            << c.name;
}

TEST(FloatNearlyEqual, ToleranceAndNaN)
{
    EXPECT_TRUE(bv::floatNearlyEqual(1.0f, 1.0f + 1e-7f, 1e-6f));
    // The gap of 0.001 is about 2e-6 of 500, so it exceeds 1e-7 whether the tolerance is read as
    // absolute or relative.
    EXPECT_FALSE(bv::floatNearlyEqual(500.0f, 500.001f, 1e-7f));
    // Two NaNs match even at zero tolerance, unlike with ==, and a single NaN fails at any
    // tolerance tried here. The fx NaN rows of the table above expect the same.
    EXPECT_TRUE(bv::floatNearlyEqual(NAN, NAN, 0.0f));
    EXPECT_FALSE(bv::floatNearlyEqual(NAN, 0.0f, 1e9f));
}

// Camera B at the origin looking along +z; camera A's centre at `centre`.
Eigen::Vector2d epipoleOf(const Eigen::Vector3d& centre, const KV::Intrinsics& in)
{
    // Poses map camera to world, so the translation is the centre itself; with B at identity it is
    // also the point in B's coordinates.
    const Pose3d a = poseFrom(Eigen::Matrix3d::Identity(), centre);
    return bv::projectCameraCentre(a, Pose3d::identity(), in);
}

Eigen::Vector2d openCvProjection(const Eigen::Vector3d& point, const KV::Intrinsics& in)
{
    const std::vector<cv::Point3d> points{{point.x(), point.y(), point.z()}};
    const cv::Mat k = (cv::Mat_<double>(3, 3) << in.fx, 0, in.cx, 0, in.fy, in.cy, 0, 0, 1);
    // OpenCV expects k3 last, after the tangential terms.
    const cv::Mat distortion = (cv::Mat_<double>(1, 5) << in.k1, in.k2, in.p1, in.p2, in.k3);
    std::vector<cv::Point2d> projected;
    cv::projectPoints(points, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, distortion, projected);
    return {projected[0].x, projected[0].y};
}

TEST(ProjectCameraCentre, PinholeAndDistortionModelsAgreeWithOpenCv)
{
    const Eigen::Vector3d centre(0.3, -0.2, 1.5);
    struct Case {
        const char* name;
        float k1, k2, p1, p2, k3;
    };
    const Case cases[] = {
        {"no distortion", 0, 0, 0, 0, 0},
        {"k1 alone", -0.2f, 0, 0, 0, 0},
        {"k1 and k2", 0.1f, -0.05f, 0, 0, 0},
        {"k3", 0.1f, 0, 0, 0, 0.02f},
        {"p1", 0, 0, 0.01f, 0, 0},
        {"p2", -0.1f, 0, 0, -0.01f, 0},
    };
    for (const Case& c : cases) {
        KV::Intrinsics in = pinhole();
        in.k1 = c.k1;
        in.k2 = c.k2;
        in.p1 = c.p1;
        in.p2 = c.p2;
        in.k3 = c.k3;
        const Eigen::Vector2d epipole = epipoleOf(centre, in);
        EXPECT_LT((epipole - openCvProjection(centre, in)).norm(), 1e-3) << c.name;
    }

    const Eigen::Vector2d pinholeEpipole = epipoleOf(centre, pinhole());
    // Exact equality holds because the expected value is rounded to float before it is widened
    // again, as the result is.
    EXPECT_EQ(pinholeEpipole.x(), double(float(kFocal * 0.3 / 1.5 + kWidth / 2.0)));
    EXPECT_EQ(pinholeEpipole.y(), double(float(kFocal * -0.2 / 1.5 + kHeight / 2.0)));
}

TEST(ProjectCameraCentre, FullModelIsTheLibrarysDistortion)
{
    KV::Intrinsics in = pinhole();
    in.k1 = 0.05f;
    in.p1 = 0.002f;
    const Eigen::Vector3d centre(-0.4, 0.25, 2.0);
    float x = float(kFocal * -0.4 / 2.0 + kWidth / 2.0);
    float y = float(kFocal * 0.25 / 2.0 + kHeight / 2.0);
    // distortPixel changes x and y in place, so they must hold the pinhole pixel first.
    KV::Intrinsics::distortPixel(x, y, in);
    const Eigen::Vector2d epipole = epipoleOf(centre, in);
    EXPECT_EQ(epipole.x(), double(x));
    EXPECT_EQ(epipole.y(), double(y));
}

TEST(ProjectCameraCentre, CentreInTheFocalPlaneIsNotFinite)
{
    // Depth 0 turns x into a division of 0.1 by zero.
    const Eigen::Vector2d epipole = epipoleOf(Eigen::Vector3d(0.1, 0, 0), pinhole());
    EXPECT_FALSE(std::isfinite(epipole.x()));
}

} // namespace
