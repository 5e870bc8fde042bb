// The World's set of distinct viewpoints: a pose near a stored one replaces it only with a score
// at least as high, a pose near none is appended, a full set drops the entry farthest from the
// offered pose, and a pose with a NaN is refused.

#include "slam/world/ViewpointMemory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace viewpoint_memory_test {

using bv::slam::ViewpointSet;

Pose3d at(double x, double yawRadians = 0.0)
{
    BVMatrix3<double> r{};
    r(0, 0) = std::cos(yawRadians);
    r(0, 2) = std::sin(yawRadians);
    r(1, 1) = 1.0;
    r(2, 0) = -std::sin(yawRadians);
    r(2, 2) = std::cos(yawRadians);
    return Pose3d::fromRotationAndTranslation(r, {x, 0.0, 0.0});
}

TEST(ViewpointMemory, DistancesOfTwoPoses)
{
    const bv::slam::ViewpointDistance d = bv::slam::viewpointDistance(at(1.0, 0.3), at(4.0));
    EXPECT_NEAR(d.angle, 0.3, 1e-12);
    EXPECT_NEAR(d.distance, 3.0, 1e-12);
}

TEST(ViewpointMemory, OffersReplaceAppendOrEvict)
{
    struct Case {
        const char* name;
        Pose3d offered;
        int32_t score;
        std::vector<double> expectedX; // entries' x after the offer
        std::vector<int32_t> expectedScores;
    };
    // Stored: x = 0 (score 5) and x = 20 (score 5); limits 0.2 rad and 10 m.
    const Case cases[] = {
        {"near x 0, higher score: replaced", at(1.0, 0.1), 6, {1.0, 20.0}, {6, 5}},
        {"near x 0, equal score: replaced", at(1.0), 5, {1.0, 20.0}, {5, 5}},
        {"near x 0, lower score: kept", at(1.0), 4, {0.0, 20.0}, {5, 5}},
        {"turned too far: appended", at(1.0, 0.3), 1, {0.0, 20.0, 1.0}, {5, 5, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewpointSet set;
        set.entries = {{at(0.0), 5}, {at(20.0, 0.1), 5}};
        bv::slam::offerViewpoint(set, c.offered, c.score);
        ASSERT_EQ(set.entries.size(), c.expectedX.size());
        for (size_t i = 0; i < c.expectedX.size(); ++i) {
            EXPECT_DOUBLE_EQ(set.entries[i].pose.m[9], c.expectedX[i]);
            EXPECT_EQ(set.entries[i].score, c.expectedScores[i]);
        }
    }
}

TEST(ViewpointMemory, ThePoseNearSeveralReplacesTheClosestInAngle)
{
    ViewpointSet set;
    set.entries = {{at(0.0), 5}, {at(5.0, 0.1), 5}};
    bv::slam::offerViewpoint(set, at(2.5, 0.08), 9);
    ASSERT_EQ(set.entries.size(), 2u);
    EXPECT_DOUBLE_EQ(set.entries[0].pose.m[9], 0.0);
    EXPECT_DOUBLE_EQ(set.entries[1].pose.m[9], 2.5);
    EXPECT_EQ(set.entries[1].score, 9);
}

TEST(ViewpointMemory, AFullSetDropsTheEntryFarthestFromTheOffer)
{
    ViewpointSet set;
    set.capacity = 3;
    set.entries = {{at(0.0), 1}, {at(100.0), 1}};
    bv::slam::offerViewpoint(set, at(30.0), 1); // appended, then the set is full
    ASSERT_EQ(set.entries.size(), 2u);
    EXPECT_DOUBLE_EQ(set.entries[0].pose.m[9], 0.0);
    EXPECT_DOUBLE_EQ(set.entries[1].pose.m[9], 30.0);
}

TEST(ViewpointMemory, APoseWithANaNIsRefused)
{
    ViewpointSet set;
    Pose3d pose = at(0.0);
    pose.m[4] = std::numeric_limits<double>::quiet_NaN();
    bv::slam::offerViewpoint(set, pose, 1);
    EXPECT_TRUE(set.entries.empty());
}

} // namespace viewpoint_memory_test
