// Frames through the dense-grid mapper: the grids it refuses to allocate, the two voxel update
// rules, blocks only where depth was seen, the side images of the normal-weighted call, a plane
// and a sphere fused into a mesh that agrees with the true surfaces and with the 16-bit TSDF
// mapper's, and finalisation, disabled meshing and reset.

#include "densegrid_test_support.h"

#include "base/Exception.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>

using kvdensetest::GridFixture;
using kvdensetest::Vec3;
using Grid = bv::DenseGridTsdfMapper;

namespace {

// In metres. The 64-voxel grids therefore span 0.64 m, and this is also the cell size of
// VertexLookup and the tolerance of the mesh comparisons.
constexpr float kVoxel = 0.01f;
// The half width of the view is 80 / 140 of the distance and the half height 60 / 140. From 0.5 m
// away the camera sees about ±0.286 m by ±0.214 m, which stays inside the 0.64 m grid when it
// looks at the grid's middle.
const kvtest::DepthSceneCamera kCamera{160, 120, 140.0f, 140.0f, 80.0f, 60.0f};

// A 64³ grid over [0, 0.64] m: a wall at z = 0.55 m and a sphere in front of it, seen from
// cameras in front of the grid.
const Vec3 kSphereCentre{0.32f, 0.30f, 0.36f};
// The sphere spans z = 0.24 to 0.48 m, so it lies wholly inside the grid and leaves seven voxels
// of free space before the wall.
constexpr float kSphereRadius = 0.12f;
constexpr float kWallZ = 0.55f;

kvtest::DepthScene wallAndSphere()
{
    kvtest::DepthScene scene;
    // A plane is given as the four factors of ax + by + cz + d = 0, so a wall at z = 0.55 m has d
    // = −0.55.
    scene.planes = {{0, 0, 1, -kWallZ}};
    scene.spheres = {{kSphereCentre.x, kSphereCentre.y, kSphereCentre.z, kSphereRadius}};
    return scene;
}

// Six cameras, 60° apart on a circle of 0.15 m radius, all look at a point between the sphere's
// centre and the wall. The shifted viewpoints let some frames see wall that the sphere hides in
// others.
std::vector<Pose3f> frontPoses()
{
    std::vector<Pose3f> poses;
    const Vec3 target{0.32f, 0.32f, 0.45f};
    for (int i = 0; i < 6; ++i) {
        const float a = 2.0f * 3.14159265f * float(i) / 6.0f;
        poses.push_back(kvmaptest::lookAt({0.32f + 0.15f * std::cos(a), 0.32f + 0.15f * std::sin(a), -0.35f}, target));
    }
    return poses;
}

// Distance (metres) from a point to the nearer of the two true surfaces.
float distanceToScene(const Vec3& p)
{
    const Vec3 r{p.x - kSphereCentre.x, p.y - kSphereCentre.y, p.z - kSphereCentre.z};
    // The absolute value makes a vertex just inside the sphere count like one just outside. For
    // (0.32, 0.30, 0.50) the sphere is 0.14 − 0.12 = 0.02 m away and the wall 0.05 m, so the
    // result is 0.02.
    const float sphere = std::fabs(std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z) - kSphereRadius);
    return std::min(sphere, std::fabs(p.z - kWallZ));
}

// Nearest-vertex distances through a hash of one-voxel cells.
class VertexLookup
{
public:
    // Only a reference to the points is kept, with their indices in the cells. The vector must
    // outlive the lookup and must not change while it is in use.
    explicit VertexLookup(const std::vector<Vec3>& points) : m_points(points)
    {
        for (size_t i = 0; i < points.size(); ++i)
            m_cells[cellOf(points[i])].push_back(i);
    }
    // Distance to the nearest point within a voxel's reach (infinity when none).
    float nearest(const Vec3& p) const
    {
        const auto c = cellOf(p);
        // A point at most one voxel away differs by at most one cell on each axis, so the 27 cells
        // around p are enough to find it. A larger result need not be the true nearest distance,
        // so callers should only compare it with limits up to kVoxel.
        float best = std::numeric_limits<float>::infinity();
        for (int dz = -1; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const auto it = m_cells.find({std::get<0>(c) + dx, std::get<1>(c) + dy, std::get<2>(c) + dz});
                    if (it == m_cells.end())
                        continue;
                    for (size_t i : it->second) {
                        const Vec3& q = m_points[i];
                        best = std::min(best, std::sqrt((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) +
                                                        (p.z - q.z) * (p.z - q.z)));
                    }
                }
        return best;
    }

private:
    static std::tuple<int, int, int> cellOf(const Vec3& p)
    {
        // Rounding down keeps the cells equally wide on both sides of zero. A plain cast would put
        // −0.5 and 0.5 voxels into the same cell 0.
        return {int(std::floor(p.x / kVoxel)), int(std::floor(p.y / kVoxel)), int(std::floor(p.z / kVoxel))};
    }
    const std::vector<Vec3>& m_points;
    std::map<std::tuple<int, int, int>, std::vector<size_t>> m_cells;
};

// An empty set gives 0, so the checks for more than 0.99 fail on an empty mesh and do not divide
// by zero.
float share(size_t part, size_t whole) { return whole ? float(part) / float(whole) : 0.0f; }

} // namespace

// ---- construction ---------------------------------------------------------------------------------

TEST(DenseGridConstruction, RefusesGridsItCannotIndexOrAllocate)
{
    struct Case {
        const char* name;
        // Counted in voxels, one per axis. The 2000³ case asks for 8 × 10⁹ voxels, beyond the 4.29
        // × 10⁹ values of a 32-bit index, though each bound alone is harmless.
        int32_t bounds[3];
        float voxel;
    };
    const Case cases[] = {
        {"unbounded (the 100 m nominal cube at 1 cm)", {-1, -1, -1}, 0.01f},
        {"one negative bound", {-1, 64, 64}, 0.01f},
        {"one zero bound", {64, 0, 64}, 0.01f},
        {"more voxels than 32-bit indices reach", {2000, 2000, 2000}, 0.01f},
        {"no voxel size", {64, 64, 64}, 0.0f},
        {"a NaN voxel size", {64, 64, 64}, std::numeric_limits<float>::quiet_NaN()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::MapperOptions o = kvdensetest::boundedOptions(c.bounds[0], c.bounds[1], c.bounds[2], c.voxel);
        // Declared outside the try block so that its owner can still be examined after the
        // constructor has thrown.
        SharedMapMesh sceneMesh;
        try {
            Grid mapper(nullptr, &sceneMesh, nullptr, o, {});
            // Reached only when the constructor did not throw. The sizes in the message show what
            // the mapper made of the bounds.
            ADD_FAILURE() << "a grid of " << mapper.gridSizeX() << " x " << mapper.gridSizeY() << " x "
                          << mapper.gridSizeZ() << " voxels was made";
        } catch (const bv::exception& e) {
            // The prefix tells the mapper's own refusal from a bv::exception raised elsewhere. An
            // exception of an unrelated type is not caught here and fails the test too.
            EXPECT_NE(std::string(e.what()).find("DenseGridTsdfMapper: "), std::string::npos) << e.what();
        }
        // The half-built mapper let go of the scene mesh.
        EXPECT_EQ(sceneMesh.owner, nullptr);
    }
}

TEST(DenseGridConstruction, SizesTheGridAndTheBlockGridFromTheBounds)
{
    GridFixture f(kvdensetest::boundedOptions(30, 64, 9, kVoxel));
    EXPECT_EQ(f.mapper.gridSizeX(), 30);
    EXPECT_EQ(f.mapper.gridSizeY(), 64);
    EXPECT_EQ(f.mapper.gridSizeZ(), 9);
    // Blocks are four voxels wide and the count is rounded up: 30 / 4 = 7.5 gives 8, 64 / 4 gives
    // 16, and 9 / 4 = 2.25 gives 3.
    EXPECT_EQ(f.mapper.blockGridSize(), (std::array<int32_t, 3>{8, 16, 3}));
    // All voxels exist from the start, before any block is allocated: blocks record where data was
    // seen, and voxel storage does not depend on them.
    EXPECT_EQ(f.mapper.voxelData().size(), size_t(30 * 64 * 9));
    EXPECT_TRUE(kvdensetest::gridIsEmpty(f.mapper));
    EXPECT_EQ(f.mapper.allocatedBlockCount(), 0u);
}

TEST(DenseGridConstruction, MarksTheBlocksOfTheCubeAroundAPoint)
{
    struct Case {
        const char* name;
        // The cube reaches two voxels to each side. Around 10.5 it covers 8.5 to 12.5, hence
        // blocks 2 and 3; around 1.5 it covers −0.5 to 3.5, and only block 0 remains after
        // clipping. 33.5 still reaches down to 31.5, inside block 7, while 34.5 stops at 32.5, in
        // a block 8 that does not exist.
        float voxel[3]; // the point, in voxels
        // The complete expected set, without duplicates. An empty list means the point must be
        // ignored; for 1e12 and NaN that has to be settled before any conversion to int, which
        // would be undefined for them.
        std::vector<std::array<int32_t, 3>> blocks;
    };
    // A 30-voxel grid: blocks 0 .. 7, the last one holding voxels 28 and 29.
    const Case cases[] = {
        {"inside a block", {10.5f, 10.5f, 10.5f}, {{2, 2, 2}, {3, 2, 2}, {2, 3, 2}, {3, 3, 2},
                                                  {2, 2, 3}, {3, 2, 3}, {2, 3, 3}, {3, 3, 3}}},
        {"at the low corner", {1.5f, 1.5f, 1.5f}, {{0, 0, 0}}},
        {"three voxels below the grid", {-2.5f, 10.5f, 10.5f}, {}},
        {"beyond the grid, within the last block's reach", {33.5f, 10.5f, 1.5f}, {{7, 2, 0}, {7, 3, 0}}},
        {"beyond the last block's reach", {34.5f, 10.5f, 10.5f}, {}},
        {"far away", {1e12f, 10.5f, 10.5f}, {}},
        {"not a number", {std::numeric_limits<float>::quiet_NaN(), 10.5f, 10.5f}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GridFixture f(kvdensetest::boundedOptions(30, 30, 30, kVoxel));
        f.mapper.markBlocks({c.voxel[0] * kVoxel, c.voxel[1] * kVoxel, c.voxel[2] * kVoxel}, 3);
        // Equal counts, together with finding each listed block below, prove that no other block
        // was marked.
        EXPECT_EQ(f.mapper.allocatedBlockCount(), c.blocks.size());
        for (const auto& b : c.blocks) {
            const bv::DenseGridBlock* block = f.mapper.blockAt(b[0], b[1], b[2]);
            ASSERT_NE(block, nullptr) << b[0] << " " << b[1] << " " << b[2];
            // The stamp is the second argument given to markBlocks above.
            EXPECT_EQ(block->stamp, 3);
            EXPECT_EQ((std::array<int32_t, 3>{block->x, block->y, block->z}), b);
            // Slot dx + 2 dy + 4 dz names the block at that forward offset, −1 past the grid.
            for (int32_t n = 0; n < 8; ++n) {
                const int32_t nx = b[0] + (n & 1), ny = b[1] + ((n >> 1) & 1), nz = b[2] + ((n >> 2) & 1);
                // Offsets only go forward, so no lower bound needs checking. For block (7, 2, 0),
                // slot 0 is 7 + 8 × 2 = 23, slot 1 would be x = 8 and gives −1, and slot 2 is 31.
                // The index is expected whether or not that neighbour has been marked itself.
                const int32_t expected = nx < 8 && ny < 8 && nz < 8 ? nx + 8 * (ny + 8 * nz) : -1;
                EXPECT_EQ(block->neighbours[size_t(n)], expected) << "slot " << n;
            }
        }
    }
}

// ---- voxel update rules -----------------------------------------------------------------------------

TEST(DenseGridRules, PlainUpdate)
{
    struct Case {
        const char* name;
        // The expected values follow (H − z) / t × 32767, limited to 32767 and rounded to nearest:
        // 0.01 / 0.03 gives 10922, and −0.02 / 0.03 gives −21845. At −0.04 / 0.03 the sample lies
        // beyond the band and is dropped.
        float H, z, t;
        bool masked;
        int16_t value, weight;         // before
        // The mean case starts at 1000 with weight 64 and adds 10922 with weight 64, so (1000 +
        // 10922) / 2 = 5961 at weight 128. In the cap case 16380 + 64 = 16444 is cut to 16384.
        int16_t newValue, newWeight;   // after
    };
    // At 0.15 m a sample counts its full weight (64); at 1 m (0.15)² × 64 = 1.44, so 1.
    const Case cases[] = {
        {"in front, inside the band", 1.0f, 0.99f, 0.03f, false, 0, 0, 10922, 1},
        {"far in front: clamped", 1.0f, 0.5f, 0.03f, false, 0, 0, 32767, 1},
        {"more than a truncation behind: nothing", 1.0f, 1.04f, 0.03f, false, 500, 3, 500, 3},
        {"near: full weight", 0.15f, 0.14f, 0.03f, false, 0, 0, 10922, 64},
        {"near, at a discontinuity: weight 1", 0.15f, 0.14f, 0.03f, true, 0, 0, 10922, 1},
        {"near, behind the surface: weight falls", 0.15f, 0.17f, 0.03f, false, 0, 0, -21845, 25},
        {"weighted mean, rounded", 0.15f, 0.14f, 0.03f, false, 1000, 64, 5961, 128},
        {"weight capped at 16384", 0.15f, 0.15f, 0.03f, false, 0, 16380, 0, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The update works in place on its first two arguments, so it gets copies and the table
        // stays constant.
        int16_t value = c.value, weight = c.weight;
        Grid::plainUpdate(value, weight, c.H, c.z, c.t, c.masked);
        EXPECT_EQ(value, c.newValue);
        EXPECT_EQ(weight, c.newWeight);
    }
    // Repeated samples saturate at the cap.
    int16_t value = 0, weight = 0;
    // At 64 per sample the cap is reached after 256 rounds, and the other 144 must leave it there.
    // Without a cap the weight would end at 25600.
    for (int i = 0; i < 400; ++i)
        Grid::plainUpdate(value, weight, 0.15f, 0.15f, 0.03f, false);
    EXPECT_EQ(weight, Grid::kMaxPlainWeight);
}

TEST(DenseGridRules, NormalWeightedUpdate)
{
    // The camera looks along +z, so this normal points straight back at it. The grazing one is at
    // right angles to the ray through the voxel, which makes the cosine between them zero.
    const Vec3 facing{0, 0, -1};
    const Vec3 grazing{1, 0, 0};
    const Vec3 centre{0, 0, 0.99f}; // the voxel on the optical axis
    struct Case {
        const char* name;
        float H, z, t, sigma;
        Vec3 normal;
        int16_t value, weight;
        // The mean case joins −10922 and 10922 at equal weights of 324, giving 0 at 648. In the
        // cap case 32700 + 324 = 33024 would not fit an int16_t, so the sum has to be limited
        // before it is stored. With a decay of 1000 the factor is exp(−10), and the weight of
        // about 0.015 drops to 0, leaving the voxel untouched.
        int16_t newValue, newWeight;
    };
    // Facing the camera, at the surface: weight exp(−|s| H σ) × 327.67 = 327 (s = 0.01, σ = 1 → 324).
    const Case cases[] = {
        {"an empty voxel takes the sample", 1.0f, 0.99f, 0.03f, 1.0f, facing, 0, 0, 10922, 324},
        {"a grazing normal adds nothing", 1.0f, 0.99f, 0.03f, 1.0f, grazing, 7, 9, 7, 9},
        {"behind the band adds nothing", 1.0f, 1.05f, 0.03f, 1.0f, facing, 7, 9, 7, 9},
        {"a steep decay leaves no weight", 1.0f, 0.99f, 0.03f, 1000.0f, facing, 7, 9, 7, 9},
        {"weighted mean", 1.0f, 0.99f, 0.03f, 1.0f, facing, -10922, 324, 0, 648},
        {"weight capped at 32767", 1.0f, 0.99f, 0.03f, 1.0f, facing, 10922, 32700, 10922, 32767},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int16_t value = c.value, weight = c.weight;
        Grid::normalWeightedUpdate(value, weight, c.H, c.z, c.t, c.sigma, c.normal, centre);
        EXPECT_EQ(value, c.newValue);
        EXPECT_EQ(weight, c.newWeight);
    }
}

// ---- frames -------------------------------------------------------------------------------------

TEST(DenseGridIntegration, AllocatesBlocksOnlyWhereDepthWasSeen)
{
    GridFixture f(kvdensetest::boundedOptions(64, 64, 64, kVoxel));
    kvtest::DepthScene wall;
    wall.planes = {{0, 0, 1, -0.3f}};
    DepthFrameData frame;
    // The camera stands 0.5 m in front of the wall at z = 0.3 m and looks at it squarely.
    const Pose3f pose = kvmaptest::lookAt({0.32f, 0.32f, -0.2f}, {0.32f, 0.32f, 0.3f});
    kvmaptest::sceneFrame(frame, kCamera, wall, pose, 1.0);
    f.mapper.integrateDepthFrame(frame, pose, false);
    ASSERT_EQ(f.mapper.integratedFrameCount(), 1);
    // Without this check the loops below would also pass on a mapper that allocated nothing.
    ASSERT_GT(f.mapper.allocatedBlockCount(), 0u);

    // Blocks: those of the voxels within two of the wall's (z = 30 voxels, 29 by rounding), nowhere
    // else.
    const auto blocks = f.mapper.blockGridSize();
    for (int32_t bz = 0; bz < blocks[2]; ++bz)
        for (int32_t by = 0; by < blocks[1]; ++by)
            for (int32_t bx = 0; bx < blocks[0]; ++bx) {
                const bv::DenseGridBlock* block = f.mapper.blockAt(bx, by, bz);
                if (block) {
                    // Two voxels around 30 cover 28 to 32, which are blocks 7 and 8. If the depth
                    // rounds down to voxel 29 the cube starts at 27, in block 6.
                    EXPECT_TRUE(bz >= 6 && bz <= 8) << bx << " " << by << " " << bz;
                    // The first integrated frame stamps its blocks with 1.
                    EXPECT_EQ(block->stamp, 1);
                }
            }
    // Every voxel that took a sample lies in an allocated block, and the wall's voxels did.
    int32_t sampled = 0;
    for (int32_t k = 0; k < 64; ++k)
        for (int32_t j = 0; j < 64; ++j)
            for (int32_t i = 0; i < 64; ++i)
                if (Grid::voxelWeight(f.mapper.voxelAt(i, j, k)) > 0) {
                    ++sampled;
                    ASSERT_NE(f.mapper.blockAt(i / 4, j / 4, k / 4), nullptr) << i << " " << j << " " << k;
                }
    // The camera sees roughly 57 × 43 voxels of the wall, about 2450 per layer, so passing 4096
    // takes samples in more than one layer of the band.
    EXPECT_GT(sampled, 64 * 64);

    // A frame looking away from the grid adds nothing.
    GridFixture away(kvdensetest::boundedOptions(64, 64, 64, kVoxel));
    // Same position, turned round. The wall at z = −0.8 m is 0.6 m in front of the camera, so the
    // frame has real depths whose points all miss the grid.
    const Pose3f back = kvmaptest::lookAt({0.32f, 0.32f, -0.2f}, {0.32f, 0.32f, -1.0f});
    kvtest::DepthScene behind;
    behind.planes = {{0, 0, 1, 0.8f}};
    kvmaptest::sceneFrame(frame, kCamera, behind, back, 1.0);
    away.mapper.integrateDepthFrame(frame, back, false);
    EXPECT_EQ(away.mapper.allocatedBlockCount(), 0u);
    // The frame still counts as integrated although it changed no voxel.
    EXPECT_EQ(away.mapper.integratedFrameCount(), 1);
}

TEST(DenseGridIntegration, SideImagesGateAndWeighTheSamples)
{
    const Pose3f pose = kvmaptest::lookAt({0.32f, 0.32f, -0.2f}, {0.32f, 0.32f, 0.3f});
    kvtest::DepthScene wall;
    wall.planes = {{0, 0, 1, -0.3f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, kCamera, wall, pose, 1.0);
    const size_t pixels = size_t(kCamera.width) * size_t(kCamera.height);
    // The same value for all pixels, so that only the mask and the normals decide what is added.
    const std::vector<float> sigma(pixels, 1.0f);
    // A 1 lets the pixel through and a 0 blocks it. Columns 80 to 159 are set.
    std::vector<uint8_t> rightHalf(pixels, 0);
    for (int32_t y = 0; y < kCamera.height; ++y)
        for (int32_t x = kCamera.width / 2; x < kCamera.width; ++x)
            rightHalf[size_t(y) * size_t(kCamera.width) + size_t(x)] = 1;
    // The view carries a bare pointer into the caller's vector, so the vectors are named variables
    // that live until the call returns. Bytes per pixel are 4 for sigma, 1 for the mask and 12 for
    // three packed floats.
    auto view = [](const void* data, int32_t bytesPerPixel) {
        return bv::ImageView{kCamera.width, kCamera.height, int64_t(kCamera.width) * bytesPerPixel, data};
    };
    auto normalImage = [&](const Vec3& n) {
        std::vector<float> out(3 * pixels);
        for (size_t i = 0; i < pixels; ++i) {
            out[3 * i] = n.x;
            out[3 * i + 1] = n.y;
            out[3 * i + 2] = n.z;
        }
        return out;
    };
    const Pose3f worldToCamera = pose.inversed();
    // Projects a voxel's centre, hence the + 0.5, to an image column. Pixel x covers columns x to
    // x + 1, so the unmasked half begins at 80. The camera is 0.2 m in front of the grid, which
    // keeps c.z above zero for all voxels.
    auto columnOf = [&](int32_t i, int32_t j, int32_t k) {
        const Vec3 c = worldToCamera * Vec3{(float(i) + 0.5f) * kVoxel, (float(j) + 0.5f) * kVoxel,
                                            (float(k) + 0.5f) * kVoxel};
        return kCamera.fx * c.x / c.z + kCamera.cx;
    };

    // Facing normals, only the right half of the image unmasked.
    {
        GridFixture f(kvdensetest::boundedOptions(64, 64, 64, kVoxel));
        const std::vector<float> normals = normalImage({0, 0, -1});
        f.mapper.integrateDepthFrameWithNormals(frame, pose, false, view(sigma.data(), 4), view(rightHalf.data(), 1),
                                                view(normals.data(), 12), 0.5f, 7.0f);
        int32_t sampled = 0;
        for (int32_t k = 0; k < 64; ++k)
            for (int32_t j = 0; j < 64; ++j)
                for (int32_t i = 0; i < 64; ++i)
                    if (Grid::voxelWeight(f.mapper.voxelAt(i, j, k)) > 0) {
                        ++sampled;
                        ASSERT_GE(columnOf(i, j, k), float(kCamera.width / 2)) << i << " " << j << " " << k;
                    }
        // The loop only looks for samples in the wrong place; this makes sure there were samples
        // at all.
        EXPECT_GT(sampled, 0);
        // The last two arguments of the call are kept and returned in the same order.
        EXPECT_EQ(f.mapper.keptFloats(), (std::array<float, 2>{0.5f, 7.0f}));
    }
    // Normals across each pixel's ray: every sample grazes, nothing is added.
    {
        GridFixture f(kvdensetest::boundedOptions(64, 64, 64, kVoxel));
        std::vector<float> normals(3 * pixels);
        for (int32_t y = 0; y < kCamera.height; ++y)
            for (int32_t x = 0; x < kCamera.width; ++x) {
                // (ray × y axis) for the ray (rx, ry, 1): (−1, 0, rx).
                const float rx = (float(x) + 0.5f - kCamera.cx) / kCamera.fx;
                // Scales the normal to unit length. With rx = 0.5 it becomes (−0.894, 0, 0.447),
                // whose product with (0.5, ry, 1) is −0.447 + 0.447 = 0 in any row, because its y
                // part is zero.
                const float length = std::sqrt(1.0f + rx * rx);
                float* n = normals.data() + 3 * (size_t(y) * size_t(kCamera.width) + size_t(x));
                n[0] = -1.0f / length;
                n[1] = 0.0f;
                n[2] = rx / length;
            }
        // Nothing is masked here, so the normals are the only reason left for the samples to be
        // dropped.
        const std::vector<uint8_t> all(pixels, 1);
        f.mapper.integrateDepthFrameWithNormals(frame, pose, false, view(sigma.data(), 4), view(all.data(), 1),
                                                view(normals.data(), 12), 0.2f, 4.0f);
        // Blocks are marked from the depth alone. Their presence shows that the frame reached the
        // grid, so the empty voxels below come from the weights and not from a frame that was
        // ignored.
        EXPECT_GT(f.mapper.allocatedBlockCount(), 0u);
        EXPECT_TRUE(std::all_of(f.mapper.voxelData().begin(), f.mapper.voxelData().end(),
                                [](uint32_t v) { return Grid::voxelWeight(v) == 0; }));
    }
}

TEST(DenseGridIntegration, FusedMeshLiesOnTheSurfacesAndMatchesTheBlockMapper)
{
    const bv::MapperOptions options = kvdensetest::boundedOptions(64, 64, 64, kVoxel);
    GridFixture dense(options);
    // Built from the same options and fed the same frames and poses, so differences between the
    // meshes come from the mappers and not from the input.
    kvmaptest::MapperFixture<BVVector3<short>> blocks(options, kvmaptest::facadeTsdfOptions(0));
    const std::vector<Pose3f> poses = frontPoses();
    for (size_t i = 0; i < poses.size(); ++i) {
        DepthFrameData frame;
        kvmaptest::sceneFrame(frame, kCamera, wallAndSphere(), poses[i], double(i));
        dense.mapper.integrateDepthFrame(frame, poses[i], false);
        blocks.mapper.integrateDepthFrame(frame, poses[i], false);
    }
    dense.mapper.finalizeTriangleMesh(true);
    blocks.mapper.finalizeTriangleMesh(true);
    ASSERT_EQ(dense.finals, int(poses.size()) + 1); // each frame, then the finalisation
    const bv::BigMesh denseMesh = dense.sceneMesh;
    const bv::BigMesh blockMesh = blocks.sceneMesh;
    ASSERT_GT(denseMesh.faceCount(), 1000);
    ASSERT_GT(blockMesh.faceCount(), 1000);

    // On the true surfaces: within a voxel (a small share may lie along the sphere's silhouette,
    // where projective distances can leave fins).
    size_t onSurface = 0;
    for (const Vec3& v : denseMesh.vertices)
        onSurface += distanceToScene(v) <= kVoxel ? 1 : 0;
    EXPECT_GT(share(onSurface, denseMesh.vertices.size()), 0.99f);

    // Each mesh's vertices lie within a voxel of the other's, away from the grid's border.
    auto inside = [](const Vec3& v) {
        // Voxel centres run from 0.5 to 63.5, so this leaves out the outermost voxel on each side,
        // where the two mappers may end their surfaces differently.
        const float low = 1.5f * kVoxel, high = 62.5f * kVoxel;
        return v.x > low && v.y > low && v.z > low && v.x < high && v.y < high && v.z < high;
    };
    const VertexLookup denseLookup(denseMesh.vertices), blockLookup(blockMesh.vertices);
    // Both directions are needed: dense vertices far from the block mesh reveal extra surface, and
    // block vertices far from the dense mesh reveal surface that the dense mapper lost.
    size_t denseNear = 0, denseCount = 0, blockNear = 0, blockCount = 0;
    for (const Vec3& v : denseMesh.vertices)
        if (inside(v)) {
            ++denseCount;
            denseNear += blockLookup.nearest(v) <= kVoxel ? 1 : 0;
        }
    for (const Vec3& v : blockMesh.vertices)
        if (inside(v)) {
            ++blockCount;
            blockNear += denseLookup.nearest(v) <= kVoxel ? 1 : 0;
        }
    EXPECT_GT(share(denseNear, denseCount), 0.99f) << denseNear << " of " << denseCount;
    EXPECT_GT(share(blockNear, blockCount), 0.99f) << blockNear << " of " << blockCount;
}

TEST(DenseGridIntegration, PublishesOnlyWhatWasIntegrated)
{
    const Pose3f pose = kvmaptest::lookAt({0.32f, 0.32f, -0.2f}, {0.32f, 0.32f, 0.3f});
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, kCamera, wallAndSphere(), pose, 1.0);

    // A finalisation after no frame publishes nothing.
    GridFixture f(kvdensetest::boundedOptions(64, 64, 64, kVoxel));
    f.mapper.finalizeTriangleMesh(true);
    EXPECT_EQ(f.finals, 0);
    EXPECT_EQ(f.sceneFaces(), 0);
    EXPECT_FALSE(f.mapper.integrationRunning());

    // A frame publishes its mesh at once (period 1), finalisation the full one.
    f.mapper.integrateDepthFrame(frame, pose, false);
    EXPECT_EQ(f.finals, 1);
    const int32_t first = f.sceneFaces();
    EXPECT_GT(first, 0);
    f.mapper.finalizeTriangleMesh(true);
    EXPECT_EQ(f.finals, 2);
    // Finalising adds no depth, so after a single frame the full mesh has as many faces as the one
    // already published.
    EXPECT_EQ(f.sceneFaces(), first);

    // Reset empties the grid, the blocks and the counters; the mapper then starts afresh.
    f.mapper.reset();
    EXPECT_EQ(f.mapper.integratedFrameCount(), 0);
    EXPECT_EQ(f.mapper.allocatedBlockCount(), 0u);
    EXPECT_TRUE(kvdensetest::gridIsEmpty(f.mapper));
    f.mapper.finalizeTriangleMesh(true);
    // The count belongs to the fixture and survives the reset. Staying at 2 shows that finalising
    // a freshly reset mapper publishes nothing, just as before the first frame.
    EXPECT_EQ(f.finals, 2);
    f.mapper.integrateDepthFrame(frame, pose, false);
    // The same frame gives the same face count as the first time, so no voxel or block of the
    // earlier run is left to affect it.
    EXPECT_EQ(f.sceneFaces(), first);

    // With meshing disabled the frames publish empty meshes.
    GridFixture quiet(kvdensetest::boundedOptions(64, 64, 64, kVoxel), bv::DenseGridOptions{1, false});
    quiet.mapper.integrateDepthFrame(frame, pose, false);
    // A publication still takes place, with no faces in it. The block count below shows that
    // integration itself went on.
    EXPECT_EQ(quiet.finals, 1);
    EXPECT_EQ(quiet.sceneFaces(), 0);
    EXPECT_GT(quiet.mapper.allocatedBlockCount(), 0u);
}

TEST(DenseGridIntegration, ModelDepthFromTheSceneAddsBlocksWhereItDisagrees)
{
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 sceneRenderer;
    // The test needs a real context for the renderer, so machines without one skip it and do not
    // fail.
    if (!gl.ready() || !sceneRenderer.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";
    // The model: a wall at z = 0.5 m over x >= 0.32 m; the measured wall stands at z = 0.3 m.
    constexpr float kModelX = 0.32f, kModelZ = 0.5f;
    bv::BigMesh model;
    // The quad runs well past the view on its other sides, so x = 0.32 m is the only model edge
    // the camera can see. Both triangles share the diagonal from corner 0 to corner 2.
    model.vertices = {{kModelX, -1, kModelZ}, {2, -1, kModelZ}, {2, 2, kModelZ}, {kModelX, 2, kModelZ}};
    model.normals.assign(4, {0, 0, -1});
    model.faces = {{0, 1, 2}, {0, 2, 3}};
    sceneRenderer.uploadMesh(model, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                        bv::GLMeshBuffers::kNormals);
    const Pose3f pose = kvmaptest::lookAt({0.32f, 0.32f, -0.2f}, {0.32f, 0.32f, 0.3f});
    kvtest::DepthScene wall;
    wall.planes = {{0, 0, 1, -0.3f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, kCamera, wall, pose, 1.0);

    constexpr int32_t kModelBlockZ = 12; // voxel 50 − 2 at the model's depth
    // The run without a model is the control: the measured wall reaches block 8 at most, so blocks
    // further back can only come from the model.
    for (bool hasModel : {false, true}) {
        SCOPED_TRACE(hasModel ? "with the model" : "without a model");
        SharedMapMesh sceneMesh;
        // Both runs get the same renderer with the same uploaded mesh; this flag alone decides
        // whether the model is used.
        sceneMesh.hasModel = hasModel;
        Grid mapper(nullptr, &sceneMesh, &sceneRenderer, kvdensetest::boundedOptions(64, 64, 64, kVoxel), {});
        mapper.integrateDepthFrame(frame, pose, false);
        // The mapper has a context of its own, and the caller's must be current again when
        // integration returns, or later drawing by the caller would go to the wrong one.
        EXPECT_EQ(bv::currentGLContext(), gl.context());
        EXPECT_TRUE(mapper.hasOwnGLContext());
        int32_t modelBlocks = 0;
        const auto blocks = mapper.blockGridSize();
        // Starts one block early, at 11, because a model depth rounding down to voxel 49 makes the
        // cube begin at voxel 47.
        for (int32_t bz = kModelBlockZ - 1; bz < blocks[2]; ++bz)
            for (int32_t by = 0; by < blocks[1]; ++by)
                for (int32_t bx = 0; bx < blocks[0]; ++bx)
                    if (mapper.blockAt(bx, by, bz)) {
                        ++modelBlocks;
                        // Model points start at x = 0.32 m (voxel 32): their cubes reach block 7.
                        EXPECT_GE(bx, 7) << bx << " " << by << " " << bz;
                    }
        if (hasModel)
            EXPECT_GT(modelBlocks, 0);
        else
            EXPECT_EQ(modelBlocks, 0);
        mapper.reset();
        // Reset also gives up the mapper's own context, while the mapper object itself still
        // exists.
        EXPECT_FALSE(mapper.hasOwnGLContext());
    }
}
