// Colour maps: table entries of every map, the mapper's lookup and its errors, and the
// interpolation and sorting functions beneath them.

#include "debug/colormap/ColorMapper.h"
#include "debug/colormap/ColorMaps.h"
#include "debug/colormap/Interpolation.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace bv::colormap;

// Checks chosen entries of the tables against fixed colours, then the overall course of the two
// Jet variants.
TEST(ColourMaps, TableEntries)
{
    struct Case {
        const char* name;
        int id;
        int entry;
        // In OpenCV's channel order, so {0, 0, 255} is pure red.
        cv::Vec3b blueGreenRed;
    };
    // Mostly end points, which show a reversed table or swapped channels at once; the inner
    // entries, such as 64 and 192 of Bone, also pin the shape of the curve between them. HSV is
    // red at both ends because the hue runs full circle.
    const Case cases[] = {
        {"Autumn", COLORMAP_AUTUMN, 0, {0, 0, 255}},
        {"Autumn", COLORMAP_AUTUMN, 64, {0, 64, 255}},
        {"Autumn", COLORMAP_AUTUMN, 255, {0, 255, 255}},
        {"Cool", COLORMAP_COOL, 0, {255, 255, 0}},
        {"Cool", COLORMAP_COOL, 255, {255, 0, 255}},
        {"Spring", COLORMAP_SPRING, 0, {255, 0, 255}},
        {"Spring", COLORMAP_SPRING, 255, {0, 255, 255}},
        {"Bone", COLORMAP_BONE, 64, {77, 56, 56}},
        {"Bone", COLORMAP_BONE, 192, {200, 200, 169}},
        {"Ocean", COLORMAP_OCEAN, 0, {0, 0, 0}},
        {"Ocean", COLORMAP_OCEAN, 255, {255, 255, 255}},
        {"HSV", COLORMAP_HSV, 0, {0, 0, 255}},
        {"HSV", COLORMAP_HSV, 255, {0, 0, 255}},
        {"Hot", COLORMAP_HOT, 64, {0, 0, 160}},
        {"Hot", COLORMAP_HOT, 255, {255, 255, 255}},
        {"Summer", COLORMAP_SUMMER, 255, {102, 255, 255}},
        {"Jet", COLORMAP_JET, 0, {128, 0, 0}},
        {"InvJetBlk", COLORMAP_INV_JET_BLK, 0, {0, 0, 0}},
        {"Winter", COLORMAP_WINTER, 0, {255, 0, 0}},
        {"Rainbow", COLORMAP_RAINBOW, 0, {0, 0, 255}},
        {"Pink", COLORMAP_PINK, 255, {255, 255, 255}},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<ColorMap> map = createColorMap(c.id);
        // An ASSERT, because the lines below dereference the pointer.
        ASSERT_TRUE(map) << c.name;
        // Size and type are settled before at<cv::Vec3b>, which checks its access only in debug
        // builds of OpenCV.
        ASSERT_EQ(map->lut.rows, 256) << c.name;
        ASSERT_EQ(map->lut.type(), CV_8UC3) << c.name;
        EXPECT_EQ(map->lut.at<cv::Vec3b>(c.entry, 0), c.blueGreenRed) << c.name << " " << c.entry;
    }

    // Jet runs from dark blue to dark red; InvJetBlk from black straight into Jet's dark red end,
    // then backwards through Jet to its dark blue start.
    auto dark = [](const cv::Vec3b& c, int channel) {
        // True when the given channel lies within 120 to 140 and the other two are exactly 0.
        // {128, 0, 0} is dark for channel 0 and not for channel 2.
        for (int i = 0; i < 3; ++i)
            if (i == channel ? (c[i] < 120 || c[i] > 140) : c[i] != 0)
                return false;
        return true;
    };
    const std::unique_ptr<ColorMap> jet = createColorMap(COLORMAP_JET);
    const std::unique_ptr<ColorMap> inv = createColorMap(COLORMAP_INV_JET_BLK);
    EXPECT_TRUE(dark(jet->lut.at<cv::Vec3b>(255, 0), 2)) << jet->lut.at<cv::Vec3b>(255, 0);
    EXPECT_TRUE(dark(inv->lut.at<cv::Vec3b>(1, 0), 2)) << inv->lut.at<cv::Vec3b>(1, 0);
    EXPECT_TRUE(dark(inv->lut.at<cv::Vec3b>(255, 0), 0)) << inv->lut.at<cv::Vec3b>(255, 0);
    // In between it passes yellow (red and green full) before green.
    bool sawYellow = false;
    // Entries 0 and 1 are left out because the black start and the dark red entry after it are
    // checked above.
    for (int i = 2; i < 255; ++i) {
        const cv::Vec3b c = inv->lut.at<cv::Vec3b>(i, 0);
        // The margins of 5 allow for rounding in the table, so no entry has to hit pure yellow
        // exactly.
        sawYellow = sawYellow || (c[2] >= 250 && c[1] >= 250 && c[0] <= 5);
    }
    EXPECT_TRUE(sawYellow);
}

// Compares the mapper with the table it should read from, at bin centres, at both limits, outside
// the range and for NaN.
TEST(ColourMaps, MapperLooksValuesUpOverItsRange)
{
    const bv::ColorMapper jet(-2.5f, 2.5f, COLORMAP_JET);
    const Jet table;
    // The expected colour is the table entry with an opaque alpha added.
    auto entry = [&](int i) {
        const cv::Vec3b e = table.lut.at<cv::Vec3b>(i, 0);
        return std::vector<int>{e[0], e[1], e[2], 255};
    };
    // Returns ints because gtest would print uint8_t values as characters. x, y and z are compared
    // in the table's own channel order, so the mapper must not swap them.
    auto mapped = [&](float v) {
        const BVVector4<uint8_t> c = jet.mapValue(v);
        return std::vector<int>{c.x, c.y, c.z, c.w};
    };
    struct Case {
        float value;
        int entry;
    };
    // The width of one of the 256 bins, about 0.0195. Offsets of half a width aim at bin centres,
    // where rounding can't tip a value into the neighbour: -2.5 + 1.5 * width sits at position 1.5
    // and takes entry 1. The value 2.5 sits at 256 and is held at 255.
    const float width = 5.0f / 256.0f;
    const Case cases[] = {
        {0.0f, 128},
        {-2.5f, 0},
        {-2.5f + 0.5f * width, 0},
        {-2.5f + 1.5f * width, 1},
        {-2.5f - 0.5f * width, 0},   // just below: truncation toward zero
        {-1000.0f, 0},               // far below
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {2.5f, 255},
        {2.5f - 0.5f * width, 255},
        {1000.0f, 255},
        {std::numeric_limits<float>::infinity(), 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mapped(c.value), entry(c.entry)) << c.value;

    // An empty range stays inside the table.
    const bv::ColorMapper empty(1.0f, 1.0f, COLORMAP_HOT);
    // Only the alpha is checked: the point is that a lookup over a zero span still returns a table
    // colour.
    EXPECT_EQ(empty.mapValue(1.0f).w, 255);
    EXPECT_EQ(empty.mapValue(0.0f).w, 255);
}

// The entry of every value is the one the range's steps give, each rounded to single precision:
// min(value, max), minus min, times 1 / (max - min), times 256, truncated and kept within the
// table. Swept densely over each range and beyond it, and over values far outside it. Besides
// ordinary ranges: a span whose 256 / span overflows (but not 1 / span), one whose 1 / span
// overflows, spans near the largest float and beyond it, an empty and a reversed range.
TEST(ColourMaps, MapperEntryIsTheStepByStepIndex)
{
    struct Range {
        float minValue;
        float maxValue;
    };
    // The span 1e-37 gives 1 / span = 1e37, which fits a float, while 256 / span does not. The
    // span 1e-44 overflows already at 1 / span, and -3e38 to 3e38 has an infinite span, hence a
    // reciprocal of 0.
    const Range ranges[] = {{-2.5f, 2.5f},   {0.0f, 1.0f},     {-1e-3f, 7.3f},  {1e-30f, 3e-30f},
                            {-4e30f, 4e30f}, {0.0f, 1e-37f},   {-1e-38f, 1e-38f}, {0.0f, 1e-44f},
                            {0.0f, 3e38f},   {-3e38f, 3e38f},  {1.0f, 1.0f},    {2.5f, -2.5f}};
    const Jet table; // its neighbouring entries differ
    for (const Range& r : ranges) {
        const bv::ColorMapper mapper(r.minValue, r.maxValue, COLORMAP_JET);
        // The subtraction is done in float and the division in double, so the reciprocal is
        // rounded to float just once.
        const float invRange = float(1.0 / double(r.maxValue - r.minValue));
        // Each step is stored in its own float, because merging multiplications would round
        // differently and could move a value near a bin edge into the next entry. Over 0 to 1, the
        // value 0.3 gives position 76.8 and entry 76.
        const auto expectedEntry = [&](float value) {
            const float v = value > r.maxValue ? r.maxValue : value;
            const float offset = v - r.minValue;
            const float scaled = offset * invRange;
            const float position = scaled * 256.0f;
            // Written as a negation so that NaN, which fails every comparison, takes entry 0 along
            // with zero and negative positions.
            if (!(position > 0.0f))
                return 0;
            // The bound is tested before the cast, since converting a float beyond the range of
            // int is undefined.
            return position < 255.0f ? int(position) : 255;
        };
        const float span = r.maxValue - r.minValue;
        std::vector<float> values;
        constexpr int kSteps = 20000;
        // Runs from a quarter span below the range to a quarter above it: 30001 values, about 78
        // for each table entry inside.
        for (int i = -kSteps / 4; i <= kSteps + kSteps / 4; ++i)
            values.push_back(r.minValue + span * (float(i) / kSteps));
        // Adds the 64 nearest floats below the minimum and the 64 above the maximum, where an
        // error of one rounding step would show. The counter k is a float only because it shares
        // the declaration; it counts to 64 exactly.
        for (float v = r.minValue, w = r.maxValue, k = 0; k < 64; ++k) {
            values.push_back(v = std::nextafter(v, -INFINITY));
            values.push_back(w = std::nextafter(w, INFINITY));
        }
        for (const float far : {-INFINITY, -1e38f, -1.0f, 0.0f, 1e-40f, 1.0f, 1e38f, INFINITY,
                                std::numeric_limits<float>::quiet_NaN()})
            values.push_back(far);
        for (const float value : values) {
            const int e = expectedEntry(value);
            const cv::Vec3b want = table.lut.at<cv::Vec3b>(e, 0);
            const BVVector4<uint8_t> got = mapper.mapValue(value);
            // An ASSERT stops at the first mismatch; with some 360,000 lookups in total, an EXPECT
            // could flood the log.
            ASSERT_TRUE(got.x == want[0] && got.y == want[1] && got.z == want[2] && got.w == 255)
                << "range " << r.minValue << " .. " << r.maxValue << ", value " << value
                << ", entry " << e;
        }
    }
}

// The ids 0 to 12 are the valid ones. For the neighbours on either side, createColorMap returns
// null while the mapper's constructor throws.
TEST(ColourMaps, EveryIdConstructsAndOthersRaise)
{
    for (int id = 0; id <= 12; ++id)
        EXPECT_NO_THROW(bv::ColorMapper(0.0f, 1.0f, id)) << id;
    EXPECT_EQ(createColorMap(13), nullptr);
    EXPECT_EQ(createColorMap(-1), nullptr);
    for (int id : {-1, 13}) {
        try {
            bv::ColorMapper mapper(0.0f, 1.0f, id);
            // Reached only when the constructor did not throw. Without it, a silent success would
            // pass the test.
            ADD_FAILURE() << "id " << id << " constructed";
        } catch (const cv::Exception& e) {
            // The value of cv::Error::StsBadArg. The text and the function name are compared
            // exactly, so rewording or renaming either one breaks this test.
            EXPECT_EQ(e.code, -5) << id;
            EXPECT_EQ(e.err, "Unknown colormap id; use one of COLORMAP_*") << id;
            EXPECT_EQ(e.func, "bv::ColorMapper::Impl::Impl") << id;
        }
    }
}

// Reads column 0 only and expects a CV_32F matrix; a matrix without rows gives an empty vector.
std::vector<float> floatsOf(const cv::Mat& m)
{
    std::vector<float> values;
    for (int i = 0; i < m.rows; ++i)
        values.push_back(m.at<float>(i, 0));
    return values;
}

TEST(ColourMaps, InterpolationExtrapolatesAndSortsItsBreakpoints)
{
    // -1 and 3 lie outside the breakpoints 0 to 2, so they continue the first and last segments:
    // with a slope of 10 they give -10 and 30.
    const cv::Mat xi = (cv::Mat_<float>(3, 1) << -1.0f, 0.5f, 3.0f);
    const std::vector<float> expected = {-10.0f, 5.0f, 30.0f};
    const cv::Mat sortedX = cv::Mat_<float>({3, 1}, {0, 1, 2});
    const cv::Mat sortedY = cv::Mat_<float>({3, 1}, {0, 10, 20});
    EXPECT_EQ(floatsOf(interp1(sortedX, sortedY, xi)), expected);
    // The same three pairs in another order. The result stays equal only if y is reordered
    // together with x.
    const cv::Mat shuffledX = cv::Mat_<float>({3, 1}, {2, 0, 1});
    const cv::Mat shuffledY = cv::Mat_<float>({3, 1}, {20, 0, 10});
    EXPECT_EQ(floatsOf(interp1(shuffledX, shuffledY, xi)), expected);

    // A point on a breakpoint takes the segment that ends there; integers divide truncating.
    const cv::Mat yi = interp1(cv::Mat_<int>({3, 1}, {0, 3, 6}), cv::Mat_<int>({3, 1}, {0, 10, 20}),
                               cv::Mat_<int>({3, 1}, {3, 1, 7}));
    // From the segment 0 to 3: 3 * 10 / 3 = 10. Dividing first would give a slope of 3 and the
    // result 9.
    EXPECT_EQ(yi.at<int>(0, 0), 10);
    EXPECT_EQ(yi.at<int>(1, 0), 3);
    // Beyond the last breakpoint, the segment from 3 to 6 is extended: 10 + 4 * 10 / 3 = 10 + 13.
    EXPECT_EQ(yi.at<int>(2, 0), 23);

    // Both ends are included, so five values from 1 to 0 are -0.25 apart. A count of 1 gives just
    // the start, and a count of 0 no rows.
    const cv::Mat spaced = evenlySpaced(1.0f, 0.0f, 5);
    EXPECT_EQ(floatsOf(spaced), (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f, 0.0f}));
    EXPECT_EQ(floatsOf(evenlySpaced(3.0f, 9.0f, 1)), std::vector<float>{3.0f});
    EXPECT_EQ(evenlySpaced(0.0f, 1.0f, 0).rows, 0);
}

// The result lists source positions, not ranks: for 3, 1, 2 the smallest value is at position 1,
// then 2, then 0. A row and a column must give the same list.
TEST(ColourMaps, ArgsortOrdersOneDimensionalMatrices)
{
    for (const cv::Mat& m : {cv::Mat(cv::Mat_<float>({1, 3}, {3, 1, 2})),
                             cv::Mat(cv::Mat_<float>({3, 1}, {3, 1, 2}))}) {
        const cv::Mat up = argsort(m, true);
        const cv::Mat down = argsort(m, false);
        // Checked first because begin<int> below reads the elements as 32-bit integers.
        ASSERT_EQ(up.type(), CV_32SC1);
        EXPECT_EQ(std::vector<int>(up.begin<int>(), up.end<int>()), (std::vector<int>{1, 2, 0}));
        EXPECT_EQ(std::vector<int>(down.begin<int>(), down.end<int>()),
                  (std::vector<int>{0, 2, 1}));
    }

    const cv::Mat rows = (cv::Mat_<double>(3, 2) << 1, 2, 3, 4, 5, 6);
    // Each index names the source row for that output row, so 2, 0, 1 gives (5, 6), (1, 2), (3,
    // 4). Taking the indices as destinations would put (3, 4) first, which the checks below tell
    // apart.
    const cv::Mat sorted = sortMatrixRowsByIndices(rows, cv::Mat_<int>({3, 1}, {2, 0, 1}));
    EXPECT_EQ(sorted.at<double>(0, 1), 6.0);
    EXPECT_EQ(sorted.at<double>(1, 0), 1.0);
    EXPECT_EQ(sorted.at<double>(2, 1), 4.0);
}

TEST(ColourMaps, InterpolationErrorsCarryTheirCodesAndTexts)
{
    struct Case {
        const char* name;
        // Wrapped in a function so that the call, and its exception, happens inside the try block
        // of the loop.
        std::function<void()> call;
        int code;
        std::string message;
        std::string function;
    };
    const cv::Mat f3 = cv::Mat_<float>({3, 1}, {0, 1, 2});
    // The StsAssert cases expect the asserted expression itself as the message, so even a change
    // of spelling in that condition shows up here.
    const Case cases[] = {
        {"argsort of a 2 × 2 matrix", [] { argsort(cv::Mat_<float>({2, 2}, {1, 2, 3, 4})); },
         cv::Error::StsBadArg, "cv::argsort only sorts 1D matrices.", "cv::argsort"},
        {"float indices", [&] { sortMatrixRowsByIndices(f3, f3); }, cv::Error::StsUnsupportedFormat,
         "cv::sortRowsByIndices only works on integer indices!", "cv::sortMatrixRowsByIndices"},
        {"mixed types", [&] { interp1(f3, cv::Mat_<double>({3, 1}, {0, 1, 2}), f3); },
         cv::Error::StsAssert, "(x.type() == Y.type()) && (Y.type() == xi.type())", "cv::interp1"},
        {"wrong shape", [&] { interp1(f3, cv::Mat_<float>({2, 1}, {0, 1}), f3); },
         cv::Error::StsAssert, "(x.cols == 1) && (x.rows == Y.rows) && (x.cols == Y.cols)",
         "cv::interp1"},
        {"two channels",
         [] {
             // All three arguments are the same 3 × 1 matrix, so the type and shape conditions
             // hold and only the channel count is left to reject it.
             const cv::Mat two(3, 1, CV_32FC2, cv::Scalar(1, 2));
             interp1(two, two, two);
         },
         cv::Error::StsUnsupportedFormat, "", "cv::interp1"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.name << " raised nothing";
        } catch (const cv::Exception& e) {
            EXPECT_EQ(e.code, c.code) << c.name;
            EXPECT_EQ(e.err, c.message) << c.name;
            EXPECT_EQ(e.func, c.function) << c.name;
        }
    }
}

} // namespace
