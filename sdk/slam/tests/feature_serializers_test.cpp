// The tagged forms of point and line features and of their handle: golden bytes, bit-exact round
// trips, partial reads and damaged input.

#include "slam/records/FeatureSerializers.h"

#include "base/serialization/MemoryBlockBuffer.h"
#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using bv::slam::FeatureRef;
using bv::slam::FeatureRefSerializer;
using bv::slam::LineFeature;
using bv::slam::LineFeatureSerializer;
using bv::slam::PointFeature;
using bv::slam::PointFeatureSerializer;
using bv::slam::Vector3;
using Bytes = std::vector<uint8_t>;

// Builds the expected bytes of a feature by hand, record by record, and compares them with what
// the serializers write, then feeds whole, shifted, cut and fuzzed bytes back to the readers. The
// sample builders choose values that a lossy step would change, such as a kind wider than a byte.
// The expected bytes are copied from memory, so they follow the byte order of the machine running
// the tests. A successful deserialize returns the number of bytes it consumed and a failed one
// returns 0, yet value() may still hold the fields read before the failure.
FeatureRef sampleRef()
{
    FeatureRef ref;
    ref.frame = {0x0102030405060708ull, 42};
    ref.camera = -3;
    ref.detection = 77;
    ref.slot = 5;
    return ref;
}

PointFeature samplePoint()
{
    PointFeature p;
    p.flag = 0xA5;
    for (size_t i = 0; i < p.descriptor.size(); ++i)
        p.descriptor[i] = static_cast<uint8_t>(3 * i + 1);
    p.values = {0.5, -1.25, 1e-300};
    // Negative zero compares equal to 0.0, so a lost sign shows up in a byte comparison but not in
    // one with ==.
    p.valueA = -0.0;
    p.valueB = 6.02e23;
    p.projectedCount = 12;
    p.trackedCount = -7;
    p.counterC = 123456;
    p.ref = sampleRef();
    p.assignPosition({1.5, -2.5, 3.75});
    return p;
}

LineFeature sampleLine()
{
    bv::slam::LineDescriptor descriptor;
    for (size_t i = 0; i < descriptor.size(); ++i)
        descriptor[i] = static_cast<uint8_t>(255 - i);
    // The kind 0x1234 needs two bytes while its record has one, so the tests expect 0x34 to come
    // back.
    LineFeature l(0x1234, sampleRef(), {0.1, 0.2, 0.3}, {-4.0, 5.0, -6.0}, &descriptor);
    l.assignSegmentParameters(0.125, 2.5);
    l.valueA = -9;
    // 1 << 20 is 1048576, too large for 16 bits, so a narrowed field would lose it.
    l.valueB = 1 << 20;
    l.extentRefined = true;
    l.flagB = true;
    return l;
}

// Appends one record: tag, length, then the payload bytes.
template <typename T>
void appendRecord(Bytes& out, uint32_t tag, const T& value, uint32_t length = sizeof(T))
{
    // The write position is taken before the buffer grows, and data() is called after it, because
    // resize may move the storage. A length above sizeof(T) would make the last copy read past the
    // value.
    const size_t at = out.size();
    out.resize(at + 8 + length);
    // The fields are copied with memcpy because a record can start at an unaligned offset, for
    // example after a one-byte payload.
    std::memcpy(out.data() + at, &tag, 4);
    std::memcpy(out.data() + at + 4, &length, 4);
    std::memcpy(out.data() + at + 8, &value, length);
}

// The handle is wrapped twice: an outer header with tag 0 and length 40, then the handle's own
// record with its 8-byte header and 32-byte payload. That makes 48 bytes at the front of a
// feature.
void appendRefRecord(Bytes& out, const FeatureRef& ref)
{
    Bytes nested;
    appendRecord(nested, 0, ref);
    const uint32_t tag = 0;
    const uint32_t length = static_cast<uint32_t>(nested.size());
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&tag),
               reinterpret_cast<const uint8_t*>(&tag) + 4);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&length),
               reinterpret_cast<const uint8_t*>(&length) + 4);
    out.insert(out.end(), nested.begin(), nested.end());
}

// Compares bits and not numbers: 0.0 and -0.0 differ here, while two NaNs with the same bits
// match.
bool sameBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

// Compares the fields that have a record; listeners have none and are left out. The sizes are
// those of the doubles compared: 24 for three of them, 8 for one.
void expectSamePersistedPoint(const PointFeature& a, const PointFeature& b)
{
    EXPECT_EQ(a.ref, b.ref);
    EXPECT_TRUE(sameBytes(a.position().data(), b.position().data(), 24));
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.descriptor, b.descriptor);
    EXPECT_TRUE(sameBytes(a.values.data(), b.values.data(), 24));
    EXPECT_TRUE(sameBytes(&a.valueA, &b.valueA, 8));
    EXPECT_TRUE(sameBytes(&a.valueB, &b.valueB, 8));
    EXPECT_EQ(a.projectedCount, b.projectedCount);
    EXPECT_EQ(a.trackedCount, b.trackedCount);
    EXPECT_EQ(a.counterC, b.counterC);
}

TEST(FeatureSerializers, HandleIsOneFortyByteRecord)
{
    FeatureRefSerializer serializer;
    serializer.setValue(sampleRef());
    Bytes expected;
    // The struct can be copied as it lies because it has no padding: 16 bytes of frame id, 4 of
    // camera, 4 of detection and 8 of slot make 32, and the header brings the record to 40.
    appendRecord(expected, 0, sampleRef());
    EXPECT_EQ(kvtest::serializedBytes(serializer), expected);
    EXPECT_EQ(serializer.serializedSize(), 40u);
}

TEST(FeatureSerializers, PointGoldenBytes)
{
    const PointFeature p = samplePoint();
    Bytes expected;
    appendRefRecord(expected, p.ref);
    appendRecord(expected, 1, p.position());
    appendRecord(expected, 2, p.flag);
    appendRecord(expected, 3, p.descriptor);
    appendRecord(expected, 4, p.values);
    appendRecord(expected, 5, p.valueA);
    appendRecord(expected, 6, p.valueB);
    appendRecord(expected, 7, p.projectedCount);
    appendRecord(expected, 8, p.trackedCount);
    appendRecord(expected, 9, p.counterC);
    // Checks the hand-built bytes before they serve as the reference. The handle takes 48, the
    // position 32, values 32, and valueA and valueB 16 each, 144 in all; the flag, the descriptor
    // and the three counts fill the other 85.
    ASSERT_EQ(expected.size(), 229u);

    const PointFeatureSerializer serializer(p);
    EXPECT_EQ(serializer.serializedSize(), 229u);
    EXPECT_EQ(kvtest::serializedBytes(serializer), expected);
    // Every point has the same size, a default one too.
    EXPECT_EQ(kvtest::serializedBytes(PointFeatureSerializer(PointFeature())).size(), 229u);
}

TEST(FeatureSerializers, LineGoldenBytes)
{
    const LineFeature l = sampleLine();
    Bytes expected;
    appendRefRecord(expected, l.ref);
    // Both endpoints share one record, start first, so its payload is 48 bytes. The numbers must
    // stay equal to those in sampleLine.
    const double endpoints[6] = {0.1, 0.2, 0.3, -4.0, 5.0, -6.0};
    appendRecord(expected, 1, endpoints);
    appendRecord(expected, 2, uint8_t(0x34)); // the low byte of the kind
    appendRecord(expected, 3, l.descriptor);
    appendRecord(expected, 4, 0.125);
    appendRecord(expected, 5, 2.5);
    appendRecord(expected, 6, int32_t(-9));
    appendRecord(expected, 7, int32_t(1 << 20));
    // The two flags are stored as one byte each, with 1 for true.
    appendRecord(expected, 8, uint8_t(1));
    appendRecord(expected, 9, uint8_t(1));
    // 48 + 56 + 9 + 104 + 16 + 16 + 12 + 12 + 9 + 9 = 291, in tag order.
    ASSERT_EQ(expected.size(), 291u);

    const LineFeatureSerializer serializer(l);
    EXPECT_EQ(serializer.serializedSize(), 291u);
    EXPECT_EQ(kvtest::serializedBytes(serializer), expected);
    EXPECT_EQ(kvtest::serializedBytes(LineFeatureSerializer(LineFeature())).size(), 291u);
}

TEST(FeatureSerializers, RoundTripsAreBitExact)
{
    const Bytes pointBytes = kvtest::serializedBytes(PointFeatureSerializer(samplePoint()));
    PointFeatureSerializer pointReader;
    EXPECT_EQ(pointReader.deserialize(ByteBuffer::view(pointBytes.data(), pointBytes.size()), 0),
              229u);
    expectSamePersistedPoint(pointReader.value(), samplePoint());

    const LineFeature line = sampleLine();
    const Bytes lineBytes = kvtest::serializedBytes(LineFeatureSerializer(line));
    // Read behind a leading gap: the offset is honoured.
    constexpr size_t kGap = 13;
    // The filler is not zero, so a reader that ignored the offset would meet the tag 0xEEEEEEEE
    // instead of 0.
    Bytes shifted(kGap + lineBytes.size(), 0xEE);
    std::memcpy(shifted.data() + kGap, lineBytes.data(), lineBytes.size());
    LineFeatureSerializer lineReader;
    // The result is the count of bytes consumed, 291, and not the end position, which would be 13
    // + 291 = 304.
    EXPECT_EQ(lineReader.deserialize(ByteBuffer::view(shifted.data(), shifted.size()), kGap), 291u);
    const LineFeature& back = lineReader.value();
    EXPECT_EQ(back.ref, line.ref);
    EXPECT_EQ(back.start(), line.start());
    EXPECT_EQ(back.end(), line.end());
    EXPECT_EQ(back.kind, 0x34); // the low byte, zero-extended
    EXPECT_EQ(back.descriptor, line.descriptor);
    EXPECT_EQ(back.segmentParameters()[0], 0.125);
    EXPECT_EQ(back.segmentParameters()[1], 2.5);
    EXPECT_EQ(back.valueA, -9);
    EXPECT_EQ(back.valueB, 1 << 20);
    EXPECT_TRUE(back.extentRefined);
    EXPECT_TRUE(back.flagB);
    // Writing the value just read must give the original records again. The copy carries the kind
    // as the reader returns it, 0x34.
    EXPECT_EQ(kvtest::serializedBytes(LineFeatureSerializer(back)),
              kvtest::serializedBytes(LineFeatureSerializer([&] {
                  LineFeature low = line;
                  low.kind = 0x34;
                  return low;
              }())));
}

TEST(FeatureSerializers, LineCutAfterItsDescriptorKeepsWhatWasRead)
{
    const LineFeature line = sampleLine();
    const Bytes bytes = kvtest::serializedBytes(LineFeatureSerializer(line));
    // 217 bytes end exactly on a record boundary, so the read fails because record 4 is absent and
    // not because a record is torn.
    const size_t cut = 48 + 56 + 9 + 104; // records 0 to 3
    LineFeature target;
    target.extentRefined = true; // cleared by the failed read
    target.flagB = true;
    target.valueA = 31;          // not read: kept
    // The reader starts from the target's values, which is how the test can tell a cleared field
    // from one left alone.
    LineFeatureSerializer reader(target);
    EXPECT_EQ(reader.deserialize(ByteBuffer::view(bytes.data(), cut), 0), 0u);
    const LineFeature& back = reader.value();
    EXPECT_EQ(back.ref, line.ref);
    EXPECT_EQ(back.kind, 0x34);
    EXPECT_EQ(back.start(), line.start());
    EXPECT_EQ(back.end(), line.end());
    EXPECT_EQ(back.descriptor, line.descriptor);
    EXPECT_FALSE(back.extentRefined);
    EXPECT_FALSE(back.flagB);
    EXPECT_EQ(back.valueA, 31);
    EXPECT_EQ(back.segmentParameters()[0], LineFeature::kUnsetParameter);

    // Cut inside the handle record: the handle is the unset one and kind 0.
    LineFeature before;
    before.kind = 9;
    before.ref = sampleRef();
    LineFeatureSerializer early(before);
    // 20 bytes hold both 8-byte headers and 4 bytes of the handle. The outer record claims 40
    // bytes where 12 are left, so the preset handle and kind must give way to the unset ones.
    EXPECT_EQ(early.deserialize(ByteBuffer::view(bytes.data(), 20), 0), 0u);
    EXPECT_EQ(early.value().ref, FeatureRef());
    EXPECT_EQ(early.value().kind, 0);
}

TEST(FeatureSerializers, OversizedOrShortPayloadStopsTheRead)
{
    // A position record that claims fewer bytes than a position, and one that claims more than a
    // position (the extra bytes are stepped over, never copied into the field).
    Bytes shortRecord;
    appendRefRecord(shortRecord, sampleRef());
    // The payload is one double, 8 bytes, where a position needs 24.
    appendRecord(shortRecord, 1, 1.0);
    PointFeatureSerializer reader;
    EXPECT_EQ(reader.deserialize(ByteBuffer::view(shortRecord.data(), shortRecord.size()), 0),
              0u);
    // The first coordinate stays NaN, so the 8 bytes that were present did not reach the field.
    EXPECT_TRUE(std::isnan(reader.value().position()[0]));

    const PointFeature p = samplePoint();
    Bytes longRecord;
    appendRefRecord(longRecord, p.ref);
    const double wide[5] = {1.0, 2.0, 3.0, 4.0, 5.0};
    appendRecord(longRecord, 1, wide);
    appendRecord(longRecord, 2, p.flag);
    PointFeatureSerializer wideReader;
    // The 0 comes from the records that are absent after tag 2. The wide record itself is
    // accepted, as the two checks below show.
    EXPECT_EQ(wideReader.deserialize(ByteBuffer::view(longRecord.data(), longRecord.size()), 0),
              0u);
    EXPECT_EQ(wideReader.value().position(), (Vector3{1.0, 2.0, 3.0}));
    // The flag can be right only if the reader moved on by the claimed 40 bytes and not by the 24
    // it used.
    EXPECT_EQ(wideReader.value().flag, p.flag);
}

TEST(FeatureSerializers, DamagedInputNeverReadsPastTheEnd)
{
    const Bytes point = kvtest::serializedBytes(PointFeatureSerializer(samplePoint()));
    // The callback runs on the buffers the fuzzer derives from a valid record. A read may succeed
    // or fail there, but it must not report more bytes than the buffer has.
    kvtest::fuzzReader(point, [](const ByteBuffer& bytes) {
        PointFeatureSerializer reader;
        const uint64_t read = reader.deserialize(bytes, 0);
        EXPECT_TRUE(read == 0 || read <= bytes.size());
    });
    const Bytes line = kvtest::serializedBytes(LineFeatureSerializer(sampleLine()));
    kvtest::fuzzReader(line, [](const ByteBuffer& bytes) {
        LineFeatureSerializer reader;
        const uint64_t read = reader.deserialize(bytes, 0);
        EXPECT_TRUE(read == 0 || read <= bytes.size());
        // A read past the source (offset beyond its end) takes nothing.
        EXPECT_EQ(reader.deserialize(bytes, bytes.size() + 8), 0u);
    });
}

} // namespace
