#pragma once

// The record of one SLAM frame, as the keyframe map stores it (tags in writing order):
//
//    0 nested frame id              9 nested extrinsics of the second camera
//    1 camera kind (low byte)      10 nested pose (world from body)
//    2 keyframe status (low byte)  11 linear and angular velocity, IMU biases (15 doubles)
//    3, 4 nested image metadata    12 gravity direction (3 doubles)
//    5, 6 nested intrinsics        13, 14 live point and line counts (uint64)
//    7 nested depth metadata       15, 16 the two state flags (one byte each)
//    8 20-byte aux record          19, 20 free point and line slots (raw int32)
//   17, 18 nested vectors of point and line feature records
//   21, 22 nested keypoint sets (detected, gridded)  } only for a frame without camera
//   23 nested line segment set                        } records
//   24 grid: cell width, cell height, corners (6 floats) }
//   25 pyramid level scales (raw doubles)
//   26 nested motion prediction
//   27 nested vector of camera records, only for a frame with camera records
//   28 window factor count (int32)
//
// Tags 0 to 7, 9 to 20 are required on reading, the others optional (see deserialize). Not
// stored and rebuilt on reading: the inverse pose, the second camera's pose, the grid's cells,
// the descriptor indexes and the camera records' owner. Not stored at all: images, detector
// caches, listeners, the auxiliary poses, the estimate block, the photometric value and the aux
// handle, which keep the held frame's values.

#include "slam/records/Frame.h"

#include "base/serialization/TypedSerializer.h"

namespace bv {
namespace slam {

class FrameSerializer final : public TypedSerializer<Frame>
{
public:
    using TypedSerializer<Frame>::TypedSerializer;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Reads into the held frame, member by member. Absent optional records: no tag 8, 25, 26 or
    // 28 keeps the held value; no tag 21, 22 clears that keypoint set; no tag 23 empties the line
    // segments; no tag 24 leaves the empty grid; no tag 27 leaves no camera records. Returns 0
    // when a required record is missing, misplaced or damaged, or a present one is damaged, and
    // when the live point or line count or a free-slot list disagrees with the slots read (a
    // free entry outside the slots or repeated, or a live count other than the slots that are
    // not free).
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

} // namespace slam
} // namespace bv
