// Images too small for the 25-point pattern with 25-pixel patches: the brute-force, sampled-patch
// and vote-histogram modes drop the samples whose patch would leave the image and run on the
// rest without reading outside it (the sanitized build checks every read).

#include "reloc/planes/BruteForceHeightMatcher.h"
#include "reloc/planes/HistogramHeightMatcher.h"
#include "reloc/planes/PlaneHeightMatcher.h"
#include "reloc/planes/SamplingHeightMatcher.h"

#include "PlaneHeightRoom.h"

#include <gtest/gtest.h>

namespace {

using namespace bv::planes;

constexpr int kSmallFrames = 25;

// A room frame at a quarter of its size (160 × 120), intrinsics scaled with it.
const std::vector<CameraImage>& smallRoomFrames()
{
    static const std::vector<CameraImage> frames = [] {
        std::vector<CameraImage> out;
        for (int k = 0; k < kSmallFrames; ++k) {
            CameraImage half, quarter;
            planetest::plainRoomFrames()[size_t(k)].halfSizeInto(half);
            half.halfSizeInto(quarter);
            out.push_back(std::move(quarter));
        }
        return out;
    }();
    return frames;
}

} // namespace

class PlaneHeightSmallImages : public planetest::RecordedViews
{
};

TEST_F(PlaneHeightSmallImages, EveryModeKeepsItsPatchesInside)
{
    // Every view is drawn too.
    bv::VisualLogger::instance().setVerbosity(2);
    ASSERT_EQ(smallRoomFrames()[0].width, 160);
    ASSERT_EQ(smallRoomFrames()[0].height, 120);
    // The pattern's points at x = 80 ± 60 · {0, 1} and y = 60 ± 40 · {0, 1} keep their patch;
    // the outer ring of the 5 × 5 pattern would reach past the image.
    for (int32_t mode : {1, 2, 3}) {
        for (int32_t sampling : {0, 1}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", sampling " << sampling);
            PlaneHeightMatcher::Config config;
            config.mode = mode;
            config.samplingMode = sampling;
            config.debugImages = true;
            config.debugSampleDrawings = true;
            PlaneHeightMatcher matcher(config);
            for (int k = 0; k < kSmallFrames; ++k)
                matcher.processFrame(smallRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
            ASSERT_TRUE(matcher.isReady());
            std::vector<PixelPoint> samples;
            if (mode == 1) {
                for (const SamplePixel& p : matcher.bruteForce()->samplePoints())
                    samples.push_back({float(p[0]) + 0.5f, float(p[1]) + 0.5f});
            } else {
                const PatchReferences& references = mode == 2 ? matcher.referenceHistograms()->references()
                                                              : matcher.referenceSampling()->references();
                ASSERT_FALSE(references.empty());
                for (const PatchSample& s : references.begin()->second->samples)
                    samples.push_back(s.position);
            }
            // The fixed pattern (modes 1 and 2 always, mode 3 with sampling 0) keeps its inner
            // nine; the gradient grid keeps the points whose patch fits.
            if (mode != 3 || sampling == 0) {
                EXPECT_EQ(samples.size(), 9u);
            } else {
                EXPECT_GT(samples.size(), 0u);
                EXPECT_LE(samples.size(), 25u);
            }
            for (const PixelPoint& p : samples) {
                EXPECT_GE(p[0] - 12.0f, 0.0f);
                EXPECT_GE(p[1] - 12.0f, 0.0f);
                EXPECT_LT(p[0] + 12.0f, 160.0f);
                EXPECT_LT(p[1] + 12.0f, 120.0f);
            }
        }
    }
}

TEST_F(PlaneHeightSmallImages, BruteForceSkipsPatchesThatLeaveALaterSmallerImage)
{
    // The pattern is placed on the first frame; a later frame of another size skips the samples
    // whose patch it does not hold.
    PlaneHeightMatcher::Config config;
    config.mode = PlaneHeightMatcher::BruteForce;
    BruteForceHeightMatcher m(config);
    m.processFrame(planetest::plainRoomFrames()[0], planetest::framePose(0), CameraImage());
    ASSERT_EQ(m.samplePoints().size(), 25u);
    for (int k = 1; k < kSmallFrames; ++k)
        m.processFrame(smallRoomFrames()[size_t(k)], planetest::framePose(k), CameraImage());
    EXPECT_EQ(m.keyframes().size(), 3u);
    for (const auto& [key, histogram] : m.frameHistograms())
        for (float v : histogram.bins)
            EXPECT_FALSE(std::isnan(v));
}
