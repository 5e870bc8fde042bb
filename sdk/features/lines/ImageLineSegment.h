#pragma once

// The 2-D line segment of one image, as the line segment detector produces it and the sparse
// SLAM frames and camera records hold it (one list each, next to their keypoints), with an
// optional block describing the appearance of its two sides.

#include "base/serialization/TypedSerializer.h"

#include <cstdint>
#include <memory>

namespace bv {

// The grey-level appearance of the two sides of a segment, as seen from start to end (the first
// side lies at the offset (direction.y, -direction.x)): each side's mean grey level stored three
// times, and a 3 × 3 matrix per side (the inverse sample variance times the identity). Filled by
// the SLAM's frame preparation; 96 bytes, 24 floats in this order, stored as they are.
struct SegmentSideProfile {
    float firstMean[3];
    float secondMean[3];
    float firstMatrix[9];  // row by row
    float secondMatrix[9];
};
static_assert(sizeof(SegmentSideProfile) == 96, "the side profile is a 96-byte block");

class ImageLineSegment
{
public:
    using SideData = SegmentSideProfile;

    struct Point {
        float x;
        float y;
    };

    // Pixels. Direction and length are derived from the two points: the unit vector from start to
    // end and the distance between them (NaN direction when they coincide). An unset segment has
    // NaN in all six values and no side data.
    Point start;
    Point end;
    Point direction;
    float length;
    std::unique_ptr<SideData> sideData; // null when absent

    ImageLineSegment();
    // A segment between two points, direction and length derived, no side data.
    ImageLineSegment(Point start, Point end);
    // Copies give the target its own copy of the side data (none when the source has none).
    ImageLineSegment(const ImageLineSegment& other);
    ImageLineSegment& operator=(const ImageLineSegment& other);
    ImageLineSegment(ImageLineSegment&&) noexcept = default;
    ImageLineSegment& operator=(ImageLineSegment&&) noexcept = default;
    ~ImageLineSegment() = default;

    // Sets both points and derives direction and length.
    void setEndpoints(Point start, Point end);
    // Derives direction and length from the points (in single precision).
    void updateDerived();
    bool hasSideData() const { return sideData != nullptr; }
    // The same segment run from end to start: the points exchanged, direction and length derived
    // again, and a copy of the side profile (when there is one) with its two sides exchanged.
    ImageLineSegment reversed() const;
};

// The line segment record of the SLAM map (the same type under the map's name).
using LineSegment2D = ImageLineSegment;

// A segment as tagged records:
//   tag 0, length 8: start x, start y (float32)
//   tag 1, length 8: end x, end y (float32)
//   tag 2, length 96: the side profile, only when the segment has one
// 32 bytes without side data, 136 with it. Direction and length are not stored.
class ImageLineSegmentSerializer final : public TypedSerializer<ImageLineSegment>
{
public:
    using TypedSerializer<ImageLineSegment>::TypedSerializer;

    static constexpr uint64_t kSizeWithoutSideData = 32;
    static constexpr uint64_t kSizeWithSideData = 136;

    // Appends the records; the bytes written, 0 when the buffer failed to take them.
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // Reads a segment from offset on: records 0 and 1 are required in this order, and a following
    // record 2 must hold at least the 96-byte profile (its first 96 bytes are taken). The held
    // segment starts unset, so on failure (0) it has NaN points where they were not read, NaN
    // direction and length and no side data. Returns the bytes consumed. Never reads outside
    // source.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

} // namespace bv
