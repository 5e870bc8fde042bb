#pragma once

// The small records nested in the frame and camera records:
//
//   pose (112 bytes):              0 translation (3 doubles), 1 rotation (9 doubles, column by
//                                  column, written orthonormalised)
//   motion prediction (200 bytes): 0 time, 1 nested pose, 2 angular velocity (body), 3 linear
//                                  velocity (world)
//   line segment set:              0 nested vector of line segment records, 1 the endpoint depth
//                                  pairs, raw (16 bytes each)
//
// Readers take the records strictly in this order; every one is required.

#include "base/geometry/Pose3.h"
#include "base/serialization/ContainerSerializers.h"
#include "base/serialization/PoseSerializer.h"
#include "features/lines/ImageLineSegment.h"
#include "slam/records/FrameMotionPrediction.h"
#include "slam/records/FrameParts.h"

#include <vector>

namespace bv {
namespace slam {

// The 2-D line segments of one image with the depths at their endpoints.
struct LineSegmentSet {
    std::vector<LineSegment2D> segments;
    std::vector<DepthPair> endpointDepths;
};

using LineSegmentVectorSerializer = VectorSerializer<LineSegment2D, ImageLineSegmentSerializer>;

// The nested pose record is the library's double-precision pose record.
using PoseSerializer = ::Pose3dSerializer;

class FrameMotionPredictionSerializer final : public TypedSerializer<InputMotion>
{
public:
    static constexpr uint64_t kFixedSerializedSize = 200;

    using TypedSerializer<InputMotion>::TypedSerializer;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Starts from the all-NaN prediction; the values read before a failing record stay.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override { return kFixedSerializedSize; }
};

class LineSegmentSetSerializer final : public TypedSerializer<LineSegmentSet>
{
public:
    using TypedSerializer<LineSegmentSet>::TypedSerializer;

    uint64_t serialize(SerializationBuffer& buffer) const override;
    // Empties both vectors, then reads them.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

} // namespace slam
} // namespace bv
