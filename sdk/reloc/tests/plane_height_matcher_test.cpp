/*
 * Exercises the PlaneHeightMatcher front rather than the height estimation itself. A configuration
 * goes into the constructor, which either throws or leaves a matcher whose mode decides whether
 * frames are used at all. Small synthetic images and poses then go through processFrame, and the
 * outcome is read back from isReady, the colour-sampling references and the histogram. A matcher
 * becomes ready with its first usable frame and pose, so the tests check readiness before they
 * look at the histogram.
 */
#include "reloc/planes/ColorSamplingHeightMatcher.h"
#include "reloc/planes/PlaneHeightMatcher.h"

#include "base/Exception.h"
#include "frames/color/MultiCameraColorFrame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace bv::planes;

// A sink that only counts what reaches it.
struct CountingSink : PlaneSink {
    // One counter serves all three calls, because the test only asks that it stays zero.
    int calls = 0;
    void add(const PlaneRecord&) override { ++calls; }
    void addOrUpdate(const PlaneRecord&) override { ++calls; }
    void remove(uint64_t) override { ++calls; }
};

CameraImage greyImage(int32_t width, int32_t height, double timestamp)
{
    CameraImage image;
    image.allocate8bit(width, height);
    image.metadata.intrinsics = KV::Intrinsics(width, height, 100.0f, 100.0f, width * 0.5f,
                                               height * 0.5f, 0, 0, 0, 0, 0);
    image.metadata.timestamp = timestamp;
    // Rows are addressed through the stride, which may exceed the width. The remainder keeps each
    // value within a byte: x = 63, y = 47 gives 441 + 611 = 1052, stored as 48.
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            image.pixels.data()[y * image.stride + x] = uint8_t((x * 7 + y * 13) % 251);
    return image;
}

} // namespace

TEST(PlaneHeightMatcherFront, ModesWithoutAnAlgorithmIgnoreEverything)
{
    for (int32_t mode : {0, 5, -1}) {
        SCOPED_TRACE(mode);
        PlaneHeightMatcher::Config config;
        config.mode = mode;
        // In mode 4 this sampling would ask for a mask, so the false expected below has to come
        // from the mode.
        config.samplingMode = 2;
        PlaneHeightMatcher matcher(config);
        CountingSink sink;
        matcher.setPlaneSink(&sink);
        matcher.processFrame(greyImage(64, 48, 1.0), Pose3f::identity(), CameraImage());
        matcher.processMultiCameraFrame(bv::MultiCameraColorFrame(), Pose3f::identity(), CameraImage());
        EXPECT_EQ(matcher.colorSampling(), nullptr);
        EXPECT_FALSE(matcher.isReady());
        EXPECT_FALSE(matcher.wantsSegmentationMask());
        EXPECT_EQ(sink.calls, 0);
    }
}

TEST(PlaneHeightMatcherFront, OnlyMaskSamplingOfModeFourWantsAMask)
{
    for (int32_t mode = 0; mode <= 5; ++mode)
        for (int32_t sampling = 0; sampling <= 3; ++sampling) {
            // Cost function and weighting keep their defaults, which each of these modes has to
            // accept, or the constructor would throw. Of the 24 pairs only (4, 2) expects true.
            PlaneHeightMatcher::Config config;
            config.mode = mode;
            config.samplingMode = sampling;
            EXPECT_EQ(PlaneHeightMatcher(config).wantsSegmentationMask(), mode == 4 && sampling == 2)
                << "mode " << mode << ", sampling " << sampling;
        }
}

TEST(PlaneHeightMatcherFront, RefusesWhatTheModeCannotRun)
{
    struct Case {
        int32_t mode, costFunction, weighting;
        const char* field; // null: accepted
    };
    // The accepted cost range depends on the mode: 3 passes in mode 4 but is refused in modes 2
    // and 3.
    const Case cases[] = {
        {4, 4, 0, "costFunction"},   {4, -1, 0, "costFunction"}, {4, 3, 0, nullptr},
        {4, 0, 1, nullptr},          {4, 2, 2, "histogramWeighting"},
        {4, 2, -1, "histogramWeighting"},
        {2, 3, 0, "costFunction"},   {3, 3, 0, "costFunction"},  {3, 2, 0, nullptr},
        {0, 9, 9, nullptr}, // no algorithm, nothing to refuse
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", cost " << c.costFunction
                                        << ", weighting " << c.weighting);
        PlaneHeightMatcher::Config config;
        config.mode = c.mode;
        config.costFunction = c.costFunction;
        config.histogramWeighting = c.weighting;
        try {
            PlaneHeightMatcher matcher(config);
            EXPECT_EQ(c.field, nullptr) << "accepted";
        } catch (const bv::exception& error) {
            // Has to be fatal: the next line searches for c.field, and a null pointer there is
            // undefined behaviour.
            ASSERT_NE(c.field, nullptr) << error.what();
            EXPECT_NE(std::string(error.what()).find(c.field), std::string::npos) << error.what();
        }
    }
}

TEST(PlaneHeightMatcherFront, HistogramWaitsForAPoseAndStaysAnchored)
{
    // The braces matter: with parentheses alone this line would declare a function.
    PlaneHeightMatcher matcher{PlaneHeightMatcher::Config()};
    Pose3f unset; // all NaN
    matcher.processFrame(greyImage(64, 48, 1.0), unset, CameraImage());
    EXPECT_FALSE(matcher.isReady());
    ASSERT_NE(matcher.colorSampling(), nullptr);
    EXPECT_TRUE(matcher.colorSampling()->references().empty());

    const float y0 = 0.37f;
    matcher.processFrame(greyImage(64, 48, 1.1), Pose3f::fromTranslation(0, y0, 0), CameraImage());
    ASSERT_TRUE(matcher.isReady());
    // The first height lies outside the range set by y0 and the second inside it; neither may move
    // the range.
    for (float y : {-3.0f, 1.5f})
        matcher.processFrame(greyImage(64, 48, 1.2 + y), Pose3f::fromTranslation(0, y, 0), CameraImage());
    const EntryHistogram& histogram = *matcher.colorSampling()->histogram();
    EXPECT_FLOAT_EQ(histogram.lowest, y0 - 2.0f);
    EXPECT_FLOAT_EQ(histogram.highest, y0 + 2.0f);
    EXPECT_EQ(histogram.bins.size(), 200u);
    // The range is half-open: its upper edge belongs to no bin, its lower edge to bin 0. With 200
    // bins over 4.0, each spans 0.02.
    EXPECT_EQ(histogram.binOf(y0 + 2.0f), -1);
    EXPECT_EQ(histogram.binOf(y0 - 2.0f), 0);
}

TEST(PlaneHeightMatcherFront, BadFramesAreSkipped)
{
    PlaneHeightMatcher::Config config;
    config.samplingMode = 2;
    PlaneHeightMatcher matcher(config);
    const Pose3f pose = Pose3f::fromTranslation(0, 0.5f, 0);
    // No pixels, or rows the buffer does not hold: no frame.
    matcher.processFrame(CameraImage(), pose, CameraImage());
    CameraImage truncated = greyImage(64, 48, 1.0);
    // The header now claims 4800 rows while the buffer was allocated for 48, so reading by height
    // would run past its end.
    truncated.height = 4800;
    matcher.processFrame(truncated, pose, CameraImage());
    EXPECT_FALSE(matcher.isReady());
    // A mask of another size is no mask; an unset pose later on matches nothing.
    matcher.processFrame(greyImage(64, 48, 1.0), pose, greyImage(32, 24, 1.0));
    matcher.processFrame(greyImage(64, 48, 1.1), Pose3f(), CameraImage());
    ASSERT_TRUE(matcher.isReady());
    // The one reference comes from the frame with the mismatched mask, which was still processed;
    // the unset pose added none.
    EXPECT_EQ(matcher.colorSampling()->references().size(), 1u);
}
