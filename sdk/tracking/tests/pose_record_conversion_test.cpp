// Widening a camera pose record to double precision and keying filtered poses by frame time.

#include "tracking/history/PoseHistoryRecords.h"
#include "tracking/records/PoseByTime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

namespace {

// NaN never equals itself, so a plain equality check would fail on unset elements. NaN in the
// float pose must therefore stay NaN in the double pose, and every other element must match
// exactly, with no tolerance.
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
        // The three poses get separate value ranges: about 0.33 to 11.33, -0.1 to -1.2, and values
        // near 16.7 million. A swapped member or shifted index therefore shows up as a mismatch.
        filled.frameTransform1.m[i] = -0.1f * static_cast<float>(i + 1);
        // 16777215 is 2^24 - 1, so subtracting i stays exact in float, down to 16777204 at i = 11.
        filled.frameTransform2.m[i] = 16777215.0f - static_cast<float>(i);
    }
    // One NaN among ordinary numbers checks that NaN is carried per element and does not spread to
    // its neighbours.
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
    // A default record has frame id -1 and a NaN pose, and both must survive the conversion.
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
    // The negative rows tell truncation from flooring: -0.0015 s is -1.5 ms and gives -1, where
    // flooring would give -2. Times that are not finite, or whose milliseconds overflow int64_t
    // (1.0e17 s is 1e20 ms), map to kNoPoseTimeKey.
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
    // Changing one element makes this pose differ from the identity stored under the second key,
    // so a lookup returning the wrong entry fails.
    pose.m[9] = 0.5f;
    const bv::PoseByTimeEntry entry(bv::poseTimeKey(1305031102.1753), pose);
    table.insert(entry);
    // This time truncates to 1305031102208, a different key from ...175, so both entries are kept.
    table.insert({bv::poseTimeKey(1305031102.2087), Pose3f::identity()});
    ASSERT_EQ(table.size(), 2u);
    const auto found = table.find(1305031102175);
    // This has to be an ASSERT, because the loop below dereferences the iterator.
    ASSERT_NE(found, table.end());
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(found->second.m[i], pose.m[i]);
}

} // namespace

namespace {

// Builds a rotation about one coordinate axis (0, 1 or 2) plus a translation. The two other axes
// are taken in cyclic order, which keeps the sign of the turn consistent: axis 1 gives a = 2, b =
// 0, so r(0, 2) = s and r(2, 0) = -s.
Pose3f turnAbout(int axis, float radians, float tx, float ty, float tz)
{
    Pose3f p = Pose3f::fromTranslation(tx, ty, tz);
    const float c = std::cos(radians), s = std::sin(radians);
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    p.r(a, a) = c;
    p.r(a, b) = -s;
    p.r(b, a) = s;
    p.r(b, b) = c;
    return p;
}

// The tolerance absorbs float rounding in the chained products. EXPECT_NEAR fails on NaN, so
// callers handle unset poses separately.
void expectPoseNear(const Pose3f& actual, const Pose3f& expected)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(actual.m[i], expected.m[i], 1e-5f) << i;
}

} // namespace

TEST(ReferencedPoseForSensor, EveryPairGoesThroughTheFrameTransformsOrIsUnset)
{
    bv::ReferencedPose record;
    // Each pose turns about a different axis. Such rotations do not commute, so a product in the
    // wrong order or a missing inverse changes the result.
    record.pose = turnAbout(2, 0.3f, 1.0f, -2.0f, 0.5f);
    record.frameTransform1 = turnAbout(0, -0.2f, 0.05f, 0.0f, 0.01f);
    record.frameTransform2 = turnAbout(1, 0.4f, -0.1f, 0.02f, 0.0f);
    const Pose3f& p = record.pose;
    const Pose3f& t1 = record.frameTransform1;
    const Pose3f& t2 = record.frameTransform2;
    struct Case {
        int32_t from;
        int32_t target;
        Pose3f expected; // NaN: unset
    };
    // Products read left to right: undo the source sensor's transform, then apply the target's.
    // From 2 to 1 is p * t2.inversed() * t1. Source 4 yields the pose unchanged for targets 1 and
    // 2 but is unset for target 0, while target 4 gives the same results as target 2 for sources 0
    // and 1.
    const Case cases[] = {
        {0, 0, p},
        {1, 0, p * t1.inversed()},
        {2, 0, p * t2.inversed()},
        {4, 0, Pose3f()},
        {1, 1, p},
        {4, 1, p},
        {0, 1, p * t1},
        {2, 1, p * t2.inversed() * t1},
        {3, 1, Pose3f()},
        {2, 2, p},
        {4, 2, p},
        {0, 2, p * t2},
        {1, 2, p * t1.inversed() * t2},
        {0, 4, p * t2},
        {1, 4, p * t1.inversed() * t2},
        {3, 3, p},
        {0, 3, Pose3f()},
        {0, 5, Pose3f()},
        {-1, 0, Pose3f()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.target);
        // Only the frame id changes between cases; the pose and both transforms stay the same.
        record.frameId = c.from;
        const Pose3f actual = record.poseForSensor(c.target);
        if (c.expected.hasNaN())
            EXPECT_TRUE(actual.hasNaN());
        else
            expectPoseNear(actual, c.expected);
        // inColorFrame() must agree bit for value with target 1, without tolerance. Two NaNs count
        // as agreement, since == is false for them.
        if (c.target == 1) {
            const Pose3f colour = record.inColorFrame();
            for (int i = 0; i < 12; ++i)
                EXPECT_TRUE(colour.m[i] == actual.m[i] ||
                            (std::isnan(colour.m[i]) && std::isnan(actual.m[i])));
        }
        // resolved() is held to the same exact agreement, with target 0.
        if (c.target == 0) {
            const Pose3f resolved = record.resolved();
            for (int i = 0; i < 12; ++i)
                EXPECT_TRUE(resolved.m[i] == actual.m[i] ||
                            (std::isnan(resolved.m[i]) && std::isnan(actual.m[i])));
        }
    }
}

TEST(ReferencedPoseForSensor, CameraKindsNameTheirSensorCodes)
{
    // Kinds 1 and 2 share code 2, and 3 and 6 share code 4. The remaining kinds, negative and
    // large ones included, give -2, which differs from the -1 of a default record's frame id.
    const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, 4}, {6, 4},
                                                 {4, -2}, {5, -2}, {7, -2}, {-1, -2}, {255, -2}};
    for (const auto& [kind, code] : cases)
        EXPECT_EQ(bv::sensorCodeOfCameraKind(kind), code) << kind;
}
