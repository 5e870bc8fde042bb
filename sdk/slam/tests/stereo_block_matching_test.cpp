// Row-wise block matching of stereo keypoints on synthetic rectified pairs with known disparities.

#include "slam/matching/StereoKeypointMatching.h"

#include "base/threads/ThreadPool.h"
#include "stereo_pair_fixture.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

using bv::slam::StereoBlockMatchParams;
using bv::slam::FrameImageData;
using stereo_test::SmoothTexture;
using stereo_test::greyImage;
using stereo_test::keypointAt;
using stereo_test::pinhole;
using stereo_test::rectifiedRecord;

// Runs the stereo keypoint matcher on image pairs whose disparity is known beforehand. The first
// group shifts a random texture and asks that most keypoints return the shift, on the fast and the
// general path, with a thread pool and with subpixel steps. The second group uses tiny
// hand-written rows, where each matching cost can be worked out by hand, to pin down the
// acceptance rules and the second pass. Unmatched keypoints are NaN in the output, which keeps one
// entry per keypoint.
constexpr int kBlockWidth = 200;
constexpr int kBlockHeight = 120;
constexpr float kBlockFocal = 170.0f;
constexpr double kBlockBaseline = 0.1; // 17 pixels of disparity at 1 m
constexpr int kDisparity = 17;

// The first image a smooth random texture, the second the same shifted left by `disparity`.
FrameImageData shiftedPair(double disparity, double spacing = 1.7)
{
    // The texture is 40 pixels wider than the images because the second one samples it at x +
    // disparity: the largest shift used, 17.5, reads up to 216.5 of 240.
    const SmoothTexture texture(kBlockWidth + 40, kBlockHeight, spacing, 11);
    FrameImageData record = rectifiedRecord(pinhole(kBlockWidth, kBlockHeight, kBlockFocal), kBlockBaseline);
    record.primaryImage =
        greyImage(kBlockWidth, kBlockHeight, [&](int x, int y) { return uint8_t(std::lround(texture(x, y))); });
    // A point at column x of the first image appears at x - disparity in the second, which is the
    // sign that the matcher reports and the triangulation test relies on.
    record.secondaryImage = greyImage(kBlockWidth, kBlockHeight, [&](int x, int y) {
        return uint8_t(std::lround(texture(x + disparity, y)));
    });
    // Starting at column 30 leaves room on the left: a shift of 17 lands at 13, and even the 11
    // pixel wide window used later then begins at 8.
    for (int y = 4; y < kBlockHeight - 4; y += 4)
        for (int x = 30; x < kBlockWidth - 10; x += 3)
            record.detectedKeypoints.keypoints.push_back(keypointAt(float(x), float(y)));
    return record;
}

// Unmatched keypoints count as misses, because NaN equals nothing while the divisor still includes
// them. Exact comparison works since whole and half pixel disparities have exact float values. An
// empty input gives NaN, which fails every lower bound.
double shareEqualTo(const std::vector<float>& disparities, float value)
{
    int hits = 0;
    for (float d : disparities)
        hits += d == value;
    return double(hits) / double(disparities.size());
}

// NaN needs its own branch because it never equals itself. A NaN in only one of the two lists
// fails in either direction: through the first branch if it is in a, through the plain comparison
// if it is in b.
void expectSameBits(const std::vector<float>& a, const std::vector<float>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]))
            EXPECT_TRUE(std::isnan(b[i])) << i;
        else
            EXPECT_EQ(a[i], b[i]) << i;
    }
}

TEST(StereoBlockMatching, FindsTheDisparityOnBothPathsAlike)
{
    const FrameImageData record = shiftedPair(kDisparity);
    StereoBlockMatchParams params;
    std::vector<float> fast, general, parallel;
    const int32_t fastMatched = bv::slam::blockMatchStereoKeypoints(params, record, fast);
    EXPECT_GE(shareEqualTo(fast, kDisparity), 0.95);
    // The return value has to agree with the output: it counts the entries that are not NaN.
    EXPECT_EQ(fastMatched, int32_t(std::count_if(fast.begin(), fast.end(), [](float d) { return !std::isnan(d); })));

    // The general path with the same 7 x 3 window gives the same numbers, on one thread or many.
    params.forceGeneral = true;
    bv::slam::blockMatchStereoKeypoints(params, record, general);
    expectSameBits(fast, general);
    auto pool = bv::ThreadPool::create("stereo test", 3);
    // The pool may spread the keypoints over threads, but the result must not depend on how the
    // work is divided.
    bv::slam::blockMatchStereoKeypoints(params, record, parallel, pool.get());
    expectSameBits(general, parallel);

    // A wider window on the general path finds the disparity too.
    params.halfWidth = 5;
    params.halfHeight = 2;
    bv::slam::blockMatchStereoKeypoints(params, record, general, pool.get());
    EXPECT_GE(shareEqualTo(general, kDisparity), 0.95);
}

TEST(StereoBlockMatching, TriangulatedPairsGiveTheSceneDepth)
{
    const FrameImageData record = shiftedPair(kDisparity);
    std::vector<float> disparities;
    bv::slam::blockMatchStereoKeypoints(StereoBlockMatchParams(), record, disparities);
    cv::Mat first(2, 0, CV_64F), second(2, 0, CV_64F);
    for (size_t i = 0; i < disparities.size(); ++i) {
        if (std::isnan(disparities[i]))
            continue;
        const bv::KeyPoint& k = record.detectedKeypoints.keypoints[i];
        // The matching point lies in the same row, shifted left by the disparity, because the pair
        // is rectified.
        cv::Mat a = (cv::Mat_<double>(2, 1) << k.x, k.y), b = (cv::Mat_<double>(2, 1) << k.x - disparities[i], k.y);
        cv::hconcat(first, a, first);
        cv::hconcat(second, b, second);
    }
    // Keeps the final share from resting on a handful of points, or on a division by zero.
    ASSERT_GT(first.cols, 100);
    const double c = kBlockWidth / 2.0, r = kBlockHeight / 2.0;
    const cv::Mat projectionA = (cv::Mat_<double>(3, 4) << kBlockFocal, 0, c, 0, 0, kBlockFocal, r, 0, 0, 0, 1, 0);
    // The second camera sits one baseline along x, which adds -f * b = -17 to the last column. A
    // point at depth Z therefore moves left by 17 / Z pixels, or 17 at 1 m.
    const cv::Mat projectionB = (cv::Mat_<double>(3, 4) << kBlockFocal, 0, c, -kBlockFocal * kBlockBaseline, 0,
                                 kBlockFocal, r, 0, 0, 0, 1, 0);
    cv::Mat points;
    cv::triangulatePoints(projectionA, projectionB, first, second, points);
    int withinOnePercent = 0;
    // Points come back in homogeneous form, so depth is the third value over the fourth. One
    // percent is tight enough to catch a single pixel: a disparity of 16 would give 17 / 16 =
    // 1.0625 m.
    for (int i = 0; i < points.cols; ++i)
        withinOnePercent += std::abs(points.at<double>(2, i) / points.at<double>(3, i) - 1.0) < 0.01;
    EXPECT_GE(double(withinOnePercent) / points.cols, 0.95);
}

TEST(StereoBlockMatching, HalfPixelShiftsComeBackWithTwoSubpixelSteps)
{
    const FrameImageData record = shiftedPair(kDisparity + 0.5, 4.0);
    StereoBlockMatchParams params;
    params.subpixelSteps = 2;
    std::vector<float> disparities;
    bv::slam::blockMatchStereoKeypoints(params, record, disparities);
    // 17.5 can be returned only by a subpixel step, as whole pixel matching offers just 17 or 18.
    EXPECT_GE(shareEqualTo(disparities, kDisparity + 0.5f), 0.8);

    // More steps than the fraction table holds count as its four.
    std::vector<float> many, four;
    params.subpixelSteps = 9;
    bv::slam::blockMatchStereoKeypoints(params, record, many);
    params.subpixelSteps = 4;
    bv::slam::blockMatchStereoKeypoints(params, record, four);
    expectSameBits(many, four);
    EXPECT_GE(shareEqualTo(four, kDisparity + 0.5f), 0.8);
}

TEST(StereoBlockMatching, SadKernelEqualsItsPortableTwin)
{
    std::mt19937 random(3);
    std::uniform_int_distribution<int> byte(0, 255);
    // The two buffers have different row lengths, 16 and 24, so a kernel that used one stride for
    // both images would read the wrong rows and differ.
    std::vector<uint8_t> a(3 * 16), b(3 * 24);
    for (int trial = 0; trial < 500; ++trial) {
        for (uint8_t& v : a)
            v = uint8_t(byte(random));
        for (uint8_t& v : b)
            v = uint8_t(byte(random));
        // Points at the window's centre: row 1, column 3. The window then spans rows 0 to 2 and
        // columns 0 to 6, the leftmost place where it fits in the buffer.
        const uint8_t* ca = a.data() + 16 + 3;
        const uint8_t* cb = b.data() + 24 + 3;
        ASSERT_EQ(bv::slam::stereo_detail::sadWindow7x3(ca, 16, cb, 24),
                  bv::slam::stereo_detail::sadWindow7x3Portable(ca, 16, cb, 24));
    }
}

// Hand-made three-row images on the general path with a one-column window (w = 0, h = 1): each
// case gives the rows of the first and second image (all three rows alike), the keypoint, the
// settings and the expected disparity (NaN: rejected).
struct RowCase {
    // With a single column and three equal rows, the cost of a candidate is three times the
    // difference of two pixels. A keypoint of 100 against 90 costs 30, which is why a limit of 30
    // accepts the match and 29 rejects it.
    const char* name;
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    float x;
    float y;
    int32_t sadLimit;
    // The best cost must stay below this share of the second best. With pixels 110 and 90 both
    // cost 30: at 0.75 the bound is 22.5 and the match is rejected, at 1.01 it is 30.3 and
    // disparity 3 wins over 1.
    float ratio;
    // Searches back from the matched column and demands the original keypoint. With 100 in both
    // columns 4 and 5 of the first image the way back ends at 4 instead of 5, so the match is
    // dropped.
    bool leftRightCheck;
    // Nearest depth to search, and so the widest disparity: 30 * 0.1 / 1 = 3. A value of 1e9
    // leaves a range of zero pixels, so only the keypoint's own column is tried.
    float minDepth; // 1 m with f = 30 and 0.1 m of baseline: at most 3 pixels
    // Its sign sets the direction of the search. At -0.1 the keypoint in column 2 is looked for to
    // the right, found in column 5, and reported as 2 - 5 = -3.
    double baseline;
    float expected;
};

FrameImageData rowPair(const RowCase& c)
{
    const int width = int(c.first.size());
    FrameImageData record = rectifiedRecord(pinhole(width, 3, 30.0f), c.baseline);
    record.primaryImage = greyImage(width, 3, [&](int x, int) { return c.first[size_t(x)]; });
    record.secondaryImage = greyImage(width, 3, [&](int x, int) { return c.second[size_t(x)]; });
    record.detectedKeypoints.keypoints.push_back(keypointAt(c.x, c.y));
    return record;
}

TEST(StereoBlockMatching, AcceptanceRulesOnHandMadeRows)
{
    const float none = std::nanf("");
    const std::vector<RowCase> cases = {
        {"exact match", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 100, 200, 0, 200, 0, 0}, 5, 1, 525, 0.75f, false, 1.0f, 0.1, 3},
        {"best equal to the limit", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 90, 200, 0, 200, 0, 0}, 5, 1, 30, 0.75f, false, 1.0f, 0.1, 3},
        {"best above the limit", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 90, 200, 0, 200, 0, 0}, 5, 1, 29, 0.75f, false, 1.0f, 0.1, none},
        {"equal best and second", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 110, 200, 90, 200, 0, 0}, 5, 1, 525, 0.75f, false, 1.0f, 0.1, none},
        {"equal best and second, ratio above 1", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 110, 200, 90, 200, 0, 0}, 5, 1, 525, 1.01f, false, 1.0f, 0.1, 3},
        {"reverse check passes", {0, 0, 0, 0, 30, 100, 0, 0}, {0, 0, 100, 200, 0, 200, 0, 0}, 5, 1, 525, 0.75f, true, 1.0f, 0.1, 3},
        {"reverse best one pixel off", {0, 0, 0, 0, 100, 100, 0, 0}, {0, 0, 100, 200, 0, 200, 0, 0}, 5, 1, 525, 0.75f, true, 1.0f, 0.1, none},
        {"reverse check searching right", {0, 0, 100, 0, 30, 200, 0, 0}, {0, 0, 0, 30, 0, 100, 0, 0}, 2, 1, 525, 0.75f, true, 1.0f, -0.1, -3},
        {"own column only", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 100, 0, 0, 100, 0, 0}, 5, 1, 525, 0.75f, false, 1e9f, 0.1, 0},
        {"top row", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 100, 200, 0, 200, 0, 0}, 5, 0, 525, 0.75f, false, 1.0f, 0.1, none},
        {"bottom row", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 100, 200, 0, 200, 0, 0}, 5, 2.5f, 525, 0.75f, false, 1.0f, 0.1, none},
        {"keypoint outside the image", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 100, 200, 0, 200, 0, 0}, 9, 1, 525, 0.75f, false, 1.0f, 0.1, none},
        {"unset keypoint", {0, 0, 0, 0, 0, 100, 0, 0}, {0, 0, 100, 200, 0, 200, 0, 0}, none, 1, 525, 0.75f, false, 1.0f, 0.1, none},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        StereoBlockMatchParams params;
        params.halfWidth = 0;
        params.halfHeight = 1;
        params.sadLimit = c.sadLimit;
        params.ratio = c.ratio;
        params.leftRightCheck = c.leftRightCheck;
        params.minDepth = c.minDepth;
        std::vector<float> disparities;
        const int32_t matched = bv::slam::blockMatchStereoKeypoints(params, rowPair(c), disparities);
        ASSERT_EQ(disparities.size(), 1u);
        // Rejected cases need their own check, as comparing with NaN would always fail.
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(disparities[0])) << disparities[0];
            EXPECT_EQ(matched, 0);
        } else {
            EXPECT_EQ(disparities[0], c.expected);
            EXPECT_EQ(matched, 1);
        }
    }
}

TEST(StereoBlockMatching, SecondPassReplacesTheFirst)
{
    // Keypoint A (x 5) matches at disparity 2 within the first pass's 3 pixels, and equally well at
    // 5; keypoint B (x 12) only at 5. The first pass matches A alone; the nearer second pass,
    // which runs because one of two is below the matched share, finds A ambiguous and B.
    RowCase c{"", {0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 60, 0, 0}, {100, 0, 0, 100, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0},
              5, 1, 525, 0.75f, false, 1.0f, 0.1, 0};
    FrameImageData record = rowPair(c);
    record.detectedKeypoints.keypoints.push_back(keypointAt(12, 1));
    StereoBlockMatchParams params;
    params.halfWidth = 0;
    params.halfHeight = 1;
    params.minDepth = 1.0f;       // 3 pixels
    params.minDepthSecond = 0.5f; // 6 pixels
    params.minMatchedFraction = 0.6f;
    std::vector<float> disparities;
    // B fails in this pass because columns 9 to 12 of the second row are all 0: each costs 180,
    // under the limit, but best and second best are equal.
    EXPECT_EQ(bv::slam::blockMatchStereoKeypoints(params, record, disparities), 1);
    EXPECT_EQ(disparities[0], 2.0f);
    EXPECT_TRUE(std::isnan(disparities[1]));

    params.secondPass = 1;
    EXPECT_EQ(bv::slam::blockMatchStereoKeypoints(params, record, disparities), 1);
    // The second pass starts over instead of filling gaps. With 6 pixels A finds 100 in columns 3
    // and 0, both at cost 0, and loses its earlier match, while B finds its only 60 in column 7.
    // The count is 1 both times, so only the entries show the difference.
    EXPECT_TRUE(std::isnan(disparities[0]));
    EXPECT_EQ(disparities[1], 5.0f);
}

TEST(StereoBlockMatching, FastPathSkipsKeypointsWhoseWindowLeavesTheImage)
{
    FrameImageData record = shiftedPair(kDisparity);
    // Column 196 is the close case: its seven columns end at 199, the last one in the image, and
    // the fast path is still expected to skip it. The final keypoint lies well inside and shows
    // that the others fail because of their position.
    record.detectedKeypoints.keypoints = {keypointAt(2, 50),          keypointAt(kBlockWidth - 4, 50),
                                          keypointAt(kBlockWidth - 1, 50), keypointAt(60, 0),
                                          keypointAt(60, kBlockHeight - 1), keypointAt(60, 50)};
    std::vector<float> disparities;
    bv::slam::blockMatchStereoKeypoints(StereoBlockMatchParams(), record, disparities);
    for (size_t i = 0; i + 1 < disparities.size(); ++i)
        EXPECT_TRUE(std::isnan(disparities[i])) << i;
    EXPECT_EQ(disparities.back(), float(kDisparity));

    // No images, or images without pixels: every keypoint stays unmatched.
    record.secondaryImage.reset();
    EXPECT_EQ(bv::slam::blockMatchStereoKeypoints(StereoBlockMatchParams(), record, disparities), 0);
    // The output still has one entry for each of the six keypoints, so a caller can index it by
    // keypoint even when nothing could be matched.
    EXPECT_EQ(disparities.size(), 6u);
}

} // namespace
