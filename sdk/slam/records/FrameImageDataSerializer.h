#pragma once

// The record of one camera of a multi-camera frame (tags in writing order):
//
//    0 nested frame id           6, 7 nested intrinsics (first, second camera)
//    1 camera kind (low byte)    8 20-byte aux record (optional on reading)
//    2 camera role (low byte)    9 nested extrinsics of the second camera
//    3 camera index (int32)     10 nested world pose, only when it has no NaN
//    4, 5 nested image metadata 11 gravity direction (3 doubles)
//   12, 13 nested keypoint sets (detected, gridded)
//   14 nested line segment set (optional on reading: absent keeps the held segments)
//   15 grid: cell width, cell height, minimum x, y, maximum x, y (6 floats); only when the
//      detected set has keypoints or the cell width is set
//   16 nested body-from-camera pose, only when it has no NaN
//   17 linear velocity (3 doubles), required and last
//
// Not stored and rebuilt on reading: the second camera's pose from its extrinsics, the inverse
// world pose and the grid's cells (over the detected keypoints). Images, match lists and the
// owner link are not stored; the frame's reader sets the owner.

#include "slam/records/FrameImageData.h"

#include "base/serialization/TypedSerializer.h"

namespace bv {
namespace slam {

// Most cells a grid read from a record is rebuilt with; a larger one stays empty.
constexpr int64_t kMaxRebuiltGridCells = int64_t(1) << 20;

// The six stored values of a grid (cell width and height, minimum and maximum corner).
struct StoredGrid {
    float values[6];
};
StoredGrid storedGrid(const FeatureGrid& grid);
// The grid rebuilt from its stored values over keypoints: cell sizes truncated to whole pixels.
// Values that are not finite, cell sizes below 1 or more than kMaxRebuiltGridCells cells give
// the empty grid. The cells are taken from the load's RebuiltMemoryBudget first: false, and the
// empty grid, when they do not fit it.
bool rebuildGrid(FeatureGrid& grid, const StoredGrid& stored,
                 const std::vector<KeyPoint>& keypoints);
// The pose of the second camera from stored extrinsics: NaN unless the translation x is finite.
Pose3d secondaryPoseFromExtrinsics(const StoredExtrinsics& extrinsics);

class ImageDataSerializer final : public TypedSerializer<FrameImageData>
{
public:
    using TypedSerializer<FrameImageData>::TypedSerializer;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Reads into the held record. 0 when a required record is missing, misplaced or damaged.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

} // namespace slam
} // namespace bv
