// The photometric signature of line segments: the strips beside a segment, their width by image
// size, the number of positions along it, the statistics of each side and the refusal of input
// that cannot be sampled.

#include "slam/matching/LineSideStatistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bv::ImageLineSegment;
using bv::SegmentSideProfile;
using bv::slam::computeLineSideStatistics;

constexpr int kProfileHeight = 40;
constexpr uint8_t kBackground = 100;

// A grey image of `width` columns filled with the background, with some rows and columns painted.
CameraImage greyImage(int width, const std::vector<std::pair<int, uint8_t>>& rows = {},
                      const std::vector<std::pair<int, uint8_t>>& columns = {})
{
    CameraImage image;
    image.allocate8bit(width, kProfileHeight);
    for (int y = 0; y < kProfileHeight; ++y)
        std::memset(image.pixels.data() + y * image.stride, kBackground, size_t(width));
    for (const auto& row : rows)
        std::memset(image.pixels.data() + row.first * image.stride, row.second, size_t(width));
    for (const auto& column : columns)
        for (int y = 0; y < kProfileHeight; ++y)
            image.pixels.data()[y * image.stride + column.first] = column.second;
    return image;
}

// A segment given by its start, unit direction and length as they are (not derived).
ImageLineSegment segmentOf(float x, float y, float dx, float dy, float length)
{
    ImageLineSegment s;
    s.start = {x, y};
    s.end = {x + dx * length, y + dy * length};
    s.direction = {dx, dy};
    s.length = length;
    return s;
}

// All samples of a strip whose positions each give `perPosition`, followed by `extra`.
std::vector<double> strip(const std::vector<double>& perPosition, int positions,
                          const std::vector<double>& extra = {})
{
    std::vector<double> all;
    for (int i = 0; i < positions; ++i)
        all.insert(all.end(), perPosition.begin(), perPosition.end());
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

// Checks one side against its samples: the mean (NaN without samples) three times, and
// diag(v, v, v)⁻¹ for the sample variance v, all NaN when v is 0 or undefined.
void expectSide(const float mean[3], const float matrix[9], const std::vector<double>& samples,
                const std::string& what)
{
    const double nan = std::nan("");
    double expectedMean = nan;
    double variance = nan;
    if (!samples.empty()) {
        double sum = 0.0;
        for (double v : samples)
            sum += v;
        expectedMean = sum / double(samples.size());
    }
    if (samples.size() > 1) {
        double squares = 0.0;
        for (double v : samples)
            squares += (v - expectedMean) * (v - expectedMean);
        variance = squares / double(samples.size() - 1);
    }
    for (int i = 0; i < 3; ++i) {
        if (std::isnan(expectedMean))
            EXPECT_TRUE(std::isnan(mean[i])) << what;
        else
            EXPECT_NEAR(mean[i], expectedMean, 1e-3) << what;
    }
    const bool matrixUnset = std::isnan(variance) || variance == 0.0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const float value = matrix[r * 3 + c];
            if (matrixUnset)
                EXPECT_TRUE(std::isnan(value)) << what << " entry " << r << c;
            else if (r == c)
                EXPECT_NEAR(value, 1.0 / variance, 1e-5 / variance) << what;
            else
                EXPECT_EQ(value, 0.0f) << what;
        }
}

// The segments run along row 20.5 (pixel centres of row 20): offsets 1, 2, 3 on the first side
// read rows 19, 18, 17, on the second side rows 21, 22, 23. Row 17 is 200 and row 23 is 50, so a
// third offset shows in the means; column 20 is 250 in the length cases, the eleventh position of
// a segment starting at column 10.
TEST(LineSideStatistics, StripsWidthsPositionsAndSides)
{
    const std::vector<std::pair<int, uint8_t>> outerRows = {{17, 200}, {23, 50}};
    const std::vector<std::pair<int, uint8_t>> column20 = {{20, 250}};
    struct Case {
        std::string name;
        int width;
        std::vector<std::pair<int, uint8_t>> rows;
        std::vector<std::pair<int, uint8_t>> columns;
        ImageLineSegment segment;
        std::vector<double> first; // every sample of the side
        std::vector<double> second;
    };
    const std::vector<Case> cases = {
        {"width 660: two offsets", 660, outerRows, {}, segmentOf(10.5f, 20.5f, 1, 0, 30),
         strip({100, 100}, 30), strip({100, 100}, 30)},
        {"width 661: three offsets", 661, outerRows, {}, segmentOf(10.5f, 20.5f, 1, 0, 30),
         strip({100, 100, 200}, 30), strip({100, 100, 50}, 30)},
        {"pointing along -x swaps the sides", 661, outerRows, {},
         segmentOf(40.5f, 20.5f, -1, 0, 30), strip({100, 100, 50}, 30),
         strip({100, 100, 200}, 30)},
        {"length 10 samples ten positions", 100, {}, column20, segmentOf(10.5f, 20.5f, 1, 0, 10.0f),
         strip({100, 100}, 10), strip({100, 100}, 10)},
        {"length 10.5 samples eleven positions", 100, {}, column20,
         segmentOf(10.5f, 20.5f, 1, 0, 10.5f), strip({100, 100}, 10, {250, 250}),
         strip({100, 100}, 10, {250, 250})},
        {"length 0 samples nothing", 100, {}, {}, segmentOf(10.5f, 20.5f, 1, 0, 0.0f), {}, {}},
        {"negative length samples nothing", 100, {}, {}, segmentOf(10.5f, 20.5f, 1, 0, -4.0f), {},
         {}},
        {"along the top border only the inner strip", 100, {{1, 60}, {2, 70}}, {},
         segmentOf(10.5f, 0.5f, 1, 0, 30), {}, strip({60, 70}, 30)},
    };
    for (const Case& c : cases) {
        std::vector<ImageLineSegment> segments{c.segment};
        computeLineSideStatistics(greyImage(c.width, c.rows, c.columns), segments);
        ASSERT_TRUE(segments[0].hasSideData()) << c.name;
        const SegmentSideProfile& p = *segments[0].sideData;
        expectSide(p.firstMean, p.firstMatrix, c.first, c.name + " (first side)");
        expectSide(p.secondMean, p.secondMatrix, c.second, c.name + " (second side)");
    }
}

TEST(LineSideStatistics, ReplacesEveryProfileOfTheList)
{
    std::vector<ImageLineSegment> segments{segmentOf(10.5f, 20.5f, 1, 0, 20),
                                           segmentOf(10.5f, 10.5f, 0, 1, 20)};
    segments[0].sideData = std::make_unique<SegmentSideProfile>();
    std::memset(segments[0].sideData.get(), 0x7F, sizeof(SegmentSideProfile));
    computeLineSideStatistics(greyImage(100), segments);
    for (const ImageLineSegment& s : segments) {
        ASSERT_TRUE(s.hasSideData());
        // A constant image: mean of the background, zero variance, an all-NaN matrix.
        const std::vector<double> samples = strip({kBackground, kBackground}, 20);
        expectSide(s.sideData->firstMean, s.sideData->firstMatrix, samples, "constant");
        expectSide(s.sideData->secondMean, s.sideData->secondMatrix, samples, "constant");
    }
}

TEST(LineSideStatistics, RefusesWhatCannotBeSampled)
{
    std::vector<ImageLineSegment> segments{segmentOf(10.5f, 20.5f, 1, 0, 20),
                                           segmentOf(10.5f, 20.5f, 1, 0, INFINITY)};
    EXPECT_THROW(computeLineSideStatistics(greyImage(100), segments), std::invalid_argument);
    EXPECT_FALSE(segments[0].hasSideData()); // nothing changed before the refusal

    segments.pop_back();
    CameraImage truncated = greyImage(100);
    truncated.height = kProfileHeight + 1; // one row more than the buffer holds
    EXPECT_THROW(computeLineSideStatistics(truncated, segments), std::invalid_argument);

    segments.push_back(segmentOf(NAN, 20.5f, 1, 0, 20)); // a NaN start samples nothing
    computeLineSideStatistics(greyImage(100), segments);
    EXPECT_TRUE(std::isnan(segments[1].sideData->firstMean[0]));
    EXPECT_TRUE(std::isnan(segments[1].sideData->secondMatrix[0]));
}

} // namespace
