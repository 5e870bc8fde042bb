// The records nested in frame and camera records: poses (written orthonormalised), motion
// predictions, line segments with and without their side profile, line segment sets and the
// feature vectors.

#include "slam/records/FrameElementSerializers.h"

#include "base/serialization/ContainerSerializers.h"
#include "slam/records/FeatureSerializers.h"
#include "slam_record_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using slamtest::Bytes;
using bv::slam::FrameId;
using slamtest::bytesOf;
using slamtest::cutBefore;
using slamtest::lineFeature;
using slamtest::pointFeature;
using slamtest::poseAt;
using slamtest::tagsOf;
using slamtest::viewOf;
using bv::slam::FrameMotionPredictionSerializer;
using bv::slam::LineSegmentSet;
using bv::slam::LineSegmentSetSerializer;
using bv::slam::PoseSerializer;

// Writes nested records, checks their sizes, reads them back and then cuts the bytes before a
// chosen tag to see what a failed read keeps. Some values are derived rather than copied: a pose's
// rotation is made orthonormal, and a segment's direction and length come from its endpoints. A
// segment's side profile is optional, while the velocities of a prediction and the depth pairs of
// a segment set must be present.
TEST(FrameElementRecords, PoseIsWrittenOrthonormalised)
{
    Pose3d drifted = poseAt(0.4, 1.0, -2.0, 0.5);
    // One element is scaled and another shifted, so the columns are no longer unit length and
    // perpendicular.
    drifted.m[0] *= 1.02;
    drifted.m[4] += 0.01;
    const Bytes bytes = bytesOf(PoseSerializer(drifted));
    ASSERT_EQ(bytes.size(), PoseSerializer::kFixedSerializedSize);
    EXPECT_EQ(tagsOf(bytes), (std::vector<uint32_t>{0, 1}));

    PoseSerializer reader;
    // Two 8-byte headers, 24 bytes of translation and 72 of rotation make 112.
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), 112u);
    const Pose3d& read = reader.value();
    // The translation takes no part in the correction and has to come back exactly.
    for (int i = 9; i < 12; ++i)
        EXPECT_EQ(read.m[i], drifted.m[i]);
    // RᵀR = I for the rotation read back, which is close to the drifted one.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) {
            // This is the dot product of columns a and b: 1 for a column with itself and 0 for two
            // different ones.
            double dot = 0;
            for (int r = 0; r < 3; ++r)
                dot += read.r(r, a) * read.r(r, b);
            EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
        }
    // The bound is loose because the correction need not restore the exact angle; the drift put
    // into this element is 0.02 · cos(0.4), about 0.018.
    EXPECT_NEAR(read.m[0], std::cos(0.4), 0.02);

    // A missing rotation record: 0, rotation zeros, translation kept.
    const Bytes cut = cutBefore(bytes, 1);
    PoseSerializer partial;
    EXPECT_EQ(partial.deserialize(viewOf(cut), 0), 0u);
    EXPECT_EQ(partial.value().m[0], 0.0);
    EXPECT_EQ(partial.value().m[9], 1.0);
}

TEST(FrameElementRecords, MotionPredictionRoundTripAndFailures)
{
    bv::slam::InputMotion prediction;
    prediction.timestamp = 3.25;
    prediction.pose = poseAt(0.1, 1, 2, 3);
    prediction.angularVelocity = {0.1, 0.2, 0.3};
    prediction.linearVelocity = {1.0, 2.0, 3.0};
    const Bytes bytes = bytesOf(FrameMotionPredictionSerializer(prediction));
    ASSERT_EQ(bytes.size(), FrameMotionPredictionSerializer::kFixedSerializedSize);

    FrameMotionPredictionSerializer reader;
    // The timestamp takes 16 bytes, the nested pose 8 + 112 = 120 and the two velocities 32 each,
    // which makes 200.
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), 200u);
    EXPECT_EQ(reader.value().timestamp, 3.25);
    EXPECT_EQ(reader.value().angularVelocity, prediction.angularVelocity);
    EXPECT_EQ(reader.value().linearVelocity, prediction.linearVelocity);
    EXPECT_NEAR(reader.value().pose.m[10], 2.0, 1e-15);

    FrameMotionPredictionSerializer partial;
    // The linear velocity is the last record, so the cut drops it alone. The read fails but keeps
    // the angular velocity.
    EXPECT_EQ(partial.deserialize(viewOf(cutBefore(bytes, 3)), 0), 0u);
    EXPECT_EQ(partial.value().angularVelocity, prediction.angularVelocity);
    EXPECT_TRUE(std::isnan(partial.value().linearVelocity[0]));
}

TEST(FrameElementRecords, SegmentsDeriveDirectionAndCarryTheirProfile)
{
    bv::LineSegment2D segment({0, 0}, {3, 4});
    segment.direction = {9, 9}; // stale values are not written
    segment.length = 1;
    const Bytes plain = bytesOf(bv::ImageLineSegmentSerializer(segment));
    EXPECT_EQ(plain.size(), 32u);
    segment.sideData = std::make_unique<bv::SegmentSideProfile>();
    // A fixed byte pattern lets the profile be compared as raw memory further down.
    std::memset(segment.sideData.get(), 0x5A, sizeof(bv::SegmentSideProfile));
    const Bytes profiled = bytesOf(bv::ImageLineSegmentSerializer(segment));
    // The profile adds 104 bytes to the plain 32: an 8-byte header and 96 bytes of data. A segment
    // without a profile has no such record.
    EXPECT_EQ(profiled.size(), 136u);

    LineSegmentSet set;
    // The set gets its own copy, and the original keeps its profile, which is needed again for the
    // comparison after reading.
    set.segments.push_back(segment);
    set.segments.emplace_back(bv::LineSegment2D::Point{1, 1}, bv::LineSegment2D::Point{1, 5});
    set.endpointDepths = {{1.5, 2.5}, {bv::slam::kNaN, 4.0}};
    const Bytes bytes = bytesOf(LineSegmentSetSerializer(set));
    EXPECT_EQ(LineSegmentSetSerializer(set).serializedSize(), bytes.size());
    // The segments record holds 16 bytes of vector overhead and two length-prefixed segments, 200
    // in all. The depth record holds two pairs of doubles, 32 bytes.
    EXPECT_EQ(bytes.size(), 8 + (16 + 8 + 136 + 8 + 32) + 8 + 32u);

    LineSegmentSetSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), bytes.size());
    const LineSegmentSet& read = reader.value();
    ASSERT_EQ(read.segments.size(), 2u);
    // From (0, 0) to (3, 4) the length is 5 and the direction (3/5, 4/5), so the stale (9, 9) and
    // 1 did not reach the reader.
    EXPECT_FLOAT_EQ(read.segments[0].direction.x, 0.6f);
    EXPECT_FLOAT_EQ(read.segments[0].direction.y, 0.8f);
    EXPECT_FLOAT_EQ(read.segments[0].length, 5.0f);
    ASSERT_TRUE(read.segments[0].sideData);
    EXPECT_EQ(std::memcmp(read.segments[0].sideData.get(), segment.sideData.get(), 96), 0);
    EXPECT_FALSE(read.segments[1].sideData);
    ASSERT_EQ(read.endpointDepths.size(), 2u);
    EXPECT_EQ(read.endpointDepths[0].end, 2.5);
    // A NaN depth is a legal value inside a pair and must survive the round trip.
    EXPECT_TRUE(std::isnan(read.endpointDepths[1].start));

    // The depth pairs are required; a set cut before them fails.
    LineSegmentSetSerializer partial;
    EXPECT_EQ(partial.deserialize(viewOf(cutBefore(bytes, 1)), 0), 0u);
}

TEST(FrameElementRecords, FeatureVectorsAndTheirCodes)
{
    const FrameId id{3, 9};
    std::vector<bv::slam::PointFeature> points = {pointFeature(id, 0), pointFeature(id, 1)};
    // 200 is above 127 and above 1, so a signed byte or a plain yes/no flag could not carry it.
    points[1].flag = 200;
    std::vector<bv::slam::LineFeature> lines = {lineFeature(id, 0)};
    // The two flags get different values, so a writer or reader that swapped them would fail.
    lines[0].extentRefined = false;
    lines[0].flagB = true;

    using Points = VectorSerializer<bv::slam::PointFeature, bv::slam::PointFeatureSerializer>;
    using Lines = VectorSerializer<bv::slam::LineFeature, bv::slam::LineFeatureSerializer>;
    EXPECT_EQ(bytesOf(Points(std::vector<bv::slam::PointFeature>{})).size(), 16u);
    const Bytes pointBytes = bytesOf(Points(points));
    // Each element has an 8-byte prefix: 16 + 2 · 237 = 490 bytes.
    EXPECT_EQ(pointBytes.size(), 16 + 2 * (8 + 229u));
    const Bytes lineBytes = bytesOf(Lines(lines));
    EXPECT_EQ(lineBytes.size(), 16 + 8 + 291u);

    Points pointReader;
    ASSERT_EQ(pointReader.deserialize(viewOf(pointBytes), 0), pointBytes.size());
    ASSERT_EQ(pointReader.value().size(), 2u);
    EXPECT_EQ(pointReader.value()[0].flag, 1);
    EXPECT_EQ(pointReader.value()[1].flag, 200);
    EXPECT_EQ(pointReader.value()[1].ref, points[1].ref);
    EXPECT_EQ(pointReader.value()[1].position(), points[1].position());
    Lines lineReader;
    ASSERT_EQ(lineReader.deserialize(viewOf(lineBytes), 0), lineBytes.size());
    EXPECT_FALSE(lineReader.value()[0].extentRefined);
    EXPECT_TRUE(lineReader.value()[0].flagB);
    EXPECT_EQ(lineReader.value()[0].end(), lines[0].end());
    EXPECT_EQ(lineReader.value()[0].segmentParameters()[1], 1.5);
}

} // namespace
