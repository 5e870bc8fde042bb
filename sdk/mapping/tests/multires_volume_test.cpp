// Volume algebra of the multi-resolution mapper: adding a mapper into an empty one or onto blocks
// of another level, the interpolation of refinement, subtracting sources and the wrong kind of
// mapper.

#include "mapping_test_support.h"
#include "multires_test_support.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace bv;
using kvmrtest::MultiResFixture;
using kvmrtest::voxelOf;

namespace multires_volume_test {

// Compares the three accumulators exactly, without a tolerance, so the tests using it also pin
// down integer rounding and the free count of voxels that have no weight.
bool sameVoxel(const MultiResVoxel& a, const MultiResVoxel& b)
{
    return a.sdfSum == b.sdfSum && a.weight == b.weight && a.freeCount == b.freeCount;
}

// A block at coord of level with every voxel set to v.
int32_t blockWith(MultiResTsdfMapper& m, const MultiResBlockCoord& coord, uint8_t level, const MultiResVoxel& v)
{
    // Leaves the block without a source set; the subtract and wrong-kind tests below depend on
    // that. The voxel count follows from the level, so the same loop fills coarse and fine blocks.
    const int32_t index = m.createBlock(coord, level);
    MultiResBlock& b = m.mutableBlock(index);
    for (int32_t i = 0; i < b.voxelCount(); ++i)
        b.voxels[size_t(i)] = v;
    return index;
}

// One block of each level 0, 1 and 2 goes into a mapper that has none, so nothing is refined or
// summed and each voxel must arrive unchanged at its own level.
TEST(MultiResVolumes, AddIntoEmptyCopiesBlocks)
{
    MultiResFixture other;
    // addVolume records this id in the source set of each block it brings in; subtractVolume later
    // removes it by the same id.
    other.mapper.mapId = 7;
    blockWith(other.mapper, {0, 0, 0}, 0, voxelOf(0.25f, 3));
    blockWith(other.mapper, {1, 0, 0}, 1, voxelOf(-0.5f, 2, 16));
    blockWith(other.mapper, {5, -2, 1}, 2, voxelOf(0.75f, 1));
    // One voxel that differs from the rest of its block shows that voxels are copied place by
    // place. Index 0 is the first block created above.
    other.mapper.mutableBlock(0).voxels[5] = voxelOf(-0.1f, 9);

    MultiResFixture f;
    f.mapper.addVolume(other.mapper);
    ASSERT_EQ(f.mapper.blockMap().size(), 3u);
    for (const MultiResBlock& ob : other.mapper.blockList()) {
        // Looked up by coordinate, so the test does not depend on both mappers numbering their
        // blocks alike.
        const MultiResBlock* b = f.mapper.findBlock({ob.x, ob.y, ob.z});
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->level, ob.level);
        for (int32_t i = 0; i < ob.voxelCount(); ++i)
            EXPECT_TRUE(sameVoxel(b->voxels[size_t(i)], ob.voxels[size_t(i)])) << i;
        ASSERT_TRUE(b->sourceIds);
        EXPECT_EQ(*b->sourceIds, std::set<int32_t>{7});
        EXPECT_TRUE(b->dirty);
        EXPECT_EQ(b->stamp, 0x7FFF);
    }
}

// When the other block is finer, this mapper's own block is refined to that level before the sums
// are added: 3000 + 1, 10 + 1 and −16 + 1 at the lattice point, and the other's voxel alone
// elsewhere.
TEST(MultiResVolumes, FinerOtherRefinesThisBlockFirst)
{
    MultiResFixture f;
    blockWith(f.mapper, {0, 0, 0}, 2, MultiResVoxel{3000, 10, -16});
    MultiResFixture other;
    other.mapper.mapId = 1;
    blockWith(other.mapper, {0, 0, 0}, 0, MultiResVoxel{1, 1, 1});
    f.mapper.addVolume(other.mapper);

    const MultiResBlock& b = *f.mapper.findBlock({0, 0, 0});
    ASSERT_EQ(b.level, 0);
    // The coarse voxel stays at its lattice point; elsewhere a corner without weight (no
    // neighbours) leaves the refined voxel empty before the other's voxels are added.
    EXPECT_TRUE(sameVoxel(b.voxelAt(0, 0, 0), MultiResVoxel{3001, 11, -15}));
    EXPECT_TRUE(sameVoxel(b.voxelAt(1, 0, 0), MultiResVoxel{1, 1, 1}));
    EXPECT_TRUE(sameVoxel(b.voxelAt(3, 3, 3), MultiResVoxel{1, 1, 1}));
}

TEST(MultiResVolumes, CoarserOtherIsRefinedOnACopy)
{
    MultiResFixture f;
    // The target's voxels are zero, so the result after adding is the refined source alone.
    blockWith(f.mapper, {0, 0, 0}, 0, MultiResVoxel{});
    MultiResFixture other;
    other.mapper.mapId = 1;
    blockWith(other.mapper, {0, 0, 0}, 2, MultiResVoxel{3000, 10, -16});
    f.mapper.addVolume(other.mapper);

    const MultiResBlock& b = *f.mapper.findBlock({0, 0, 0});
    EXPECT_EQ(b.level, 0);
    EXPECT_TRUE(sameVoxel(b.voxelAt(0, 0, 0), MultiResVoxel{3000, 10, -16}));
    EXPECT_TRUE(sameVoxel(b.voxelAt(2, 1, 0), MultiResVoxel{}));
    // The source mapper must come out as it went in: still level 2, with its voxel intact and no
    // mesh allocated.
    const MultiResBlock& ob = *other.mapper.findBlock({0, 0, 0});
    EXPECT_EQ(ob.level, 2);
    EXPECT_TRUE(sameVoxel(ob.voxels[0], MultiResVoxel{3000, 10, -16}));
    EXPECT_EQ(ob.mesh, nullptr);
}

TEST(MultiResVolumes, RefinementInterpolatesAccumulators)
{
    struct Case {
        const char* name;
        MultiResVoxel upper; // coarse voxel at (2, 0, 0)
        MultiResVoxel atHalf; // refined voxel at (1, 0, 0)
    };
    // With the first case the refined voxel halfway is (100 + 300) / 2 = 200, (10 + 30) / 2 = 20
    // and (16 − 16) / 2 = 0. In the last one 100.5, 10.5 and 16.5 become 101, 11 and 17.
    const MultiResVoxel lower{100, 10, 16};
    const Case cases[] = {{"both weighted: mean", {300, 30, -16}, {200, 20, 0}},
                          {"upper without weight: empty", {300, 0, -16}, {0, 0, 0}},
                          {"rounded half up", {101, 11, 17}, {101, 11, 17}}};
    MultiResFixture owner;
    for (const Case& c : cases) {
        // Both blocks stand outside any mapper and are not linked to neighbours. Voxels are
        // addressed by finest index at every level, so the second level-1 voxel along x is at 2,
        // not 1.
        MultiResBlock coarse;
        coarse.allocateLevel(1);
        coarse.voxelAt(0, 0, 0) = lower;
        coarse.voxelAt(2, 0, 0) = c.upper;
        MultiResBlock fine;
        fine.allocateLevel(0);
        MultiResTsdfMapper::refineFromCoarse(owner.mapper, fine, coarse);
        EXPECT_TRUE(sameVoxel(fine.voxelAt(0, 0, 0), lower)) << c.name;
        EXPECT_TRUE(sameVoxel(fine.voxelAt(1, 0, 0), c.atHalf))
            << c.name << ": " << fine.voxelAt(1, 0, 0).sdfSum << " " << fine.voxelAt(1, 0, 0).weight << " "
            << fine.voxelAt(1, 0, 0).freeCount;
        // A lattice voxel is copied; without weight its distance sum is dropped.
        const MultiResVoxel copied{c.upper.weight == 0 ? 0 : c.upper.sdfSum, c.upper.weight, c.upper.freeCount};
        // The free count survives even where the weight is zero: the second case expects {0, 0,
        // −16} here, while the interpolated voxel beside it is wholly zero.
        EXPECT_TRUE(sameVoxel(fine.voxelAt(2, 0, 0), copied)) << c.name;
        // Off the lattice along y the corner (0, 2, 0) has no weight.
        EXPECT_TRUE(sameVoxel(fine.voxelAt(0, 1, 0), MultiResVoxel{})) << c.name;
    }
}

TEST(MultiResVolumes, SubtractReleasesBlocksWithoutSources)
{
    MultiResFixture a, b;
    a.mapper.mapId = 1;
    b.mapper.mapId = 2;
    blockWith(a.mapper, {0, 0, 0}, 0, voxelOf(0.5f, 2));
    blockWith(a.mapper, {1, 0, 0}, 0, voxelOf(0.5f, 2));
    blockWith(b.mapper, {0, 0, 0}, 0, voxelOf(0.5f, 2));

    MultiResFixture f;
    f.mapper.addVolume(a.mapper);
    f.mapper.addVolume(b.mapper);
    // Both indices are taken before subtracting, because the released block can no longer be found
    // by its coordinate.
    const int32_t shared = f.mapper.blockMap().at({0, 0, 0});
    const int32_t onlyA = f.mapper.blockMap().at({1, 0, 0});
    EXPECT_EQ(f.mapper.blockList()[size_t(shared)].neighbours[kSlotPlusX], onlyA);

    // The result is 2 here, where one block is released, and 2 again on the repeat, where none is,
    // so it is not a count of releases.
    EXPECT_EQ(f.mapper.subtractVolume(a.mapper), 2);
    EXPECT_EQ(f.mapper.findBlock({1, 0, 0}), nullptr);
    // A released slot stays in the block list, marked by stamp −2, and its index goes to the free
    // list; the other blocks therefore keep their indices.
    EXPECT_EQ(f.mapper.blockList()[size_t(onlyA)].stamp, -2);
    EXPECT_EQ(f.mapper.freeBlockList(), std::vector<int32_t>{onlyA});
    const MultiResBlock& kept = f.mapper.blockList()[size_t(shared)];
    EXPECT_EQ(*kept.sourceIds, std::set<int32_t>{2});
    // The link to the released block must be cut, or it would lead to whatever block reuses the
    // slot.
    EXPECT_EQ(kept.neighbours[kSlotPlusX], -1);
    const MultiResVoxel one = voxelOf(0.5f, 2);
    // Subtracting removes only the source id, not the voxel values: the sum stays 32767 + 32767 =
    // 65534 with weight 2 + 2 = 4, as after both additions.
    EXPECT_TRUE(sameVoxel(kept.voxels[0], MultiResVoxel{2 * one.sdfSum, 4, -32}));

    // Again: nothing more happens.
    EXPECT_EQ(f.mapper.subtractVolume(a.mapper), 2);
    EXPECT_EQ(f.mapper.blockMap().size(), 1u);
    EXPECT_EQ(f.mapper.freeBlockList().size(), 1u);

    // The released slot is reused first.
    EXPECT_EQ(f.mapper.createBlock({9, 9, 9}, 1), onlyA);
}

// A block filled directly has no source set, which differs from a set that has become empty: only
// the latter leads to release.
TEST(MultiResVolumes, BlockWithoutSourceSetIsKeptBySubtract)
{
    MultiResFixture f, other;
    other.mapper.mapId = 3;
    blockWith(f.mapper, {0, 0, 0}, 0, voxelOf(0.5f, 2));
    blockWith(other.mapper, {0, 0, 0}, 0, voxelOf(0.5f, 2));
    f.mapper.subtractVolume(other.mapper);
    EXPECT_NE(f.mapper.findBlock({0, 0, 0}), nullptr);
}

TEST(MultiResVolumes, WrongKindRaisesBeforeAnyChange)
{
    MultiResFixture f;
    blockWith(f.mapper, {0, 0, 0}, 1, voxelOf(0.5f, 2));
    SharedMapMesh mesh;
    // The mesh is declared before the mapper that holds its address, so it is destroyed after it.
    TsdfMapper16 tsdf(nullptr, &mesh, nullptr, kvmrtest::plainOptions(), TsdfOptions{});
    EXPECT_THROW(f.mapper.addVolume(tsdf), std::bad_cast);
    EXPECT_THROW(f.mapper.subtractVolume(tsdf), std::bad_cast);
    EXPECT_EQ(f.mapper.blockMap().size(), 1u);
    // A source set here would mean that addVolume had touched the block before the cast failed.
    EXPECT_FALSE(f.mapper.blockList()[0].sourceIds);
}

} // namespace multires_volume_test
