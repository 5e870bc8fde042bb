// The frame record and the camera record: which tags a single-camera and a multi-camera frame
// write, the codes stored as one byte, what is rebuilt on reading (inverse pose, second camera
// pose, grid cells, descriptor index, owner links), optional and required records, and
// serializedSize against the bytes written.

#include "slam/records/FrameSerializer.h"

#include "base/serialization/ContainerSerializers.h"
#include "slam/records/FrameImageDataSerializer.h"
#include "slam_record_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using slamtest::Bytes;
using bv::slam::Frame;
using bv::slam::FrameImageData;
using bv::slam::KeypointSet;
using slamtest::Record;
using slamtest::bytesOf;
using slamtest::cameraRecord;
using slamtest::cutBefore;
using slamtest::hasTag;
using slamtest::multiCameraFrame;
using slamtest::payloadOf;
using slamtest::recordsOf;
using slamtest::singleCameraFrame;
using slamtest::tagsOf;
using slamtest::viewOf;
using slamtest::withoutTag;
using bv::slam::FrameSerializer;
using bv::slam::ImageDataSerializer;
using CameraVector = VectorSerializer<FrameImageData, ImageDataSerializer>;

Bytes frameBytes(const Frame& frame) { return bytesOf(FrameSerializer(frame)); }

// Reads a frame record; the result and the frame read.
std::pair<uint64_t, Frame> readFrame(const Bytes& bytes)
{
    FrameSerializer reader;
    const uint64_t result = reader.deserialize(viewOf(bytes), 0);
    return {result, reader.takeValue()};
}

bool samePose(const Pose3d& a, const Pose3d& b, double tolerance)
{
    for (int i = 0; i < 12; ++i)
        if (!(std::abs(a.m[i] - b.m[i]) <= tolerance))
            return false;
    return true;
}

TEST(FrameRecord, SingleAndMultiCameraFramesWriteTheirOwnTags)
{
    const auto single = singleCameraFrame({1, 5}, 60, true);
    const Bytes singleBytes = frameBytes(*single);
    EXPECT_EQ(tagsOf(singleBytes),
              (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     19, 20, 17, 18, 21, 22, 23, 24, 25, 26, 28}));
    EXPECT_EQ(FrameSerializer(*single).serializedSize(), singleBytes.size());

    const auto multi = multiCameraFrame({1, 6}, 3);
    const Bytes multiBytes = frameBytes(*multi);
    EXPECT_EQ(tagsOf(multiBytes),
              (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     19, 20, 17, 18, 25, 26, 27, 28}));
    EXPECT_EQ(FrameSerializer(*multi).serializedSize(), multiBytes.size());

    // Read back, the multi-camera frame has cleared frame-level sets, no segments, the empty
    // grid, and camera records that name it as their owner.
    FrameSerializer reader;
    reader.setValue(*single); // stale frame-level values to be cleared
    ASSERT_EQ(reader.deserialize(viewOf(multiBytes), 0), multiBytes.size());
    const Frame& read = reader.value();
    EXPECT_TRUE(read.detectedKeypoints.empty() && read.griddedKeypoints.empty());
    EXPECT_FALSE(read.detectedKeypoints.descriptorIndex);
    EXPECT_TRUE(read.lineSegments.empty() && read.lineSegmentDepths.empty());
    EXPECT_EQ(read.featureGrid.cols(), 0);
    ASSERT_EQ(read.cameras.size(), 3u);
    for (const FrameImageData& camera : read.cameras)
        EXPECT_EQ(camera.owner, &read);
    const Frame moved = reader.takeValue();
    for (const FrameImageData& camera : moved.cameras)
        EXPECT_EQ(camera.owner, &moved);
}

TEST(FrameRecord, ReadingRestoresMembersAndRebuildsDerivedValues)
{
    auto frame = singleCameraFrame({2, 7}, 80, true);
    frame->featureGrid.build(19, 17, {0, 0}, {640, 480}, frame->detectedKeypoints.keypoints);
    const Bytes bytes = frameBytes(*frame);
    const auto [result, read] = readFrame(bytes);
    ASSERT_EQ(result, bytes.size());

    EXPECT_EQ(read.id, frame->id);
    EXPECT_EQ(read.cameraKind, 2);
    EXPECT_EQ(read.keyframeStatus, 2);
    EXPECT_EQ(read.primaryIntrinsics.fx, 500.0f);
    EXPECT_EQ(read.secondaryIntrinsics.width, 640);
    EXPECT_EQ(read.auxRecord.values[0], 6.0f);
    EXPECT_TRUE(samePose(read.pose, frame->pose, 1e-12));
    EXPECT_TRUE(samePose(read.inversePose, read.pose.inversed(), 0.0));
    // The second camera's pose comes from the extrinsics: 6 cm along x.
    EXPECT_NEAR(read.secondaryFromPrimary.m[9], 0.06, 1e-7);
    EXPECT_NEAR(read.secondaryFromPrimary.m[0], 1.0, 1e-7);
    EXPECT_EQ(read.linearVelocity, frame->linearVelocity);
    EXPECT_EQ(read.angularVelocity, frame->angularVelocity);
    EXPECT_EQ(read.imuBiases.gravity, frame->imuBiases.gravity);
    EXPECT_EQ(read.gravityDirection, frame->gravityDirection);
    EXPECT_EQ(read.pointFeatureCount, 4);
    EXPECT_EQ(read.lineFeatureCount, 2);
    EXPECT_TRUE(read.stateFlagA);
    EXPECT_FALSE(read.stateFlagB);
    EXPECT_EQ(read.windowFactorCount, 17);
    ASSERT_EQ(read.pointFeatures.size(), 4u);
    EXPECT_EQ(read.pointFeatures[3].ref, frame->pointFeatures[3].ref);
    ASSERT_EQ(read.lineFeatures.size(), 2u);
    EXPECT_EQ(read.lineFeatures[1].end(), frame->lineFeatures[1].end());
    EXPECT_EQ(read.levelScales, frame->levelScales);
    EXPECT_EQ(read.inputMotion.timestamp, 12.5);
    EXPECT_EQ(read.inputMotion.linearVelocity, frame->inputMotion.linearVelocity);
    ASSERT_EQ(read.lineSegments.size(), 3u);
    EXPECT_TRUE(read.lineSegments[0].sideData);
    EXPECT_FALSE(read.lineSegments[1].sideData);
    EXPECT_EQ(read.lineSegmentDepths.size(), 3u);
    EXPECT_EQ(read.detectedKeypoints.keypoints.size(), 80u);
    EXPECT_EQ(read.griddedKeypoints.keypoints.size(), 40u);
    ASSERT_TRUE(read.detectedKeypoints.descriptorIndex);
    EXPECT_EQ(read.detectedKeypoints.descriptorIndex->multiProbeLevel(), 2u);
    EXPECT_FALSE(read.griddedKeypoints.descriptorIndex);
    // The grid's cells come from the detected keypoints.
    EXPECT_EQ(read.featureGrid.cols(), frame->featureGrid.cols());
    EXPECT_EQ(read.featureGrid.rows(), frame->featureGrid.rows());
    for (int32_t x = 0; x < read.featureGrid.cols(); ++x)
        for (int32_t y = 0; y < read.featureGrid.rows(); ++y)
            EXPECT_EQ(read.featureGrid.cell(x, y).size(), frame->featureGrid.cell(x, y).size());
    // Not stored: images, listeners, the estimate block keep the reader's (default) values.
    EXPECT_FALSE(read.primaryImage || read.poseListeners);
    EXPECT_TRUE(std::isnan(read.estimateBlock.values[0]));

    const Bytes again = frameBytes(read);
    ASSERT_EQ(again.size(), bytes.size());
    for (size_t i = 0; i < bytes.size(); ++i)
        ASSERT_EQ(again[i], bytes[i]) << "at " << i;
}

TEST(FrameRecord, CodesGridAndExtrinsicsCornerCases)
{
    auto frame = singleCameraFrame({2, 8}, 30, false);
    frame->cameraKind = 258;
    frame->keyframeStatus = 255;
    frame->featureGrid.build(20, 20, {0, 0}, {640, 480}, frame->detectedKeypoints.keypoints);
    Bytes bytes = frameBytes(*frame);
    // Rewrite the stored grid's cell width to 19.7.
    bv::slam::StoredGrid grid = bv::slam::storedGrid(frame->featureGrid);
    grid.values[0] = 19.7f;
    const auto gridRecord = recordsOf(bytes.data(), bytes.size());
    for (const Record& r : gridRecord)
        if (r.tag == 24)
            std::memcpy(bytes.data() + r.offset + 8, &grid, sizeof(grid));
    EXPECT_EQ(payloadOf(bytes, 1), Bytes{2});
    EXPECT_EQ(payloadOf(bytes, 2), Bytes{0xFF});

    const auto [result, read] = readFrame(bytes);
    ASSERT_EQ(result, bytes.size());
    EXPECT_EQ(read.cameraKind, 2);
    EXPECT_EQ(read.keyframeStatus, -1);
    EXPECT_EQ(read.featureGrid.cellWidth(), 19.0f);
    EXPECT_EQ(read.featureGrid.cols(), 34); // ceil(640 / 19)

    // Stored grids that would ask for too many cells, or hold values no cell size can take,
    // leave the grid empty without failing the frame.
    const float nan = bv::slam::kNaNf;
    const bv::slam::StoredGrid refused[] = {{{1, 1, 0, 0, 1e6f, 1e6f}},
                                            {{3e9f, 20, 0, 0, 640, 480}},
                                            {{-5, 20, 0, 0, 640, 480}},
                                            {{nan, 20, 0, 0, 640, 480}},
                                            {{20, 20, 0, 0, nan, 480}}};
    for (const bv::slam::StoredGrid& stored : refused) {
        Bytes edited = bytes;
        for (const Record& r : recordsOf(edited.data(), edited.size()))
            if (r.tag == 24)
                std::memcpy(edited.data() + r.offset + 8, &stored, sizeof(stored));
        const auto [refusedResult, refusedFrame] = readFrame(edited);
        EXPECT_EQ(refusedResult, edited.size());
        EXPECT_EQ(refusedFrame.featureGrid.cols(), 0);
        EXPECT_EQ(refusedFrame.featureGrid.reservedCells(), 0u);
    }

    // Unset extrinsics: no second camera pose.
    frame->secondaryExtrinsics = bv::slam::kNaNExtrinsics;
    const auto [unsetResult, unset] = readFrame(frameBytes(*frame));
    ASSERT_NE(unsetResult, 0u);
    EXPECT_TRUE(unset.secondaryFromPrimary.hasNaN());
}

TEST(FrameRecord, OptionalAndRequiredRecords)
{
    const auto frame = singleCameraFrame({4, 1}, 20, true);
    const Bytes bytes = frameBytes(*frame);
    struct Case {
        const char* name;
        Bytes bytes;
        bool reads;
    } cases[] = {
        {"without tag 8", withoutTag(bytes, 8), true},
        {"without tag 9", withoutTag(bytes, 9), false},
        {"ending after tag 20", cutBefore(bytes, 17), false},
        {"ending after tag 18", cutBefore(bytes, 21), true},
        {"without tag 25", withoutTag(bytes, 25), true},
        {"without tag 28", withoutTag(bytes, 28), true},
        {"without tag 7", withoutTag(bytes, 7), false},
        {"without tag 0", withoutTag(bytes, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameSerializer reader;
        const uint64_t result = reader.deserialize(viewOf(c.bytes), 0);
        EXPECT_EQ(result, c.reads ? c.bytes.size() : 0u);
    }
    // Ending after tag 18: cleared sets, empty segments and grid, no cameras.
    FrameSerializer reader;
    reader.setValue(*frame);
    ASSERT_NE(reader.deserialize(viewOf(cutBefore(bytes, 21)), 0), 0u);
    EXPECT_TRUE(reader.value().detectedKeypoints.empty());
    EXPECT_FALSE(reader.value().detectedKeypoints.descriptorIndex);
    EXPECT_TRUE(reader.value().lineSegments.empty());
    EXPECT_EQ(reader.value().featureGrid.cols(), 0);
    // Without tag 25 the held scale factors stay.
    EXPECT_EQ(reader.value().levelScales, frame->levelScales);
}

TEST(FrameRecord, DepthMetadataOfAFrameWithoutDepthReadsAsUnset)
{
    // A default frame's depth metadata is written but refused by its own reader; the frame
    // still loads, with unset depth metadata.
    Frame frame;
    frame.id = {0, 1};
    const Bytes bytes = frameBytes(frame);
    EXPECT_EQ(FrameSerializer(frame).serializedSize(), bytes.size());
    const auto [result, read] = readFrame(bytes);
    EXPECT_EQ(result, bytes.size());
    EXPECT_EQ(read.id, frame.id);
    EXPECT_EQ(frameBytes(read), bytes);
}

// Live counts and free-slot lists that disagree with the slots the record holds: the map's
// exports size their output by the counts and adding a feature reuses the free entries as slot
// indices, so such a frame is refused.
TEST(FrameRecord, CountsAndFreeSlotsMustAgreeWithTheSlots)
{
    const struct {
        const char* name;
        int64_t pointCount;
        std::vector<int32_t> freePoints;
        int64_t lineCount;
        std::vector<int32_t> freeLines;
        bool reads;
    } cases[] = {
        {"as written", 4, {}, 2, {}, true},
        {"a freed slot of each kind", 3, {1}, 1, {0}, true},
        {"every slot free", 0, {3, 0, 2, 1}, 0, {1, 0}, true},
        {"more points than slots", 5, {}, 2, {}, false},
        {"a forged point count", int64_t(1) << 40, {}, 2, {}, false},
        {"a negative point count", -1, {}, 2, {}, false},
        {"fewer points than live slots", 3, {}, 2, {}, false},
        {"more lines than slots", 4, {}, 3, {}, false},
        {"a forged line count", 4, {}, int64_t(1) << 40, {}, false},
        {"a free slot beyond the slots", 3, {4}, 2, {}, false},
        {"a negative free slot", 3, {-1}, 2, {}, false},
        {"a free slot twice", 2, {1, 1}, 2, {}, false},
        {"more free slots than slots", 0, {0, 1, 2, 3, 0}, 2, {}, false},
        {"a free line slot beyond the slots", 4, {}, 1, {2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto frame = singleCameraFrame({3, 9}, 20, false);
        frame->pointFeatureCount = c.pointCount;
        frame->freePointSlots = c.freePoints;
        frame->lineFeatureCount = c.lineCount;
        frame->freeLineSlots = c.freeLines;
        const Bytes bytes = frameBytes(*frame);
        const auto [result, read] = readFrame(bytes);
        EXPECT_EQ(result, c.reads ? bytes.size() : 0u);
        if (c.reads) {
            EXPECT_EQ(read.pointFeatureCount, c.pointCount);
            EXPECT_EQ(read.freePointSlots, c.freePoints);
            EXPECT_EQ(read.lineFeatureCount, c.lineCount);
            EXPECT_EQ(read.freeLineSlots, c.freeLines);
        }
    }
}

TEST(CameraRecord, OptionalPosesAndGrid)
{
    FrameImageData camera = cameraRecord({5, 5}, 1, 30);
    camera.cameraKind = 3;
    camera.cameraRole = 0;
    Bytes bytes = bytesOf(ImageDataSerializer(camera));
    EXPECT_EQ(ImageDataSerializer(camera).serializedSize(), bytes.size());
    EXPECT_EQ(tagsOf(bytes), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                    14, 15, 16, 17}));
    ImageDataSerializer reader;
    ASSERT_EQ(reader.deserialize(viewOf(bytes), 0), bytes.size());
    EXPECT_EQ(reader.value().cameraKind, 3);
    EXPECT_EQ(reader.value().cameraRole, 0);
    EXPECT_EQ(reader.value().cameraIndex, 1);
    EXPECT_TRUE(samePose(reader.value().inverseCameraPose, camera.cameraPose.inversed(), 1e-12));
    EXPECT_EQ(reader.value().featureGrid.cols(), camera.featureGrid.cols());
    EXPECT_EQ(reader.value().featureGrid.cell(0, 0).size(), camera.featureGrid.cell(0, 0).size());
    EXPECT_EQ(bytesOf(ImageDataSerializer(reader.value())), bytes);

    // A NaN in the world pose: no tag 10, NaN pose and inverse. No keypoints and no grid: no
    // tag 15, the empty grid. A flag of 255 reads back as -1.
    camera.cameraPose.m[4] = bv::slam::kNaN;
    camera.detectedKeypoints = KeypointSet();
    camera.featureGrid = bv::slam::FeatureGrid();
    camera.cameraRole = 255;
    bytes = bytesOf(ImageDataSerializer(camera));
    EXPECT_EQ(ImageDataSerializer(camera).serializedSize(), bytes.size());
    EXPECT_FALSE(hasTag(bytes, 10));
    EXPECT_FALSE(hasTag(bytes, 15));
    ImageDataSerializer second;
    ASSERT_EQ(second.deserialize(viewOf(bytes), 0), bytes.size());
    EXPECT_TRUE(second.value().cameraPose.hasNaN());
    EXPECT_TRUE(second.value().inverseCameraPose.hasNaN());
    EXPECT_EQ(second.value().featureGrid.cols(), 0);
    EXPECT_EQ(second.value().cameraRole, -1);

    // A record ending after tag 16 fails.
    ImageDataSerializer cut;
    EXPECT_EQ(cut.deserialize(viewOf(cutBefore(bytes, 17)), 0), 0u);
}

TEST(CameraRecord, AnElementWithoutSegmentsDoesNotInheritThePreviousOnes)
{
    const std::vector<FrameImageData> cameras = {cameraRecord({6, 1}, 0, 10),
                                                 cameraRecord({6, 1}, 1, 10)};
    const Bytes bytes = bytesOf(CameraVector(cameras));
    // Rebuild the vector with the second record's tag 14 left out.
    const auto records = recordsOf(bytes.data(), bytes.size());
    ASSERT_EQ(records.size(), 3u);
    const Record& second = records[2];
    const Bytes secondPayload(bytes.begin() + long(second.offset + 8),
                              bytes.begin() + long(second.offset + 8 + second.length));
    const Bytes stripped = withoutTag(secondPayload, 14);
    Bytes edited(bytes.begin(), bytes.begin() + long(second.offset + 4));
    const uint32_t length = uint32_t(stripped.size());
    edited.insert(edited.end(), reinterpret_cast<const uint8_t*>(&length),
                  reinterpret_cast<const uint8_t*>(&length) + 4);
    edited.insert(edited.end(), stripped.begin(), stripped.end());

    CameraVector reader;
    ASSERT_EQ(reader.deserialize(viewOf(edited), 0), edited.size());
    ASSERT_EQ(reader.value().size(), 2u);
    EXPECT_EQ(reader.value()[0].lineSegments.size(), 1u);
    EXPECT_TRUE(reader.value()[1].lineSegments.empty());
    EXPECT_TRUE(reader.value()[1].lineSegmentDepths.empty());
}

} // namespace
