/*
 * Checks the depth image filters, the resampling, the normal images, the depth colour table and
 * the column-major projection matrices. Small synthetic images have results that can be worked out
 * by hand. For halving and normals the test carries its own plain per-pixel version and demands
 * the same bits from the library, both in a plain call and when rows are handed out in bands from
 * last to first. Random images use fixed seeds, so a failure repeats.
 */
#include <ntk/camera/projection_matrices.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/image/depth_color_ramp.h>
#include <ntk/image/depth_filters.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Fixes the parameters for the filter tests. The value 0.01f is the relative tolerance: a
// neighbour counts only within 1 % of the centre depth.
void filter(const cv::Mat& src, cv::Mat& dst)
{
    ntk::depthBilateralFilter(src, dst, 7, 20.0, 20.0, 0.01f, cv::BORDER_REFLECT_101);
}

TEST(DepthBilateralFilter, EmptyAndConstantDepthPassThrough)
{
    cv::Mat zeros(20, 30, CV_32FC1, cv::Scalar(0)), out;
    filter(zeros, out);
    EXPECT_EQ(cv::countNonZero(out), 0);

    const cv::Mat constant(20, 30, CV_32FC1, cv::Scalar(1.5));
    filter(constant, out);
    EXPECT_EQ(cv::norm(out, constant, cv::NORM_INF), 0);

    // Holes (0 and NaN) stay holes and do not pull their neighbours.
    cv::Mat holes = constant.clone();
    holes.at<float>(4, 4) = kNaN;
    holes.at<float>(5, 5) = 0.f;
    filter(holes, out);
    // A NaN hole comes out as 0, so both kinds of hole look the same after filtering.
    EXPECT_EQ(out.at<float>(4, 4), 0.f);
    EXPECT_EQ(out.at<float>(5, 5), 0.f);
    // The holes are filled in the output so that the norm measures only the other pixels. A small
    // error is allowed because a weighted mean of equal values may round.
    out.at<float>(4, 4) = out.at<float>(5, 5) = 1.5f;
    EXPECT_LT(cv::norm(out, constant, cv::NORM_INF), 1e-6);
}

// Neighbours beyond 1 % of the centre depth are ignored; closer ones and holes are handled.
TEST(DepthBilateralFilter, IgnoresNeighboursBeyondTheRelativeTolerance)
{
    // With zeros everywhere else, the result at the centre depends only on the few depths set by
    // hand, and any pull from the holes would lower it.
    cv::Mat src(9, 9, CV_32FC1, cv::Scalar(0)), out;
    src.at<float>(4, 4) = 1.00f;
    src.at<float>(4, 5) = 1.02f; // 2 % away: ignored
    filter(src, out);
    EXPECT_FLOAT_EQ(out.at<float>(4, 4), 1.00f);
    EXPECT_FLOAT_EQ(out.at<float>(4, 5), 1.02f);

    // 1.005 is within 1 % of 1.00 but about 1.5 % from 1.02. So the pixel at column 4 moves while
    // the one at column 5 keeps its value.
    src.at<float>(4, 3) = 1.005f; // 0.5 % away: averaged in
    filter(src, out);
    EXPECT_GT(out.at<float>(4, 4), 1.0f);
    EXPECT_LT(out.at<float>(4, 4), 1.005f);
    EXPECT_FLOAT_EQ(out.at<float>(4, 5), 1.02f);
    EXPECT_EQ(out.at<float>(0, 0), 0.f);

    // A step edge stays sharp: the filtered image keeps both sides' exact values.
    cv::Mat step(16, 16, CV_32FC1, cv::Scalar(1.0));
    // The Rect view shares its data with step, so this sets the right half to 2.0.
    step(cv::Rect(8, 0, 8, 16)).setTo(2.0);
    filter(step, out);
    EXPECT_EQ(cv::norm(out, step, cv::NORM_INF), 0);
}

TEST(DepthBilateralFilter, InPlaceUseRaisesOpenCvAssertion)
{
    cv::Mat depth(8, 8, CV_32FC1, cv::Scalar(1.0));
    try {
        // Filtering reads neighbours of the source while writing the result, so source and
        // destination must be different images.
        ntk::depthBilateralFilter(depth, depth, 7, 20, 20, 0.01f, cv::BORDER_REFLECT_101);
        FAIL() << "no assertion";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.code, cv::Error::StsAssert);
    }
    cv::Mat wrongType(8, 8, CV_16UC1), out;
    EXPECT_THROW(ntk::depthBilateralFilter(wrongType, out, 7, 20, 20, 0.01f, cv::BORDER_REFLECT_101),
                 cv::Exception);
}

TEST(DepthResampling, SubsampleAndDownsample)
{
    // Each value encodes its position as row * 1000 + column. This is unique with 640 columns, and
    // all values are small enough for a float to hold exactly.
    cv::Mat src(480, 640, CV_32FC1);
    for (int r = 0; r < src.rows; ++r)
        for (int c = 0; c < src.cols; ++c)
            src.at<float>(r, c) = float(r * 1000 + c);
    cv::Mat sub;
    ntk::subsampleFloatImage(src, sub, 3);
    // 640 / 3 is 213 with the remainder dropped, and 480 / 3 is 160. cv::Size takes the width
    // first.
    EXPECT_EQ(sub.size(), cv::Size(213, 160));
    EXPECT_EQ(sub.at<float>(1, 1), src.at<float>(3, 3));

    cv::Mat depth(40, 40, CV_32FC1, cv::Scalar(2.0)), down;
    depth.at<float>(20, 20) = 0.f;       // hole under output (10, 10)
    depth.at<float>(13, 12) = 2.04f;     // within tolerance of output (6, 6)'s centre
    depth.at<float>(11, 12) = 3.0f;      // outside tolerance: ignored
    depth.at<float>(2, 4) = 2.5f;        // border sample (r <= 2): copied as is
    ntk::downsampleDepthImage(depth, down, 2, 0.1f);
    ASSERT_EQ(down.size(), cv::Size(20, 20));
    // A hole is not written as 0 but as the smallest valid depth, even though its neighbours have
    // good depths.
    EXPECT_FLOAT_EQ(down.at<float>(10, 10), 1e-5f);
    // The window covers rows and columns 10 to 14, 25 samples. The 3.0 is dropped, which leaves 23
    // samples of 2.0 and one of 2.04.
    EXPECT_NEAR(down.at<float>(6, 6), (23 * 2.0f + 2.04f) / 24.f, 1e-6);
    EXPECT_FLOAT_EQ(down.at<float>(1, 2), 2.5f);
    EXPECT_FLOAT_EQ(down.at<float>(8, 8), 2.0f);
}

// Bands of `height` rows, the last band first.
vortk::RowBands reversedBands(int height)
{
    // For 13 rows and height 5 the bands are 10 to 13, 5 to 10 and 0 to 5, end excluded. The
    // reversed order exposes code that relies on an earlier band being finished. height is
    // captured by value because the returned function outlives this call.
    return [height](int rows, const std::function<void(int, int)>& band) {
        for (int begin = (rows - 1) / height * height; begin >= 0; begin -= height)
            band(begin, std::min(rows, begin + height));
    };
}

// Bitwise equality, NaN equal to NaN.
bool sameFloat(float a, float b)
{
    // Comparing bytes is stricter than ==, since it tells 0 from -0. NaNs are handled first
    // because their bit patterns may differ.
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof(float)) == 0;
}

// The halving rule of one output pixel, one sample at a time (factor 2, the 5 x 5 window).
float plainHalvedPixel(const cv::Mat& src, int r, int c, float tolerance)
{
    const int rows = src.rows / 2, cols = src.cols / 2;
    const float g = src.at<float>(2 * r, 2 * c);
    // The negated comparison also catches NaN, which fails every ordering test; g < kMinValidDepth
    // would let it through.
    if (!(g >= ntk::kMinValidDepth))
        return ntk::kMinValidDepth;
    // Three output pixels at the top and left and two at the bottom and right are copied
    // unfiltered, so the window below stays inside the source.
    if (!(r > 2 && r < rows - 2 && c > 2 && c < cols - 2))
        return g;
    float sum = 0.f;
    int count = 0;
    // Samples are added row by row from left to right. Float addition depends on order, so another
    // order could change the last bits and break the exact comparison.
    for (int y = 2 * r - 2; y <= 2 * r + 2; ++y)
        for (int x = 2 * c - 2; x <= 2 * c + 2; ++x) {
            const float v = src.at<float>(y, x);
            // Zeros fail the first condition and NaN fails both, so holes never enter the mean.
            // The tolerance is an absolute difference here, not a fraction of the depth.
            if (v > ntk::kMinValidDepth && std::abs(v - g) < tolerance) {
                sum += v;
                ++count;
            }
        }
    // The count can be 0 when g equals kMinValidDepth: that passes the check at the top, but the
    // strict comparison in the loop rejects it. The test on count avoids dividing by zero.
    return count > 0 ? sum / float(count) : g;
}

// Wide enough for the processor's lanes, their last overlapping group and the columns after them:
// depths around 1.5 m with steps beyond the tolerance, holes (0 and NaN).
cv::Mat laneTestDepth()
{
    // 79 columns halve to 39, an odd number that no even group of lanes divides, and the last
    // source column has no output of its own.
    cv::Mat depth(26, 2 * 39 + 1, CV_32FC1);
    cv::RNG rng(7);
    for (int r = 0; r < depth.rows; ++r)
        for (int c = 0; c < depth.cols; ++c) {
            // Noise of up to 0.06 either way puts some neighbours just over the tolerance of 0.1,
            // and the 0.3 step puts whole blocks clearly beyond it.
            float d = 1.5f + float(rng.uniform(-0.06, 0.06)) + ((c / 5 + r / 4) % 3 == 0 ? 0.3f : 0.f);
            // The upper bound is exclusive, so about one pixel in 20 becomes 0 and one in 20
            // becomes NaN.
            const int kind = rng.uniform(0, 20);
            if (kind == 0)
                d = 0.f;
            else if (kind == 1)
                d = kNaN;
            depth.at<float>(r, c) = d;
        }
    return depth;
}

TEST(DownsampleDepth, EveryProcessorPathGivesThePlainRuleToTheBit)
{
    const cv::Mat depth = laneTestDepth();
    cv::Mat down;
    ntk::downsampleDepthImage(depth, down, 2, 0.1f);
    ASSERT_EQ(down.size(), cv::Size(depth.cols / 2, depth.rows / 2));
    // Row bands give the same rows.
    cv::Mat banded(down.size(), CV_32FC1, cv::Scalar(-1));
    // The image was filled with -1, which the rule cannot produce from these depths, so a row that
    // no band covers shows up.
    ntk::downsampleDepthImage(depth, banded, 2, 0.1f, reversedBands(5));
    for (int r = 0; r < down.rows; ++r)
        for (int c = 0; c < down.cols; ++c) {
            const float expected = plainHalvedPixel(depth, r, c, 0.1f);
            EXPECT_TRUE(sameFloat(down.at<float>(r, c), expected)) << r << "," << c;
            EXPECT_TRUE(sameFloat(banded.at<float>(r, c), expected)) << r << "," << c;
        }
}

TEST(NormalImage, EveryProcessorPathGivesThePlainRuleToTheBit)
{
    cv::Mat points(5, 67, CV_32FC3);
    cv::RNG rng(3);
    for (int r = 0; r < points.rows; ++r)
        for (int c = 0; c < points.cols; ++c) {
            cv::Vec3f p(0.01f * float(c), -0.01f * float(r), -1.f + 0.02f * float(rng.uniform(-1.0, 1.0)));
            // Only x is made NaN, since the rule recognises a missing point by its first
            // coordinate.
            if (rng.uniform(0, 15) == 0)
                p[0] = kNaN;
            points.at<cv::Vec3f>(r, c) = p;
        }
    cv::Mat normals, banded;
    ntk::computeNormalImage(points, normals);
    ntk::computeNormalImage(points, banded, reversedBands(2));
    for (int r = 0; r < points.rows; ++r)
        for (int c = 0; c < points.cols; ++c) {
            cv::Vec3f expected(kNaN, kNaN, kNaN);
            // A normal needs the right and the lower neighbour, so the last row and the last
            // column stay NaN.
            if (r + 1 < points.rows && c + 1 < points.cols) {
                const cv::Vec3f& p = points.at<cv::Vec3f>(r, c);
                const cv::Vec3f& a = points.at<cv::Vec3f>(r, c + 1);
                const cv::Vec3f& b = points.at<cv::Vec3f>(r + 1, c);
                if (!std::isnan(p[0]) && !std::isnan(a[0]) && !std::isnan(b[0])) {
                    // The order of the factors sets the sign. With a to the right of p and b below
                    // it, a - p is +x and p - b is +y, so the normal points along +z, towards the
                    // camera.
                    const cv::Vec3f n = (a - p).cross(p - b);
                    // Multiplying by the rounded reciprocal can differ in the last bit from
                    // dividing, so the exact comparison depends on this form.
                    expected = n * (1.0f / float(cv::norm(n)));
                }
            }
            const cv::Vec3f got = normals.at<cv::Vec3f>(r, c);
            const cv::Vec3f gotBanded = banded.at<cv::Vec3f>(r, c);
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(sameFloat(got[k], expected[k])) << r << "," << c << " " << k;
                EXPECT_TRUE(sameFloat(gotBanded[k], expected[k])) << r << "," << c << " " << k;
            }
        }
}

TEST(NormalImage, PlaneFacingTheCameraHasUnitZNormals)
{
    cv::Mat points(6, 7, CV_32FC3);
    for (int r = 0; r < points.rows; ++r)
        for (int c = 0; c < points.cols; ++c)
            points.at<cv::Vec3f>(r, c) = cv::Vec3f(0.01f * c, -0.01f * r, -1.f);
    // One missing point at (2, 3) spoils three normals: its own, that of (2, 2), which uses it as
    // right neighbour, and that of (1, 3), which uses it as lower neighbour.
    points.at<cv::Vec3f>(2, 3)[0] = kNaN;
    cv::Mat normals;
    ntk::computeNormalImage(points, normals);
    ASSERT_EQ(normals.type(), CV_32FC3);
    for (int r = 0; r < points.rows; ++r)
        for (int c = 0; c < points.cols; ++c) {
            const cv::Vec3f n = normals.at<cv::Vec3f>(r, c);
            // Missing points invalidate their own normal and their upper and left neighbours'.
            const bool missing = r == points.rows - 1 || c == points.cols - 1
                                 || (r == 2 && (c == 3 || c == 2)) || (r == 1 && c == 3);
            if (missing) {
                EXPECT_TRUE(std::isnan(n[0])) << r << "," << c;
            } else {
                // The steps of 0.01 in x and y give the cross product (0, 0, 0.0001), which
                // becomes (0, 0, 1) when normalised.
                EXPECT_NEAR(n[0], 0, 1e-6);
                EXPECT_NEAR(n[1], 0, 1e-6);
                EXPECT_NEAR(n[2], 1, 1e-6);
            }
        }
}

TEST(DepthColorRamp, TableRunsThroughTheColourSequence)
{
    const ntk::DepthColorRamp ramp;
    // Entries are packed three bytes each, so entry i starts at byte 3 * i.
    auto entry = [&](int i) {
        const unsigned char* t = ramp.table() + i * 3;
        return cv::Vec3b(t[0], t[1], t[2]);
    };
    // Entry 0 is black and breaks with the near-white entry 1. Colorizing uses black for NaN and
    // for depths at or below the lower bound.
    EXPECT_EQ(entry(0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(entry(1), cv::Vec3b(254, 254, 255));
    EXPECT_EQ(entry(256), cv::Vec3b(0, 0, 255));
    EXPECT_EQ(entry(511), cv::Vec3b(0, 255, 255));
    EXPECT_EQ(entry(765), cv::Vec3b(0, 255, 2));
    EXPECT_EQ(entry(1023), cv::Vec3b(255, 255, 0));
    EXPECT_EQ(entry(1279), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(entry(1530), cv::Vec3b(5, 0, 0));
}

TEST(DepthColorRamp, ColorizeMapsDepthLinearlyBetweenBounds)
{
    const ntk::DepthColorRamp ramp;
    cv::Mat depth(1, 6, CV_32FC1);
    const float values[] = {0.5f, 1.25f, 2.0f, 3.0f, 0.1f, kNaN};
    for (int i = 0; i < 6; ++i)
        depth.at<float>(i) = values[i];
    const double lo = 0.5, hi = 2.0;
    cv::Mat out;
    // Depth 1.25 lies halfway between 0.5 and 2.0 and gets entry 765, half of 1530. Depth 3.0 is
    // beyond the upper bound and is clamped to entry 1530.
    ramp.colorize(depth, out, &lo, &hi);
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.at<cv::Vec3b>(0), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(out.at<cv::Vec3b>(1), cv::Vec3b(0, 255, 2));
    EXPECT_EQ(out.at<cv::Vec3b>(2), cv::Vec3b(5, 0, 0));
    EXPECT_EQ(out.at<cv::Vec3b>(3), cv::Vec3b(5, 0, 0));
    EXPECT_EQ(out.at<cv::Vec3b>(4), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(out.at<cv::Vec3b>(5), cv::Vec3b(0, 0, 0));

    cv::Mat flat(3, 3, CV_32FC1, cv::Scalar(1.7)), flatOut;
    ramp.colorize(flat, flatOut);
    // countNonZero accepts one channel only, so the three colour channels are viewed as a single
    // one.
    EXPECT_EQ(cv::countNonZero(flatOut.reshape(1)), 0);
}

TEST(ProjectionMatrices, ColumnMajorCopiesOfThePoseMatrices)
{
    ntk::Pose3D pose;
    // The two focal lengths differ, as do the two centre coordinates, so a mix-up of the axes
    // would not go unnoticed.
    pose.setCameraParameters(500, 510, 320, 240);
    pose.applyTransformAfter(cv::Vec3f(0.1f, -0.2f, 0.3f), cv::Vec3f(0.1f, 0.2f, -0.3f));
    const ntk::ColumnMajorProjection m = ntk::projectionMatricesColumnMajor(pose);
    const cv::Mat projection = pose.projectionMatFloat();
    const cv::Mat unprojection = pose.invProjectionMatFloat();
    // at<float> does not convert, so the type has to be confirmed before elements are read.
    ASSERT_EQ(projection.type(), CV_32FC1);
    ASSERT_EQ(unprojection.type(), CV_32FC1);
    ASSERT_EQ(projection.size(), cv::Size(4, 4));
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // Element (r, c) sits at c * 4 + r: row 0, column 3 is at index 12, not at 3 as in
            // cv::Mat's row order.
            EXPECT_EQ(m.projection[c * 4 + r], projection.at<float>(r, c));
            EXPECT_EQ(m.unprojection[c * 4 + r], unprojection.at<float>(r, c));
        }
    // The world point (0.05, -0.1, -2) projects through the column-major copy as projectToImage does.
    const cv::Point3f world(0.05f, -0.1f, -2.f);
    double q[4];
    // Multiplies row r by (x, y, z, 1); the elements of one row lie 4 apart in column-major
    // storage.
    for (int r = 0; r < 4; ++r)
        q[r] = double(m.projection[r]) * world.x + double(m.projection[4 + r]) * world.y +
               double(m.projection[8 + r]) * world.z + m.projection[12 + r];
    const cv::Point3f expected = pose.projectToImage(world);
    // The divisor is the third component, which is also the depth that projectToImage returns in
    // z, and not the fourth.
    EXPECT_NEAR(q[0] / q[2], expected.x, 1e-2);
    EXPECT_NEAR(q[1] / q[2], expected.y, 1e-2);
    EXPECT_NEAR(q[2], expected.z, 1e-4);
    // Column-major products: unprojection * projection is the identity.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            // Adds U(r, k) * P(k, c) over k, with both factors indexed by column first. Swapping
            // the indices would multiply the transposed matrices.
            for (int k = 0; k < 4; ++k)
                sum += double(m.unprojection[k * 4 + r]) * m.projection[c * 4 + k];
            EXPECT_NEAR(sum, r == c ? 1.0 : 0.0, 1e-4);
        }
}

} // namespace
