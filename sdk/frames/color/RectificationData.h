#pragma once

// The rectification of a colour camera of a stereo pair: the rectified pinhole intrinsics, the
// pose of the rectified camera in the first camera's frame, the raw-from-rectified transform and
// a triangle mesh that draws the rectified image from the raw one. Serialised as tagged records.

#include "base/serialization/Serializable.h"
#include "frames/images/CameraImage.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <memory>
#include <vector>

class RectificationData : public bv::Serializable
{
public:
    struct Point2 {
        float x, y;
    };
    // Most mesh points and indices a record may carry (16-bit indices).
    static constexpr uint64_t kMaxMeshPoints = 65536;
    static constexpr uint64_t kMaxMeshIndices = uint64_t(1) << 20;

    KV::Intrinsics rectifiedIntrinsics;
    float rectifiedPose[7];     // tx, ty, tz, qx, qy, qz, qw in the first camera's frame
    double rawFromRectified[12]; // rotation column by column, then the translation
    std::vector<Point2> meshPositions;
    std::vector<Point2> meshTexCoords;
    std::vector<uint16_t> meshIndices; // three per triangle

    RectificationData();

    // Records 0 to 5 in order: intrinsics (44), pose (28), transform (96), positions, texture
    // coordinates (8 each per point) and indices (2 each).
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // Reads the records in order; 0, leaving the record unchanged, when one is missing, damaged,
    // or the lists exceed their limits or differ in length.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

// The rectification data of a camera with its precomputed rectified images (either may be null).
struct RectificationInfo {
    std::shared_ptr<RectificationData> data;
    std::shared_ptr<CameraImage> imageA;
    std::shared_ptr<void> unused0;
    std::shared_ptr<CameraImage> imageB;
    std::shared_ptr<void> unused1;
};
