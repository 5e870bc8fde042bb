// The XR wire format: golden bytes of each record, round trips, writers that refuse invalid
// frames or too little room, and readers that refuse totals and counts beyond their bytes.

#include "xr/wire/InternalStateWire.h"

#include "WireFixtures.h"

#include <KV/XRWireFormat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using wiretest::Bytes;
using wiretest::colourFrame;
using wiretest::depthFrame;
using wiretest::written;

// Copies the bytes instead of casting the pointer, as a field in a byte record need not be aligned
// for a uint64_t. The caller must have 8 bytes at `at`, and the value is taken in the host's byte
// order.
uint64_t u64(const uint8_t* at)
{
    uint64_t v;
    std::memcpy(&v, at, 8);
    return v;
}

int32_t i32(const uint8_t* at)
{
    int32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// A successful read moves the cursor behind the record and a refused one leaves it, so the cursor
// is set to the start of a record before each read here.
TEST(XRWireFormat, StringsHaveTheirTotalFirstAndAreReadWithinTheirBytes)
{
    const Bytes bytes = written(std::string("abc"));
    // The total counts its own 8 bytes as well as the text: 8 + 3 = 11.
    const Bytes golden = {11, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
    EXPECT_EQ(bytes, golden);
    std::string text;
    const uint8_t* cursor = bytes.data();
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, bytes.size(), text), 11u);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(cursor, bytes.data() + 11);

    // Too few bytes for the text: nothing read, the cursor stays.
    cursor = bytes.data();
    // A known value goes in first, so that a refused read that cleared or partly filled the text
    // would show.
    text = "kept";
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, 10, text), 0u);
    EXPECT_EQ(cursor, bytes.data());
    EXPECT_EQ(text, "kept");
    // A total below 8 is an empty text; only the low 32 bits of the total count.
    Bytes small = {3, 0, 0, 0, 0, 0, 0, 0};
    cursor = small.data();
    // The size field itself is still consumed, so the result is 8 and not the 3 that the field
    // states.
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, small.size(), text), 8u);
    EXPECT_EQ(text, "");
    // The fifth byte makes the 64-bit total 2^32 + 11. Its low half is 11, so the record reads
    // like any other text of three characters.
    Bytes high = {11, 0, 0, 0, 1, 0, 0, 0, 'x', 'y', 'z'};
    cursor = high.data();
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, high.size(), text), 11u);
    EXPECT_EQ(text, "xyz");
    // A long text is cut to its first 4,096 bytes.
    const Bytes longText = written(std::string(5000, 'q'));
    cursor = longText.data();
    // What is consumed is the size field and the 4,096 bytes kept, not the 5,008 that the whole
    // text would take. The check holds whichever side does the cutting.
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, longText.size(), text), 8u + 4096u);
    EXPECT_EQ(text.size(), 4096u);
    // No room: nothing written.
    uint8_t room[10];
    uint8_t* at = room;
    // The record needs 11 bytes and the room has 10. The writer refuses as a whole rather than
    // writing the size field and part of the text.
    EXPECT_EQ(KV::writeToBufferAndAdvance(std::string("abc"), at, sizeof(room)), 0u);
    EXPECT_EQ(at, room);
    const uint8_t* none = nullptr;
    // A null cursor reads nothing, even when the caller claims 100 bytes behind it.
    EXPECT_EQ(KV::readFromBufferAndAdvance(none, 100, text), 0u);
}

TEST(XRWireFormat, MeshesHaveTheirCountsThenTheirArrays)
{
    float vertices[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    uint32_t indices[6] = {0, 1, 2, 0, 2, 3};
    KV::MeshSharedMemoryContainer mesh;
    mesh.numVertices = 4;
    mesh.vertices = vertices;
    mesh.numIndices = 6;
    mesh.indices = indices;
    // Four counts of 4 bytes, four vertices of three floats and six indices of 4 bytes: 16 + 48 +
    // 24 = 88.
    EXPECT_EQ(mesh.sizeOfContainerInBytes(), 88);
    const Bytes bytes = written(mesh);
    ASSERT_EQ(bytes.size(), 88u);
    EXPECT_EQ(i32(&bytes[0]), 4);
    EXPECT_EQ(i32(&bytes[4]), 0);
    EXPECT_EQ(i32(&bytes[8]), 6);
    EXPECT_EQ(i32(&bytes[12]), 0);
    // The arrays follow the 16 bytes of counts without gaps, so the vertices fill bytes 16 to 63
    // and the indices start at 64. An array with a count of 0 takes no bytes.
    EXPECT_EQ(std::memcmp(&bytes[16], vertices, 48), 0);
    EXPECT_EQ(std::memcmp(&bytes[64], indices, 24), 0);

    // The reader frees what the container owned before.
    KV::MeshSharedMemoryContainer read;
    read.ownsData = true;
    read.numNormals = 1;
    // Allocated with new[], because a container with ownsData set releases its arrays itself. The
    // record read below has no normals, so a count or pointer left over from this array would show
    // in the checks after it.
    read.normals = new float[3]{1, 2, 3};
    const uint8_t* cursor = bytes.data();
    ASSERT_EQ(KV::readFromBufferAndAdvance(cursor, bytes.size(), read), 88u);
    EXPECT_TRUE(read.ownsData);
    EXPECT_EQ(read.numNormals, 0);
    EXPECT_EQ(read.normals, nullptr);
    ASSERT_EQ(read.numVertices, 4);
    EXPECT_EQ(std::memcmp(read.vertices, vertices, 48), 0);
    EXPECT_EQ(std::memcmp(read.indices, indices, 24), 0);
    EXPECT_NE(read.vertices, vertices);

    // Line segments and normals come last, in this order.
    float segments[6] = {1, 2, 3, 4, 5, 6};
    float normals[12] = {};
    KV::MeshSharedMemoryContainer lines;
    lines.numLineSegments = 1;
    lines.lineSegments = segments;
    lines.numVertices = 4;
    lines.vertices = vertices;
    lines.numNormals = 4;
    lines.normals = normals;
    const Bytes lineBytes = written(lines);
    // The 96 bytes are the vertices and the normals, 48 each, and the 24 are one segment of two
    // points with three floats each.
    ASSERT_EQ(lineBytes.size(), 16u + 96u + 24u);
    // Offset 112 is 16 + 48 + 48, so the segments fill the end of the record, behind both the
    // vertices and the normals.
    EXPECT_EQ(std::memcmp(&lineBytes[112], segments, 24), 0);
}

TEST(XRWireFormat, MeshReadersAndWritersRefuseWhatDoesNotAddUp)
{
    float vertices[3] = {1, 2, 3};
    KV::MeshSharedMemoryContainer mesh;
    mesh.numVertices = 1;
    mesh.vertices = vertices;
    const Bytes bytes = written(mesh);
    ASSERT_EQ(bytes.size(), 28u);
    KV::MeshSharedMemoryContainer read;
    const uint8_t* cursor = bytes.data();
    // One vertex makes a record of 16 + 12 = 28 bytes, so 27 is one too few. With 0 bytes not even
    // the counts can be read.
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, 27, read), 0u);
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, 0, read), 0u);
    EXPECT_EQ(cursor, bytes.data());
    struct Counts {
        int32_t v, n, i, s;
    };
    // These counts are laid over a record with just 12 bytes behind its counts. Two are negative.
    // The four largest values need far more than 32 bits can express, so a size summed in 32 bits
    // would wrap. The last two miss by little: counts of 1 and 1 need at least 40 bytes, and four
    // indices need 16 + 16 = 32, where the block has 28.
    const Counts damaged[] = {{-1, 0, 0, 0}, {0, 0, 0, -5}, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF},
                              {1, 1, 0, 0}, {0, 0, 4, 0}};
    for (const Counts& c : damaged) {
        Bytes block(bytes);
        // Relies on the struct being four 32-bit integers without padding, in the order the counts
        // have in the record.
        std::memcpy(block.data(), &c, 16);
        cursor = block.data();
        EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, block.size(), read), 0u) << c.v << " " << c.i;
    }
    // A count without its array, or a negative count, writes nothing.
    KV::MeshSharedMemoryContainer broken;
    broken.numIndices = 3;
    uint8_t room[64];
    uint8_t* at = room;
    EXPECT_EQ(KV::writeToBufferAndAdvance(broken, at, sizeof(room)), 0u);
    broken.numIndices = -3;
    EXPECT_EQ(KV::writeToBufferAndAdvance(broken, at, sizeof(room)), 0u);
    // The size is signed and -1 stands for a mesh that has none. Converted to an unsigned length
    // it would become enormous, so test the sign before using it as one.
    EXPECT_EQ(broken.sizeOfContainerInBytes(), -1);
    // The array has 64 bytes, but the room passed in is what counts, and 27 is one less than this
    // mesh needs.
    EXPECT_EQ(KV::writeToBufferAndAdvance(mesh, at, 27), 0u);
    EXPECT_EQ(at, room);
}

TEST(XRWireFormat, PredictionsCarryTheirValidityPoseAndStateTime)
{
    KV::PredictionContainer predictions;
    predictions.predictions.resize(3);
    for (int i = 0; i < 3; ++i) {
        KV::TrackerPrediction& p = predictions.predictions[size_t(i)];
        p.isValid = i != 1;
        p.pose = KV::Matrix4::identity();
        p.pose.m[12] = float(i);
        p.stateTime = 10.0 + i;
        p.timeSinceReference1 = 1.0; // not carried
    }
    // An upper bound for sizing a buffer, 16 + 3 * 160 = 496, and not the size written, which is
    // 235 below.
    EXPECT_EQ(KV::PredictionContainer::maxSizeOfContainerInBytes(predictions.predictions), 16u + 480u);
    const Bytes bytes = written(predictions);
    // A 16-byte header holds the total and the count. Each prediction then takes 73 bytes: 1 for
    // its validity, 64 for the pose and 8 for the state time, so 16 + 3 * 73 = 235.
    ASSERT_EQ(bytes.size(), 235u);
    EXPECT_EQ(u64(&bytes[0]), 235u);
    EXPECT_EQ(u64(&bytes[8]), 3u);
    EXPECT_EQ(bytes[16], 1);
    EXPECT_EQ(bytes[16 + 73], 0);
    float translation;
    // Skips the header, two predictions and the validity byte, then 12 floats of the pose to reach
    // m[12]: 16 + 146 + 1 + 48 = 211. Nothing is padded to an alignment, so the value has to be
    // copied out.
    std::memcpy(&translation, &bytes[16 + 73 * 2 + 1 + 48], 4);
    EXPECT_EQ(translation, 2.f);
    double time;
    // In the second prediction the time lies behind 1 + 64 bytes, at 16 + 73 + 65 = 154. It was
    // set to 10 + 1.
    std::memcpy(&time, &bytes[16 + 73 + 65], 8);
    EXPECT_EQ(time, 11.0);

    KV::PredictionContainer read;
    const uint8_t* cursor = bytes.data();
    ASSERT_EQ(KV::readFromBufferAndAdvance(cursor, bytes.size(), read), 235u);
    ASSERT_EQ(read.predictions.size(), 3u);
    EXPECT_FALSE(read.predictions[1].isValid);
    EXPECT_EQ(read.predictions[2].pose.m[12], 2.f);
    EXPECT_EQ(read.predictions[2].stateTime, 12.0);
    // The writer's side had 1.0 here. NaN after the read shows that a field the record does not
    // carry is marked as unknown instead of getting a plausible number.
    EXPECT_TRUE(std::isnan(read.predictions[2].timeSinceReference1));
    EXPECT_TRUE(std::isnan(read.predictions[0].motionVector1[0]));

    // Short bytes, a count the bytes cannot hold, a total that disagrees with the count.
    cursor = bytes.data();
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, 234, read), 0u);
    EXPECT_EQ(cursor, bytes.data());
    // Four predictions would need 16 + 4 * 73 = 308 bytes. For the other two counts the product
    // with 73 does not fit in 64 bits, so a reader that multiplied before comparing would be
    // checking a wrapped number.
    for (const uint64_t count : {uint64_t(4), ~uint64_t(0), uint64_t(1) << 60}) {
        Bytes block(bytes);
        std::memcpy(&block[8], &count, 8);
        cursor = block.data();
        EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, block.size(), read), 0u) << count;
    }
    Bytes wrongTotal(bytes);
    // The total drops from 235 to 200. That lies within the bytes available, so it is the
    // comparison with the count of 3 that has to refuse it.
    wrongTotal[0] = 200;
    cursor = wrongTotal.data();
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, wrongTotal.size(), read), 0u);
}

TEST(XRWireFormat, FixedRecordsTravelRaw)
{
    KV::OpenVRTrackingStatus status;
    status.status = 42;
    KV::PerformanceMetrics metrics;
    metrics.trackingFps = 30.f;
    metrics.trackerValue = 9;
    KV::PontraEngineInternalState state;
    state.sampleTime() = 3.25;
    const Bytes s = written(status), m = written(metrics), i = written(state);
    // These records have a fixed size and no total in front, so a change to the layout of one of
    // them changes the wire format and shows here or at the offsets checked below.
    ASSERT_EQ(s.size(), 352u);
    ASSERT_EQ(m.size(), 72u);
    ASSERT_EQ(i.size(), 1232u);
    EXPECT_EQ(i32(&s[336]), 42);
    EXPECT_EQ(i32(&m[12]), 9);
    EXPECT_EQ(std::memcmp(i.data(), state.data(), 1232), 0);
    KV::OpenVRTrackingStatus status2;
    KV::PerformanceMetrics metrics2;
    KV::PontraEngineInternalState state2;
    const uint8_t* cursor = s.data();
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, s.size(), status2), 352u);
    EXPECT_EQ(status2.status, 42);
    cursor = m.data();
    // One byte short is refused and the cursor stays, which the next read relies on: it starts
    // from the same place.
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, 71, metrics2), 0u);
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, 72, metrics2), 72u);
    EXPECT_EQ(metrics2.trackingFps, 30.f);
    cursor = i.data();
    EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, i.size(), state2), 1232u);
    EXPECT_EQ(state2.sampleTime(), 3.25);
}

TEST(XRWireFormat, FrameContainersRoundTripAndRefuseInvalidFramesAndShortBytes)
{
    KV::ColorFrameContainer colour;
    colour.colorFrame = colourFrame(16, 8, 2.5);
    colour.matrix = KV::Matrix4::identity();
    const Bytes bytes = written(colour, KV::OwnImage);
    EXPECT_EQ(u64(bytes.data()), bytes.size());
    // Called with no destination and no room, the frame's serializer returns the size it needs.
    // The container adds 72 bytes to it: its 8-byte total and the 64 bytes of the matrix.
    EXPECT_EQ(bytes.size(), colour.colorFrame.serializeToSharedMemory(nullptr, 0, KV::OwnImage) + 72);
    for (const KV::Ownership ownership : {KV::CopyPixels, KV::BorrowPixels}) {
        KV::ColorFrameContainer read;
        const uint8_t* cursor = bytes.data();
        ASSERT_EQ(KV::readFromBufferAndAdvance(cursor, bytes.size(), read, ownership), bytes.size());
        ASSERT_TRUE(read.colorFrame.isValid());
        EXPECT_EQ(read.colorFrame.width(), 16);
        EXPECT_EQ(read.colorFrame.presentationTimestamp(), 2.5);
        EXPECT_EQ(std::memcmp(read.colorFrame.yData(), colour.colorFrame.yData(), 128), 0);
        EXPECT_FALSE(read.matrix.hasNan());
        // Borrowed pixels point into the record itself, so those bytes must outlive the frame.
        // Copied pixels must lie outside it. The address range tells the two apart, where
        // comparing contents could not.
        const bool borrowed = read.colorFrame.yData() >= bytes.data() && read.colorFrame.yData() < bytes.data() + bytes.size();
        EXPECT_EQ(borrowed, ownership == KV::BorrowPixels);
        // Short bytes, and totals below the header or beyond the bytes.
        cursor = bytes.data();
        EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, bytes.size() - 1, read, ownership), 0u);
        EXPECT_EQ(cursor, bytes.data());
        // 71 is one below the 72 bytes the container itself takes, and the size plus one is the
        // smallest total beyond the bytes. The largest value would wrap if anything were added to
        // it before the comparison.
        for (const uint64_t total : {uint64_t(0), uint64_t(71), uint64_t(bytes.size() + 1), ~uint64_t(0)}) {
            Bytes block(bytes);
            std::memcpy(block.data(), &total, 8);
            cursor = block.data();
            EXPECT_EQ(KV::readFromBufferAndAdvance(cursor, block.size(), read, ownership), 0u) << total;
        }
    }

    // An invalid frame writes nothing, the cursor unmoved; so does one without room.
    KV::ColorFrameContainer invalid;
    uint8_t room[256];
    uint8_t* at = room;
    EXPECT_EQ(KV::writeToBufferAndAdvance(invalid, at, sizeof(room), KV::OwnImage), 0u);
    at = nullptr;
    // Although a null cursor makes the raw helpers count without writing, an invalid frame still
    // gives 0 here and not a size.
    EXPECT_EQ(KV::writeToBufferAndAdvance(invalid, at, 0, KV::OwnImage), 0u);
    at = room;
    EXPECT_EQ(KV::writeToBufferAndAdvance(colour, at, sizeof(room), KV::OwnImage), 0u);
    EXPECT_EQ(at, room);

    KV::DepthFrameContainer depth;
    depth.depthFrame = depthFrame(8, 6);
    // Four bytes of float for each pixel plus a fixed allowance: 192 + 1024 = 1216, an upper bound
    // like the one for predictions.
    EXPECT_EQ(KV::DepthFrameContainer::maxSizeOfContainerInBytes(depth.depthFrame), 8u * 6u * 4u + 1024u);
    const Bytes depthBytes = written(depth, KV::OwnImage);
    EXPECT_EQ(u64(depthBytes.data()), depthBytes.size());
    KV::DepthFrameContainer depthRead;
    const uint8_t* cursor = depthBytes.data();
    ASSERT_EQ(KV::readFromBufferAndAdvance(cursor, depthBytes.size(), depthRead, KV::CopyPixels), depthBytes.size());
    // This is the last pixel of the 8 by 6 frame, so its value of 1057 shows that the depth data
    // arrived to its end.
    EXPECT_EQ(depthRead.depthFrame(7, 5), 1000.f + 7 + 50);
    EXPECT_EQ(depthRead.depthFrame.timestamp(), 4.5);
    KV::DepthFrameContainer invalidDepth;
    at = room;
    EXPECT_EQ(KV::writeToBufferAndAdvance(invalidDepth, at, sizeof(room), KV::OwnImage), 0u);
    EXPECT_EQ(at, room);

    // The multi-camera container needs cameras 0 and 1.
    KV::MultiColorFrameContainer multi;
    at = room;
    EXPECT_EQ(KV::writeToBufferAndAdvance(multi, at, sizeof(room), 0, 2, KV::OwnImage), 0u);
    EXPECT_EQ(at, room);
}

TEST(XRWireFormat, RawHelpersCopyOrOnlyCount)
{
    const uint32_t value = 0xA1B2C3D4;
    uint8_t* none = nullptr;
    EXPECT_EQ(KV::writeRawDataAndAdvance(none, &value, 4), 4u);
    // The cursor must stay null while counting. Moved to address 4, it would look like a real
    // destination to the next call of the same pass.
    EXPECT_EQ(none, nullptr);
    uint8_t bytes[4];
    uint8_t* at = bytes;
    EXPECT_EQ(KV::writeRawDataAndAdvance(at, &value, 4), 4u);
    EXPECT_EQ(at, bytes + 4);
    uint32_t back = 0;
    const uint8_t* cursor = bytes;
    EXPECT_EQ(KV::readRawDataAndAdvance(cursor, &back, 4), 4u);
    EXPECT_EQ(back, value);
    // The round trip above would pass in any byte order. This check pins the order on the wire,
    // with the lowest byte of 0xA1B2C3D4 first.
    EXPECT_EQ(bytes[0], 0xD4) << "little-endian";
}

} // namespace
