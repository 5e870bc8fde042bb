// Transition meshing of the multi-resolution mapper: a sphere across level-0/1 and level-1/2
// seams is meshed closed and consistently wound (with and without the fan simplification), a face
// toward a coarser block uses only its corners, hidden face centres give nothing, and double
// cells whose signs did not change come from the cache.

#include "multires_test_support.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <map>

using namespace bv;
using kvmrtest::MultiResFixture;
using kvmrtest::voxelOf;

namespace multires_transition_test {

using Field = std::function<float(float x, float y, float z)>; // finest voxel index → value

// Fills every voxel of a block from field at the voxel's lowest finest index.
void fillBlock(MultiResTsdfMapper& m, int32_t index, const Field& field)
{
    MultiResBlock& b = m.mutableBlock(index);
    const int32_t s = b.step();
    for (int32_t z = 0; z < 4; z += s)
        for (int32_t y = 0; y < 4; y += s)
            for (int32_t x = 0; x < 4; x += s)
                b.voxelAt(x, y, z) = voxelOf(field(float(4 * b.x + x), float(4 * b.y + y), float(4 * b.z + z)), 1);
}

// A sphere of radius 9 voxels centred at (12, 13, 13) in 7 × 7 × 7 blocks whose level goes by
// the block column x: 2, 1, 0, 0, 1, 2, 2. The surface crosses level-1/2 and level-0/1 seams with
// the coarser block on either side (x = 4, 8, 16 and 20).
constexpr float kRadius = 9.0f;
constexpr float kCentre[3] = {12.0f, 13.0f, 13.0f};
constexpr float kFieldScale = 16.0f; // voxels per unit: the field stays linear, never clamped

float sphere(float x, float y, float z)
{
    const float dx = x - kCentre[0], dy = y - kCentre[1], dz = z - kCentre[2];
    return (std::sqrt(dx * dx + dy * dy + dz * dz) - kRadius) / kFieldScale;
}

uint8_t levelOfColumn(int32_t bx)
{
    constexpr uint8_t kLevels[7] = {2, 1, 0, 0, 1, 2, 2};
    return kLevels[bx];
}

void buildSphere(MultiResTsdfMapper& m)
{
    for (int32_t z = 0; z < 7; ++z)
        for (int32_t y = 0; y < 7; ++y)
            for (int32_t x = 0; x < 7; ++x)
                fillBlock(m, m.createBlock({x, y, z}, levelOfColumn(x)), sphere);
}

// Uses of each undirected edge, and whether every edge is used once in each direction.
struct EdgeCensus {
    std::map<std::pair<int32_t, int32_t>, int32_t> uses;
    std::map<std::pair<int32_t, int32_t>, int32_t> directed;
    explicit EdgeCensus(const BigMesh& mesh)
    {
        for (const auto& f : mesh.faces)
            for (int32_t i = 0; i < 3; ++i) {
                const int32_t a = f[size_t(i)], b = f[size_t((i + 1) % 3)];
                ++uses[{std::min(a, b), std::max(a, b)}];
                ++directed[{a, b}];
            }
    }
};

TEST(MultiResTransition, SphereAcrossLevelSeamsIsClosed)
{
    for (bool fan : {false, true}) {
        MultiResOptions multiRes = kvmrtest::plainMultiRes();
        multiRes.transitionOption = fan;
        MultiResFixture f(kvmrtest::plainOptions(), multiRes);
        buildSphere(f.mapper);
        f.mapper.remeshBlocks(true);
        BigMesh mesh;
        f.mapper.buildMesh(mesh, nullptr);
        ASSERT_GT(mesh.faces.size(), 300u) << fan;

        // The blocks along both seams were meshed in double cells and hold triangles.
        int32_t transitionTriangles = 0;
        for (const MultiResBlock& b : f.mapper.blockList())
            if (b.coarserNeighbours != 0)
                transitionTriangles += int32_t(b.mesh->triangles.size());
        EXPECT_GT(transitionTriangles, 50) << fan;
        EXPECT_GT(f.mapper.computedDoubleCellCount(), 0);

        // Closed: every edge has two faces, wound in opposite directions; no degenerate face.
        const EdgeCensus census(mesh);
        int32_t open = 0, seamOpen = 0;
        for (const auto& e : census.uses) {
            if (e.second == 2)
                continue;
            ++open;
            const float x = mesh.vertices[size_t(e.first.first)].x / 0.01f - 0.5f;
            for (float seam : {4.0f, 8.0f, 16.0f, 20.0f})
                seamOpen += std::fabs(x - seam) < 2.0f ? 1 : 0;
        }
        EXPECT_EQ(open, 0) << "fan " << fan;
        EXPECT_EQ(seamOpen, 0) << "fan " << fan;
        for (const auto& d : census.directed)
            EXPECT_EQ(d.second, 1) << "edge used twice in one direction, fan " << fan;
        for (const auto& face : mesh.faces) {
            EXPECT_NE(face[0], face[1]);
            EXPECT_NE(face[1], face[2]);
            EXPECT_NE(face[0], face[2]);
        }

        // Every vertex lies near the sphere and every face turns the same way: its normal points
        // inward, as the plain cells wind theirs.
        for (const auto& v : mesh.vertices) {
            const float dx = v.x / 0.01f - 0.5f - kCentre[0], dy = v.y / 0.01f - 0.5f - kCentre[1],
                        dz = v.z / 0.01f - 0.5f - kCentre[2];
            EXPECT_NEAR(std::sqrt(dx * dx + dy * dy + dz * dz), kRadius, 1.0f);
        }
        int32_t inward = 0;
        for (const auto& face : mesh.faces) {
            const auto& a = mesh.vertices[size_t(face[0])];
            const auto& b = mesh.vertices[size_t(face[1])];
            const auto& c = mesh.vertices[size_t(face[2])];
            const float ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
            const float vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
            const float n[3] = {uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
            const float r[3] = {(a.x + b.x + c.x) / 3.0f / 0.01f - 0.5f - kCentre[0],
                                (a.y + b.y + c.y) / 3.0f / 0.01f - 0.5f - kCentre[1],
                                (a.z + b.z + c.z) / 3.0f / 0.01f - 0.5f - kCentre[2]};
            inward += n[0] * r[0] + n[1] * r[1] + n[2] * r[2] < 0.0f ? 1 : 0;
        }
        const int32_t faces = int32_t(mesh.faces.size());
        EXPECT_TRUE(inward == 0 || inward == faces) << inward << " of " << faces << ", fan " << fan;
    }
}

TEST(MultiResTransition, FanSimplificationMakesFewerTriangles)
{
    size_t triangles[2];
    for (bool fan : {false, true}) {
        MultiResOptions multiRes = kvmrtest::plainMultiRes();
        multiRes.transitionOption = fan;
        MultiResFixture f(kvmrtest::plainOptions(), multiRes);
        buildSphere(f.mapper);
        f.mapper.remeshBlocks(true);
        BigMesh mesh;
        f.mapper.buildMesh(mesh, nullptr);
        triangles[fan ? 1 : 0] = mesh.faces.size();
    }
    EXPECT_LT(triangles[1], triangles[0]);
}

// Block (0, 0, 0) at level 0 beside a level-1 block at −x, holding the plane y = 1.3 voxels.
struct PlaneBesideCoarser {
    MultiResFixture f;
    int32_t fine;
    PlaneBesideCoarser()
    {
        const Field plane = [](float, float y, float) { return (y - 1.3f) / 4.0f; };
        for (int32_t by = -1; by <= 1; ++by)
            for (int32_t bz = -1; bz <= 1; ++bz)
                fillBlock(f.mapper, f.mapper.createBlock({-1, by, bz}, 1), plane);
        fine = f.mapper.createBlock({0, 0, 0}, 0);
        fillBlock(f.mapper, fine, plane);
        for (const MultiResBlockCoord& c : {MultiResBlockCoord{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1},
                                            {0, 1, 1}, {1, 1, 1}})
            fillBlock(f.mapper, f.mapper.createBlock(c, 0), plane);
    }
};

TEST(MultiResTransition, FaceTowardACoarserBlockUsesItsCornersOnly)
{
    PlaneBesideCoarser p;
    p.f.mapper.remeshBlocks(true);
    const MultiResBlock& b = p.f.mapper.blockList()[size_t(p.fine)];
    ASSERT_NE(b.coarserNeighbours, 0);
    ASSERT_EQ(b.mesh->edgeVertices.size(), 828u);
    int32_t onFace = 0;
    for (const auto& v : b.mesh->vertices) {
        const float x = v[0] / 0.01f - 0.5f, y = v[1] / 0.01f - 0.5f, z = v[2] / 0.01f - 0.5f;
        EXPECT_NEAR(y, 1.3f, 1e-4f);
        // Vertices on the high sides belong to the blocks beyond.
        EXPECT_LT(x, 4.0f - 1e-4f);
        EXPECT_LT(z, 4.0f - 1e-4f);
        if (std::fabs(x) > 1e-4f)
            continue;
        // On the face x = 0 the crossings lie on the coarse lattice's edges (z even).
        ++onFace;
        EXPECT_NEAR(std::fmod(z, 2.0f), 0.0f, 1e-4f) << z;
    }
    EXPECT_EQ(onFace, 2); // z = 0 and z = 2 (z = 4 belongs to the +z block)

    // The coarser block's cells meet the fine block's face: the assembled mesh has no open edge
    // on the seam x = 0 (away from the volume's outer border).
    BigMesh mesh;
    p.f.mapper.buildMesh(mesh, nullptr);
    const EdgeCensus census(mesh);
    for (const auto& e : census.uses) {
        if (e.second == 2)
            continue;
        const auto& a = mesh.vertices[size_t(e.first.first)];
        const auto& c = mesh.vertices[size_t(e.first.second)];
        const bool onSeam = std::fabs(a.x / 0.01f - 0.5f) < 1e-3f && std::fabs(c.x / 0.01f - 0.5f) < 1e-3f;
        // The fine side spans z = 0 .. 8; its last cells lack the samples beyond.
        const float za = a.z / 0.01f - 0.5f, zc = c.z / 0.01f - 0.5f;
        const bool seamInterior = std::min(za, zc) > -1e-3f && std::max(za, zc) < 6.0f + 1e-3f;
        EXPECT_FALSE(onSeam && seamInterior) << za << " " << zc;
    }
}

TEST(MultiResTransition, HiddenFaceCentreGivesNothing)
{
    MultiResFixture f;
    const int32_t index = f.mapper.createBlock({0, 0, 0}, 0);
    MultiResBlock& block = f.mapper.mutableBlock(index);
    MultiResTsdfMapper::resetBlockMesh(block, false);
    // The x-low face of the first double cell: apex inside, the face outside.
    auto corners = [](float centre, float midpoint) {
        const int32_t points[10][3] = {{1, 1, 1}, {0, 1, 1}, {0, 0, 0}, {0, 0, 1}, {0, 0, 2},
                                       {0, 1, 2}, {0, 2, 2}, {0, 2, 1}, {0, 2, 0}, {0, 1, 0}};
        const uint8_t samples[10] = {6, 7, 0, 4, 8, 11, 26, 21, 16, 3};
        std::array<MultiResTsdfMapper::TransitionCorner, 10> c;
        for (size_t i = 0; i < 10; ++i) {
            const float value = i == 0 ? -0.5f : i == 1 ? centre : i % 2 == 1 ? midpoint : 0.5f;
            c[i] = {points[i][0], points[i][1], points[i][2], value, samples[i]};
        }
        return c;
    };
    struct Case {
        float centre;
        float midpoint;
        size_t triangles;
    };
    // Hidden centre with visible midpoints: nothing; all visible: the four quarter pyramids
    // (two triangles each around the apex's corner); face corners only: one square pyramid.
    const Case cases[] = {{-FLT_MAX, 0.5f, 0}, {0.5f, 0.5f, 8}, {-FLT_MAX, -FLT_MAX, 2}};
    for (const Case& c : cases) {
        block.mesh->triangles.clear();
        const auto cs = corners(c.centre, c.midpoint);
        MultiResTsdfMapper::TransitionCorner input[10];
        std::copy(cs.begin(), cs.end(), input);
        MultiResTsdfMapper::TransitionCellOutput out;
        out.currentPiece = 0;
        f.mapper.polygonizeFacePyramid(block, input, false, &out);
        EXPECT_EQ(block.mesh->triangles.size(), c.triangles) << c.centre << " " << c.midpoint;
        EXPECT_EQ(out.marks.size(), c.triangles);
        // The block had no coarser neighbour when its mesh was reset, so its edge table was sized
        // for plain cells: the pieces' transition keys grow it instead of writing past its end,
        // and every owned corner of a triangle names one of the block's vertices.
        const MultiResBlockMesh& m = *block.mesh;
        if (c.triangles > 0) {
            EXPECT_EQ(m.edgeVertices.size(), kAllEdgeKeys);
        }
        for (const MultiResTriangle& t : m.triangles)
            for (size_t v = 0; v < 3; ++v) {
                if (!t.own[v])
                    continue;
                ASSERT_LT(size_t(t.keys[v]), m.edgeVertices.size());
                EXPECT_LT(m.edgeVertices[size_t(t.keys[v])], m.vertices.size());
            }
    }
}

TEST(MultiResTransition, AllPositiveDoubleCellsLeaveNoTriangleOrCacheEntry)
{
    MultiResFixture f;
    const Field outside = [](float, float, float) { return 0.5f; };
    const int32_t fine = f.mapper.createBlock({0, 0, 0}, 0);
    fillBlock(f.mapper, fine, outside);
    for (const MultiResBlockCoord& c : {MultiResBlockCoord{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1},
                                        {0, 1, 1}, {1, 1, 1}})
        fillBlock(f.mapper, f.mapper.createBlock(c, c.x == 1 ? 1 : 0), outside);
    f.mapper.remeshBlocks(true);
    const MultiResBlock& b = f.mapper.blockList()[size_t(fine)];
    ASSERT_NE(b.coarserNeighbours, 0);
    EXPECT_TRUE(b.mesh->triangles.empty());
    EXPECT_TRUE(b.mesh->cells.empty());
    EXPECT_TRUE(b.mesh->vertices.empty());
}

TEST(MultiResTransition, UnchangedDoubleCellsComeFromTheCache)
{
    MultiResFixture f;
    buildSphere(f.mapper);
    f.mapper.remeshBlocks(true);
    int32_t cells = 0;
    std::vector<std::vector<MultiResTriangle>> before;
    for (const MultiResBlock& b : f.mapper.blockList()) {
        before.push_back(b.mesh->triangles);
        if (b.coarserNeighbours != 0)
            cells += int32_t(b.mesh->cells.size());
    }
    ASSERT_GT(cells, 0);
    EXPECT_EQ(f.mapper.cachedDoubleCellCount(), 0);

    // Nothing changed: every double cell with triangles is taken from the cache, the same.
    f.mapper.remeshBlocks(true);
    EXPECT_EQ(f.mapper.cachedDoubleCellCount(), cells);
    for (size_t i = 0; i < before.size(); ++i) {
        const auto& now = f.mapper.blockList()[i].mesh->triangles;
        ASSERT_EQ(now.size(), before[i].size()) << i;
        for (size_t t = 0; t < now.size(); ++t)
            EXPECT_EQ(now[t].keys, before[i][t].keys);
    }

    // One value changed without changing its sign moves its vertices but keeps the triangles.
    const int32_t index = f.mapper.blockMap().at({2, 1, 2});
    MultiResBlock& b = f.mapper.mutableBlock(index);
    ASSERT_NE(b.coarserNeighbours, 0);
    ASSERT_FALSE(b.mesh->triangles.empty());
    const auto vertices = b.mesh->vertices;
    // Voxel (9, 6, 10) lies inside, 0.82 voxels from the surface.
    MultiResVoxel& v = b.voxelAt(1, 2, 2);
    ASSERT_LT(v.sdfSum, 0);
    v = voxelOf(-0.001f, 1);
    b.dirty = true;
    f.mapper.remeshBlocks(false);
    const MultiResBlockMesh& again = *f.mapper.blockList()[size_t(index)].mesh;
    EXPECT_EQ(f.mapper.cachedDoubleCellCount(), int32_t(again.cells.size()));
    ASSERT_EQ(again.triangles.size(), before[size_t(index)].size());
    for (size_t t = 0; t < again.triangles.size(); ++t)
        EXPECT_EQ(again.triangles[t].keys, before[size_t(index)][t].keys);
    ASSERT_EQ(again.vertices.size(), vertices.size());
    int32_t moved = 0;
    for (size_t i = 0; i < vertices.size(); ++i)
        moved += vertices[i] != again.vertices[i] ? 1 : 0;
    EXPECT_GT(moved, 0);
}

TEST(MultiResTransition, BlockTurnsPlainWhenItsCoarserNeighboursRefine)
{
    PlaneBesideCoarser p;
    p.f.mapper.remeshBlocks(true);
    // The coarse neighbours become fine: the block turns plain and its cells are computed anew.
    for (int32_t by = -1; by <= 1; ++by)
        for (int32_t bz = -1; bz <= 1; ++bz) {
            MultiResBlock& n = p.f.mapper.mutableBlock(p.f.mapper.blockMap().at({-1, by, bz}));
            p.f.mapper.changeLevel(n, 0, nullptr, [&](MultiResBlock& b) { p.f.mapper.updateCoarserNeighbours(b); });
            fillBlock(p.f.mapper, n.neighbours[0], [](float, float y, float) { return (y - 1.3f) / 4.0f; });
        }
    const MultiResBlock& b = p.f.mapper.blockList()[size_t(p.fine)];
    EXPECT_EQ(b.coarserNeighbours, 0);
    EXPECT_TRUE(b.dirty);
    p.f.mapper.remeshBlocks(false);
    EXPECT_EQ(b.mesh->edgeVertices.size(), 480u);
    EXPECT_EQ(b.mesh->triangles.size(), 32u); // 4 × 4 cells cross the plane, two triangles each
    EXPECT_EQ(p.f.mapper.computedDoubleCellCount(), 0);
}

} // namespace multires_transition_test
