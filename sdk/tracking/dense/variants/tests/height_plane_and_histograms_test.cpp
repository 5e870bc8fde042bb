/*
 * Checks plane estimation from point heights, the reading of plane matching options, and the
 * distance and fusion helpers, by comparing results with values worked out by hand. The height
 * tests build flat point layers, run them through one shared set of histogram parameters and read
 * back the plane and the indices of the points behind it. An all-zero plane stands for "no
 * estimate" throughout. Several tests reuse one settings or plane object across calls, so their
 * later checks depend on what the earlier calls left in it.
 */
#include "tracking/dense/variants/planes/HeightHistogramPlane.h"
#include "tracking/dense/variants/planes/HistogramDistances.h"
#include "tracking/dense/variants/planes/PlaneMatchingSettings.h"

#include "base/Exception.h"
#include "base/options/OptionErrors.h"
#include "frames/color/ColorFrameData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

// count points at height h, spread over x and z.
void addLayer(std::vector<PlanePoint>& points, float h, int count)
{
    // Points fill rows of seven, so nine points make one full row and a row of two. All share
    // exactly the same height, so a layer falls whole into the same bins. Points are appended, so
    // a layer's indices start at the count added before it.
    for (int i = 0; i < count; ++i)
        points.push_back({0.1f * float(i % 7), h, 0.1f * float(i / 7)});
}

// A bin needs both five points and 0.3 of the fullest bin's count to be accepted as a peak. The
// tests take a copy and change single fields.
HeightHistogramParameters histogramParameters()
{
    HeightHistogramParameters p;
    p.binWidth = 0.2f;
    p.minHeight = 0.0f;
    p.maxHeight = 2.0f;
    p.minBinCount = 5;
    p.peakFraction = 0.3f;
    return p;
}

// The comparison is exact because the zero plane is a marker, not a computed result. A NaN
// coefficient makes it false.
bool isZero(const PlaneEquation& p)
{
    return p.a == 0.0 && p.b == 0.0 && p.c == 0.0 && p.d == 0.0;
}

} // namespace

// Nine points in one bin already exceed minBinCount, so the refusal here comes from the small
// total, not from the bin's count.
TEST(HeightHistogramPlane, NinePointsGiveTheZeroPlane)
{
    std::vector<PlanePoint> points;
    addLayer(points, 0.55f, 9);
    // Both outputs start with stale content, so the checks show that a refused estimate clears
    // them instead of leaving old values behind.
    PlaneEquation plane{1, 2, 3, 4};
    std::vector<int32_t> indices = {7};
    EXPECT_TRUE(isZero(estimateHeightHistogramPlane(plane, histogramParameters(), points, &indices)));
    EXPECT_TRUE(isZero(plane));
    EXPECT_TRUE(indices.empty());
}

TEST(HeightHistogramPlane, HighestAcceptedPeakWinsWhateverItsCount)
{
    // Bins start every 0.1 m and are 0.2 m wide: 0.55 lies in the bins starting at 0.4 and 0.5.
    std::vector<PlanePoint> points;
    addLayer(points, 0.55f, 40);
    // The fullest bin holds 40, so the threshold is 0.3 · 40 = 12 and this layer's 13 points pass.
    addLayer(points, 1.25f, 13);
    addLayer(points, 1.75f, 3); // below minBinCount: not accepted
    PlaneEquation plane;
    std::vector<int32_t> indices;
    estimateHeightHistogramPlane(plane, histogramParameters(), points, &indices);
    // With normal (0, −1, 0) the plane equation becomes −y + d = 0, so d is the height itself.
    EXPECT_DOUBLE_EQ(plane.b, -1.0);
    EXPECT_NEAR(plane.d, 1.25, 1e-6);
    ASSERT_EQ(indices.size(), 13u);
    // Indices are positions in the input: the lower layer takes 0 to 39, so the chosen one starts
    // at 40.
    EXPECT_EQ(indices.front(), 40);

    // A higher peak below the fraction of the fullest bin is refused.
    HeightHistogramParameters strict = histogramParameters();
    // The threshold rises to 0.4 · 40 = 16, above the 13 points at 1.25, so the choice falls back
    // to the lower layer.
    strict.peakFraction = 0.4f;
    estimateHeightHistogramPlane(plane, strict, points, &indices);
    EXPECT_NEAR(plane.d, 0.55, 1e-6);
    EXPECT_EQ(indices.size(), 40u);
}

TEST(HeightHistogramPlane, EndBinsAreNeverChosen)
{
    for (float h : {0.05f, 1.95f}) {
        SCOPED_TRACE(h);
        std::vector<PlanePoint> points;
        addLayer(points, h, 30);
        PlaneEquation plane;
        estimateHeightHistogramPlane(plane, histogramParameters(), points);
        // 0.05 lies only in the first bin; 1.95 in the last two, of which the inner one is a
        // peak tied with the last.
        if (h < 1.0f)
            EXPECT_TRUE(isZero(plane));
        else
            EXPECT_NEAR(plane.d, 1.95, 1e-6);
    }
    // Heights in only the last bin.
    HeightHistogramParameters p = histogramParameters();
    p.maxHeight = 1.05f; // bins start at 0.0 ... 1.0; [1.0, 1.2) is the last
    std::vector<PlanePoint> points;
    // Unlike 1.95 above, this height reaches no inner bin, because the one before the last ends at
    // 1.1.
    addLayer(points, 1.15f, 30);
    PlaneEquation plane;
    estimateHeightHistogramPlane(plane, p, points);
    EXPECT_TRUE(isZero(plane));
}

TEST(HeightHistogramPlane, OverlappingBinsCountAPointTwice)
{
    // Twenty points at 0.55 lie in both [0.4, 0.6) and [0.5, 0.7); one more point below or above
    // makes either bin the peak, and the peak lists the twenty points either way.
    for (float extra : {0.45f, 0.65f}) {
        // 0.45 adds to [0.4, 0.6) and 0.65 to [0.5, 0.7), giving that bin 21 points against 20 in
        // its neighbour.
        SCOPED_TRACE(extra);
        std::vector<PlanePoint> points;
        addLayer(points, 0.55f, 20);
        addLayer(points, extra, 1);
        PlaneEquation plane;
        std::vector<int32_t> indices;
        estimateHeightHistogramPlane(plane, histogramParameters(), points, &indices);
        ASSERT_EQ(indices.size(), 21u);
        EXPECT_EQ(indices.front(), 0);
        // The height is the mean of the listed points, not the bin's centre: 11.45 / 21 ≈ 0.5452
        // for the lower extra point and 11.65 / 21 ≈ 0.5548 for the upper.
        EXPECT_NEAR(plane.d, (20.0 * 0.55 + double(extra)) / 21.0, 1e-6);
    }
}

TEST(HeightHistogramPlane, RefitFollowsATiltedSet)
{
    HeightHistogramParameters p = histogramParameters();
    // The heights run from 1.0 to 1.045, so one wide bin can hold the whole slope and the refit
    // sees all fifty points.
    p.binWidth = 0.4f;
    p.refit = true;
    std::vector<PlanePoint> points;
    for (int i = 0; i < 50; ++i) {
        const float x = 0.05f * float(i % 10), z = 0.05f * float(i / 10);
        points.push_back({x, 1.0f + 0.1f * x, z}); // slope 0.1 along x
    }
    PlaneEquation plane;
    estimateHeightHistogramPlane(plane, p, points);
    // Only ratios to b are compared below, which cancels the length and sign of the normal. A
    // level plane without the refit would give a / b = 0 and miss the slope.
    ASSERT_TRUE(plane.isValid());
    // y = 1 + 0.1 x: the normal is parallel to (0.1, −1, 0).
    EXPECT_NEAR(plane.a / plane.b, -0.1, 1e-4);
    EXPECT_NEAR(plane.c / plane.b, 0.0, 1e-4);
    EXPECT_NEAR(plane.d / plane.b, -1.0, 1e-4);
}

// A maximum below the minimum throws, while an unusable bin width only yields the zero plane.
TEST(HeightHistogramPlane, BadRangesAndWidths)
{
    std::vector<PlanePoint> points;
    addLayer(points, 0.5f, 20);
    HeightHistogramParameters p = histogramParameters();
    p.maxHeight = -1.0f;
    PlaneEquation plane;
    EXPECT_THROW(estimateHeightHistogramPlane(plane, p, points), std::length_error);
    // NaN is listed separately because it fails every ordered comparison, so a test for width <= 0
    // alone would let it through.
    for (float width : {0.0f, -0.1f, NAN}) {
        // The parameters are taken afresh, since p still holds the negative maxHeight that throws.
        p = histogramParameters();
        p.binWidth = width;
        EXPECT_TRUE(isZero(estimateHeightHistogramPlane(plane, p, points)));
    }
}

TEST(HeightHistogramPlane, EstimatorStoresTheEstimateOfEitherMode)
{
    std::vector<PlanePoint> points;
    addLayer(points, 0.75f, 30);
    HeightPlaneEstimator estimator;
    estimator.histogram = histogramParameters();
    PlaneEquation plane;
    estimateHeightPlane(estimator, plane, points, kHeightPlaneHistogram);
    EXPECT_NEAR(plane.d, 0.75, 1e-6);
    // Exact equality, because the estimator must hold the very plane handed back, not a second
    // computation.
    EXPECT_EQ(estimator.plane.d, plane.d);

    estimateHeightPlane(estimator, plane, points, kHeightPlaneGeneralFit);
    ASSERT_TRUE(plane.isValid());
    // The general fit may return a normal of any length or sign. |b| over that length is 1 when
    // the normal is vertical, and d / −b is then the height.
    EXPECT_NEAR(std::fabs(plane.b) / std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c),
                1.0, 1e-4);
    EXPECT_NEAR(plane.d / -plane.b, 0.75, 1e-4);
    EXPECT_EQ(estimator.plane.b, plane.b);
}

TEST(PlaneMatchingSettings, EmptyOrUnknownOptionsKeepTheDefaults)
{
    PlaneMatchingSettings settings;
    EXPECT_TRUE(readPlaneMatchingSettings(bv::OptionSet(), settings));
    // Neither name belongs to these settings. Both are skipped, and the read still reports
    // success.
    bv::OptionSet unknown({bv::Option("plane_height_no_such", "", bv::OptionValue(3.0)),
                           bv::Option("tracker_mode", "", bv::OptionValue(std::string("motion")))});
    EXPECT_TRUE(readPlaneMatchingSettings(unknown, settings));
    EXPECT_EQ(settings.mode, 4);
    EXPECT_EQ(settings.referencePolicy, 0);
    EXPECT_EQ(settings.referenceWindowSeconds, 5.0f);
    EXPECT_EQ(settings.samplingMode, 1);
    EXPECT_EQ(settings.samplePointCount, 25);
    EXPECT_EQ(settings.patchSize, 25);
    EXPECT_EQ(settings.fullSearchPeriod, 5);
    EXPECT_EQ(settings.searchNearOffset, 0.25f);
    EXPECT_EQ(settings.searchFarOffset, 1.5f);
    EXPECT_EQ(settings.minRayElevationDegrees, 30.0f);
    EXPECT_EQ(settings.minPeakCount, 20.0f);
    EXPECT_EQ(settings.inlierBand, 0.02f);
    EXPECT_EQ(settings.costFunction, 2);
    EXPECT_EQ(settings.histogramBinWidth, 0.02f);
    EXPECT_TRUE(settings.requireDownwardRays);
    EXPECT_FALSE(settings.debugImages);
}

TEST(PlaneMatchingSettings, OptionsSetTheirFields)
{
    namespace name = planeMatchingOption;
    using bv::Option;
    using bv::OptionValue;
    // A whole-number field accepts a floating-point option, as the 9.0 for the search period
    // shows, and keywords map to numeric codes.
    const bv::OptionSet options({
        Option(name::kReferencePolicy, "", OptionValue(std::string("motion_or_age"))),
        Option(name::kSamplingMode, "", OptionValue(std::string("gradient_grid_in_mask"))),
        Option(name::kReferenceWindow, "", OptionValue(7.5)),
        Option(name::kSamplePointCount, "", OptionValue(16)),
        Option(name::kFullSearchPeriod, "", OptionValue(9.0)),
        Option(name::kInlierBand, "", OptionValue(0.03)),
    });
    PlaneMatchingSettings settings;
    // 3 differs from the default 2, so the later check shows that an absent option keeps the
    // caller's value and does not restore the default.
    settings.costFunction = 3;
    EXPECT_TRUE(readPlaneMatchingSettings(options, settings));
    EXPECT_EQ(settings.referencePolicy, 1);
    EXPECT_EQ(settings.samplingMode, 2);
    EXPECT_EQ(settings.referenceWindowSeconds, 7.5f);
    EXPECT_EQ(settings.samplePointCount, 16);
    EXPECT_EQ(settings.fullSearchPeriod, 9);
    EXPECT_FLOAT_EQ(settings.inlierBand, 0.03f);
    EXPECT_EQ(settings.patchSize, 25);
    EXPECT_EQ(settings.costFunction, 3);

    // An unknown word leaves the choice as it was; a text for a number is refused.
    const bv::OptionSet badKeyword({Option(name::kSamplingMode, "", OptionValue(std::string("middle")))});
    readPlaneMatchingSettings(badKeyword, settings);
    // 2 came from the earlier read and the default is 1, so the unknown word neither changed nor
    // reset the field.
    EXPECT_EQ(settings.samplingMode, 2);
    const bv::OptionSet badNumber({Option(name::kPatchSize, "", OptionValue(std::string("many")))});
    // Caught by hand because the message text is checked as well as the type.
    try {
        readPlaneMatchingSettings(badNumber, settings);
        ADD_FAILURE() << "a text for a number was accepted";
    } catch (const bv::exception& error) {
        EXPECT_NE(std::string(error.what()).find(bv::kOptionInvalidValueException), std::string::npos);
    }
    EXPECT_EQ(settings.patchSize, 25);
}

TEST(HistogramDistances, TableOfDistances)
{
    const float nan = NAN;
    struct Case {
        const char* name;
        // b is passed as a bare pointer and its length is taken from a, so both lists in a row
        // must be equally long.
        std::vector<float> a, b;
        float l1, centred, cosine, correlation;
    };
    // For "reversed", the L1 distance is 2 + 0 + 2 = 4, the cosine uses 3 + 4 + 3 = 10 over 14,
    // and a correlation of −1 gives distance 2. A histogram without variance has no correlation,
    // and one without length no cosine, hence the NaN entries.
    const Case cases[] = {
        {"identical", {1, 2, 3, 4}, {1, 2, 3, 4}, 0, 0, 0, 0},
        {"shifted by one", {1, 2, 3, 4}, {2, 3, 4, 5}, 4, 0, 1.0f - 40.0f / std::sqrt(30.0f * 54.0f), 0},
        {"reversed", {1, 2, 3}, {3, 2, 1}, 4, 4, 1.0f - 10.0f / 14.0f, 2},
        {"constant", {2, 2, 2}, {1, 2, 3}, 2, 2, 1.0f - 12.0f / std::sqrt(12.0f * 14.0f), nan},
        {"zero", {0, 0}, {0, 0}, 0, 0, nan, nan},
        {"empty", {}, {}, 0, 0, nan, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float* b = c.b.data();
        const float values[4] = {histogramDistanceL1(c.a, b), histogramDistanceCenteredL1(c.a, b),
                                 histogramDistanceCosine(c.a, b),
                                 histogramDistanceCorrelation(c.a, b)};
        // The order must match the kind numbers 0 to 3, since k also selects the function below.
        const float expected[4] = {c.l1, c.centred, c.cosine, c.correlation};
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            // NaN is unequal to everything, itself included, so it needs its own check.
            if (std::isnan(expected[k]))
                EXPECT_TRUE(std::isnan(values[k])) << values[k];
            else
                EXPECT_NEAR(values[k], expected[k], 1e-5f);
            const float chosen = histogramDistanceOfKind(k)(c.a, b);
            EXPECT_TRUE(chosen == values[k] || (std::isnan(chosen) && std::isnan(values[k])));
        }
    }
    // Kinds outside 0 to 3 give a null pointer, which a caller must test before calling through
    // it.
    EXPECT_EQ(histogramDistanceOfKind(7), nullptr);
    EXPECT_EQ(histogramDistanceOfKind(-1), nullptr);
}

TEST(HistogramDistances, TimeHelpersAndScalarFusion)
{
    EXPECT_DOUBLE_EQ(millisecondsToSeconds(1500), 1.5);
    EXPECT_DOUBLE_EQ(millisecondsToSeconds(-250), -0.25);

    ColorFrameData frame;
    frame.metadata.cameraKind = ImageMetadata::kUnknownCameraKind;
    frame.metadata.timestamp = 12.3456789;
    // 12345.6789 ms is cut, not rounded, to 12345.
    EXPECT_EQ(frameTimeMilliseconds(frame), 12345);
    // Times less than a millisecond apart share a key.
    ImageMetadata later = frame.metadata;
    later.timestamp = 12.3459;
    EXPECT_EQ(frameTimeMilliseconds(later), 12345);
    // Converting NaN to an integer is undefined in C++, so a missing time has to map to 0
    // explicitly.
    frame.metadata.timestamp = NAN;
    EXPECT_EQ(frameTimeMilliseconds(frame), 0);

    float x = 2.0f, p = 4.0f;
    // x and its variance p are updated in place. Equal variances of 4 give the plain mean 3 and
    // the variance 4 · 4 / 8 = 2, which the next call starts from.
    fuseScalarEstimate(x, p, 4.0f, 4.0f);
    EXPECT_FLOAT_EQ(x, 3.0f);
    EXPECT_FLOAT_EQ(p, 2.0f);
    fuseScalarEstimate(x, p, 9.0f, 6.0f); // weights 6 and 2
    EXPECT_FLOAT_EQ(x, (6.0f * 3.0f + 2.0f * 9.0f) / 8.0f);
    // The variance is 2 · 6 / 8 = 1.5, smaller than either input; the estimate above is 36 / 8 =
    // 4.5.
    EXPECT_FLOAT_EQ(p, 1.5f);
}
