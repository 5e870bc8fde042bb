// The World's viewpoint memory: a pose near a stored one (centres under 0.2 apart, optical axes
// under 10 degrees) overwrites the closest in angle only with a score at least as high, a pose
// near none is appended, and a memory at its capacity drops the entry that was farthest from the
// offered pose, never the offered one.

#include "slam/world/WorldRecords.h"

#include "local_map_fixture.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace viewpoint_memory_test {

using bv::slam::Viewpoint;
using bv::slam::ViewpointSet;

// A camera at (x, 0, 0) whose optical axis is turned yawDegrees about the y axis.
Pose3d at(double x, double yawDegrees = 0.0) { return local_map::poseAt(x, 0.0, 0.0, yawDegrees); }

std::vector<double> centres(const ViewpointSet& set)
{
    std::vector<double> x;
    for (const Viewpoint& entry : set.entries)
        x.push_back(entry.pose.m[9]);
    return x;
}

std::vector<int32_t> scores(const ViewpointSet& set)
{
    std::vector<int32_t> s;
    for (const Viewpoint& entry : set.entries)
        s.push_back(entry.score);
    return s;
}

TEST(ViewpointMemory, AnOfferOverwritesTheNearEntryOrIsAppended)
{
    struct Case {
        const char* name;
        Pose3d offered;
        int32_t score;
        std::vector<double> x;
        std::vector<int32_t> scores;
    };
    // Stored: x = 0 (score 10) and x = 5 (score 10), both looking along +z.
    const Case cases[] = {
        {"0.1 away, 5 degrees, equal score: overwritten", at(0.1, 5.0), 10, {0.1, 5.0}, {10, 10}},
        {"0.1 away, 5 degrees, higher score: overwritten", at(0.1, 5.0), 11, {0.1, 5.0}, {11, 10}},
        {"0.1 away, 5 degrees, lower score: unchanged", at(0.1, 5.0), 9, {0.0, 5.0}, {10, 10}},
        {"0.1 away, 12 degrees: appended", at(0.1, 12.0), 1, {0.0, 5.0, 0.1}, {10, 10, 1}},
        {"0.25 away, 5 degrees: appended", at(0.25, 5.0), 1, {0.0, 5.0, 0.25}, {10, 10, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewpointSet set;
        set.entries = {{at(0.0), 10}, {at(5.0), 10}};
        set.update(c.offered, c.score);
        EXPECT_EQ(centres(set), c.x);
        EXPECT_EQ(scores(set), c.scores);
    }
}

TEST(ViewpointMemory, AnOfferNearTwoEntriesOverwritesTheCloserInAngle)
{
    ViewpointSet set;
    set.entries = {{at(0.0), 1}, {at(0.15, 8.0), 1}};
    set.update(at(0.05, 6.0), 1); // 6 degrees from the first, 2 from the second
    EXPECT_EQ(centres(set), (std::vector<double>{0.0, 0.05}));
}

TEST(ViewpointMemory, AFullMemoryDropsTheEntryFarthestFromTheOffer)
{
    ViewpointSet set;
    for (int i = 0; i < 149; ++i)
        set.entries.push_back({at(double(i)), 1});
    set.update(at(200.0), 7); // appended (150 entries), then x = 0 goes
    ASSERT_EQ(set.entries.size(), 149u);
    EXPECT_DOUBLE_EQ(set.entries.front().pose.m[9], 200.0);
    EXPECT_EQ(set.entries.front().score, 7);
    EXPECT_DOUBLE_EQ(set.entries.back().pose.m[9], 148.0);
    for (size_t i = 1; i < set.entries.size(); ++i)
        EXPECT_NE(set.entries[i].pose.m[9], 0.0);

    // An overwrite at the capacity drops the entry that was farthest before the overwrite.
    ViewpointSet small;
    small.capacity = 3;
    small.entries = {{at(0.0), 1}, {at(10.0), 1}, {at(20.0), 1}};
    small.update(at(10.1), 1); // x = 0 is 10.1 away, x = 20 only 9.9
    EXPECT_EQ(centres(small), (std::vector<double>{20.0, 10.1}));
}

TEST(ViewpointMemory, AFullMemoryWithNoEntryAtAPositiveDistanceDropsNone)
{
    struct Case {
        const char* name;
        int32_t capacity;
        std::vector<Viewpoint> stored;
        size_t expectedSize;
    };
    const Case cases[] = {
        {"empty, capacity 1", 1, {}, 1u},
        {"every entry at the offered centre", 2, {{at(0.0, 0.0), 1}, {at(0.0, 90.0), 1}}, 3u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewpointSet set;
        set.capacity = c.capacity;
        set.entries = c.stored;
        set.update(at(0.0, 45.0), 2);
        ASSERT_EQ(set.entries.size(), c.expectedSize);
        EXPECT_EQ(set.entries.back().score, 2);
    }
}

TEST(ViewpointMemory, APoseWithANaNIsRefusedAndClearKeepsTheSettings)
{
    ViewpointSet set;
    set.capacity = 7;
    Pose3d pose = at(0.0);
    pose.m[4] = std::numeric_limits<double>::quiet_NaN();
    set.update(pose, 1);
    EXPECT_TRUE(set.entries.empty());

    set.update(at(1.0), 1);
    ASSERT_EQ(set.entries.size(), 1u);
    set.clear();
    EXPECT_TRUE(set.entries.empty());
    EXPECT_EQ(set.capacity, 7);
    EXPECT_FLOAT_EQ(set.distanceThreshold, 0.2f);
    EXPECT_FLOAT_EQ(set.angleThreshold, 10.0f);
}

} // namespace viewpoint_memory_test
