// Whether a line landmark is established, and whether image segments lie on one line.

#include "slam/records/FrameParts.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LineFeatureTests.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::ImageSegment;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::FrameId;
using bv::slam::LineFeature;

using bv::slam::kNaN;

struct EstablishedCase {
    const char* name;
    int32_t limitChoice;
    double limit;
    // The two segment parameters of the line; both have to pass the limit in force.
    double p0, p1;
    int observations;
    bool established;
};

TEST(LineFeatureTests, EstablishedByParametersAndObservations)
{
    // With choice 1 the configured 0.1 is not the bound: 0.0009 passes and 0.002 fails. With
    // choice 0 it is, as 0.09 passes and 0.11 fails. A NaN limit or parameter does not count as
    // exceeding, but at least three observations are needed throughout.
    const EstablishedCase cases[] = {
        {"defaults, small parameters", 1, 0.1, 0.0005, 0.0009, 3, true},
        {"defaults, one above the alternative limit", 1, 0.1, 0.0005, 0.002, 3, false},
        {"defaults, too few observations", 1, 0.1, 0.0005, 0.0009, 2, false},
        {"the other limit", 0, 0.1, 0.05, 0.09, 3, true},
        {"the other limit exceeded", 0, 0.1, 0.05, 0.11, 3, false},
        {"NaN limit accepts any parameters", 0, kNaN, 5.0, 9.0, 3, true},
        {"NaN limit still counts observations", 0, kNaN, 5.0, 9.0, 1, false},
        {"NaN parameter passes", 1, 0.1, kNaN, 0.0001, 4, true},
    };
    for (const EstablishedCase& c : cases) {
        SCOPED_TRACE(c.name);
        bv::SparseConfig config;
        config.lineParamLimitChoice() = c.limitChoice;
        config.lineParamLimit() = c.limit;
        // Built anew for each case. The line's handle is the same in all of them, so a shared
        // index would add up their observations.
        bv::slam::World world{config};
        LineFeature line;
        // The line belongs to no frame in the map; its handle serves only to match it with the
        // observations added below.
        line.ref.frame = FrameId{1, 1};
        line.ref.camera = 0;
        line.ref.detection = 0;
        line.ref.slot = 0;
        line.assignSegmentParameters(c.p0, c.p1);
        for (int i = 0; i < c.observations; ++i) {
            FeatureMatch o;
            // Each observation comes from a different frame, 10, 11 and so on.
            o.frameId = FrameId{1, uint64_t(10 + i)};
            o.feature = line.ref;
            o.cameraIndex = 0;
            o.keypointIndex = 0;
            world.observationIndex.addLineObservation(o);
        }
        EXPECT_EQ(bv::slam::isLineFeatureEstablished(config, world, line), c.established);
    }
}

TEST(LineFeatureTests, SegmentsFitOneLine)
{
    const std::vector<ImageSegment> collinear = {{{{0, 0}, {10, 5}}}, {{{20, 10}, {40, 20}}}};
    EXPECT_TRUE(bv::segmentsFitOneLine(collinear, 1e-3f));
    // These points lie exactly on y = x / 2, yet a zero bound refuses them, so a usable bound must
    // be positive. NaN is refused too, while an empty list fits.
    EXPECT_FALSE(bv::segmentsFitOneLine(collinear, 0.0f));
    EXPECT_FALSE(bv::segmentsFitOneLine(collinear, NAN));
    EXPECT_TRUE(bv::segmentsFitOneLine({}, 0.5f));

    // A vertical line fits; a bent pair fits only a loose bound.
    EXPECT_TRUE(bv::segmentsFitOneLine({{{{3, 0}, {3, 7}}}, {{{3, 9}, {3, 30}}}}, 1.0f));
    // Three ends lie on y = 0 and the last is 4 above it. A least-squares line, y = 0.12x - 0.8,
    // misses the third point by 1.6, between the two bounds.
    const std::vector<ImageSegment> bent = {{{{0, 0}, {10, 0}}}, {{{20, 0}, {30, 4}}}};
    EXPECT_FALSE(bv::segmentsFitOneLine(bent, 1.0f));
    EXPECT_TRUE(bv::segmentsFitOneLine(bent, 3.0f));
}

} // namespace
