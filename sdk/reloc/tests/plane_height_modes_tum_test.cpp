// The brute-force, sampled-patch and vote-histogram modes on the recorded desk stretch
// (PlaneHeightTum.h) beside the colour reference mode that the engine runs: each finds the desk
// top at the height the colour reference mode reports for it on the same frames. The frames carry
// the registered depth's camera model, on which the four modes agree (all about 9 cm above the
// depth's desk top). With the colour camera's own calibration the colour reference mode finds
// the desk at the depth's height (its own test); the other three then stay 2 cm or more from it.

#include "reloc/planes/BruteForceHeightMatcher.h"
#include "reloc/planes/HistogramHeightMatcher.h"
#include "reloc/planes/PlaneHeightMatcher.h"
#include "reloc/planes/SamplingHeightMatcher.h"

#include "PlaneHeightTum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace bv::planes;

struct HeightSink : PlaneSink {
    std::map<uint64_t, double> heights; // the latest height of each id
    void add(const PlaneRecord& r) override { heights[r.id] = r.plane[3]; }
    void addOrUpdate(const PlaneRecord& r) override { heights[r.id] = r.plane[3]; }
    void remove(uint64_t id) override { heights.erase(id); }
};

double nearestTo(const std::vector<double>& heights, double target)
{
    double best = std::numeric_limits<double>::quiet_NaN();
    for (double h : heights)
        if (!(std::fabs(h - target) >= std::fabs(best - target)))
            best = h;
    return best;
}

// The planes a mode found on the stretch.
std::vector<double> modeHeights(const planetest::TumDeskRun& run, int32_t mode)
{
    PlaneHeightMatcher::Config config;
    config.mode = mode;
    PlaneHeightMatcher matcher(config);
    HeightSink sink;
    matcher.setPlaneSink(&sink);
    EXPECT_TRUE(run.feed(matcher, planetest::TumDeskRun::Frames::DepthModel));
    std::vector<double> heights;
    switch (mode) {
    case PlaneHeightMatcher::BruteForce: {
        // The bins whose estimate has been refined (left its 100 m start).
        for (const BinHeightEstimate& e : matcher.bruteForce()->planeEstimates())
            if (e.variance < 1e-2f)
                heights.push_back(e.mean);
        break;
    }
    case PlaneHeightMatcher::ReferenceHistograms:
        // The frame's plane heights (on this stretch the samples' variances come down to about
        // 1.3e-4 m², short of converging, so no cluster forms).
        for (const auto& [bin, h] : matcher.referenceHistograms()->lastPeaks())
            heights.push_back(h);
        for (const PlaneCluster& p : matcher.referenceHistograms()->planes())
            heights.push_back(p.height);
        break;
    default:
        for (const auto& [id, h] : sink.heights)
            heights.push_back(h);
        break;
    }
    return heights;
}

// The stretch, and the desk height of the colour reference mode on it (the plane it reports
// nearest to the depth's desk), found once for the tests of a process.
struct ColourModeDesk {
    planetest::TumDeskRun run;
    bool present = false;
    double desk = std::numeric_limits<double>::quiet_NaN();
};

const ColourModeDesk& colourModeDesk()
{
    static const ColourModeDesk reference = [] {
        ColourModeDesk r;
        r.present = r.run.open();
        if (r.present && r.run.aligned)
            r.desk = nearestTo(modeHeights(r.run, PlaneHeightMatcher::ColorReferenceSampling), r.run.depthDesk);
        return r;
    }();
    return reference;
}

void expectTheDeskOfTheColourMode(int32_t mode)
{
    const ColourModeDesk& reference = colourModeDesk();
    if (!reference.present)
        GTEST_SKIP() << "the recorded stretch is absent";
    ASSERT_TRUE(reference.run.aligned);
    ASSERT_FALSE(std::isnan(reference.desk));
    const double h = nearestTo(modeHeights(reference.run, mode), reference.desk);
    testing::Test::RecordProperty("desk_colour_mode_m", std::to_string(reference.desk));
    testing::Test::RecordProperty("desk_m", std::to_string(h));
    constexpr double kModeAgreement = 0.02; // metres
    EXPECT_NEAR(h, reference.desk, kModeAgreement);
}

} // namespace

TEST(PlaneHeightModesTum, BruteForceFindsTheDeskOfTheColourMode)
{
    expectTheDeskOfTheColourMode(PlaneHeightMatcher::BruteForce);
}

TEST(PlaneHeightModesTum, VoteHistogramsFindTheDeskOfTheColourMode)
{
    expectTheDeskOfTheColourMode(PlaneHeightMatcher::ReferenceHistograms);
}

TEST(PlaneHeightModesTum, SampledPatchesFindTheDeskOfTheColourMode)
{
    expectTheDeskOfTheColourMode(PlaneHeightMatcher::ReferenceSampling);
}
