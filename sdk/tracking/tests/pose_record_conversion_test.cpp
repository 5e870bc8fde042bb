// Widening a camera pose record to double precision and keying filtered poses by frame time.

#include "tracking/history/PoseHistoryRecords.h"
#include "tracking/records/PoseByTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

void expectWidened(const Pose3f& f, const Pose3d& d)
{
    for (int i = 0; i < 12; ++i) {
        if (std::isnan(f.m[i]))
            EXPECT_TRUE(std::isnan(d.m[i])) << i;
        else
            EXPECT_EQ(d.m[i], static_cast<double>(f.m[i])) << i;
    }
}

TEST(CameraPoseRecordWidening, EveryValueKeepsItsPlaceAndValue)
{
    const bv::ReferencedPose unset;
    bv::ReferencedPose filled;
    for (int i = 0; i < 12; ++i) {
        // Values with all 24 mantissa bits in use: widening must not round them.
        filled.pose.m[i] = 1.0f / 3.0f + static_cast<float>(i);
        filled.frameTransform1.m[i] = -0.1f * static_cast<float>(i + 1);
        filled.frameTransform2.m[i] = 16777215.0f - static_cast<float>(i);
    }
    filled.frameTransform2.m[7] = std::numeric_limits<float>::quiet_NaN();
    filled.frameId = 2;
    const bv::ReferencedPose* records[] = {&unset, &filled};
    for (const bv::ReferencedPose* record : records) {
        const bv::CameraPoseRecordD wide = bv::toDouble(*record);
        expectWidened(record->pose, wide.pose);
        expectWidened(record->frameTransform1, wide.frameTransform1);
        expectWidened(record->frameTransform2, wide.frameTransform2);
        EXPECT_EQ(wide.frameId, record->frameId);
    }
    EXPECT_EQ(bv::toDouble(unset).frameId, -1);
    EXPECT_TRUE(bv::toDouble(unset).pose.hasNaN());
}

TEST(PoseByTimeKeys, MillisecondsTruncatedTowardZero)
{
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double seconds;
        int64_t key;
    };
    const Case cases[] = {
        {1.2345, 1234},
        {-0.0015, -1},
        {0.0, 0},
        {0.0009, 0},
        {-0.0009, 0},
        // An epoch time of a recording: its millisecond value needs more than 32 bits.
        {1305031102.1753, 1305031102175},
        {kNaN, bv::kNoPoseTimeKey},
        {kInf, bv::kNoPoseTimeKey},
        {-kInf, bv::kNoPoseTimeKey},
        {1.0e17, bv::kNoPoseTimeKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(bv::poseTimeKey(c.seconds), c.key);
    }
}

TEST(PoseByTimeKeys, EntriesHoldKeyAndPose)
{
    bv::PoseByTimeTable table;
    Pose3f pose = Pose3f::identity();
    pose.m[9] = 0.5f;
    const bv::PoseByTimeEntry entry(bv::poseTimeKey(1305031102.1753), pose);
    table.insert(entry);
    table.insert({bv::poseTimeKey(1305031102.2087), Pose3f::identity()});
    ASSERT_EQ(table.size(), 2u);
    const auto found = table.find(1305031102175);
    ASSERT_NE(found, table.end());
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(found->second.m[i], pose.m[i]);
}

} // namespace
