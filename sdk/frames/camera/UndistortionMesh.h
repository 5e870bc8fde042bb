#pragma once

// A coarse triangle grid over an ideal pinhole image whose vertices carry the fisheye image
// position that shows them: drawn with the fisheye image as texture it undistorts the image.
// Serialisable so that it travels with other frame data.

#include "base/serialization/Serializable.h"
#include "frames/camera/FisheyeIntrinsics.h"
#include "frames/camera/RemapTables.h"

#include <KV/Intrinsics.h>

#include <optional>
#include <vector>

class UndistortionMesh : public bv::Serializable
{
public:
    // Indices are 16 bits wide.
    static constexpr uint64_t kMaxVertices = 65536;
    // Header and fixed-size payload bytes of the serialised form (records 0 to 6).
    static constexpr uint64_t kFixedSerializedBytes = 212;

    struct Vec2 {
        float x, y;
    };
    std::vector<Vec2> positions;     // normalised device coordinates, −1 to 1
    std::vector<Vec2> texCoords;     // fisheye position / fisheye size
    std::vector<uint16_t> indices;   // three per triangle
    FisheyeIntrinsics fisheye;
    KV::Intrinsics secondPinhole;    // carried, unset by the builder
    KV::Intrinsics pinhole;          // the target pinhole camera
    float extra[7];                  // carried, unset by the builder

    UndistortionMesh() { reset(); }

    // Empties the lists and unsets the records.
    void reset();

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    // Records 0 to 6 in order; stops before a missing or misplaced record and after the header of
    // a record that runs past the end or is shorter than its fixed size. Lists copy whole
    // elements only; a list over kMaxVertices elements stops the reading. Unread fields keep
    // their values; returns the bytes consumed.
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
    uint64_t serializedSize() const override;
};

// Resets mesh and fills it with a columns × rows cell grid over the pinhole image (optionally
// mapped through the homography). False, with the mesh reset, when the grid would need more than
// kMaxVertices vertices or has no cells.
bool buildUndistortionMesh(UndistortionMesh& mesh, int32_t columns, int32_t rows,
                           const FisheyeIntrinsics& fisheye, const KV::Intrinsics& pinhole,
                           const std::optional<Homography>& h);
