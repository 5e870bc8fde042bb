#include "frames/camera/UndistortionMesh.h"

#include "base/ByteBuffer.h"
#include "base/serialization/SerializerHelper.h"
#include "frames/camera/FisheyeModel.h"

#include <cstring>
#include <limits>

namespace {
constexpr uint32_t kFisheyeBytes = 40;
constexpr uint32_t kPinholeBytes = 44;
constexpr uint32_t kExtraBytes = 28;
} // namespace

void UndistortionMesh::reset()
{
    positions.clear();
    texCoords.clear();
    indices.clear();
    fisheye = FisheyeIntrinsics();
    secondPinhole = KV::Intrinsics();
    pinhole = KV::Intrinsics();
    for (float& v : extra)
        v = std::numeric_limits<float>::quiet_NaN();
}

uint64_t UndistortionMesh::serializedSize() const
{
    return positions.size() * 8 + texCoords.size() * 8 + indices.size() * 2 +
           kFixedSerializedBytes;
}

uint64_t UndistortionMesh::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    buffer.reserve(start + serializedSize());
    const bool ok =
        bv::writeRecordBlock(buffer, 0, positions.data(), positions.size() * 8) &&
        bv::writeRecordBlock(buffer, 1, texCoords.data(), texCoords.size() * 8) &&
        bv::writeRecordBlock(buffer, 2, indices.data(), indices.size() * 2) &&
        bv::writeRecordBlock(buffer, 3, &fisheye, kFisheyeBytes) &&
        bv::writeRecordBlock(buffer, 4, &secondPinhole, kPinholeBytes) &&
        bv::writeRecordBlock(buffer, 5, &pinhole, kPinholeBytes) &&
        bv::writeRecordBlock(buffer, 6, extra, kExtraBytes);
    return ok ? buffer.position() - start : 0;
}

uint64_t UndistortionMesh::deserialize(const ByteBuffer& source, uint64_t offset)
{
    const uint8_t* data = source.data();
    const uint64_t size = source.size();
    if (offset > size)
        return 0;
    uint64_t position = offset;
    for (uint32_t tag = 0; tag < 7; ++tag) {
        if (size - position < bv::kRecordHeaderSize)
            break;
        uint32_t recordTag, length;
        std::memcpy(&recordTag, data + position, 4);
        std::memcpy(&length, data + position + 4, 4);
        if (recordTag != tag)
            break;
        position += bv::kRecordHeaderSize;
        if (length > size - position)
            break;
        const uint8_t* payload = data + position;
        if (tag <= 1) {
            const uint64_t count = length / 8;
            if (count > kMaxVertices)
                break;
            auto& list = tag == 0 ? positions : texCoords;
            list.resize(count);
            if (count > 0)
                std::memcpy(list.data(), payload, count * 8);
        } else if (tag == 2) {
            const uint64_t count = length / 2;
            indices.resize(count);
            if (count > 0)
                std::memcpy(indices.data(), payload, count * 2);
        } else {
            const uint32_t fixed = tag == 3 ? kFisheyeBytes : (tag == 6 ? kExtraBytes : kPinholeBytes);
            if (length < fixed)
                break;
            void* field = tag == 3 ? static_cast<void*>(&fisheye)
                                   : tag == 4 ? static_cast<void*>(&secondPinhole)
                                              : tag == 5 ? static_cast<void*>(&pinhole)
                                                         : static_cast<void*>(extra);
            std::memcpy(field, payload, fixed);
        }
        position += length;
    }
    return position - offset;
}

bool buildUndistortionMesh(UndistortionMesh& mesh, int32_t columns, int32_t rows,
                           const FisheyeIntrinsics& fisheye, const KV::Intrinsics& pinhole,
                           const std::optional<Homography>& h)
{
    mesh.reset();
    if (columns <= 0 || rows <= 0 ||
        uint64_t(columns + 1) * uint64_t(rows + 1) > UndistortionMesh::kMaxVertices)
        return false;
    mesh.fisheye = fisheye;
    mesh.pinhole = pinhole;
    const size_t vertexCount = size_t(columns + 1) * size_t(rows + 1);
    mesh.positions.reserve(vertexCount);
    mesh.texCoords.reserve(vertexCount);
    for (int32_t a = 0; a <= rows; ++a) {
        for (int32_t j = 0; j <= columns; ++j) {
            mesh.positions.push_back(
                {2.0f * float(j) / float(columns) - 1.0f, 2.0f * float(a) / float(rows) - 1.0f});
            float x = float(pinhole.width) * float(j) / float(columns);
            float y = float(pinhole.height) * float(a) / float(rows);
            if (h)
                applyHomographyToPixel(*h, x, y);
            const PixelPosition f = fisheyePixelFromPinholePixel({x, y}, fisheye, pinhole);
            mesh.texCoords.push_back({f.x / float(fisheye.width), f.y / float(fisheye.height)});
        }
    }
    mesh.indices.reserve(size_t(columns) * size_t(rows) * 6);
    for (int32_t a = 0; a < rows; ++a) {
        for (int32_t j = 0; j < columns; ++j) {
            const uint16_t f = uint16_t(j + a * (columns + 1));
            const uint16_t g = uint16_t(j + (a + 1) * (columns + 1));
            const uint16_t tri[6] = {f, uint16_t(g + 1), g, f, uint16_t(f + 1), uint16_t(g + 1)};
            mesh.indices.insert(mesh.indices.end(), tri, tri + 6);
        }
    }
    return true;
}
