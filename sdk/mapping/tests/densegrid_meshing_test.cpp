// Surface extraction of the dense-grid mapper from fields written into the grid: one vertex per
// crossed edge even where blocks meet (closed meshes), vertices on the surface, normals from the
// grid, partial last blocks, the cells at the upper border, and the rows set aside by cutTop.

#include "densegrid_test_support.h"
#include "tsdf_meshing_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

using kvdensetest::GridFixture;
using kvdensetest::Vec3;

namespace {

constexpr float kVoxel = 0.01f;
constexpr float kFieldTruncation = 3.0f; // voxels per truncation of the written fields

// A sphere (voxel coordinates) crossing many block faces, edges and corners.
constexpr float kCentre[3] = {19.3f, 18.6f, 20.1f};
constexpr float kRadius = 11.2f;

float sphereField(float i, float j, float k)
{
    const float d = std::sqrt((i - kCentre[0]) * (i - kCentre[0]) + (j - kCentre[1]) * (j - kCentre[1]) +
                              (k - kCentre[2]) * (k - kCentre[2]));
    return (d - kRadius) / kFieldTruncation;
}

bv::BigMesh meshOf(bv::DenseGridTsdfMapper& mapper)
{
    mapper.extractMesh(true);
    bv::BigMesh mesh;
    mapper.buildMesh(mesh, nullptr);
    return mesh;
}

} // namespace

TEST(DenseGridMeshing, SphereAcrossBlocksIsClosedWithOneVertexPerEdge)
{
    for (bool normalsFromFaces : {true, false}) {
        SCOPED_TRACE(normalsFromFaces ? "normals from faces" : "normals from the grid");
        bv::MapperOptions o = kvdensetest::boundedOptions(40, 40, 40, kVoxel);
        o.normalsFromFaces = normalsFromFaces;
        GridFixture f(o);
        kvdensetest::writeField(f.mapper, sphereField, kFieldTruncation);
        const bv::BigMesh mesh = meshOf(f.mapper);

        std::string why;
        EXPECT_TRUE(kvmaptest::closedAndEdgeManifold(mesh, &why)) << why;
        std::set<std::tuple<float, float, float>> positions;
        for (const Vec3& v : mesh.vertices)
            positions.insert({v.x, v.y, v.z});
        EXPECT_EQ(positions.size(), mesh.vertices.size()) << "a shared edge got two vertices";
        ASSERT_EQ(mesh.normals.size(), mesh.vertices.size());
        for (size_t n = 0; n < mesh.vertices.size(); ++n) {
            const Vec3 p = kvdensetest::inVoxels(mesh.vertices[n], kVoxel);
            const Vec3 r{p.x - kCentre[0], p.y - kCentre[1], p.z - kCentre[2]};
            const float distance = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
            ASSERT_NEAR(distance, kRadius, 0.1f) << "vertex " << n;
            // Grid normals follow the distance gradient (outwards). Face normals show that every
            // face winds the same way as the block mapper's, from the standard table order
            // (towards negative distances).
            const Vec3& normal = mesh.normals[n];
            const float cosine = (normal.x * r.x + normal.y * r.y + normal.z * r.z) / distance;
            ASSERT_GT(normalsFromFaces ? -cosine : cosine, 0.9f) << "vertex " << n;
        }
        // Without cutTop every face is kept.
        EXPECT_EQ(mesh.keptFaceCount(), mesh.faceCount());
    }
}

// A plane y = 15.3 voxels across a 30 × 30 × 30 grid: its blocks 28 .. 29 are partial, and the
// cells at x, y or z = 29 have no upper corners in the grid.
TEST(DenseGridMeshing, PartialLastBlocksAreMeshedUpToTheBorderCells)
{
    constexpr int32_t kSize = 30;
    constexpr float kPlane = 15.3f;
    GridFixture f(kvdensetest::boundedOptions(kSize, kSize, kSize, kVoxel));
    ASSERT_EQ(f.mapper.blockGridSize(), (std::array<int32_t, 3>{8, 8, 8}));
    kvdensetest::writeField(
        f.mapper, [](float, float j, float) { return (j - kPlane) / kFieldTruncation; }, kFieldTruncation);
    const bv::BigMesh mesh = meshOf(f.mapper);

    // One cell layer of (size − 1)² cells, two triangles each: the partial blocks' cells are all
    // there, the border cells none.
    EXPECT_EQ(mesh.faceCount(), 2 * (kSize - 1) * (kSize - 1));
    float highestX = -1.0f, highestZ = -1.0f;
    for (const Vec3& v : mesh.vertices) {
        const Vec3 p = kvdensetest::inVoxels(v, kVoxel);
        EXPECT_NEAR(p.y, kPlane, 1e-3f);
        highestX = std::max(highestX, p.x);
        highestZ = std::max(highestZ, p.z);
    }
    EXPECT_FLOAT_EQ(highestX, float(kSize - 1));
    EXPECT_FLOAT_EQ(highestZ, float(kSize - 1));
}

TEST(DenseGridMeshing, CutTopSetsTheTopRowsAsideAfterTheKeptFaces)
{
    constexpr int32_t kSize = 30;
    // A sphere reaching past the grid's top: cut row 29, faces reaching row 28 are set aside.
    auto field = [](float i, float j, float k) {
        const float d = std::sqrt((i - 14.6f) * (i - 14.6f) + (j - 23.7f) * (j - 23.7f) + (k - 15.2f) * (k - 15.2f));
        return (d - 8.4f) / kFieldTruncation;
    };
    GridFixture plain(kvdensetest::boundedOptions(kSize, kSize, kSize, kVoxel));
    kvdensetest::writeField(plain.mapper, field, kFieldTruncation);
    const bv::BigMesh whole = meshOf(plain.mapper);

    bv::MapperOptions o = kvdensetest::boundedOptions(kSize, kSize, kSize, kVoxel);
    o.cutTop = true;
    o.cutRows = 1;
    GridFixture cut(o);
    kvdensetest::writeField(cut.mapper, field, kFieldTruncation);
    const bv::BigMesh mesh = meshOf(cut.mapper);

    ASSERT_EQ(mesh.faceCount(), whole.faceCount());
    const int32_t kept = mesh.keptFaceCount();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, mesh.faceCount());
    constexpr float kLastKeptRow = float(kSize - 1 - 1 - 1); // rows of cut row − 1 and above go
    for (int32_t n = 0; n < mesh.faceCount(); ++n) {
        float top = -1.0f;
        for (int32_t corner : mesh.faces[size_t(n)])
            top = std::max(top, kvdensetest::inVoxels(mesh.vertices[size_t(corner)], kVoxel).y);
        if (n < kept)
            ASSERT_LE(top, kLastKeptRow + 1e-4f) << "kept face " << n;
        else
            ASSERT_GT(top, kLastKeptRow) << "set-aside face " << n;
    }
}

TEST(DenseGridMeshing, UnknownVoxelsLeaveNoTriangles)
{
    GridFixture f(kvdensetest::boundedOptions(40, 40, 40, kVoxel));
    kvdensetest::writeField(f.mapper, sphereField, kFieldTruncation);
    const int32_t full = meshOf(f.mapper).faceCount();
    ASSERT_GT(full, 0);

    // Voxels of weight 0 are unknown: a cleared slab leaves an open mesh with fewer faces.
    std::vector<uint32_t>& data = f.mapper.voxelData();
    for (int32_t k = 0; k < 40; ++k)
        for (int32_t j = 0; j < 40; ++j)
            data[f.mapper.voxelIndex(20, j, k)] = 0;
    const bv::BigMesh holed = meshOf(f.mapper);
    EXPECT_GT(holed.faceCount(), 0);
    EXPECT_LT(holed.faceCount(), full);
    for (const Vec3& v : holed.vertices) {
        const Vec3 p = kvdensetest::inVoxels(v, kVoxel);
        EXPECT_FALSE(p.x > 19.0f && p.x < 21.0f) << "vertex on an edge of an unknown voxel";
    }
}

// A field whose sign flips at every voxel crosses every edge: an inner block makes a vertex on
// each of its 192 edges, more than a signed byte could number.
TEST(DenseGridMeshing, BlocksWithVerticesOnEveryEdgeKeepOneVertexPerEdge)
{
    constexpr int32_t kSize = 12;
    GridFixture f(kvdensetest::boundedOptions(kSize, kSize, kSize, kVoxel));
    kvdensetest::writeField(
        f.mapper, [](float i, float j, float k) { return (int32_t(i + j + k) % 2 == 0 ? -0.5f : 0.5f); },
        kFieldTruncation);
    const bv::BigMesh mesh = meshOf(f.mapper);
    ASSERT_EQ(f.mapper.blockAt(1, 1, 1)->vertices.size(), 192u);

    std::set<std::tuple<float, float, float>> positions;
    for (const Vec3& v : mesh.vertices)
        positions.insert({v.x, v.y, v.z});
    EXPECT_EQ(positions.size(), mesh.vertices.size()) << "an edge got two vertices";
    // Every cell makes the four triangles of its alternating corners, and every vertex is used.
    std::set<int32_t> used;
    for (const auto& face : mesh.faces)
        used.insert(face.begin(), face.end());
    EXPECT_EQ(used.size(), mesh.vertices.size()) << "a vertex no face uses";
    EXPECT_EQ(mesh.faceCount(), 4 * (kSize - 1) * (kSize - 1) * (kSize - 1));
}
