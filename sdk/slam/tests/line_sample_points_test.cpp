// The sample points a line feature keeps: a point counts as new only 2 cm or more away from every
// stored one, and at most fifteen are stored.

#include "slam/records/FrameParts.h"

#include <gtest/gtest.h>

namespace {

using bv::slam::LineFeature;
using bv::slam::Vector3;

TEST(LineSamplePoints, SpacingAndCapacity)
{
    LineFeature line;
    EXPECT_TRUE(line.isNewSamplePoint({0.0, 0.0, 1.0}));
    line.addSamplePoint({0.0, 0.0, 1.0});
    struct Case {
        Vector3 point;
        bool isNew;
    };
    for (const Case& c : {Case{{0.0, 0.0, 1.0}, false}, Case{{0.019, 0.0, 1.0}, false},
                          Case{{0.0, 0.0, 1.021}, true}, Case{{0.015, 0.015, 1.0}, true}}) {
        EXPECT_EQ(line.isNewSamplePoint(c.point), c.isNew)
            << c.point[0] << ", " << c.point[1] << ", " << c.point[2];
    }

    for (int i = 1; i < 20; ++i)
        line.addSamplePoint({0.1 * i, 0.0, 1.0});
    ASSERT_EQ(line.samplePoints.size(), LineFeature::kMaxSamplePoints);
    EXPECT_EQ(line.samplePoints.back()[0], 0.1 * 14); // the 16th and later were not stored
}

} // namespace
