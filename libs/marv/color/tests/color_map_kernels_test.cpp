// The arithmetic of the optimised-pose colouring checked alone: golden values of the robust
// scale, the colour encoding, the twist exponential, the Huber and face-mode weights and the
// pose-step rule; the Jacobian against a numeric derivative; the filters and the visibility mask.

#include <marv/color/color_map_kernels.h>
#include <marv/color/frame_cameras.h>
#include <marv/color/keyframe_image.h>

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>

namespace {

TEST(ColorMapKernels, goldenValues)
{
    EXPECT_NEAR(marv::robustScale({0.1f, -0.2f, 0.3f, 0.f}, {0, 1, 2, 3}), 0.29652f, 1e-6f);
    EXPECT_EQ(marv::robustScale({1.f}, {}), 0.f);
    // Only the listed slots count.
    EXPECT_NEAR(marv::robustScale({0.1f, 99.f, -0.2f, 0.3f, 0.f}, {0, 2, 3, 4}), 0.29652f, 1e-6f);

    EXPECT_FLOAT_EQ(marv::huberWeight(0.1f, 0.1f), 1.f);
    EXPECT_NEAR(marv::huberWeight(0.269f, 0.1f), 0.5f, 1e-6f);
    EXPECT_NEAR(marv::huberWeight(-0.269f, 0.1f), 0.5f, 1e-6f);

    const std::pair<float, float> factors[] = {{0.f, 0.2f}, {4.f, 5.f}, {9.f, 20.f}, {30.f, 20.f}};
    for (const auto& f : factors)
        EXPECT_NEAR(marv::faceModeFactor(f.first), f.second, 1e-5f) << "distance " << f.first;

    EXPECT_TRUE(marv::poseStepAccepted(1e-5));
    EXPECT_TRUE(marv::poseStepAccepted(3.0));
    EXPECT_FALSE(marv::poseStepAccepted(0.99e-5));
    EXPECT_FALSE(marv::poseStepAccepted(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(marv::poseStepAccepted(-1.0));
}

TEST(ColorMapKernels, compactColourImage)
{
    // A 2 x 2 block of stored pixels (0, 0, 255).
    const unsigned char block[12] = {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255};
    marv::KeyframeImage image;
    image.fromColorImage(2, 2, block);
    EXPECT_EQ(image.luma().byteAt(1, 1), 29);
    EXPECT_EQ(image.chroma().byteAt(0, 0), 255); // Cb
    EXPECT_EQ(image.chroma().byteAt(1, 0), 107); // Cr
    EXPECT_EQ(image.colorAt(1, 1), cv::Vec3b(254, 0, 0));

    // Odd sizes: the last column and row pair with themselves and nothing past the image is read.
    struct Case
    {
        int width, height;
    };
    for (const Case c : {Case{3, 3}, Case{5, 2}, Case{2, 5}, Case{1, 1}}) {
        std::vector<unsigned char> pixels(size_t(c.width * c.height * 3));
        for (size_t i = 0; i < pixels.size(); i += 3) {
            pixels[i] = 200, pixels[i + 1] = 100, pixels[i + 2] = 50;
        }
        marv::KeyframeImage odd;
        odd.fromColorImage(c.width, c.height, pixels.data());
        EXPECT_EQ(odd.chroma().width() % 2, 0);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const cv::Vec3b color = odd.colorAt(x, y); // about (b2, b1, b0)
                EXPECT_NEAR(color[0], 50, 3) << c.width << "x" << c.height << " at " << x << "," << y;
                EXPECT_NEAR(color[1], 100, 3);
                EXPECT_NEAR(color[2], 200, 3);
            }
    }
}

TEST(ColorMapKernels, twistExponential)
{
    Eigen::Matrix<double, 6, 1> zero = Eigen::Matrix<double, 6, 1>::Zero();
    EXPECT_TRUE(marv::twistExponential(zero).isApprox(Eigen::Matrix4d::Identity(), 1e-15));
    for (const double theta : {1e-6, 0.3, 2.5}) {
        Eigen::Matrix<double, 6, 1> twist = zero;
        twist[2] = theta;
        Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
        expected.topLeftCorner<3, 3>() = Eigen::AngleAxisd(theta, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        EXPECT_TRUE(marv::twistExponential(twist).isApprox(expected, 1e-12)) << theta;
    }
    // Against the series of the matrix exponential for a general twist.
    Eigen::Matrix<double, 6, 1> twist;
    twist << 0.2, -0.1, 0.3, 0.05, 0.4, -0.2;
    Eigen::Matrix4d generator = Eigen::Matrix4d::Zero();
    generator << 0, -twist[2], twist[1], twist[3], twist[2], 0, -twist[0], twist[4], -twist[1], twist[0], 0, twist[5], 0, 0,
        0, 0;
    Eigen::Matrix4d series = Eigen::Matrix4d::Identity(), term = Eigen::Matrix4d::Identity();
    for (int n = 1; n < 30; ++n) {
        term = term * generator / double(n);
        series += term;
    }
    EXPECT_TRUE(marv::twistExponential(twist).isApprox(series, 1e-12));
}

TEST(ColorMapKernels, jacobianRowMatchesANumericDerivative)
{
    // Intensity a u + b v of a pinhole image: its gradient is (a, b) everywhere.
    const float fx = 520, fy = 515, cx = 320, cy = 240, a = 0.7f, b = -1.3f;
    const Eigen::Vector3d point(0.12, -0.08, 1.4);
    const auto intensity = [&](const Eigen::Matrix<double, 6, 1>& twist) {
        const Eigen::Vector4d q = marv::twistExponential(twist) * point.homogeneous();
        return a * (fx * q.x() / q.z() + cx) + b * (fy * q.y() / q.z() + cy);
    };
    const std::array<float, 6> row =
        marv::poseJacobianRow(float(point.x()), float(point.y()), float(point.z()), a, b, fx, fy);
    const double h = 1e-6;
    for (int i = 0; i < 6; ++i) {
        Eigen::Matrix<double, 6, 1> plus = Eigen::Matrix<double, 6, 1>::Zero(), minus = plus;
        plus[i] = h;
        minus[i] = -h;
        const double numeric = (intensity(plus) - intensity(minus)) / (2 * h);
        EXPECT_NEAR(row[size_t(i)], numeric, 1e-3 * std::max(1.0, std::abs(numeric))) << "component " << i;
    }
}

marv::ImageGrid floatGrid(int w, int h, float value)
{
    marv::ImageGrid grid;
    grid.resizeFloat(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            grid.floatAt(x, y) = value;
    return grid;
}

TEST(ColorMapKernels, filters)
{
    // The blur keeps a constant image (1 + 4 + 6 + 4 + 1 = 16 per pass, 256 in all).
    const marv::ImageGrid flat = floatGrid(7, 5, 3.f);
    marv::ImageGrid blurred;
    marv::binomialBlur5(flat, blurred);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_FLOAT_EQ(blurred.floatAt(x, y), 3.f);

    // Distance to the one zero pixel: exact within the window, chained beyond it.
    marv::ImageGrid mask(9, 9);
    std::fill(mask.bytes(), mask.bytes() + 81, 255);
    mask.byteAt(4, 4) = 0;
    marv::ImageGrid distance;
    marv::windowedDistanceTransform(distance, mask, 0, 5);
    EXPECT_EQ(distance.floatAt(4, 4), 0.f);
    EXPECT_FLOAT_EQ(distance.floatAt(6, 4), 2.f);
    EXPECT_FLOAT_EQ(distance.floatAt(5, 5), std::sqrt(2.f));
    EXPECT_FLOAT_EQ(distance.floatAt(8, 4), 4.f);
    marv::ImageGrid none(3, 3);
    std::fill(none.bytes(), none.bytes() + 9, 255);
    marv::windowedDistanceTransform(distance, none, 0, 5);
    EXPECT_EQ(distance.floatAt(1, 1), std::numeric_limits<float>::max());
}

TEST(ColorMapKernels, trustedDepthMask)
{
    // Depth 1 m on the left half, 1.05 m on the right (a 5 % jump), a 2-pixel empty frame.
    marv::ImageGrid depth = floatGrid(20, 14, 0.f);
    for (int y = 2; y < 12; ++y)
        for (int x = 2; x < 18; ++x)
            depth.floatAt(x, y) = x < 10 ? 1.f : 1.05f;
    marv::ImageGrid mask;
    marv::trustedDepthMask(depth, 0, mask);
    EXPECT_EQ(mask.byteAt(9, 6), 0);  // both sides of the jump
    EXPECT_EQ(mask.byteAt(10, 6), 0);
    EXPECT_EQ(mask.byteAt(2, 6), 0);  // silhouette against empty depth
    EXPECT_EQ(mask.byteAt(17, 6), 0);
    EXPECT_EQ(mask.byteAt(5, 6), 255);
    EXPECT_EQ(mask.byteAt(0, 0), 0);

    // A 3 % step keeps both sides.
    marv::ImageGrid gentle = depth;
    for (int y = 2; y < 12; ++y)
        for (int x = 10; x < 18; ++x)
            gentle.floatAt(x, y) = 1.03f;
    marv::trustedDepthMask(gentle, 0, mask);
    EXPECT_EQ(mask.byteAt(10, 6), 255);

    // Erosion shrinks the trusted region by one pixel per pass; the mask holds 0 and 255 only.
    for (const int passes : {2, 3}) {
        marv::trustedDepthMask(gentle, passes, mask);
        const int first = 3 + passes; // 2 empty, 1 silhouette, then the passes
        EXPECT_EQ(mask.byteAt(first - 1, 6), 0) << passes;
        EXPECT_EQ(mask.byteAt(first, 6), 255) << passes;
        for (int i = 0; i < 20 * 14; ++i)
            EXPECT_TRUE(mask.bytes()[i] == 0 || mask.bytes()[i] == 255);
    }
}

TEST(ColorMapKernels, visibilityWeight)
{
    marv::ImageGrid depth = floatGrid(8, 6, 2.f);
    marv::ImageGrid mask(8, 6);
    std::fill(mask.bytes(), mask.bytes() + 48, 255);
    struct Case
    {
        float u, v, z, expected;
    };
    const Case cases[] = {
        {3.5f, 2.5f, 2.f, 1.f},     // centre of a trusted pixel
        {-0.5f, 2.5f, 2.f, 1.f},    // u in (-1, 0) truncates to column 0
        {-1.f, 2.5f, 2.f, 0.f},     // u <= -1 is refused
        {8.f, 2.5f, 2.f, 0.f},      // past the last column
        {3.5f, 2.5f, 2.011f, 0.f},  // behind the rendered surface
        {3.5f, 2.5f, 2.009f, 1.f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(marv::visibilityWeight(depth, mask, c.u, c.v, c.z), c.expected) << c.u << "," << c.v << "," << c.z;
    // Nothing in view: every weight 0.
    const marv::ImageGrid empty = floatGrid(8, 6, 0.f);
    EXPECT_EQ(marv::visibilityWeight(empty, mask, 3.5f, 2.5f, 2.f), 0.f);
}

TEST(FrameCameras, projectionAndErrorReports)
{
    marv::CameraIntrinsics k;
    k.fx = 500, k.fy = 480, k.cx = 320.5f, k.cy = 240.5f, k.width = 640, k.height = 480;
    const marv::GlCameraMatrices m = marv::GlCameraMatrices::fromIntrinsics(k);
    const Eigen::Matrix4f projection = Eigen::Map<const Eigen::Matrix<float, 4, 4, Eigen::RowMajor>>(m.projection);
    for (const Eigen::Vector3f& p : {Eigen::Vector3f(0.1f, -0.2f, 1.5f), Eigen::Vector3f(-0.3f, 0.25f, 3.f)}) {
        const Eigen::Vector4f clip = projection * p.homogeneous();
        const float windowX = (clip.x() / clip.w() + 1) * 0.5f * k.width;
        const float windowY = (clip.y() / clip.w() + 1) * 0.5f * k.height; // OpenGL rows from the bottom
        EXPECT_NEAR(windowX, k.fx * p.x() / p.z() + k.cx, 1e-3f);
        EXPECT_NEAR(k.height - windowY, k.fy * p.y() / p.z() + k.cy, 1e-3f);
    }
    EXPECT_EQ(marv::glErrorReport(1282), "[ERROR] glError 1282 => INVALID_OPERATION");
    EXPECT_EQ(marv::glErrorReport(1281), "[ERROR] glError 1281 => INVALID_VALUE");
    EXPECT_EQ(marv::glErrorReport(1280), "[ERROR] glError 1280 => unknown");

    // Colour intrinsics from the frame's own record (+0.5), or none at all.
    ntk::RGBDImageInfo info;
    marv::FrameCameras cameras;
    EXPECT_FALSE(marv::FrameCameras::fromFrameInfo(info, cv::Size(64, 48), cameras));
    info.frameSpecificUndistortedRgbIntrinsics = (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 480, 240, 0, 0, 1);
    ASSERT_TRUE(marv::FrameCameras::fromFrameInfo(info, cv::Size(640, 480), cameras));
    EXPECT_FLOAT_EQ(cameras.color.cx, 320.5f);
    EXPECT_FLOAT_EQ(cameras.color.cy, 240.5f);
    EXPECT_EQ(cameras.colorWidth, 640);
}

} // namespace
