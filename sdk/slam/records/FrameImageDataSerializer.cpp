/*
 * Writes one camera's record as a sequence of tagged values and nested records, and reads it back.
 * The size calculation and the writer make the same choices about optional parts, so the reserved
 * space matches what is written. Reading follows the writing order through one reader that carries
 * the failure state, and derived data is rebuilt once its inputs are in. A failed read returns 0
 * but leaves the fields already read changed.
 */
#include "slam/records/FrameImageDataSerializer.h"

#include "slam/records/FeatureSerializers.h"
#include "slam/records/FrameElementSerializers.h"
#include "slam/records/FrameRecordParts.h"
#include "slam/records/KeypointSetSerializer.h"
#include "slam/records/RebuiltMemoryBudget.h"
#include "slam/records/RecordReading.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

enum CameraTag : uint32_t {
    kFrameIdTag = 0,
    kKindTag = 1,
    kRoleTag = 2,
    kIndexTag = 3,
    kPrimaryMetadataTag = 4,
    kSecondaryMetadataTag = 5,
    kPrimaryIntrinsicsTag = 6,
    kSecondaryIntrinsicsTag = 7,
    kAuxRecordTag = 8,
    kExtrinsicsTag = 9,
    kCameraPoseTag = 10,
    kGravityTag = 11,
    kDetectedKeypointsTag = 12,
    kGriddedKeypointsTag = 13,
    kLineSegmentsTag = 14,
    kGridTag = 15,
    kBodyFromCameraTag = 16,
    kVelocityTag = 17,
};

// Largest float below 2^31: cell sizes above it do not fit an int32.
constexpr float kLargestCellSize = 2147483520.0f;

// Shared by the size calculation and the writer so that both agree on whether the grid is present;
// a NaN cell width marks a grid that was not set.
bool writesGrid(const FrameImageData& camera)
{
    return !camera.detectedKeypoints.keypoints.empty() ||
           !std::isnan(camera.featureGrid.cellWidth());
}

LineSegmentSet lineSegmentSet(const std::vector<LineSegment2D>& segments,
                              const std::vector<DepthPair>& depths)
{
    return LineSegmentSet{segments, depths};
}

// Truncates to whole pixels, 16.9 to 16, and returns 0 for a size the grid cannot use. NaN fails
// the comparisons and also gives 0; the upper bound keeps the conversion within int32.
int32_t wholeCellSize(float size)
{
    return size >= 1.0f && size <= kLargestCellSize ? int32_t(size) : 0;
}

} // namespace

StoredGrid storedGrid(const FeatureGrid& grid)
{
    return StoredGrid{{grid.cellWidth(), grid.cellHeight(), grid.minCorner().x,
                       grid.minCorner().y, grid.maxCorner().x, grid.maxCorner().y}};
}

bool rebuildGrid(FeatureGrid& grid, const StoredGrid& stored,
                 const std::vector<KeyPoint>& keypoints)
{
    // The early returns below leave this empty grid; true there means the record is still
    // acceptable.
    grid = FeatureGrid();
    const int32_t cellWidth = wholeCellSize(stored.values[0]);
    const int32_t cellHeight = wholeCellSize(stored.values[1]);
    const FeatureGrid::Corner min{stored.values[2], stored.values[3]};
    const FeatureGrid::Corner max{stored.values[4], stored.values[5]};
    if (cellWidth == 0 || cellHeight == 0 || !std::isfinite(min.x) || !std::isfinite(min.y) ||
        !std::isfinite(max.x) || !std::isfinite(max.y))
        return true;
    // A partial cell counts as a whole one: corners 0 and 640 with 50-pixel cells give 12.8, so 13
    // columns. Doubles keep the difference of two large floats finite.
    const double cols = std::ceil((double(max.x) - double(min.x)) / cellWidth);
    const double rows = std::ceil((double(max.y) - double(min.y)) / cellHeight);
    // Equal or reversed corners give no positive count. The product is compared as a double, so a
    // huge grid cannot wrap an integer before it is rejected.
    if (!(cols > 0 && rows > 0) || cols * rows > double(kMaxRebuiltGridCells))
        return true;
    // Charges the cell vectors before the grid is built: 13 by 10 cells take 130 times the size of
    // a vector. The entries inside the cells are not counted.
    if (!RebuiltMemoryBudget::take(uint64_t(cols * rows) * sizeof(std::vector<FeatureGrid::Entry>)))
        return false;
    grid.build(cellWidth, cellHeight, min, max, keypoints);
    return true;
}

Pose3d secondaryPoseFromExtrinsics(const StoredExtrinsics& e)
{
    if (!std::isfinite(e[0]))
        return Pose3d();
    // The first three values are the translation, the other four the quaternion; the pose is
    // composed in single precision and then widened.
    return Pose3f::fromTranslationAndQuaternion({e[0], e[1], e[2]}, {e[3], e[4], e[5], e[6]})
        .toPose3d();
}

uint64_t ImageDataSerializer::serializedSize() const
{
    const FrameImageData& v = m_value;
    constexpr uint64_t h = kRecordHeaderSize;
    // The parts written unconditionally with a fixed size; the single bytes are kind and role, the
    // two vectors gravity and velocity.
    uint64_t size = (h + FrameIdSerializer::kFixedSerializedSize) + 2 * (h + 1) + (h + 4) +
                    2 * records::metadataRecordSize() + 2 * records::intrinsicsRecordSize() +
                    (h + sizeof(AuxRecord)) + records::extrinsicsRecordSize() +
                    2 * (h + sizeof(Vector3));
    size += 2 * h + KeypointSetSerializer(v.detectedKeypoints).serializedSize() +
            KeypointSetSerializer(v.griddedKeypoints).serializedSize();
    size += h + LineSegmentSetSerializer(lineSegmentSet(v.lineSegments, v.lineSegmentDepths))
                    .serializedSize();
    if (!v.cameraPose.hasNaN())
        size += h + PoseSerializer::kFixedSerializedSize;
    if (writesGrid(v))
        size += h + sizeof(StoredGrid);
    if (!v.bodyFromCamera.hasNaN())
        size += h + PoseSerializer::kFixedSerializedSize;
    return size;
}

uint64_t ImageDataSerializer::serialize(SerializationBuffer& buffer) const
{
    const FrameImageData& v = m_value;
    const uint64_t start = buffer.position();
    SerializerHelper<int> out(buffer);
    out.reserveMore(serializedSize());
    out.writeObject(kFrameIdTag, FrameIdSerializer(v.frameId));
    // A value outside the signed byte range does not survive: 300 would be read back as 44.
    out.writeValue(kKindTag, records::lowByte(v.cameraKind));
    out.writeValue(kRoleTag, records::lowByte(v.cameraRole));
    out.writeValue(kIndexTag, v.cameraIndex);
    records::writeMetadata(out, kPrimaryMetadataTag, v.primaryMetadata);
    records::writeMetadata(out, kSecondaryMetadataTag, v.secondaryMetadata);
    records::writeIntrinsics(out, kPrimaryIntrinsicsTag, v.primaryIntrinsics);
    records::writeIntrinsics(out, kSecondaryIntrinsicsTag, v.secondaryIntrinsics);
    out.writeValue(kAuxRecordTag, v.auxRecord);
    records::writeExtrinsics(out, kExtrinsicsTag, v.secondaryExtrinsics);
    if (!v.cameraPose.hasNaN())
        out.writeObject(kCameraPoseTag, PoseSerializer(v.cameraPose));
    out.writeValue(kGravityTag, v.gravityDirection);
    out.writeObject(kDetectedKeypointsTag, KeypointSetSerializer(v.detectedKeypoints));
    out.writeObject(kGriddedKeypointsTag, KeypointSetSerializer(v.griddedKeypoints));
    out.writeObject(kLineSegmentsTag,
                    LineSegmentSetSerializer(lineSegmentSet(v.lineSegments, v.lineSegmentDepths)));
    if (writesGrid(v))
        out.writeValue(kGridTag, storedGrid(v.featureGrid));
    if (!v.bodyFromCamera.hasNaN())
        out.writeObject(kBodyFromCameraTag, PoseSerializer(v.bodyFromCamera));
    out.writeValue(kVelocityTag, v.linearVelocity);
    return buffer.failed() ? 0 : buffer.position() - start;
}

uint64_t ImageDataSerializer::deserialize(const ByteBuffer& source, uint64_t offset)
{
    FrameImageData& v = m_value;
    TaggedRecordReader in(source, offset);
    FrameIdSerializer frameId;
    if (records::readNested(in, kFrameIdTag, frameId, true))
        v.frameId = frameId.value();
    // The chain stops at the first failure, keeping the fields read before it. Its result is not
    // used because the reader remembers the failure for the check further down.
    records::readSignedByte(in, kKindTag, v.cameraKind) &&
        records::readSignedByte(in, kRoleTag, v.cameraRole) &&
        records::readValue(in, kIndexTag, v.cameraIndex, true) &&
        records::readMetadata(in, kPrimaryMetadataTag, v.primaryMetadata) &&
        records::readMetadata(in, kSecondaryMetadataTag, v.secondaryMetadata) &&
        records::readIntrinsics(in, kPrimaryIntrinsicsTag, v.primaryIntrinsics) &&
        records::readIntrinsics(in, kSecondaryIntrinsicsTag, v.secondaryIntrinsics);
    records::readValue(in, kAuxRecordTag, v.auxRecord, false);
    if (records::readExtrinsics(in, kExtrinsicsTag, v.secondaryExtrinsics))
        v.secondaryFromPrimary = secondaryPoseFromExtrinsics(v.secondaryExtrinsics);

    PoseSerializer cameraPose;
    // The writer leaves out a pose with NaN, so an absent record resets the held pose to NaN, and
    // the inverse below follows it.
    v.cameraPose = records::readNested(in, kCameraPoseTag, cameraPose, false) ? cameraPose.value()
                                                                              : Pose3d();
    v.inverseCameraPose = v.cameraPose.inversed();

    KeypointSetSerializer detected;
    KeypointSetSerializer gridded;
    // Both sets are taken over together, after the second has been read, so a failure in either
    // leaves the held pair unchanged.
    if (records::readValue(in, kGravityTag, v.gravityDirection, true) &&
        records::readNested(in, kDetectedKeypointsTag, detected, true) &&
        records::readNested(in, kGriddedKeypointsTag, gridded, true)) {
        v.detectedKeypoints = detected.takeValue();
        v.griddedKeypoints = gridded.takeValue();
    }
    LineSegmentSetSerializer segments;
    if (records::readNested(in, kLineSegmentsTag, segments, false)) {
        LineSegmentSet set = segments.takeValue();
        v.lineSegments = std::move(set.segments);
        v.lineSegmentDepths = std::move(set.endpointDepths);
    }
    StoredGrid grid;
    // The grid is rebuilt over the detected keypoints, so this has to come after those are in
    // place. Values that give an empty grid are accepted; running out of the memory budget fails
    // the whole read.
    if (records::readValue(in, kGridTag, grid, false)) {
        if (!rebuildGrid(v.featureGrid, grid, v.detectedKeypoints.keypoints))
            in.fail();
    } else
        v.featureGrid = FeatureGrid();
    PoseSerializer bodyFromCamera;
    v.bodyFromCamera = records::readNested(in, kBodyFromCameraTag, bodyFromCamera, false)
                           ? bodyFromCamera.value()
                           : Pose3d();
    if (in.failed())
        return 0;
    records::readValue(in, kVelocityTag, v.linearVelocity, true);
    return records::consumed(in, offset);
}

} // namespace slam
} // namespace bv
