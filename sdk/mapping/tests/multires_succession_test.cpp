// Successor, release of working data and volume import of the multi-resolution mapper: the
// successor's state and the slot's old mapper, a released mapper as a source only, and imports
// under the identity, a one-block shift and a quarter turn, mixed levels, an empty source and a
// source of the wrong kind.

#include "mapping_test_support.h"
#include "multires_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <typeinfo>

using namespace bv;
using kvmrtest::MultiResFixture;

namespace multires_succession_test {

const kvtest::DepthSceneCamera kCamera{80, 60, 70.0f, 70.0f, 40.0f, 30.0f};
constexpr float kExactVoxel = 1.0f / 64.0f; // a power of two: voxel centres map without rounding

void wallFrame(DepthFrameData& frame)
{
    kvtest::DepthScene scene;
    scene.planes = {{0, 0, 1, -1.0f}};
    kvmaptest::sceneFrame(frame, kCamera, scene, Pose3f::identity(), 1.0);
}

TEST(MultiResSuccession, SuccessorIsEmptyKeepsIdAndTangentAndOwnsTheScene)
{
    MultiResFixture f;
    f.mapper.mapId = 12;
    f.mapper.setFieldOfViewTangent(0.7f);
    DepthFrameData frame;
    wallFrame(frame);
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    ASSERT_GT(f.mapper.blockCount(), 0u);

    // The slot's mapper (on a scene mesh of its own) is destroyed; an empty slot destroys nothing.
    SharedMapMesh previousScene;
    for (bool occupied : {true, false}) {
        std::unique_ptr<VolumetricMapper> slot;
        if (occupied) {
            slot = std::make_unique<MultiResTsdfMapper>(nullptr, &previousScene, nullptr, kvmrtest::plainOptions(),
                                                        kvmrtest::plainMultiRes());
            ASSERT_EQ(previousScene.owner, slot.get());
        }
        f.mapper.createSuccessor(slot);
        auto* successor = dynamic_cast<MultiResTsdfMapper*>(slot.get());
        ASSERT_NE(successor, nullptr) << occupied;
        EXPECT_EQ(previousScene.owner, nullptr);
        EXPECT_EQ(successor->blockCount(), 0u);
        EXPECT_EQ(successor->mapId, 12);
        EXPECT_FLOAT_EQ(successor->fieldOfViewTangentValue(), 0.7f);
        EXPECT_FLOAT_EQ(successor->mapperOptions().voxelSize, f.mapper.mapperOptions().voxelSize);
        EXPECT_FLOAT_EQ(successor->multiResOptions().levelDepth1, f.mapper.multiResOptions().levelDepth1);
        EXPECT_EQ(f.sceneMesh.owner, successor);
        // The successor integrates into the scene it took over.
        successor->integrateDepthFrame(frame, Pose3f::identity(), false);
        EXPECT_GT(successor->blockCount(), 0u);
    }
    EXPECT_GT(f.mapper.blockCount(), 0u); // the predecessor keeps its volume
}

TEST(MultiResSuccession, OwnSlotIsRefused)
{
    auto owned = std::make_unique<MultiResTsdfMapper>(nullptr, nullptr, nullptr, kvmrtest::plainOptions(),
                                                      kvmrtest::plainMultiRes());
    MultiResTsdfMapper* raw = static_cast<MultiResTsdfMapper*>(owned.get());
    std::unique_ptr<VolumetricMapper> slot = std::move(owned);
    raw->createSuccessor(slot);
    EXPECT_EQ(slot.get(), raw);
}

TEST(MultiResSuccession, ReleasedMapperKeepsItsBlocksAsASourceOnly)
{
    MultiResFixture f;
    DepthFrameData frame;
    wallFrame(frame);
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    f.mapper.remeshBlocks(true);
    const size_t blocks = f.mapper.blockCount();
    const size_t live = f.mapper.blockMap().size();
    ASSERT_GT(blocks, 0u);

    for (bool keepSceneMesh : {true, false}) {
        f.mapper.releaseWorkingData(keepSceneMesh);
        EXPECT_EQ(f.mapper.blockCount(), blocks);
        EXPECT_TRUE(f.mapper.blockMap().empty());
        for (const MultiResBlock& b : f.mapper.blockList())
            EXPECT_FALSE(b.mesh);
    }
    // No further integration into a released volume.
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    EXPECT_EQ(f.mapper.blockCount(), blocks);
    EXPECT_EQ(f.mapper.integratedFrameCount(), 1);

    // Still a source: adding it gives the same blocks, importing it the same voxels.
    MultiResFixture sum;
    sum.mapper.addVolume(f.mapper);
    EXPECT_EQ(sum.mapper.blockMap().size(), live);
    MultiResFixture imported;
    imported.mapper.importVolume(f.mapper, Pose3f::identity());
    const MultiResBlock& source = f.mapper.blockList().front();
    const MultiResBlock* copy = imported.mapper.findBlock({source.x, source.y, source.z});
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->level, source.level);
    for (int32_t i = 0; i < source.voxelCount(); ++i)
        EXPECT_EQ(copy->voxels[size_t(i)].weight, source.voxels[size_t(i)].weight) << i;

    // A reset makes it a mapper again.
    f.mapper.reset();
    f.mapper.integrateDepthFrame(frame, Pose3f::identity(), false);
    EXPECT_EQ(f.mapper.blockMap().size(), live);
}

// A source volume of the given blocks with varied accumulators.
void fillSource(MultiResTsdfMapper& m, const std::vector<std::pair<MultiResBlockCoord, uint8_t>>& blocks)
{
    for (const auto& entry : blocks) {
        MultiResBlock& b = m.mutableBlock(m.createBlock(entry.first, entry.second));
        for (int32_t i = 0; i < b.voxelCount(); ++i) {
            const int32_t key = i + 7 * (b.x + 3 * b.y + 5 * b.z);
            b.voxels[size_t(i)] = {(key % 11 - 5) * 1000, 1 + key % 9, (key % 3 - 1) * 16};
        }
    }
}

MultiResFixture* makeFixture(std::unique_ptr<MultiResFixture>& holder)
{
    holder = std::make_unique<MultiResFixture>(kvmrtest::plainOptions(kExactVoxel), kvmrtest::plainMultiRes());
    return holder.get();
}

void expectSameVoxels(const MultiResBlock& a, const MultiResBlock& b, const char* name)
{
    ASSERT_EQ(a.level, b.level) << name;
    for (int32_t i = 0; i < a.voxelCount(); ++i) {
        const MultiResVoxel& u = a.voxels[size_t(i)];
        const MultiResVoxel& v = b.voxels[size_t(i)];
        EXPECT_EQ(u.weight, v.weight) << name << " " << i;
        EXPECT_NEAR(u.sdfSum, v.sdfSum, 1) << name << " " << i;
        EXPECT_EQ(u.freeCount, v.freeCount) << name << " " << i;
    }
}

TEST(MultiResImport, RigidMovesReproduceTheVoxels)
{
    // Blocks apart from each other, so that each keeps its level.
    const std::vector<std::pair<MultiResBlockCoord, uint8_t>> source = {
        {{0, 0, 0}, 0}, {{3, 0, 0}, 1}, {{0, 3, 0}, 2}, {{-3, 0, 2}, 0}};
    std::unique_ptr<MultiResFixture> otherHolder, thisHolder;
    MultiResFixture& other = *makeFixture(otherHolder);
    fillSource(other.mapper, source);
    const float block = 4.0f * kExactVoxel;
    struct Case {
        const char* name;
        Pose3f pose;
        MultiResBlockCoord shift;
    };
    const Case cases[] = {{"identity", Pose3f::identity(), {0, 0, 0}},
                          {"one block along x", Pose3f::fromTranslation(block, 0.0f, 0.0f), {1, 0, 0}},
                          {"two blocks along -z", Pose3f::fromTranslation(0.0f, 0.0f, -2.0f * block), {0, 0, -2}}};
    for (const Case& c : cases) {
        MultiResFixture& f = *makeFixture(thisHolder);
        f.mapper.importVolume(other.mapper, c.pose);
        for (const auto& entry : source) {
            const MultiResBlockCoord& o = entry.first;
            const MultiResBlock* t = f.mapper.findBlock({o.x + c.shift.x, o.y + c.shift.y, o.z + c.shift.z});
            ASSERT_NE(t, nullptr) << c.name;
            expectSameVoxels(*t, *other.mapper.findBlock(o), c.name);
            EXPECT_FALSE(t->dirty) << c.name; // remeshed by the import
            ASSERT_TRUE(t->mesh) << c.name;
        }
    }
}

TEST(MultiResImport, QuarterTurnPermutesTheVoxels)
{
    std::unique_ptr<MultiResFixture> otherHolder, thisHolder;
    MultiResFixture& other = *makeFixture(otherHolder);
    fillSource(other.mapper, {{{0, 0, 0}, 0}});
    MultiResFixture& f = *makeFixture(thisHolder);
    // (x, y, z) → (−y, x, z) about the block's centre axis x = y = 2 voxels.
    BVMatrix3<float> r;
    r(0, 0) = 0.0f, r(0, 1) = -1.0f, r(0, 2) = 0.0f;
    r(1, 0) = 1.0f, r(1, 1) = 0.0f, r(1, 2) = 0.0f;
    r(2, 0) = 0.0f, r(2, 1) = 0.0f, r(2, 2) = 1.0f;
    const float c = 2.0f * kExactVoxel;
    const Pose3f pose = Pose3f::fromRotationAndTranslation(r, {2.0f * c, 0.0f, 0.0f});
    f.mapper.importVolume(other.mapper, pose);
    const MultiResBlock* t = f.mapper.findBlock({0, 0, 0});
    ASSERT_NE(t, nullptr);
    const MultiResBlock& o = *other.mapper.findBlock({0, 0, 0});
    // Voxel centre (x + ½, y + ½) goes to (4 − y − ½, x + ½): voxel (3 − y, x).
    for (int32_t z = 0; z < 4; ++z)
        for (int32_t y = 0; y < 4; ++y)
            for (int32_t x = 0; x < 4; ++x) {
                const MultiResVoxel& moved = t->voxelAt(3 - y, x, z);
                const MultiResVoxel& from = o.voxelAt(x, y, z);
                EXPECT_EQ(moved.weight, from.weight) << x << y << z;
                EXPECT_NEAR(moved.sdfSum, from.sdfSum, 1) << x << y << z;
            }
}

TEST(MultiResImport, BlockCoveredByTwoLevelsEndsAtTheCoarser)
{
    std::unique_ptr<MultiResFixture> otherHolder, thisHolder;
    MultiResFixture& other = *makeFixture(otherHolder);
    fillSource(other.mapper, {{{0, 0, 0}, 2}, {{1, 0, 0}, 0}});
    MultiResFixture& f = *makeFixture(thisHolder);
    f.mapper.importVolume(other.mapper, Pose3f::identity());
    // The box of the level-2 block reaches into block 1 (its far corners lie on block 1's side).
    ASSERT_NE(f.mapper.findBlock({1, 0, 0}), nullptr);
    EXPECT_EQ(f.mapper.findBlock({1, 0, 0})->level, 2);
    EXPECT_EQ(f.mapper.findBlock({0, 0, 0})->level, 2);
}

TEST(MultiResImport, EmptySourceEmptiesAndWrongKindLeavesTheVolume)
{
    std::unique_ptr<MultiResFixture> emptyHolder, thisHolder;
    MultiResFixture& empty = *makeFixture(emptyHolder);
    MultiResFixture& f = *makeFixture(thisHolder);
    fillSource(f.mapper, {{{0, 0, 0}, 0}});
    kvmaptest::MapperFixture<BVVector3<short>> tsdf(kvmaptest::facadeMapperOptions(1), kvmaptest::facadeTsdfOptions(1));
    const MultiResVoxel before = f.mapper.findBlock({0, 0, 0})->voxels[5];
    EXPECT_THROW(f.mapper.importVolume(tsdf.mapper, Pose3f::identity()), std::bad_cast);
    ASSERT_NE(f.mapper.findBlock({0, 0, 0}), nullptr);
    EXPECT_EQ(f.mapper.findBlock({0, 0, 0})->voxels[5].sdfSum, before.sdfSum);
    EXPECT_EQ(f.mapper.findBlock({0, 0, 0})->voxels[5].weight, before.weight);

    // Importing itself is refused rather than erasing the source first.
    f.mapper.importVolume(f.mapper, Pose3f::identity());
    EXPECT_EQ(f.mapper.blockMap().size(), 1u);

    f.mapper.importVolume(empty.mapper, Pose3f::identity());
    EXPECT_EQ(f.mapper.blockCount(), 0u);
}

} // namespace multires_succession_test
