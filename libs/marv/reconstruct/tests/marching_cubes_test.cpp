/*
 * Checks marv::extractSurface on synthetic volumes whose surface can be worked out by hand.
 * fieldVolume fills a cube of side 1 m from a value function and a weight function, extract runs
 * the extractor over the full grid, and the tests examine the vertices, normals and faces that
 * come back. Negative values are inside the surface, zero and positive values outside, and a voxel
 * of weight 0 counts as unobserved. With n voxels a side, the centre of voxel i lies at (i + 0.5)
 * / n metres, from which the expected coordinates follow.
 */
#include <marv/reconstruct/cpu_tsdf_volume.h>
#include <marv/reconstruct/marching_cubes.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

namespace {

using marv::CpuTsdfVolume;
using marv::SurfaceArrays;
using marv::VoxelRange;

// A cubic volume of side 1 m whose voxel (i, j, k) holds value(i, j, k) (normalised TSDF) and
// weight(i, j, k).
CpuTsdfVolume fieldVolume(int n, const std::function<float(int, int, int)>& value,
                          const std::function<int16_t(int, int, int)>& weight =
                              [](int, int, int) { return int16_t(1); })
{
    std::vector<float> tsdf(size_t(n) * n * n);
    std::vector<int16_t> weights(tsdf.size());
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                // x runs fastest, then y, then z: with n = 4, voxel (1, 2, 3) is element 1 + 4 *
                // (2 + 4 * 3) = 57.
                const size_t index = size_t(i) + size_t(n) * (size_t(j) + size_t(n) * size_t(k));
                tsdf[index] = value(i, j, k);
                weights[index] = weight(i, j, k);
            }
    CpuTsdfVolume volume;
    volume.setFromArrays({n, n, n}, {1.0f, 1.0f, 1.0f}, tsdf.data(), weights.data());
    return volume;
}

SurfaceArrays extract(const CpuTsdfVolume& volume, bool centreOffset = true)
{
    SurfaceArrays surface;
    const VoxelRange all{0, volume.resX(), 0, volume.resY(), 0, volume.resZ()};
    marv::extractSurface(volume, 1, all, centreOffset, surface);
    return surface;
}

// Coordinates are compared exactly, so a result equal to the vertex count proves that neighbouring
// cells share vertices instead of each adding its own copy.
size_t distinctPositions(const SurfaceArrays& s)
{
    return std::set<std::array<float, 3>>(s.vertices.begin(), s.vertices.end()).size();
}

} // namespace

// The first case has a sign change between layers 7 and 8 but no observed voxel; the other two are
// observed but never go below zero, so there is no inside.
TEST(MarchingCubes, VolumesWithoutACrossingGiveNothing)
{
    struct Case
    {
        const char* name;
        std::function<float(int, int, int)> value;
        std::function<int16_t(int, int, int)> weight;
    };
    const auto one = [](int, int, int) { return int16_t(1); };
    const Case cases[] = {
        {"never observed", [](int i, int, int) { return i < 8 ? -1.0f : 1.0f; },
         [](int, int, int) { return int16_t(0); }},
        {"all zero (zero counts as outside)", [](int, int, int) { return 0.0f; }, one},
        {"zero and positive", [](int i, int, int) { return i < 8 ? 0.0f : 0.5f; }, one},
    };
    for (const Case& c : cases) {
        const SurfaceArrays s = extract(fieldVolume(16, c.value, c.weight));
        EXPECT_TRUE(s.vertices.empty()) << c.name;
        EXPECT_TRUE(s.faces.empty()) << c.name;
    }
}

TEST(MarchingCubes, PlaneGivesTwoTrianglesPerCellAndSharedVertices)
{
    const int n = 16;
    // The zero level lies halfway between the centres of voxel layers 7 and 8 along z.
    const SurfaceArrays s = extract(fieldVolume(n, [](int, int, int k) { return k <= 7 ? -0.5f : 0.5f; }));
    // 16 voxels a side leave 15 cells between them, and the plane cuts one layer of 15 x 15 cells.
    // Each vertex sits on one of the 16 x 16 voxel columns along z.
    EXPECT_EQ(s.faces.size(), size_t(2 * 15 * 15));
    EXPECT_EQ(s.vertices.size(), size_t(16 * 16));
    EXPECT_EQ(distinctPositions(s), s.vertices.size());
    ASSERT_EQ(s.normals.size(), s.vertices.size());
    for (size_t v = 0; v < s.vertices.size(); ++v) {
        EXPECT_FLOAT_EQ(s.vertices[v][2], 8.0f / n); // between centres 7.5 and 8.5, in metres
        EXPECT_NEAR(std::abs(s.normals[v][2]), 1.0f, 1e-6f);
        EXPECT_NEAR(std::hypot(s.normals[v][0], s.normals[v][1]), 0.0f, 1e-6f);
    }
}

TEST(MarchingCubes, CentreOffsetPlacesVoxelValuesAtVoxelCentres)
{
    // Only voxel (0, 0, 0) is inside: one triangle on edges 0, 3 and 8 of cell (0, 0, 0).
    const auto value = [](int i, int j, int k) { return i + j + k == 0 ? -0.5f : 0.5f; };
    const float s = 1.0f / 4;
    struct Case
    {
        bool centreOffset;
        std::array<float, 3> onXEdge;
    };
    // The crossing is halfway between voxels 0 and 1, as the values are -0.5 and 0.5. Counted from
    // the centre of voxel 0 that is 0.5 + 0.5 = 1 voxel, or 0.25 m; without the offset it is 0.5
    // voxel, or 0.125 m, and y and z drop to 0.
    for (const Case& c : {Case{true, {1.0f * s, 0.5f * s, 0.5f * s}}, Case{false, {0.5f * s, 0, 0}}}) {
        const SurfaceArrays surface = extract(fieldVolume(4, value), c.centreOffset);
        ASSERT_EQ(surface.faces.size(), 1u);
        ASSERT_EQ(surface.vertices.size(), 3u);
        // Relies on the order of the triangle's corners: the first one has to be the vertex on the
        // x edge.
        const auto& first = surface.vertices[size_t(surface.faces[0][0])];
        for (int a = 0; a < 3; ++a)
            EXPECT_FLOAT_EQ(first[size_t(a)], c.onXEdge[size_t(a)]) << a;
    }
}

TEST(MarchingCubes, LastCellSpansTheLastTwoVoxelLayers)
{
    const int n = 256;
    // Observed only at x = 254 and 255 for a small patch of y and z; the crossing lies between.
    const SurfaceArrays s = extract(fieldVolume(
        n, [](int i, int, int) { return i == 254 ? -0.5f : 0.5f; },
        [](int i, int j, int k) { return int16_t(i >= 254 && j < 4 && k < 4 ? 1 : 0); }));
    // The 4 x 4 observed voxels in y and z span 3 x 3 cells. Voxel 253 also differs in sign from
    // 254, but its weight is 0, so no second sheet appears there.
    EXPECT_EQ(s.faces.size(), size_t(2 * 3 * 3));
    for (const auto& v : s.vertices)
        EXPECT_FLOAT_EQ(v[0], 255.0f / n);
}

// A sphere: the mesh is closed and consistently oriented across the whole grid (also where the
// extraction is split between work items), and lies on the true surface.
TEST(MarchingCubes, SphereIsWatertightAndAccurate)
{
    const int n = 64;
    const float voxel = 1.0f / n, truncation = 3 * voxel, radius = 0.3f;
    const auto sphere = [&](int i, int j, int k) {
        const float x = (i + 0.5f) * voxel - 0.5f, y = (j + 0.5f) * voxel - 0.5f,
                    z = (k + 0.5f) * voxel - 0.5f;
        const float d = std::sqrt(x * x + y * y + z * z) - radius;
        // Distance in units of the truncation, clamped to [-1, 1]: a centre one voxel outside the
        // sphere holds 1/3, and from three voxels on it holds 1.
        return std::max(-1.0f, std::min(1.0f, d / truncation));
    };
    const SurfaceArrays s = extract(fieldVolume(n, sphere));
    ASSERT_GT(s.faces.size(), 1000u);
    EXPECT_EQ(distinctPositions(s), s.vertices.size());

    // Counts each triangle side by its direction. In a closed, consistently oriented mesh two
    // neighbouring faces run along their common edge in opposite directions, so each direction
    // occurs once and its reverse exists.
    std::map<std::pair<int, int>, int> directed;
    for (const auto& f : s.faces)
        for (int e = 0; e < 3; ++e)
            ++directed[{f[size_t(e)], f[size_t((e + 1) % 3)]}];
    for (const auto& [edge, count] : directed) {
        EXPECT_EQ(count, 1);
        EXPECT_EQ(directed.count({edge.second, edge.first}), 1u);
    }
    // Both directions of an edge are in the map, hence the halving. V - E + F is 2 for a single
    // closed surface without handles; two separate spheres would give 4.
    const long long euler = (long long)s.vertices.size() - (long long)directed.size() / 2 +
                            (long long)s.faces.size();
    EXPECT_EQ(euler, 2);

    double sum = 0, worst = 0;
    for (size_t v = 0; v < s.vertices.size(); ++v) {
        const auto& p = s.vertices[v];
        const Eigen::Vector3f q(p[0] - 0.5f, p[1] - 0.5f, p[2] - 0.5f);
        const double error = std::abs(q.norm() - radius);
        sum += error;
        worst = std::max(worst, error);
        // Normals point outwards, into free space (positive values).
        const auto& n3 = s.normals[v];
        EXPECT_GT(Eigen::Vector3f(n3[0], n3[1], n3[2]).dot(q.normalized()), 0.95f);
    }
    // A voxel is 15.6 mm here, so the mean error must stay below about 0.8 mm and the worst below
    // about 3.1 mm.
    EXPECT_LT(sum / double(s.vertices.size()), 0.05 * voxel);
    EXPECT_LT(worst, 0.2 * voxel);
}

TEST(MarchingCubes, SurfaceStopsAtUnobservedVoxels)
{
    const int n = 64;
    const auto sphere = [&](int i, int j, int k) {
        const float x = (i + 0.5f) / n - 0.5f, y = (j + 0.5f) / n - 0.5f, z = (k + 0.5f) / n - 0.5f;
        return std::max(-1.0f, std::min(1.0f, (std::sqrt(x * x + y * y + z * z) - 0.3f) * 20.0f));
    };
    const SurfaceArrays s = extract(
        fieldVolume(n, sphere, [](int i, int, int) { return int16_t(i < 32 ? 1 : 0); }));
    ASSERT_FALSE(s.faces.empty());
    float maxX = 0;
    for (const auto& v : s.vertices)
        maxX = std::max(maxX, v[0]);
    // Cells up to x = 30 have every corner observed; their vertices reach at most 31.5 voxels.
    EXPECT_LE(maxX, 31.5f / n + 1e-6f);
    // The lower bound shows that the last fully observed cell, between centres 30.5 and 31.5, is
    // still meshed and not dropped with the unobserved ones.
    EXPECT_GT(maxX, 30.5f / n);
}
