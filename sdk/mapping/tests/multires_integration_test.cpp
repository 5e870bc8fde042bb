// Frame integration of the multi-resolution mapper: block levels by depth and the allocation
// radius of each level, refinement of coarse blocks with their values resampled (never the other
// way), the coarser-neighbour masks, the decoded distances of a plane, and the counters and reset.

#include "mapping_test_support.h"
#include "multires_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace bv;
using kvmrtest::MultiResFixture;

namespace multires_integration_test {

const kvtest::DepthSceneCamera kCamera{160, 120, 140.0f, 140.0f, 80.0f, 60.0f};

// Every existing neighbour link is mutual and every coarser bit matches the two levels.
void expectConsistentLinks(const MultiResTsdfMapper& mapper)
{
    const auto& blocks = mapper.blockList();
    for (const auto& entry : mapper.blockMap()) {
        const MultiResBlock& b = blocks[size_t(entry.second)];
        EXPECT_EQ(b.neighbours[0], entry.second);
        for (int32_t s = 1; s < kNeighbourSlots; ++s) {
            const int8_t* o = kNeighbourOffsets[s];
            const MultiResBlock* expected = mapper.findBlock({b.x + o[0], b.y + o[1], b.z + o[2]});
            const int32_t n = b.neighbours[size_t(s)];
            ASSERT_EQ(n >= 0, expected != nullptr) << "slot " << s;
            if (n < 0) {
                EXPECT_EQ((b.coarserNeighbours >> s) & 1, 0);
                continue;
            }
            const MultiResBlock& nb = blocks[size_t(n)];
            EXPECT_EQ(&nb, expected);
            EXPECT_EQ(nb.neighbours[size_t(kNeighbourSlots - s)], entry.second);
            EXPECT_EQ((b.coarserNeighbours >> s) & 1, b.level < nb.level ? 1 : 0) << "slot " << s;
        }
    }
}

TEST(MultiResIntegration, AllocationRadiusPerLevel)
{
    struct Case {
        int32_t level;
        size_t blocks;
    };
    // A point at voxel 2.5 on each axis: radii of 1, 2 and 3.5 voxels reach 1, 2 and 3 blocks per axis.
    for (const Case& c : {Case{0, 1}, Case{1, 8}, Case{2, 27}}) {
        MultiResFixture f;
        f.mapper.allocateAroundPoint({0.025f, 0.025f, 0.025f}, 3, c.level);
        EXPECT_EQ(f.mapper.blockMap().size(), c.blocks) << "level " << c.level;
        for (const MultiResBlock& b : f.mapper.blockList()) {
            EXPECT_EQ(b.level, c.level);
            EXPECT_EQ(b.voxelCount(), voxelsAtLevel(c.level));
            EXPECT_EQ(b.stamp, 3);
            EXPECT_TRUE(b.dirty);
        }
        expectConsistentLinks(f.mapper);
    }
}

TEST(MultiResIntegration, FarBlocksRefineWhenSeenNearNeverCoarsen)
{
    MultiResFixture f;
    const BVVector3<float> p{0.02f, 0.02f, 0.02f};
    f.mapper.allocateAroundPoint(p, 0, 2);
    ASSERT_EQ(f.mapper.blockMap().size(), 27u);
    // A smooth field on the coarse lattice: value 0.1 × (block x + 1), weight 8.
    for (const auto& entry : f.mapper.blockMap()) {
        MultiResBlock& b = f.mapper.mutableBlock(entry.second);
        b.voxels[0] = kvmrtest::voxelOf(0.1f * float(b.x + 1), 8);
        b.dirty = false;
    }
    const int32_t centre = f.mapper.blockMap().at({0, 0, 0});
    f.mapper.allocateAroundPoint(p, 1, 0);

    const MultiResBlock& b = f.mapper.blockList()[size_t(centre)];
    ASSERT_EQ(b.level, 0);
    const MultiResVoxel low = kvmrtest::voxelOf(0.1f, 8);
    const MultiResVoxel high = kvmrtest::voxelOf(0.2f, 8);
    for (int32_t x = 0; x < 4; ++x) {
        const float t = float(x) / 4.0f;
        const MultiResVoxel& v = b.voxelAt(x, 1, 2);
        EXPECT_EQ(v.weight, 8);
        EXPECT_NEAR(v.sdfSum, (1.0f - t) * float(low.sdfSum) + t * float(high.sdfSum), 1.0f) << x;
    }
    EXPECT_EQ(b.voxelAt(0, 0, 0).sdfSum, low.sdfSum);
    // Only the refined block changed level; its neighbours, still coarse, must remesh with it.
    int32_t fine = 0;
    for (const MultiResBlock& other : f.mapper.blockList())
        fine += other.level == 0 ? 1 : 0;
    EXPECT_EQ(fine, 1);
    EXPECT_EQ(b.coarserNeighbours, 0x1FFFFE);
    expectConsistentLinks(f.mapper);

    // Seen far again, the block keeps its detail.
    f.mapper.allocateAroundPoint(p, 2, 2);
    EXPECT_EQ(f.mapper.blockList()[size_t(centre)].level, 0);
    EXPECT_EQ(f.mapper.blockList()[size_t(centre)].voxelAt(1, 1, 2).weight, 8);

    // Refining a neighbour clears the centre's bit towards it.
    f.mapper.allocateAroundPoint({0.06f, 0.02f, 0.02f}, 3, 0);
    EXPECT_EQ(f.mapper.blockList()[size_t(centre)].coarserNeighbours & (1 << kSlotPlusX), 0);
    expectConsistentLinks(f.mapper);
}

TEST(MultiResIntegration, NearSurfacesFineFarWallsCoarse)
{
    MultiResFixture f;
    kvtest::DepthScene scene;
    scene.spheres = {{0.0f, 0.0f, 0.8f, 0.1f}};
    scene.planes = {{0, 0, 1, -3.0f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, kCamera, scene, Pose3f::identity(), 1.0);
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);

    auto levelAt = [&](float x, float y, float z) {
        const MultiResBlock* b = f.mapper.findBlock({int32_t(std::floor(x / 0.04f)), int32_t(std::floor(y / 0.04f)),
                                                     int32_t(std::floor(z / 0.04f))});
        return b ? int32_t(b->level) : -1;
    };
    EXPECT_EQ(levelAt(0.0f, 0.0f, 0.7f), 0);
    EXPECT_EQ(levelAt(0.8f, 0.0f, 3.0f), 2);
    EXPECT_EQ(levelAt(0.0f, 0.0f, 2.0f), -1); // free space between is not allocated
    expectConsistentLinks(f.mapper);
    EXPECT_EQ(f.mapper.integratedFrameCount(), 1);
    EXPECT_EQ(f.mapper.framesSinceMeshUpdateCount(), 1);
}

TEST(MultiResIntegration, PlaneDistancesDecode)
{
    MultiResFixture f;
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -1.0f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, kCamera, scene, Pose3f::identity(), 1.0);
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);

    const float truncation = 0.04f;
    int32_t checked = 0;
    for (const MultiResBlock& b : f.mapper.blockList()) {
        ASSERT_EQ(b.level, 0);
        if (std::abs(b.x) > 2 || std::abs(b.y) > 2)
            continue;
        for (int32_t z = 0; z < 4; ++z)
            for (int32_t y = 0; y < 4; ++y)
                for (int32_t x = 0; x < 4; ++x) {
                    const MultiResVoxel& v = b.voxelAt(x, y, z);
                    const float centreZ = (float(4 * b.z + z) + 0.5f) * 0.01f;
                    const float s = 1.0f - centreZ;
                    if (s <= -truncation) {
                        EXPECT_EQ(v.weight, 0);
                        continue;
                    }
                    ASSERT_GT(v.weight, 0);
                    const float decoded = float(v.sdfSum) / 32767.0f / float(v.weight);
                    EXPECT_NEAR(decoded, std::min(s / truncation, 1.0f), 0.02f) << centreZ;
                    EXPECT_EQ(v.freeCount, s > truncation ? 16 : -16);
                    ++checked;
                }
    }
    EXPECT_GT(checked, 100);
}

TEST(MultiResIntegration, InvalidFrameAdvancesCountersOnly)
{
    MultiResFixture f;
    DepthFrameData frame;
    kvmaptest::makeDepthFrame(frame, kvmaptest::intrinsicsOf(kCamera),
                              std::vector<float>(size_t(kCamera.width * kCamera.height), 0.0f), 1.0);
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    EXPECT_EQ(f.mapper.blockCount(), 0u);
    EXPECT_EQ(f.mapper.integratedFrameCount(), 1);
}

TEST(MultiResIntegration, StampsStayClearOfTheMarkers)
{
    for (int32_t frames : {0, 32766, 32767, 65535, 65536, 100000})
        EXPECT_GE(MultiResTsdfMapper::stampFor(frames), 0) << frames;
    EXPECT_EQ(MultiResTsdfMapper::stampFor(32767), 0);
}

TEST(MultiResIntegration, ResetEmptiesTheMap)
{
    MultiResFixture f;
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -1.0f}};
    DepthFrameData frame;
    kvmaptest::sceneFrame(frame, kCamera, scene, Pose3f::identity(), 1.0);
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    ASSERT_GT(f.mapper.blockCount(), 0u);
    f.mapper.reset();
    EXPECT_EQ(f.mapper.blockCount(), 0u);
    EXPECT_TRUE(f.mapper.blockMap().empty());
    EXPECT_EQ(f.mapper.integratedFrameCount(), 0);
    EXPECT_FALSE(f.mapper.integrationRunning());
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    EXPECT_GT(f.mapper.blockCount(), 0u);
    EXPECT_EQ(f.mapper.integratedFrameCount(), 1);
}

TEST(MultiResIntegration, BoundsOnlyWhenSomeAxisIsPositive)
{
    struct Case {
        int32_t bounds[3];
        bool unbounded;
    };
    for (const Case& c : {Case{{0, 0, 0}, true}, Case{{-1, -1, -1}, true}, Case{{100, 0, 0}, false}}) {
        MapperOptions o = kvmrtest::plainOptions();
        std::copy(c.bounds, c.bounds + 3, o.volumeBoundsInVoxels);
        MultiResFixture f(o);
        EXPECT_EQ(f.mapper.isUnbounded(), c.unbounded) << c.bounds[0];
    }
}

TEST(MultiResIntegration, SecondMapperTakesTheSameSamples)
{
    // A camera 0.5 m in front of block (0, 0, 0) sees a flat wall 2 cm behind the block's middle.
    MultiResFixture first, second;
    first.mapper.mapId = 4;
    const int32_t fine = first.mapper.createBlock({0, 0, 0}, 0);
    const int32_t coarse = second.mapper.createBlock({0, 0, 0}, 2);
    first.mapper.mutableBlock(fine).stamp = 5;

    MultiResTsdfMapper::UpdateInputs in;
    in.stamp = 5;
    in.second = &second.mapper;
    in.intrinsics = KV::Intrinsics(32, 32, 32.0f, 32.0f, 16.0f, 16.0f, 0, 0, 0, 0, 0);
    in.worldToCamera = Pose3f::fromTranslation(-0.02f, -0.02f, 0.5f);
    const std::vector<float> depth(32 * 32, 0.54f);
    const std::vector<uint8_t> mask(32 * 32, 0);
    in.depth = depth.data();
    in.discontinuity = mask.data();
    first.mapper.updateBlocks(0, first.mapper.blockCount(), in);

    // Every voxel of both blocks took its sample once, whatever the two levels.
    const MultiResBlock& a = first.mapper.blockList()[size_t(fine)];
    for (int32_t i = 0; i < 64; ++i)
        EXPECT_GT(a.voxels[size_t(i)].weight, 0) << i;
    const MultiResBlock& b = second.mapper.blockList()[size_t(coarse)];
    EXPECT_EQ(b.voxels[0].weight, a.voxels[0].weight);
    EXPECT_EQ(b.voxels[0].sdfSum, a.voxels[0].sdfSum);
    ASSERT_TRUE(b.sourceIds);
    EXPECT_EQ(*b.sourceIds, std::set<int32_t>{4});
    EXPECT_LT(a.minDepth, 0.55f);
}

TEST(MultiResIntegration, SignFlipOnALowSideRemeshesTheBlocksBelow)
{
    // Block (0, 0, 0), seen as before by a camera 0.5 m in front, held positive distances; the
    // wall at z = 0.02 m turns its far half negative, on its x = 0 and y = 0 sides too.
    MultiResFixture f;
    const int32_t centre = f.mapper.createBlock({0, 0, 0}, 0);
    for (int32_t i = 0; i < 64; ++i)
        f.mapper.mutableBlock(centre).voxels[size_t(i)] = MultiResVoxel{1000, 1, -16};
    f.mapper.mutableBlock(centre).stamp = 2;
    const MultiResBlockCoord lower[] = {{-1, 0, 0}, {0, -1, 0}, {-1, -1, 0}, {0, 0, -1}, {-1, -1, -1}};
    const MultiResBlockCoord other[] = {{1, 0, 0}, {0, 0, 1}};
    for (const auto& c : lower)
        f.mapper.createBlock(c, 0);
    for (const auto& c : other)
        f.mapper.createBlock(c, 0);

    MultiResTsdfMapper::UpdateInputs in;
    in.stamp = 2;
    in.intrinsics = KV::Intrinsics(32, 32, 32.0f, 32.0f, 16.0f, 16.0f, 0, 0, 0, 0, 0);
    in.worldToCamera = Pose3f::fromTranslation(-0.02f, -0.02f, 0.5f);
    const std::vector<float> depth(32 * 32, 0.52f);
    const std::vector<uint8_t> mask(32 * 32, 0);
    in.depth = depth.data();
    in.discontinuity = mask.data();
    f.mapper.updateFrameBlocks(in);

    ASSERT_LT(f.mapper.blockList()[size_t(centre)].voxelAt(0, 0, 3).sdfSum, 0);
    for (const auto& c : lower)
        EXPECT_TRUE(f.mapper.findBlock(c)->dirty) << c.x << " " << c.y << " " << c.z;
    for (const auto& c : other)
        EXPECT_FALSE(f.mapper.findBlock(c)->dirty) << c.x << " " << c.y << " " << c.z;
}

// The points of a frame allocated together (those that only mark existing blocks found over the
// processors) leave every block as allocating them one by one in order does: positions, levels,
// resampled voxels, links, coarser bits, stamps and dirty flags, also where refinements stamp
// meshed neighbours touched.
TEST(MultiResIntegration, FramePointsAllocateAsOneByOne)
{
    MultiResFixture together, oneByOne;
    using FramePoint = MultiResTsdfMapper::FramePoint;
    // A coarse slab seen far before the frame with a fine layer above it, with values to resample
    // and half of it meshed.
    for (MultiResFixture* f : {&together, &oneByOne}) {
        for (int32_t i = 0; i < 12; ++i)
            for (int32_t j = 0; j < 12; ++j) {
                f->mapper.allocateAroundPoint({0.04f * float(i), 0.04f * float(j), 0.1f}, 0, 2);
                f->mapper.allocateAroundPoint({0.04f * float(i), 0.04f * float(j), 0.17f}, 0, 0);
            }
        for (const auto& entry : f->mapper.blockMap()) {
            MultiResBlock& b = f->mapper.mutableBlock(entry.second);
            for (int32_t v = 0; v < b.voxelCount(); ++v)
                b.voxels[size_t(v)] = kvmrtest::voxelOf(0.05f * float(b.x - b.z), 8 + b.y);
            if ((b.x + b.y) % 2 == 0) {
                b.dirty = false;
                b.stamp = kMrStampMeshed;
            }
        }
    }
    // A wavy surface across the slab and beyond it, each point twice in a row now and then, its
    // level (0 or 1: it reaches no block of the fine layer) changing with the position.
    std::vector<FramePoint> points;
    for (int32_t v = 0; v < 80; ++v)
        for (int32_t u = 0; u < 80; ++u) {
            const float x = 0.007f * float(u) - 0.05f;
            const float y = 0.007f * float(v) - 0.05f;
            const BVVector3<float> p{x, y, 0.1f + 0.03f * std::sin(9.0f * x) * std::cos(7.0f * y)};
            const int32_t level = (u / 9 + v / 13) % 2;
            points.push_back({p, level});
            if ((u + v) % 5 == 0)
                points.push_back({p, level});
        }
    ASSERT_GT(points.size(), 4096u); // enough to be shared among the processors
    const size_t before = together.mapper.blockList().size();
    together.mapper.allocateForPoints(points, 1);
    for (const FramePoint& p : points)
        oneByOne.mapper.allocateAroundPoint(p.position, 1, p.level);

    const auto& a = together.mapper.blockList();
    const auto& b = oneByOne.mapper.blockList();
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(together.mapper.blockMap(), oneByOne.mapper.blockMap());
    int32_t refined = 0, touched = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(a[i].level, b[i].level);
        EXPECT_EQ(a[i].x, b[i].x);
        EXPECT_EQ(a[i].y, b[i].y);
        EXPECT_EQ(a[i].z, b[i].z);
        EXPECT_EQ(a[i].neighbours, b[i].neighbours);
        EXPECT_EQ(a[i].coarserNeighbours, b[i].coarserNeighbours);
        EXPECT_EQ(a[i].stamp, b[i].stamp);
        EXPECT_EQ(a[i].dirty, b[i].dirty);
        for (int32_t v = 0; v < a[i].voxelCount(); ++v) {
            EXPECT_EQ(a[i].voxels[size_t(v)].sdfSum, b[i].voxels[size_t(v)].sdfSum);
            EXPECT_EQ(a[i].voxels[size_t(v)].weight, b[i].voxels[size_t(v)].weight);
        }
        refined += i < before && a[i].level < 2 ? 1 : 0;
        touched += a[i].stamp == kMrStampTouched ? 1 : 0;
    }
    // The case holds refined and newly created blocks and meshed neighbours stamped touched.
    EXPECT_GT(refined, 0);
    EXPECT_GT(a.size(), before);
    EXPECT_GT(touched, 0);
    expectConsistentLinks(together.mapper);
}

} // namespace multires_integration_test
