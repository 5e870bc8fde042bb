// The edge-drawing line segment detector on drawn images (where the true edges are known), the
// fitting rules on hand-made chains, and a run over recorded camera frames.

#include "features/lines/LineSegmentDetector.h"
#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bv::ImageLineSegment;
using bv::LineSegmentDetector;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uint8_t kBackground = 40;
constexpr uint8_t kForeground = 200;

LineSegmentDetector::Parameters parameters(float minLength = 20.0f, bool incremental = true)
{
    LineSegmentDetector::Parameters p = LineSegmentDetector::slamWorldParameters(
        /*gradientThreshold=*/2000.0f, minLength, kWidth);
    p.incrementalFit = incremental;
    return p;
}

// A filled rectangle whose boundary pixels hold the mid grey, so that each edge has one
// strongest pixel across it: edges at columns left, right and rows top, bottom.
cv::Mat rectangleImage(int left, int top, int right, int bottom)
{
    cv::Mat image(kHeight, kWidth, CV_8UC1, cv::Scalar(kBackground));
    cv::rectangle(image, cv::Point(left, top), cv::Point(right, bottom),
                  cv::Scalar((kBackground + kForeground) / 2), cv::FILLED);
    cv::rectangle(image, cv::Point(left + 1, top + 1), cv::Point(right - 1, bottom - 1),
                  cv::Scalar(kForeground), cv::FILLED);
    return image;
}

std::vector<ImageLineSegment> detect(LineSegmentDetector& detector, const cv::Mat& grey)
{
    std::vector<ImageLineSegment> segments;
    detector.detect(grey.data, grey.cols, grey.rows, int64_t(grey.step), segments);
    return segments;
}

float distance(ImageLineSegment::Point a, float x, float y)
{
    return std::hypot(a.x - x, a.y - y);
}

// Each endpoint of every segment lies within tolerance of a corner, and the segments join
// distinct corner pairs.
void expectSegmentsJoinCorners(const std::vector<ImageLineSegment>& segments,
                               const std::vector<ImageLineSegment::Point>& corners,
                               float tolerance)
{
    std::vector<std::pair<size_t, size_t>> pairs;
    for (const ImageLineSegment& s : segments) {
        size_t a = corners.size(), b = corners.size();
        for (size_t i = 0; i < corners.size(); ++i) {
            if (distance(s.start, corners[i].x, corners[i].y) <= tolerance)
                a = i;
            if (distance(s.end, corners[i].x, corners[i].y) <= tolerance)
                b = i;
        }
        ASSERT_LT(a, corners.size()) << "start " << s.start.x << "," << s.start.y;
        ASSERT_LT(b, corners.size()) << "end " << s.end.x << "," << s.end.y;
        ASSERT_NE(a, b);
        pairs.emplace_back(std::min(a, b), std::max(a, b));
    }
    std::sort(pairs.begin(), pairs.end());
    EXPECT_EQ(std::unique(pairs.begin(), pairs.end()), pairs.end()) << "an edge found twice";
}

TEST(LineSegmentDetector, UniformImageGivesNoSegment)
{
    LineSegmentDetector detector(parameters());
    const cv::Mat uniform(kHeight, kWidth, CV_8UC1, cv::Scalar(128));
    EXPECT_TRUE(detect(detector, uniform).empty());
    EXPECT_TRUE(detector.lastAnchors().empty());
}

TEST(LineSegmentDetector, FindsTheFourEdgesOfARectangle)
{
    LineSegmentDetector detector(parameters());
    // Edge pixels on columns 101 and 301 and rows 80 and 240. Column 101 lies on the anchor
    // raster (1 + 10 k): the column pass finds anchors down it every 5 rows from row 81, and the
    // row pass meets it on rows 91, 101, ...: those anchors are found twice, traced once.
    const std::vector<ImageLineSegment> segments =
        detect(detector, rectangleImage(101, 80, 301, 240));
    ASSERT_EQ(segments.size(), 4u);
    expectSegmentsJoinCorners(segments, {{101.5f, 80.5f}, {301.5f, 80.5f}, {301.5f, 240.5f},
                                         {101.5f, 240.5f}},
                              1.0f);
    for (const ImageLineSegment& s : segments) {
        EXPECT_NEAR(s.length, std::hypot(s.end.x - s.start.x, s.end.y - s.start.y), 1e-3f);
        EXPECT_NEAR(std::hypot(s.direction.x, s.direction.y), 1.0f, 1e-5f);
        EXPECT_FALSE(s.hasSideData());
    }
    std::vector<std::pair<int, int>> anchors;
    for (const LineSegmentDetector::ChainPixel& p : detector.lastAnchors())
        anchors.emplace_back(p.x, p.y);
    std::sort(anchors.begin(), anchors.end());
    EXPECT_NE(std::adjacent_find(anchors.begin(), anchors.end()), anchors.end())
        << "no pixel found by both passes";
}

TEST(LineSegmentDetector, StepEdgeWithTwoEqualColumnsHasNoAnchor)
{
    LineSegmentDetector detector(parameters());
    cv::Mat step(kHeight, kWidth, CV_8UC1, cv::Scalar(kBackground));
    step.colRange(kWidth / 2, kWidth).setTo(kForeground);
    // Columns 319 and 320 see the same difference: neither exceeds the other.
    EXPECT_TRUE(detect(detector, step).empty());
    EXPECT_TRUE(detector.lastAnchors().empty());

    // With a mid-grey column between the two sides, that column is the edge.
    step.col(kWidth / 2).setTo((kBackground + kForeground) / 2);
    const std::vector<ImageLineSegment> segments = detect(detector, step);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FLOAT_EQ(segments[0].start.x, kWidth / 2 + 0.5f);
    EXPECT_FLOAT_EQ(segments[0].end.x, kWidth / 2 + 0.5f);
    EXPECT_GT(segments[0].length, kHeight - 10.0f);
}

TEST(LineSegmentDetector, RasterAndWindowFollowTheMinimumLength)
{
    struct Case {
        float minLength;
        int32_t spacing, window;
    };
    for (const Case& c : {Case{20, 10, 15}, Case{40, 20, 30}, Case{9, 4, 6}, Case{1, 1, 2}}) {
        const LineSegmentDetector detector(parameters(c.minLength));
        EXPECT_EQ(detector.anchorSpacing(), c.spacing) << c.minLength;
        EXPECT_EQ(detector.fitWindow(), c.window) << c.minLength;
    }
    struct Width {
        int32_t width;
        float factor;
    };
    for (const Width& w : {Width{640, 1}, Width{650, 1}, Width{651, 2}, Width{1300, 2},
                           Width{1301, 4}}) {
        EXPECT_FLOAT_EQ(LineSegmentDetector::slamWorldParameters(10, 15, w.width).minLength,
                        15 * w.factor)
            << w.width;
    }
}

std::vector<LineSegmentDetector::ChainPixel> horizontalChain(int n, int y)
{
    std::vector<LineSegmentDetector::ChainPixel> chain;
    for (int x = 0; x < n; ++x)
        chain.push_back({10 + x, y});
    return chain;
}

TEST(LineSegmentDetector, AChainNeedsMoreThanOneWindow)
{
    LineSegmentDetector detector(parameters(4)); // window 3
    ASSERT_EQ(detector.fitWindow(), 3);
    std::vector<ImageLineSegment> segments;
    detector.fitChain(horizontalChain(3, 7), segments);
    EXPECT_TRUE(segments.empty());
    detector.fitChain(horizontalChain(4, 7), segments);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_FLOAT_EQ(segments[0].start.x, 10.5f);
    EXPECT_FLOAT_EQ(segments[0].start.y, 7.5f);
    EXPECT_FLOAT_EQ(segments[0].end.x, 13.5f);
    EXPECT_FLOAT_EQ(segments[0].length, 3.0f);
    // A chain of exactly the window length at the default length: nothing.
    LineSegmentDetector standard(parameters(20));
    segments.clear();
    standard.fitChain(horizontalChain(15, 7), segments);
    EXPECT_TRUE(segments.empty());
}

TEST(LineSegmentDetector, OutliersSplitAChainAndMergingJoinsIt)
{
    // 60 pixels on row 10, four of them (30 to 33) displaced by 3 rows: more outliers in a row
    // than allowed, yet few enough for one line over the whole chain to fit.
    std::vector<LineSegmentDetector::ChainPixel> chain = horizontalChain(60, 10);
    for (int i = 30; i < 34; ++i)
        chain[size_t(i)].y = 13;
    for (const bool incremental : {true, false}) {
        LineSegmentDetector split(parameters(20, incremental));
        std::vector<ImageLineSegment> segments;
        split.fitChain(chain, segments);
        ASSERT_EQ(segments.size(), 2u) << incremental;
        // The first runs on row 10 up to the bump, the second from beyond it.
        EXPECT_FLOAT_EQ(segments[0].start.x, 10.5f);
        EXPECT_FLOAT_EQ(segments[0].start.y, 10.5f);
        EXPECT_FLOAT_EQ(segments[0].end.y, 10.5f);
        EXPECT_LT(segments[0].end.x, 40.5f);
        EXPECT_GT(segments[1].start.x, 40.5f);
        EXPECT_GT(segments[1].end.x, 60.0f);

        LineSegmentDetector::Parameters p = parameters(20, incremental);
        p.mergeSegments = true;
        p.maxMergeGap = 10;
        LineSegmentDetector merging(p);
        std::vector<ImageLineSegment> merged;
        merging.fitChain(chain, merged);
        ASSERT_EQ(merged.size(), 1u) << incremental;
        EXPECT_NEAR(merged[0].start.x, segments[0].start.x, 0.5f);
        EXPECT_NEAR(merged[0].end.x, segments[1].end.x, 0.5f);
        // A gap wider than allowed keeps them apart.
        p.maxMergeGap = 2;
        LineSegmentDetector narrow(p);
        merged.clear();
        narrow.fitChain(chain, merged);
        EXPECT_EQ(merged.size(), 2u);
    }
}

// A scene of axis-aligned and slanted edges (drawn with anti-aliasing).
cv::Mat scene()
{
    cv::Mat image = rectangleImage(61, 41, 201, 181);
    const std::vector<cv::Point> quad = {{300, 100}, {520, 60}, {560, 300}, {340, 380}};
    cv::fillConvexPoly(image, quad, cv::Scalar(kForeground), cv::LINE_AA);
    cv::line(image, {80, 300}, {260, 440}, cv::Scalar(230), 3, cv::LINE_AA);
    return image;
}

TEST(LineSegmentDetector, IncrementalAndFullFitsGiveTheSameSegments)
{
    LineSegmentDetector incremental(parameters(20, true));
    LineSegmentDetector full(parameters(20, false));
    const cv::Mat image = scene();
    const std::vector<ImageLineSegment> a = detect(incremental, image);
    const std::vector<ImageLineSegment> b = detect(full, image);
    ASSERT_GE(a.size(), 8u);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_NEAR(a[i].start.x, b[i].start.x, 1e-3f) << i;
        EXPECT_NEAR(a[i].start.y, b[i].start.y, 1e-3f) << i;
        EXPECT_NEAR(a[i].end.x, b[i].end.x, 1e-3f) << i;
        EXPECT_NEAR(a[i].end.y, b[i].end.y, 1e-3f) << i;
    }
}

TEST(LineSegmentDetector, AppendsToTheListAndCopiesDetectAlike)
{
    LineSegmentDetector detector(parameters());
    std::vector<ImageLineSegment> segments{ImageLineSegment({1, 1}, {2, 2})};
    detector.detect(scene().data, kWidth, kHeight, kWidth, segments);
    const size_t found = segments.size() - 1;
    EXPECT_GT(found, 0u);
    EXPECT_FLOAT_EQ(segments[0].start.x, 1.0f);

    LineSegmentDetector copy(detector);
    EXPECT_EQ(detect(copy, scene()).size(), found);
    // The same detector again, and on an image of another size.
    EXPECT_EQ(detect(detector, scene()).size(), found);
    cv::Mat small;
    cv::resize(scene(), small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
    detect(detector, small);
    EXPECT_EQ(detect(detector, scene()).size(), found);

    // Images that cannot be read give nothing.
    segments.clear();
    detector.detect(nullptr, kWidth, kHeight, kWidth, segments);
    detector.detect(scene().data, 2, 2, 2, segments);
    detector.detect(scene().data, kWidth, kHeight, kWidth - 1, segments);
    CameraImage empty;
    detector.detect(empty, segments);
    EXPECT_TRUE(segments.empty());
}

TEST(LineSegmentDetector, FindsSegmentsInRecordedFrames)
{
    const std::string dir =
        std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy";
    std::ifstream list(dir + "/associations.txt");
    if (!list)
        GTEST_SKIP() << "no TUM excerpt at " << dir;
    LineSegmentDetector::Parameters p = LineSegmentDetector::slamWorldParameters(400, 20, kWidth);
    LineSegmentDetector detector(p);
    std::string line;
    int frames = 0;
    while (std::getline(list, line) && frames < 10) {
        std::istringstream fields(line);
        std::string stamp, rgb;
        if (line.empty() || line[0] == '#' || !(fields >> stamp >> rgb))
            continue;
        const cv::Mat grey = cv::imread(dir + "/" + rgb, cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(grey.empty()) << rgb;
        CameraImage image;
        image.allocate8bit(grey.cols, grey.rows);
        for (int y = 0; y < grey.rows; ++y)
            std::copy_n(grey.ptr(y), grey.cols, image.pixels.data() + y * image.stride);
        std::vector<ImageLineSegment> segments;
        detector.detect(image, segments);
        EXPECT_GT(segments.size(), 10u) << rgb;
        for (const ImageLineSegment& s : segments) {
            // A segment spans at least minimum length chain pixels, a pixel apart or more.
            EXPECT_GE(s.length, 0.5f * p.minLength);
            for (const ImageLineSegment::Point& e : {s.start, s.end}) {
                EXPECT_GE(e.x, -1.0f);
                EXPECT_LE(e.x, grey.cols + 1.0f);
                EXPECT_GE(e.y, -1.0f);
                EXPECT_LE(e.y, grey.rows + 1.0f);
            }
        }
        ++frames;
    }
    EXPECT_EQ(frames, 10);
}

} // namespace
