// Serialised fisheye intrinsics and undistortion meshes: sizes, round trips, partial reads and
// damaged input.

#include "frames/camera/FisheyeModel.h"
#include "frames/camera/UndistortionMesh.h"

#include "kvtest/Fuzz.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

FisheyeIntrinsics sampleFisheye()
{
    FisheyeIntrinsics f;
    f.fx = 280;
    f.fy = 281;
    f.cx = 320;
    f.cy = 240;
    f.k1 = 0.1f;
    f.k2 = -0.02f;
    f.k3 = 0.003f;
    f.k4 = -0.0004f;
    f.width = 640;
    f.height = 480;
    return f;
}

KV::Intrinsics samplePinhole() { return KV::Intrinsics(640, 480, 300, 300, 320, 240, 0, 0, 0, 0, 0); }

bool sameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

TEST(SerializableFisheyeIntrinsics, RoundTripAndPartialReads)
{
    SerializableFisheyeIntrinsics record;
    record.value = sampleFisheye();
    const std::vector<uint8_t> bytes = kvtest::serializedBytes(record);
    ASSERT_EQ(bytes.size(), 120u);

    SerializableFisheyeIntrinsics back;
    EXPECT_EQ(back.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), 120u);
    EXPECT_TRUE(sameBits(&back.value, &record.value, sizeof(FisheyeIntrinsics)));

    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        uint64_t consumed;
        float fx, k1;
        int32_t width;
    };
    std::vector<uint8_t> firstTagOne = bytes;
    firstTagOne[0] = 1;
    std::vector<uint8_t> shortCx = bytes;
    shortCx[28] = 3; // record 2 declares three bytes
    const Case cases[] = {
        {"three records", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 36), 36, 280, -7, -7},
        {"first tag 1", firstTagOne, 0, -7, -7, -7},
        {"short record", shortCx, 32, 280, -7, -7},
        {"payload past the end", std::vector<uint8_t>(bytes.begin(), bytes.begin() + 46), 44, 280,
         -7, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerializableFisheyeIntrinsics partial;
        partial.value.fx = partial.value.k1 = -7;
        partial.value.width = -7;
        EXPECT_EQ(partial.deserialize(ByteBuffer::view(c.input.data(), c.input.size()), 0),
                  c.consumed);
        EXPECT_FLOAT_EQ(partial.value.fx, c.fx);
        EXPECT_FLOAT_EQ(partial.value.k1, c.k1);
        EXPECT_EQ(partial.value.width, c.width);
    }
    kvtest::fuzzReader(bytes, [](const ByteBuffer& input) {
        SerializableFisheyeIntrinsics r;
        EXPECT_LE(r.deserialize(input, 0), input.size());
    });
}

TEST(UndistortionMesh, GridOf64CellsAndItsSerialisedSize)
{
    UndistortionMesh mesh;
    ASSERT_TRUE(buildUndistortionMesh(mesh, 64, 64, sampleFisheye(), samplePinhole(),
                                      std::nullopt));
    EXPECT_EQ(mesh.positions.size(), 4225u);
    EXPECT_EQ(mesh.texCoords.size(), 4225u);
    EXPECT_EQ(mesh.indices.size(), 24576u);
    EXPECT_EQ(mesh.serializedSize(), 4225u * 16 + 24576u * 2 + 212);
    EXPECT_FLOAT_EQ(mesh.positions.front().x, -1.0f);
    EXPECT_FLOAT_EQ(mesh.positions.front().y, -1.0f);
    EXPECT_FLOAT_EQ(mesh.positions.back().x, 1.0f);
    EXPECT_FLOAT_EQ(mesh.positions.back().y, 1.0f);
    // The vertex at the pinhole's principal point (320, 240) is vertex (32, 32).
    const UndistortionMesh::Vec2 centre = mesh.texCoords[32 * 65 + 32];
    EXPECT_FLOAT_EQ(centre.x, 320.0f / 640.0f);
    EXPECT_FLOAT_EQ(centre.y, 240.0f / 480.0f);
    // First cell: f = 0, g = 65.
    EXPECT_EQ(std::vector<uint16_t>(mesh.indices.begin(), mesh.indices.begin() + 6),
              (std::vector<uint16_t>{0, 66, 65, 0, 1, 66}));
    EXPECT_EQ(mesh.pinhole.width, 640);
    EXPECT_TRUE(std::isnan(mesh.secondPinhole.fx) && std::isnan(mesh.extra[0]));

    // 256 × 256 cells would need 66,049 vertices: more than 16-bit indices reach.
    UndistortionMesh tooFine;
    EXPECT_FALSE(buildUndistortionMesh(tooFine, 256, 256, sampleFisheye(), samplePinhole(),
                                       std::nullopt));
    EXPECT_TRUE(tooFine.positions.empty());
}

TEST(UndistortionMesh, RoundTripPartialReadsAndDamagedInput)
{
    UndistortionMesh mesh;
    ASSERT_TRUE(buildUndistortionMesh(mesh, 8, 6, sampleFisheye(), samplePinhole(),
                                      std::nullopt));
    const std::vector<uint8_t> bytes = kvtest::serializedBytes(mesh);
    ASSERT_EQ(bytes.size(), mesh.serializedSize());

    UndistortionMesh back;
    back.reset();
    EXPECT_EQ(back.deserialize(ByteBuffer::view(bytes.data(), bytes.size()), 0), bytes.size());
    EXPECT_TRUE(sameBits(back.positions.data(), mesh.positions.data(), mesh.positions.size() * 8));
    EXPECT_TRUE(sameBits(back.texCoords.data(), mesh.texCoords.data(), mesh.texCoords.size() * 8));
    EXPECT_EQ(back.indices, mesh.indices);
    EXPECT_TRUE(sameBits(&back.fisheye, &mesh.fisheye, 40));
    EXPECT_TRUE(sameBits(&back.pinhole, &mesh.pinhole, 44));
    EXPECT_TRUE(sameBits(back.extra, mesh.extra, 28)); // NaN included

    // Ending inside record 2: positions and texture coordinates read, indices unchanged.
    const uint64_t record2 = 2 * 8 + mesh.positions.size() * 16;
    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(record2 + 8 + 10));
    UndistortionMesh partial;
    partial.indices = {7, 7, 7};
    EXPECT_EQ(partial.deserialize(ByteBuffer::view(cut.data(), cut.size()), 0), record2 + 8);
    EXPECT_EQ(partial.positions.size(), mesh.positions.size());
    EXPECT_EQ(partial.indices, (std::vector<uint16_t>{7, 7, 7}));

    // A list record whose length is not a whole number of elements copies whole elements only.
    std::vector<uint8_t> ragged = bytes;
    uint32_t length;
    std::memcpy(&length, ragged.data() + 4, 4);
    length -= 3;
    std::memcpy(ragged.data() + 4, &length, 4);
    UndistortionMesh raggedMesh;
    raggedMesh.deserialize(ByteBuffer::view(ragged.data(), ragged.size()), 0);
    EXPECT_EQ(raggedMesh.positions.size(), mesh.positions.size() - 1);

    kvtest::fuzzReader(bytes, [](const ByteBuffer& input) {
        UndistortionMesh m;
        EXPECT_LE(m.deserialize(input, 0), input.size());
        EXPECT_LE(m.positions.size(), UndistortionMesh::kMaxVertices);
    });
}

} // namespace
