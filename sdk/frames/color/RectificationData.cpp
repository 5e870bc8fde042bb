/*
 * Saves and restores a camera's rectification as six tagged records in a fixed order. serialize
 * reserves the size that serializedSize computes and then writes the records; deserialize reads
 * them into local variables, checks the mesh, and only then replaces the members. The record list
 * is therefore spelled out in three places, which have to change together.
 */
#include "frames/color/RectificationData.h"

#include "base/serialization/SerializerHelper.h"
#include "base/serialization/TaggedRecordReader.h"

#include <limits>

namespace {
// The values are written with the data, so renumbering them makes stored records unreadable.
enum RectificationTag : uint32_t {
    kIntrinsicsTag = 0,
    kPoseTag = 1,
    kTransformTag = 2,
    kPositionsTag = 3,
    kTexCoordsTag = 4,
    kIndicesTag = 5,
};
} // namespace

RectificationData::RectificationData()
{
    // NaN marks the pose and the transform as not set, where zeros could pass for real values.
    for (float& v : rectifiedPose)
        v = std::numeric_limits<float>::quiet_NaN();
    for (double& v : rawFromRectified)
        v = std::numeric_limits<double>::quiet_NaN();
}

uint64_t RectificationData::serializedSize() const
{
    // A mesh of 4 points and 6 indices takes 168 + 32 + 32 + 12 = 244 bytes besides the six record
    // headers.
    return 6 * bv::kRecordHeaderSize + 44 + 28 + 96 + meshPositions.size() * 8 +
           meshTexCoords.size() * 8 + meshIndices.size() * 2;
}

uint64_t RectificationData::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    bv::SerializerHelper<RectificationTag> out(buffer);
    const bool ok = out.writeValue(kIntrinsicsTag, rectifiedIntrinsics) &&
                    out.writeBlock(kPoseTag, rectifiedPose, sizeof(rectifiedPose)) &&
                    out.writeBlock(kTransformTag, rawFromRectified, sizeof(rawFromRectified)) &&
                    out.writeArray(kPositionsTag, meshPositions.data(), meshPositions.size()) &&
                    out.writeArray(kTexCoordsTag, meshTexCoords.data(), meshTexCoords.size()) &&
                    out.writeArray(kIndicesTag, meshIndices.data(), meshIndices.size());
    return ok ? buffer.position() - start : 0;
}

uint64_t RectificationData::deserialize(const ByteBuffer& source, uint64_t offset)
{
    if (offset > source.size())
        return 0;
    TaggedRecordReader in(source, offset);
    KV::Intrinsics intrinsics;
    struct Pose {
        float v[7];
    } pose;
    struct Transform {
        double v[12];
    } transform;
    std::vector<Point2> positions, texCoords;
    std::vector<uint16_t> indices;
    // Check the list lengths before copying them.
    auto listFits = [&](RectificationTag tag, uint64_t elementSize, uint64_t limit) {
        const uint8_t* payload = nullptr;
        uint64_t length = 0;
        // Dividing the payload length gives the element count: 65536 points are 524288 bytes.
        // Without this test a damaged length would reach readArray unchecked.
        return in.peekPayload(tag, payload, length) && length / elementSize <= limit;
    };
    if (!in.readValue(kIntrinsicsTag, intrinsics) || !in.readValue(kPoseTag, pose) ||
        !in.readValue(kTransformTag, transform) ||
        !listFits(kPositionsTag, sizeof(Point2), kMaxMeshPoints) ||
        !in.readArray(kPositionsTag, positions) ||
        !listFits(kTexCoordsTag, sizeof(Point2), kMaxMeshPoints) ||
        !in.readArray(kTexCoordsTag, texCoords) ||
        !listFits(kIndicesTag, sizeof(uint16_t), kMaxMeshIndices) ||
        !in.readArray(kIndicesTag, indices) || in.failed() || positions.size() != texCoords.size())
        return 0;
    // An index has to name a point that was read, so a single index with an empty mesh rejects the
    // record.
    for (uint16_t index : indices)
        if (index >= positions.size())
            return 0;
    rectifiedIntrinsics = intrinsics;
    std::copy(pose.v, pose.v + 7, rectifiedPose);
    std::copy(transform.v, transform.v + 12, rawFromRectified);
    meshPositions = std::move(positions);
    meshTexCoords = std::move(texCoords);
    meshIndices = std::move(indices);
    return in.position() - offset;
}
