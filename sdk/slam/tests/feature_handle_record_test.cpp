// A feature whose nested handle record is well framed but cannot be read is damaged as a whole:
// it does not load under a stale or unset handle.

#include "slam/records/FeatureSerializers.h"

#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <vector>

using bv::slam::FeatureRef;
using bv::slam::LineFeature;
using bv::slam::LineFeatureSerializer;
using bv::slam::PointFeature;
using bv::slam::PointFeatureSerializer;

namespace {

FeatureRef handle()
{
    FeatureRef ref;
    ref.frame = {7, 8};
    ref.camera = 1;
    ref.detection = 2;
    ref.slot = 3;
    return ref;
}

// Offset of the tag of the value record inside the leading handle record.
constexpr size_t kInnerTag = 8;
constexpr uint8_t kWrongTag = 5;

} // namespace

TEST(FeatureHandleRecord, DamagedHandleFailsTheFeature)
{
    PointFeature point;
    point.ref = handle();
    std::vector<uint8_t> pointBytes = kvtest::serializedBytes(PointFeatureSerializer(point));
    LineFeature line;
    line.ref = handle();
    std::vector<uint8_t> lineBytes = kvtest::serializedBytes(LineFeatureSerializer(line));

    PointFeatureSerializer pointReader;
    LineFeatureSerializer lineReader;
    ASSERT_EQ(pointReader.deserialize(ByteBuffer::view(pointBytes.data(), pointBytes.size()), 0),
              pointBytes.size());
    EXPECT_EQ(pointReader.value().ref, handle());
    ASSERT_EQ(lineReader.deserialize(ByteBuffer::view(lineBytes.data(), lineBytes.size()), 0),
              lineBytes.size());

    pointBytes[kInnerTag] = kWrongTag;
    lineBytes[kInnerTag] = kWrongTag;
    PointFeatureSerializer damagedPoint;
    EXPECT_EQ(damagedPoint.deserialize(ByteBuffer::view(pointBytes.data(), pointBytes.size()), 0),
              0u);
    EXPECT_EQ(damagedPoint.value().ref, FeatureRef());
    LineFeatureSerializer damagedLine;
    EXPECT_EQ(damagedLine.deserialize(ByteBuffer::view(lineBytes.data(), lineBytes.size()), 0),
              0u);
    EXPECT_EQ(damagedLine.value().ref, FeatureRef());
}
