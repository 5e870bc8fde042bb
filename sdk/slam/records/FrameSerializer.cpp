/*
 * Writes one SLAM frame as a run of tagged records and reads it back into the held frame. The
 * size, write and read methods walk the same sequence, so a record added or moved in one has to
 * change in the other two. Sizing and writing branch on whether the frame has camera records:
 * without them its own keypoints, line segments and grid go out, with them the camera vector does.
 * Reading takes the required part first, checks the slot bookkeeping, then takes the optional
 * records, deriving poses and grid cells from what it has read.
 */
#include "slam/records/FrameSerializer.h"

#include "base/serialization/ContainerSerializers.h"
#include "frames/depth/DepthMetadataSerializers.h"
#include "slam/records/FeatureSerializers.h"
#include "slam/records/FrameElementSerializers.h"
#include "slam/records/FrameImageDataSerializer.h"
#include "slam/records/FrameRecordParts.h"
#include "slam/records/KeypointSetSerializer.h"
#include "slam/records/RecordReading.h"

#include <vector>

namespace bv {
namespace slam {

namespace {

// These numbers are part of the stored record, so changing one would make existing records
// unreadable. They do not give the order of writing: the free-slot lists 19 and 20 go out before
// the feature vectors 17 and 18.
enum FrameTag : uint32_t {
    kFrameIdTag = 0,
    kCameraKindTag = 1,
    kKeyframeStatusTag = 2,
    kPrimaryMetadataTag = 3,
    kSecondaryMetadataTag = 4,
    kPrimaryIntrinsicsTag = 5,
    kSecondaryIntrinsicsTag = 6,
    kDepthMetadataTag = 7,
    kAuxRecordTag = 8,
    kExtrinsicsTag = 9,
    kPoseTag = 10,
    kMotionTag = 11,
    kGravityTag = 12,
    kPointCountTag = 13,
    kLineCountTag = 14,
    kFlagATag = 15,
    kFlagBTag = 16,
    kPointFeaturesTag = 17,
    kLineFeaturesTag = 18,
    kFreePointSlotsTag = 19,
    kFreeLineSlotsTag = 20,
    kDetectedKeypointsTag = 21,
    kGriddedKeypointsTag = 22,
    kLineSegmentsTag = 23,
    kGridTag = 24,
    kLevelScalesTag = 25,
    kMotionPredictionTag = 26,
    kCamerasTag = 27,
    kWindowFactorCountTag = 28,
};

using PointFeatureVectorSerializer = VectorSerializer<PointFeature, PointFeatureSerializer>;
using LineFeatureVectorSerializer = VectorSerializer<LineFeature, LineFeatureSerializer>;
using CameraVectorSerializer = VectorSerializer<FrameImageData, ImageDataSerializer>;

// Velocities and biases as stored: linear velocity, angular velocity, gyroscope bias,
// accelerometer bias, gravity.
struct StoredMotion {
    // Written as one raw value, so the order of the five entries is part of the stored format.
    // storedMotion and assignMotion have to use the same indices, such as 2 for the gyroscope
    // bias.
    Vector3 values[5];
};

StoredMotion storedMotion(const Frame& f)
{
    return StoredMotion{{f.linearVelocity, f.angularVelocity, f.imuBiases.gyroBias,
                         f.imuBiases.accelBias, f.imuBiases.gravity}};
}

void assignMotion(Frame& f, const StoredMotion& m)
{
    f.linearVelocity = m.values[0];
    f.angularVelocity = m.values[1];
    f.imuBiases.gyroBias = m.values[2];
    f.imuBiases.accelBias = m.values[3];
    f.imuBiases.gravity = m.values[4];
}

// Asks a temporary serializer S for the size of the value's content and adds the header of the
// record that wraps it.
template <typename S, typename T>
uint64_t nestedSize(const T& value)
{
    S serializer;
    serializer.setValue(value);
    return kRecordHeaderSize + serializer.serializedSize();
}

// Size of a raw array record: three int32_t free slots take 12 bytes after the header, and an
// empty vector still costs the header.
template <typename T>
uint64_t arraySize(const std::vector<T>& values)
{
    return kRecordHeaderSize + values.size() * sizeof(T);
}

// Joins the segments and their endpoint depths, which share record 23; deserialize splits them
// again.
LineSegmentSet lineSegmentSet(const Frame& f)
{
    return LineSegmentSet{f.lineSegments, f.lineSegmentDepths};
}

// True when a frame's live count and free-slot list agree with the slots it holds: every free
// entry names a slot of its own, once, and the live count is the slots that are not free. The
// map's queries and exports size their output by these counts, and adding a feature reuses the
// free entries as slot indices, so a record that claims otherwise is refused.
bool slotsAgree(int64_t liveCount, size_t slotCount, const std::vector<int32_t>& freeSlots)
{
    // The size test comes first so that the unsigned subtraction cannot wrap, and the sign test
    // precedes the cast. Five slots with the free entries {1, 3} need a live count of 3.
    if (freeSlots.size() > slotCount || liveCount < 0 ||
        uint64_t(liveCount) != slotCount - freeSlots.size())
        return false;
    std::vector<bool> taken(slotCount, false);
    for (const int32_t slot : freeSlots) {
        // With the free list {1, 1} the second entry finds its slot taken and the list is refused.
        // The range tests have to precede the index into taken.
        if (slot < 0 || size_t(slot) >= slotCount || taken[size_t(slot)])
            return false;
        taken[size_t(slot)] = true;
    }
    return true;
}

} // namespace

// Adds up, header by header, what serialize writes; serialize reserves buffer space from this sum
// before its first record.
uint64_t FrameSerializer::serializedSize() const
{
    const Frame& f = m_value;
    constexpr uint64_t h = kRecordHeaderSize;
    uint64_t size = (h + FrameIdSerializer::kFixedSerializedSize) + 2 * (h + 1) +
                    2 * records::metadataRecordSize() + 2 * records::intrinsicsRecordSize() +
                    (h + DepthImageMetadataSerializer::kSerializedSize) + (h + sizeof(AuxRecord)) +
                    records::extrinsicsRecordSize() + (h + PoseSerializer::kFixedSerializedSize) +
                    (h + sizeof(StoredMotion)) + (h + sizeof(Vector3)) +
                    2 * (h + sizeof(uint64_t)) + 2 * (h + 1) + arraySize(f.freePointSlots) +
                    arraySize(f.freeLineSlots);
    size += nestedSize<PointFeatureVectorSerializer>(f.pointFeatures) +
            nestedSize<LineFeatureVectorSerializer>(f.lineFeatures);
    if (f.cameras.empty()) {
        size += nestedSize<KeypointSetSerializer>(f.detectedKeypoints) +
                nestedSize<KeypointSetSerializer>(f.griddedKeypoints) +
                nestedSize<LineSegmentSetSerializer>(lineSegmentSet(f)) + h + sizeof(StoredGrid);
    }
    size += arraySize(f.levelScales) + h + FrameMotionPredictionSerializer::kFixedSerializedSize;
    if (!f.cameras.empty())
        size += nestedSize<CameraVectorSerializer>(f.cameras);
    return size + h + sizeof(int32_t);
}

// Appends at the buffer's current position. The result counts this frame's bytes alone, as the
// difference from the start, and is 0 when the buffer has failed.
uint64_t FrameSerializer::serialize(SerializationBuffer& buffer) const
{
    const Frame& f = m_value;
    const uint64_t start = buffer.position();
    SerializerHelper<int> out(buffer);
    out.reserveMore(serializedSize());
    out.writeObject(kFrameIdTag, FrameIdSerializer(f.id));
    out.writeValue(kCameraKindTag, records::lowByte(f.cameraKind));
    out.writeValue(kKeyframeStatusTag, records::lowByte(f.keyframeStatus));
    records::writeMetadata(out, kPrimaryMetadataTag, f.primaryMetadata);
    records::writeMetadata(out, kSecondaryMetadataTag, f.secondaryMetadata);
    records::writeIntrinsics(out, kPrimaryIntrinsicsTag, f.primaryIntrinsics);
    records::writeIntrinsics(out, kSecondaryIntrinsicsTag, f.secondaryIntrinsics);
    out.writeObject(kDepthMetadataTag, DepthImageMetadataSerializer(f.depthMetadata));
    out.writeValue(kAuxRecordTag, f.auxRecord);
    records::writeExtrinsics(out, kExtrinsicsTag, f.secondaryExtrinsics);
    out.writeObject(kPoseTag, PoseSerializer(f.pose));
    out.writeValue(kMotionTag, storedMotion(f));
    out.writeValue(kGravityTag, f.gravityDirection);
    out.writeValue(kPointCountTag, f.pointFeatureCount);
    out.writeValue(kLineCountTag, f.lineFeatureCount);
    out.writeValue(kFlagATag, f.stateFlagA);
    out.writeValue(kFlagBTag, f.stateFlagB);
    out.writeArray(kFreePointSlotsTag, f.freePointSlots.data(), f.freePointSlots.size());
    out.writeArray(kFreeLineSlotsTag, f.freeLineSlots.data(), f.freeLineSlots.size());
    out.writeObject(kPointFeaturesTag, PointFeatureVectorSerializer(f.pointFeatures));
    out.writeObject(kLineFeaturesTag, LineFeatureVectorSerializer(f.lineFeatures));
    if (f.cameras.empty()) {
        out.writeObject(kDetectedKeypointsTag, KeypointSetSerializer(f.detectedKeypoints));
        out.writeObject(kGriddedKeypointsTag, KeypointSetSerializer(f.griddedKeypoints));
        out.writeObject(kLineSegmentsTag, LineSegmentSetSerializer(lineSegmentSet(f)));
        out.writeValue(kGridTag, storedGrid(f.featureGrid));
    }
    out.writeArray(kLevelScalesTag, f.levelScales.data(), f.levelScales.size());
    out.writeObject(kMotionPredictionTag, FrameMotionPredictionSerializer(f.inputMotion));
    if (!f.cameras.empty())
        out.writeObject(kCamerasTag, CameraVectorSerializer(f.cameras));
    out.writeValue(kWindowFactorCountTag, f.windowFactorCount);
    return buffer.failed() ? 0 : buffer.position() - start;
}

// Members are assigned as their records are read, so a return of 0 can leave the frame partly
// overwritten. Most read results are not tested for an early return; the reader's failed state is
// asked once the required part is through.
uint64_t FrameSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    Frame& f = m_value;
    TaggedRecordReader in(source, offset);

    FrameIdSerializer frameId;
    if (records::readNested(in, kFrameIdTag, frameId, true))
        f.id = frameId.value();
    // The chain is used for its short circuit: the first record that cannot be read stops the ones
    // after it. Its own result is dropped, because in.failed() is asked next.
    records::readSignedByte(in, kCameraKindTag, f.cameraKind) &&
        records::readSignedByte(in, kKeyframeStatusTag, f.keyframeStatus) &&
        records::readMetadata(in, kPrimaryMetadataTag, f.primaryMetadata) &&
        records::readMetadata(in, kSecondaryMetadataTag, f.secondaryMetadata) &&
        records::readIntrinsics(in, kPrimaryIntrinsicsTag, f.primaryIntrinsics) &&
        records::readIntrinsics(in, kSecondaryIntrinsicsTag, f.secondaryIntrinsics);
    if (!in.failed()) {
        // Metadata of a frame without depth is written but not readable as depth metadata.
        DepthImageMetadataSerializer depth;
        bool taken = false;
        // When the record is read but its content is not taken as depth metadata, the member goes
        // back to the default instead of keeping the held value.
        if (records::readNestedContent(in, kDepthMetadataTag, depth, taken))
            f.depthMetadata = taken ? depth.value() : DepthImageMetadata();
    }
    records::readValue(in, kAuxRecordTag, f.auxRecord, false);
    // The pose is derived from the extrinsics just read, so the two stay in step; a failed read
    // leaves the held pose alone.
    if (records::readExtrinsics(in, kExtrinsicsTag, f.secondaryExtrinsics))
        f.secondaryFromPrimary = secondaryPoseFromExtrinsics(f.secondaryExtrinsics);

    PoseSerializer pose;
    if (records::readNested(in, kPoseTag, pose, true)) {
        f.pose = pose.value();
        f.inversePose = f.pose.inversed();
    }
    StoredMotion motion;
    if (records::readValue(in, kMotionTag, motion, true))
        assignMotion(f, motion);
    // The flags pass through bytes so that a nonzero value other than 1 also becomes true. Both
    // are assigned only when all five reads of this group succeed, while the gravity direction and
    // the counts are read straight into the frame.
    uint8_t flagA = 0;
    uint8_t flagB = 0;
    if (records::readValue(in, kGravityTag, f.gravityDirection, true) &&
        records::readValue(in, kPointCountTag, f.pointFeatureCount, true) &&
        records::readValue(in, kLineCountTag, f.lineFeatureCount, true) &&
        records::readValue(in, kFlagATag, flagA, true) &&
        records::readValue(in, kFlagBTag, flagB, true)) {
        f.stateFlagA = flagA != 0;
        f.stateFlagB = flagB != 0;
    }
    records::readWholeElements(in, kFreePointSlotsTag, f.freePointSlots, true) &&
        records::readWholeElements(in, kFreeLineSlotsTag, f.freeLineSlots, true);
    PointFeatureVectorSerializer points;
    if (records::readNested(in, kPointFeaturesTag, points, true))
        f.pointFeatures = points.takeValue();
    LineFeatureVectorSerializer lines;
    if (records::readNested(in, kLineFeaturesTag, lines, true))
        f.lineFeatures = lines.takeValue();
    // The required part ends here. The slot check compares counts, free lists and feature vectors,
    // so it has to wait until all of them have been read without failure.
    if (in.failed())
        return 0;
    if (!slotsAgree(f.pointFeatureCount, f.pointFeatures.size(), f.freePointSlots) ||
        !slotsAgree(f.lineFeatureCount, f.lineFeatures.size(), f.freeLineSlots))
        return 0;

    // From here on a missing record is no failure. The else branches empty the member, so that a
    // reused frame does not carry over keypoints, segments or a grid from its earlier content.
    KeypointSetSerializer detected;
    if (records::readNested(in, kDetectedKeypointsTag, detected, false))
        f.detectedKeypoints = detected.takeValue();
    else
        f.detectedKeypoints.clear();
    KeypointSetSerializer gridded;
    if (records::readNested(in, kGriddedKeypointsTag, gridded, false))
        f.griddedKeypoints = gridded.takeValue();
    else
        f.griddedKeypoints.clear();
    LineSegmentSetSerializer segments;
    if (records::readNested(in, kLineSegmentsTag, segments, false)) {
        LineSegmentSet set = segments.takeValue();
        f.lineSegments = std::move(set.segments);
        f.lineSegmentDepths = std::move(set.endpointDepths);
    } else {
        f.lineSegments.clear();
        f.lineSegmentDepths.clear();
    }
    StoredGrid grid;
    if (records::readValue(in, kGridTag, grid, false)) {
        // The cells are rebuilt from the detected keypoints, which therefore have to be read
        // before the grid. A rebuild that reports failure marks the reader as failed.
        if (!rebuildGrid(f.featureGrid, grid, f.detectedKeypoints.keypoints))
            in.fail();
    } else
        f.featureGrid = FeatureGrid();
    records::readWholeElements(in, kLevelScalesTag, f.levelScales, false);
    FrameMotionPredictionSerializer prediction;
    if (records::readNested(in, kMotionPredictionTag, prediction, false))
        f.inputMotion = prediction.value();
    CameraVectorSerializer cameras;
    if (records::readNested(in, kCamerasTag, cameras, false))
        f.cameras = cameras.takeValue();
    else
        f.cameras.clear();
    // Has to follow the assignment of cameras, since the records read from the source do not carry
    // their owner.
    f.adoptCameraRecords();
    records::readValue(in, kWindowFactorCountTag, f.windowFactorCount, false);
    return records::consumed(in, offset);
}

} // namespace slam
} // namespace bv
