/*
 * Builds synthetic camera rigs from intrinsics and poses, rectifies them and checks the result
 * against independently projected 3-D points. The geometric tests carry a point from camera 0 to
 * camera 1 with the inverse of camera 1's pose, project it through each raw camera and its
 * homography, and compare rows. One test repeats this on rendered spots warped by OpenCV. The rest
 * cover rigs that cannot be rectified, publishing to the process-wide calibration registry, and
 * the pose, matrix and JSON helpers. Matrices are column-major throughout, which the index
 * patterns in the helpers rely on.
 */
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/rectification/StereoRectification.h"

#include "base/Exception.h"
#include "base/geometry/Rotations.h"
#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>

namespace {

class StereoRectificationTest : public ::testing::Test
{
protected:
    // GoogleTest constructs a new fixture for each test, so this scope object lives for exactly
    // one test body. Tests that call computeStereoRectification use the fixture; the pure helper
    // tests do without it.
    kvtest::CalibrationRegistryScope m_registry;
};

// fy is 1 % larger than fx (500 gives 505), and cy is not the exact middle row, so swapped axes or
// an assumed centre change the numbers. Only k1 can be non-zero among the distortion terms.
KV::Intrinsics camera(float fx, float cx, float k1 = 0.0f)
{
    return KV::Intrinsics(640, 480, fx, fx * 1.01f, cx, 241.5f, k1, 0, 0, 0, 0);
}

// The default q is the identity rotation in x, y, z, w order, so at(0, 0, 0) is the reference pose
// used for camera 0.
KV::Extrinsics at(float x, float y, float z, const BVVector4<float>& q = {0, 0, 0, 1})
{
    KV::Extrinsics e;
    e.setExtrinsics(x, y, z, q.x, q.y, q.z, q.w);
    return e;
}

void expectIdentity3(const Matrix3d& m)
{
    const Matrix3d identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(m[i], identity[i], 1e-9) << i;
}

// The pixel of camera point p (metres, camera frame) through intrinsics k, then homography h.
BVVector3<double> rectifiedPixel(const Matrix3d& h, const KV::Intrinsics& k,
                                 const BVVector3<double>& p)
{
    // Plain pinhole projection without distortion, so it matches only cameras whose k1 is 0. p.z
    // must not be 0.
    const double u = k.fx * p.x / p.z + k.cx;
    const double v = k.fy * p.y / p.z + k.cy;
    // h is column-major: h[6] and h[7] are the translation, and h[2], h[5], h[8] form the bottom
    // row that gives the homogeneous weight.
    const double x = h[0] * u + h[3] * v + h[6];
    const double y = h[1] * u + h[4] * v + h[7];
    const double w = h[2] * u + h[5] * v + h[8];
    // The third component is the weight w before division, not 1. The callers read only x and y.
    return {x / w, y / w, w};
}

} // namespace

TEST_F(StereoRectificationTest, SideBySideRigOnEitherSide)
{
    // The second camera is placed right and then left of the first, because the sign of the
    // baseline must survive.
    for (const float x : {0.05f, -0.05f}) {
        SCOPED_TRACE(x);
        const KV::Intrinsics k = camera(500.0f, 320.5f);
        // Both cameras already look the same way with a baseline purely along x, so there is
        // nothing to correct: the homographies and rotations must be the identity and the
        // intrinsics must come back unchanged.
        const StereoRectification r = computeStereoRectification({k, k}, {at(0, 0, 0), at(x, 0, 0)}, false);
        ASSERT_TRUE(r.isSet());
        expectIdentity3(r.homography0);
        expectIdentity3(r.homography1);
        EXPECT_TRUE(KV::intrinsicsNearlyEqual(r.rectifiedIntrinsics, k, 1e-5f));
        for (const Pose3d* t : {&r.rectifiedFromCamera0, &r.rectifiedFromCamera1})
            for (int row = 0; row < 3; ++row)
                for (int col = 0; col < 3; ++col)
                    EXPECT_NEAR(t->r(row, col), row == col ? 1.0 : 0.0, 1e-9);
        ASSERT_EQ(r.rectifiedExtrinsics.size(), 2u);
        EXPECT_FLOAT_EQ(r.rectifiedExtrinsics[0].getQw(), 1.0f);
        EXPECT_NEAR(r.rectifiedExtrinsics[1].getTx(), x, 1e-6f);
        EXPECT_NEAR(r.rectifiedExtrinsics[1].getTy(), 0.0f, 1e-6f);
        // q and -q describe the same rotation, so only the magnitude of the scalar part is
        // compared.
        EXPECT_NEAR(std::fabs(r.rectifiedExtrinsics[1].getQw()), 1.0f, 1e-6f);
    }
}

// Camera 1 is rotated and raised: after rectification the same 3-D point lands on the same row of
// both images, and each camera's rectifying transform agrees with its homography.
TEST_F(StereoRectificationTest, RotatedAndRaisedCameraSharesRowsAfterRectification)
{
    const KV::Intrinsics k0 = camera(520.0f, 318.0f);
    const KV::Intrinsics k1 = camera(505.0f, 324.0f);
    const BVVector4<double> qd = quaternionFromEulerAngles({0.03, -0.08, 0.05});
    const BVVector4<float> q{float(qd.x), float(qd.y), float(qd.z), float(qd.w)};
    for (const float x : {0.12f, -0.12f}) {
        SCOPED_TRACE(x);
        const KV::Extrinsics pose1 = at(x, 0.015f, 0.01f, q);
        const StereoRectification r = computeStereoRectification({k0, k1}, {at(0, 0, 0), pose1}, false);
        ASSERT_TRUE(r.isSet());
        // Camera 0 sits at the identity, so pose1 maps camera 1 coordinates into camera 0's frame.
        // The inverse is what carries p0 over to camera 1.
        const Pose3d camera1InCamera0 = poseFromCameraExtrinsics(pose1).toPose3d();
        const Pose3d camera1FromCamera0 = camera1InCamera0.inversed();
        // The depths run from 1.2 to 3.5 m, giving each point a different disparity. Rows have to
        // agree regardless of depth, which a match at a single distance would not show.
        for (const BVVector3<double> p0 : {BVVector3<double>{0.3, -0.2, 2.0},
                                           BVVector3<double>{-0.5, 0.4, 3.5},
                                           BVVector3<double>{0.0, 0.0, 1.2}}) {
            const BVVector3<double> p1 = camera1FromCamera0 * p0;
            const BVVector3<double> a = rectifiedPixel(r.homography0, k0, p0);
            const BVVector3<double> b = rectifiedPixel(r.homography1, k1, p1);
            EXPECT_NEAR(a.y, b.y, 0.01);
            // The rectified pixel is the projection of the rectified point.
            const BVVector3<double> q0 = r.rectifiedFromCamera0 * p0;
            // Both rectified cameras share this one set of intrinsics, which is why q0 and q1 are
            // projected with the same kr.
            const KV::Intrinsics& kr = r.rectifiedIntrinsics;
            EXPECT_NEAR(a.x, kr.fx * q0.x / q0.z + kr.cx, 0.01);
            EXPECT_NEAR(a.y, kr.fy * q0.y / q0.z + kr.cy, 0.01);
            const BVVector3<double> q1 = r.rectifiedFromCamera1 * p1;
            EXPECT_NEAR(b.y, kr.fy * q1.y / q1.z + kr.cy, 0.01);
            // Rectified camera 1 sits at the signed baseline along x from rectified camera 0.
            EXPECT_NEAR(q0.x - q1.x, r.rectifiedExtrinsics[1].getTx(), 1e-5);
        }
        // The raw pose had offsets of 0.015 in y and 0.01 in z. After rectification the baseline
        // has to lie wholly along x, with the side the camera was on preserved.
        EXPECT_NEAR(r.rectifiedExtrinsics[1].getTy(), 0.0f, 1e-6f);
        EXPECT_NEAR(r.rectifiedExtrinsics[1].getTz(), 0.0f, 1e-6f);
        EXPECT_EQ(r.rectifiedExtrinsics[1].getTx() > 0, x > 0);
    }
}

namespace {

// A dark image with a Gaussian spot (sigma 1.5 px) at each pixel position.
cv::Mat spots(const std::vector<cv::Point2d>& centres)
{
    // Float pixels let the tails of neighbouring spots add up without clipping or rounding, which
    // the sub-pixel centroid depends on.
    cv::Mat image(480, 640, CV_32F, cv::Scalar(0));
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            for (const cv::Point2d& c : centres) {
                // Pixel x covers x to x + 1, so its centre is x + 0.5: a spot at 100.5 peaks
                // exactly in pixel 100. centroid() uses the same convention, so the two offsets
                // agree.
                const double dx = x + 0.5 - c.x, dy = y + 0.5 - c.y;
                image.at<float>(y, x) += float(std::exp(-(dx * dx + dy * dy) / (2 * 1.5 * 1.5)));
            }
    return image;
}

// The intensity centroid in a 15 × 15 window around a pixel position.
cv::Point2d centroid(const cv::Mat& image, const cv::Point2d& around)
{
    double sum = 0, sx = 0, sy = 0;
    // The window is not clipped to the image, so the position must lie at least 7 pixels inside
    // the border. Seven pixels are more than four sigma of a spot, so little of its intensity is
    // cut off.
    for (int y = int(around.y) - 7; y <= int(around.y) + 7; ++y)
        for (int x = int(around.x) - 7; x <= int(around.x) + 7; ++x) {
            const double v = image.at<float>(y, x);
            sum += v;
            sx += v * (x + 0.5);
            sy += v * (y + 0.5);
        }
    // A window without any light gives 0 / 0, and the resulting NaN makes EXPECT_NEAR fail instead
    // of passing unnoticed.
    return {sx / sum, sy / sum};
}

cv::Mat warped(const cv::Mat& image, const Matrix3d& h)
{
    // Pixel centres lie at +0.5: shift into OpenCV's integer-centre convention around H.
    const cv::Matx33d toCentre(1, 0, -0.5, 0, 1, -0.5, 0, 0, 1), fromCentre(1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
    // Matx33d takes its values row by row, so the column-major h is transposed here.
    const cv::Matx33d hm(h[0], h[3], h[6], h[1], h[4], h[7], h[2], h[5], h[8]);
    cv::Mat out;
    // warpPerspective expects the source-to-target map and inverts it itself. The product acts
    // right to left: for a scale by 2, pixel 0 becomes 0.5, then 1, then 0.5, whereas the bare
    // matrix would leave it at 0.
    cv::warpPerspective(image, out, cv::Mat(toCentre * hm * fromCentre), image.size(),
                        cv::INTER_LINEAR);
    return out;
}

} // namespace

// Synthetic images of the rotated and raised rig, warped with the homographies: every spot lies
// on the same row in both rectified images.
TEST_F(StereoRectificationTest, WarpedImagesShareRows)
{
    const KV::Intrinsics k0 = camera(520.0f, 318.0f);
    const KV::Intrinsics k1 = camera(505.0f, 324.0f);
    const BVVector4<double> qd = quaternionFromEulerAngles({0.03, -0.06, 0.04});
    const KV::Extrinsics pose1 = at(0.1f, 0.02f, 0.01f, {float(qd.x), float(qd.y), float(qd.z), float(qd.w)});
    const StereoRectification r = computeStereoRectification({k0, k1}, {at(0, 0, 0), pose1}, false);
    ASSERT_TRUE(r.isSet());
    const Pose3d camera1FromCamera0 = poseFromCameraExtrinsics(pose1).toPose3d().inversed();

    // In raw image 0 the spots fall near (370, 202), (256, 284) and (335, 285), far enough apart
    // that a 15-pixel window holds only one of them.
    const std::vector<BVVector3<double>> points = {{0.2, -0.15, 2.0}, {-0.3, 0.2, 2.5}, {0.1, 0.25, 3.0}};
    std::vector<cv::Point2d> raw0, raw1;
    for (const BVVector3<double>& p0 : points) {
        const BVVector3<double> p1 = camera1FromCamera0 * p0;
        raw0.emplace_back(k0.fx * p0.x / p0.z + k0.cx, k0.fy * p0.y / p0.z + k0.cy);
        raw1.emplace_back(k1.fx * p1.x / p1.z + k1.cx, k1.fy * p1.y / p1.z + k1.cy);
    }
    const cv::Mat rectified0 = warped(spots(raw0), r.homography0);
    const cv::Mat rectified1 = warped(spots(raw1), r.homography1);
    for (size_t i = 0; i < points.size(); ++i) {
        const BVVector3<double> a = rectifiedPixel(r.homography0, k0, points[i]);
        const BVVector3<double> b = rectifiedPixel(r.homography1, k1, camera1FromCamera0 * points[i]);
        // The window is centred on the position predicted by the homography, so the measured
        // centroid tests that prediction against the warped pixels. The tolerance is 0.25 pixel
        // rather than 0.01 because the image has been resampled.
        const cv::Point2d spot0 = centroid(rectified0, {a.x, a.y});
        const cv::Point2d spot1 = centroid(rectified1, {b.x, b.y});
        EXPECT_NEAR(spot0.y, spot1.y, 0.25) << i;
        EXPECT_NEAR(spot0.x, a.x, 0.25) << i;
        EXPECT_GT(spot0.x, spot1.x) << i; // positive disparity: camera 1 is on the right
    }
}

TEST_F(StereoRectificationTest, SingleCameraAndDegenerateRigs)
{
    // The distortion is non-zero on purpose: a lone camera must keep its intrinsics exactly, k1
    // included.
    const KV::Intrinsics k = camera(500.0f, 320.5f, 0.1f);
    const StereoRectification single = computeStereoRectification({k}, {at(0, 0, 0)}, true);
    EXPECT_FALSE(single.rectifiedFromCamera0.hasNaN());
    // NaN marks the transform of a camera that does not exist, while its homography is still a
    // usable identity.
    EXPECT_TRUE(single.rectifiedFromCamera1.hasNaN());
    expectIdentity3(single.homography0);
    expectIdentity3(single.homography1);
    EXPECT_EQ(single.rectifiedIntrinsics, k);
    EXPECT_EQ(single.rectifiedExtrinsics.size(), 1u);

    // Two intrinsics with only one pose is a caller error and throws, unlike the degenerate poses
    // below, which yield an unset result.
    EXPECT_THROW(computeStereoRectification({k, k}, {at(0, 0, 0)}, false), std::out_of_range);

    const float nan = std::nanf("");
    // Three second poses that define no sideways baseline: the same position as camera 0, a NaN
    // coordinate, and a shift purely along the viewing axis.
    for (const KV::Extrinsics& second : {at(0, 0, 0), at(nan, 0, 0), at(0, 0, 0.1f)}) {
        const StereoRectification r = computeStereoRectification({k, k}, {at(0, 0, 0), second}, true);
        EXPECT_FALSE(r.isSet());
        EXPECT_TRUE(r.rectifiedExtrinsics.empty());
    }
}

TEST_F(StereoRectificationTest, PublishingRefinesTheLatestRecordOnlyForARealRig)
{
    auto& registry = DeviceCalibrationRegistry::instance();
    DeviceCalibrationRecord record;
    record.slot = kSlotMakerFamilyB;
    record.kind = kImuExtrinsicsRecordKind;
    record.firstPose = Pose3f::identity();
    registry.publish(record);

    const KV::Intrinsics k = camera(500.0f, 320.5f);
    // Coincident cameras cannot be rectified, so even with publishing requested the record above
    // must not lead to latest extrinsics.
    computeStereoRectification({k, k}, {at(0, 0, 0), at(0, 0, 0)}, true);
    EXPECT_FALSE(registry.hasLatestExtrinsics());

    const BVVector4<double> qd = quaternionFromEulerAngles({0.0, 0.0, 0.2});
    // A rise of 0.02 over 0.05 inclines the baseline by about 22 degrees, so the rectifying
    // rotation is far from the identity and an unrefined pose would fail the comparison.
    const KV::Extrinsics tilted = at(0.05f, 0.02f, 0, {float(qd.x), float(qd.y), float(qd.z), float(qd.w)});
    const StereoRectification r = computeStereoRectification({k, k}, {at(0, 0, 0), tilted}, true);
    ASSERT_TRUE(registry.hasLatestExtrinsics());
    // The record that was published is reused as the output, so the comparison below reads what
    // the registry returned.
    ASSERT_TRUE(registry.latestExtrinsics(&record));
    // The published firstPose was the identity, so the refined pose must equal this inverse on its
    // own. The loop covers nine rotation values and three translation values.
    const Pose3f expected = r.rectifiedFromCamera0.inversed().toFloat();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(record.firstPose.m[i], expected.m[i], 1e-6f);
}

TEST(StereoRectificationHelpersTest, PoseAdjustmentAndProjection)
{
    Pose3f pose = Pose3f::identity();
    pose.m[9] = 1.0f;
    // The six numbers are three rotation angles in radians followed by a translation. With zero
    // angles only x moves, from 1 to 1.1.
    const Pose3f moved = applyPoseAdjustment(kvjson::Json(kvjson::Json::array{0, 0, 0, 0.1, 0, 0}), pose);
    EXPECT_FLOAT_EQ(moved.m[9], 1.1f);
    for (int i = 0; i < 9; ++i)
        EXPECT_FLOAT_EQ(moved.m[i], pose.m[i]);

    // A quarter turn about z turns the translation too.
    const Pose3f turned = applyPoseAdjustment(
        kvjson::Json(kvjson::Json::array{0, 0, M_PI / 2, 0, 0, 0.5}), pose);
    // The adjustment acts from the left: (1, 0, 0) turns to (0, 1, 0), and then 0.5 is added to z.
    EXPECT_NEAR(turned.m[9], 0.0f, 1e-6f);
    EXPECT_NEAR(turned.m[10], 1.0f, 1e-6f);
    EXPECT_NEAR(turned.m[11], 0.5f, 1e-6f);
    EXPECT_NEAR(turned.r(1, 0), 1.0f, 1e-6f);
    EXPECT_THROW(applyPoseAdjustment(kvjson::Json(kvjson::Json::array{0, 0, 0}), pose),
                 std::out_of_range);

    Pose3d shift = Pose3d::identity();
    shift.m[9] = 0.1;
    const Matrix4d p = projectionMatrix(shift, camera(500.0f, 320.0f));
    EXPECT_DOUBLE_EQ(p[0], 500.0);
    // Column-major 4 × 4: index 8 is row 0, column 2, where cx stands, and index 12 is row 0,
    // column 3.
    EXPECT_DOUBLE_EQ(p[8], 320.0);
    EXPECT_DOUBLE_EQ(p[12], 50.0); // fx · tx
    EXPECT_DOUBLE_EQ(p[15], 1.0);
    Matrix4d identity{};
    for (int i = 0; i < 4; ++i)
        identity[5 * i] = 1.0;
    // Exact comparison is justified because multiplying by 1 and adding zeros does not round.
    EXPECT_EQ(multiply4x4(p, identity), p);
    EXPECT_EQ(multiply4x4(identity, p), p);
}

TEST(StereoRectificationHelpersTest, JsonRequiredString)
{
    std::string error;
    const kvjson::Json object = kvjson::Json::parse(R"({"name": "left", "count": 3, "none": null})", error);
    ASSERT_TRUE(error.empty());
    const kvjson::Json none;
    // The default-constructed Json means that there is no fallback; with it a missing key throws,
    // as the last case shows.
    EXPECT_EQ(bv::jsonRequiredString(object, "name", none), "left");
    EXPECT_EQ(bv::jsonRequiredString(object, "missing", kvjson::Json("fallback")), "fallback");
    // A key that is present but null gives an empty string, and the fallback is not used.
    EXPECT_EQ(bv::jsonRequiredString(object, "none", kvjson::Json(2)), "");
    try {
        bv::jsonRequiredString(object, "count", none);
        // FAIL records the failure and returns from the test, so this line is reached only if
        // nothing was thrown.
        FAIL() << "a number is not a string";
    } catch (const bv::exception& e) {
        EXPECT_NE(std::string(e.what()).find("is invalid"), std::string::npos) << e.what();
    }
    try {
        bv::jsonRequiredString(kvjson::Json(kvjson::Json::object{}), "name", none);
        FAIL() << "a missing key without a fallback";
    } catch (const bv::exception& e) {
        EXPECT_NE(std::string(e.what()).find("is mandatory"), std::string::npos) << e.what();
    }
}
