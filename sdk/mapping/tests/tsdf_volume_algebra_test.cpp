// Combining TSDF volumes on the same voxel grid: adding one into another and withdrawing it again
// (bit for bit on 32-bit voxels, blocks left without weight removed), and importing a volume
// under a rigid transform by resampling its blocks.

#include "tsdf_meshing_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using kvmaptest::Field;
using kvmaptest::MapperFixture;
using kvmaptest::Vec3;

namespace {

using Voxel16 = BVVector3<short>;
using Voxel32 = BVVector3<int>;
using Mapper32 = bv::TsdfMapper32;
constexpr float kVoxel = 0.01f;
// Three voxels of 1 cm. sphereAt divides by it, so a field value of 1 stands for 3 cm in front of
// the surface and -1 for 3 cm behind it.
constexpr float kTruncation = 0.03f;

bv::MapperOptions plainOptions()
{
    bv::MapperOptions o = kvmaptest::facadeMapperOptions(1, kVoxel);
    o.applyLensDistortion = false;
    return o;
}

// Signed distance to the sphere in units of the truncation, negative inside. It isn't clamped
// here: at the centre of a sphere of radius 0.05 it gives -0.05 / 0.03, about -1.67. The centre
// and radius are captured by value, so the returned field may outlive the arguments.
Field sphereAt(const Vec3& c, float radius)
{
    return [c, radius](const Vec3& p) {
        const float dx = p.x - c.x, dy = p.y - c.y, dz = p.z - c.z;
        return (std::sqrt(dx * dx + dy * dy + dz * dz) - radius) / kTruncation;
    };
}

// Writes the blocks lo..hi (inclusive) from field with the given weight per voxel.
template <typename Voxel>
void writeBox(bv::TsdfMapper<Voxel>& m, const BVVector3<int>& lo, const BVVector3<int>& hi, const Field& field,
              int weight = 1)
{
    for (int z = lo.z; z <= hi.z; ++z)
        for (int y = lo.y; y <= hi.y; ++y)
            for (int x = lo.x; x <= hi.x; ++x) {
                // The block has to be written first: the lookup below is dereferenced without a
                // null check and relies on the block being in the map by then.
                kvmaptest::writeBlock(m, {x, y, z}, field);
                auto* b = m.findBlock({x, y, z});
                for (int v = 0; v < bv::kBlockVoxels; ++v) {
                    // x holds distance times weight, not the distance itself, so raising the
                    // weight to 3 must also triple x. Setting y alone would shift the surface
                    // distance the voxel stands for.
                    b->voxels[size_t(v)].x *= weight;
                    b->voxels[size_t(v)].y = weight;
                }
            }
}

template <typename Voxel>
bool sameVoxels(const kvmaptest::VoxelSnapshot<Voxel>& a, const kvmaptest::VoxelSnapshot<Voxel>& b)
{
    // With equal sizes, finding every index of a in b proves that both hold the same set of
    // blocks. Without this check, extra blocks in b would go unnoticed, since the loop walks only
    // a.
    if (a.size() != b.size())
        return false;
    for (const auto& [index, voxels] : a) {
        const auto other = b.find(index);
        if (other == b.end())
            return false;
        for (size_t i = 0; i < voxels.size(); ++i)
            if (voxels[i].x != other->second[i].x || voxels[i].y != other->second[i].y ||
                voxels[i].z != other->second[i].z)
                return false;
    }
    return true;
}

// Every link of every live block points at the block of the right index, and every present
// forward neighbour is linked.
template <typename Voxel>
void expectLinksConsistent(const bv::TsdfMapper<Voxel>& m)
{
    for (const auto& [index, position] : m.blockMap()) {
        const auto& block = m.blockList()[size_t(position)];
        // The bits of e give the step along each axis: bit 0 for x, bit 1 for y, bit 2 for z. So e
        // = 5 is the neighbour at (+1, 0, +1). Entry 0 would be the block itself and is left out.
        for (int e = 1; e < 8; ++e) {
            const auto ahead = m.blockMap().find({index.x + (e & 1), index.y + ((e >> 1) & 1), index.z + ((e >> 2) & 1)});
            // A link is a position in the block list, the same value the map stores, and -1 where
            // no live block exists. A link left pointing at a removed block fails here, because
            // the map no longer has its index.
            EXPECT_EQ(block.neighbors[size_t(e)], ahead == m.blockMap().end() ? -1 : ahead->second);
        }
    }
}

// Collects the mesh into a fresh object and doesn't remesh anything itself. After changing voxels,
// callers run remeshBlocks first; after importVolume they needn't, since the import leaves its
// blocks meshed.
bv::BigMesh meshOf(bv::VolumetricMapper& m)
{
    bv::BigMesh out;
    m.buildMesh(out, nullptr);
    return out;
}

// The largest distance from a vertex of a to the nearest vertex of b.
float oneSidedDistance(const bv::BigMesh& a, const bv::BigMesh& b)
{
    // Compares every vertex pair, so it suits only small meshes. The measure isn't symmetric: a
    // mesh with a part missing still scores well against the full one, which is why the caller
    // measures both ways. An empty a gives 0, so the caller must check separately that there are
    // faces.
    float worst = 0.0f;
    for (const auto& p : a.vertices) {
        float best = std::numeric_limits<float>::max();
        for (const auto& q : b.vertices) {
            const float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
            best = std::min(best, dx * dx + dy * dy + dz * dz);
        }
        worst = std::max(worst, std::sqrt(best));
    }
    return worst;
}

} // namespace

TEST(TsdfVolumeAlgebra, AddingIntoAnEmptyMapperCopiesTheLiveBlocks)
{
    MapperFixture<Voxel32> source(plainOptions(), bv::TsdfOptions());
    writeBox(source.mapper, {-2, -1, 0}, {1, 1, 2}, sphereAt({0, 0, 0.04f}, 0.05f), 3);
    // removeBlockAt takes a list position, not a block index, hence the lookup in the map. The box
    // has 4 x 3 x 3 = 36 blocks, which leaves 35 live ones to copy.
    source.mapper.removeBlockAt(source.mapper.blockMap().at({1, 1, 2}));
    MapperFixture<Voxel32> target(plainOptions(), bv::TsdfOptions());
    target.mapper.addVolume(source.mapper);
    EXPECT_TRUE(sameVoxels(kvmaptest::snapshotOf(target.mapper), kvmaptest::snapshotOf(source.mapper)));
    EXPECT_EQ(target.mapper.findBlock({1, 1, 2}), nullptr); // removed there: not added
    expectLinksConsistent(target.mapper);
    for (const auto& block : target.mapper.blockList())
        EXPECT_EQ(block.stamp, Mapper32::kStampChanged);

    // Withdrawing it again empties the mapper; a second subtraction finds nothing to change.
    const int32_t records = int32_t(source.mapper.blockCount());
    // The result counts the records of the source, the removed one included (36), not the blocks
    // changed. That is why the second call, which finds nothing left to withdraw, returns the same
    // number.
    EXPECT_EQ(target.mapper.subtractVolume(source.mapper), records);
    EXPECT_TRUE(target.mapper.blockMap().empty());
    // Removal takes blocks out of the map but keeps their records in the list, so the count stays
    // at 35 while the map is empty.
    EXPECT_EQ(target.mapper.blockCount(), size_t(records - 1));
    EXPECT_EQ(target.mapper.subtractVolume(source.mapper), records);
    EXPECT_TRUE(target.mapper.blockMap().empty());
    // Still 35 after two subtractions: the second one must not free a position again, or two later
    // blocks could be given the same record.
    EXPECT_EQ(target.mapper.freePositions().size(), size_t(records - 1));
}

TEST(TsdfVolumeAlgebra, AddThenSubtractRestoresEveryVoxelAndRemovesTheOtherBlocks)
{
    MapperFixture<Voxel32> a(plainOptions(), bv::TsdfOptions());
    MapperFixture<Voxel32> b(plainOptions(), bv::TsdfOptions());
    writeBox(a.mapper, {-2, -2, -2}, {1, 1, 1}, sphereAt({0.002f, 0.001f, -0.003f}, 0.05f), 2);
    writeBox(b.mapper, {0, -1, -1}, {3, 2, 2}, sphereAt({0.06f, 0.02f, 0.01f}, 0.04f), 5);
    // Meshing first brings the blocks to the meshed stamp. Otherwise the check after addVolume
    // couldn't tell blocks it touched from those still waiting since they were written.
    a.mapper.remeshBlocks(false);
    const bv::BigMesh before = meshOf(a.mapper);
    const auto original = kvmaptest::snapshotOf(a.mapper);
    const size_t originalCount = a.mapper.blockCount();
    // Gathered before the addition, because afterwards a holds every block of b. Both boxes have
    // 64 blocks and share 2 x 3 x 3 = 18, so 46 belong to b alone and the sum has 110.
    std::set<std::tuple<int, int, int>> onlyB;
    for (const auto& [index, position] : b.mapper.blockMap())
        if (!a.mapper.findBlock(index))
            onlyB.insert({index.x, index.y, index.z});
    ASSERT_FALSE(onlyB.empty());

    a.mapper.addVolume(b.mapper);
    EXPECT_EQ(a.mapper.blockCount(), originalCount + onlyB.size());
    expectLinksConsistent(a.mapper);
    // Only the touched blocks are marked for meshing.
    for (const auto& [index, position] : a.mapper.blockMap())
        EXPECT_EQ(a.mapper.blockList()[size_t(position)].stamp,
                  b.mapper.findBlock(index) ? Mapper32::kStampChanged : bv::kStampMeshed);

    a.mapper.subtractVolume(b.mapper);
    // Exact equality is possible because the voxels are integer sums: a weight of 2 becomes 7 and
    // returns to 2, and x goes through the same addition and subtraction without rounding.
    EXPECT_TRUE(sameVoxels(kvmaptest::snapshotOf(a.mapper), original));
    for (const auto& [x, y, z] : onlyB)
        EXPECT_EQ(a.mapper.findBlock({x, y, z}), nullptr);
    EXPECT_EQ(a.mapper.blockCount(), originalCount + onlyB.size());
    expectLinksConsistent(a.mapper);

    // The next mesh is the one from before: nothing is stitched into the removed blocks.
    a.mapper.remeshBlocks(false);
    const bv::BigMesh after = meshOf(a.mapper);
    // Equal face lists mean the same vertex numbering and order too, not just the same shape, so
    // meshing has to be repeatable for this to hold.
    EXPECT_TRUE(after.faces == before.faces);
    EXPECT_EQ(after.vertexCount(), before.vertexCount());

    // The next block made reuses a removed position.
    a.mapper.createBlock({40, 40, 40});
    EXPECT_EQ(a.mapper.blockCount(), originalCount + onlyB.size());
}

TEST(TsdfVolumeAlgebra, SubtractionRemovesOrCoarsensBlocksLeftWithoutFineWeight)
{
    struct Case {
        const char* name;
        bool ownCoarseOnly, otherCoarseOnly;
        int ownCoarseWeight, otherCoarseWeight; // fine weights: 2 each in both
        bool removed, coarseOnlyAfter;
    };
    // In the third case the fine weights go 2 - 2 = 0 and the coarse one 2 - 1 = 1, so the block
    // survives as coarse-only. In the last the coarse weight reaches 0, but the other block is
    // coarse-only and its fine voxels aren't subtracted: the fine weight of 2 keeps the block,
    // still fine.
    const Case cases[] = {
        {"coarse-only reaching 0", true, true, 3, 3, true, false},
        {"coarse-only keeping weight", true, true, 3, 1, false, true},
        {"fine left with coarse weight only", false, false, 2, 1, false, true},
        {"fine left with nothing", false, false, 2, 2, true, false},
        {"coarse-only other leaves the fine voxels", false, true, 2, 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture<Voxel32> a(plainOptions(), bv::TsdfOptions());
        MapperFixture<Voxel32> b(plainOptions(), bv::TsdfOptions());
        writeBox(a.mapper, {0, 0, 0}, {0, 0, 0}, [](const Vec3&) { return 0.5f; }, 2);
        writeBox(b.mapper, {0, 0, 0}, {0, 0, 0}, [](const Vec3&) { return 0.5f; }, 2);
        a.mapper.findBlock({0, 0, 0})->coarse().y = c.ownCoarseWeight;
        a.mapper.findBlock({0, 0, 0})->coarseOnly = c.ownCoarseOnly;
        b.mapper.findBlock({0, 0, 0})->coarse().y = c.otherCoarseWeight;
        b.mapper.findBlock({0, 0, 0})->coarseOnly = c.otherCoarseOnly;
        a.mapper.subtractVolume(b.mapper);
        const auto* block = a.mapper.findBlock({0, 0, 0});
        EXPECT_EQ(block == nullptr, c.removed);
        if (block) {
            EXPECT_EQ(block->coarseOnly, c.coarseOnlyAfter);
            EXPECT_EQ(block->stamp, Mapper32::kStampChanged);
        } else {
            // The mapper holds a single block, so its record is at position 0. It can still be
            // read there after removal, although findBlock no longer returns it.
            EXPECT_EQ(a.mapper.blockList()[0].stamp, bv::kStampRemoved);
        }
    }
}

TEST(TsdfVolumeAlgebra, AnotherVoxelKindIsRejectedUntouched)
{
    MapperFixture<Voxel32> a(plainOptions(), bv::TsdfOptions());
    MapperFixture<Voxel16> other(plainOptions(), bv::TsdfOptions());
    writeBox(a.mapper, {0, 0, 0}, {1, 0, 0}, [](const Vec3&) { return 0.5f; });
    // The opposite sign and the additional block {2, 0, 0} make any leak visible, either as
    // changed voxels or as a block too many.
    writeBox(other.mapper, {0, 0, 0}, {2, 0, 0}, [](const Vec3&) { return -0.5f; });
    const auto original = kvmaptest::snapshotOf(a.mapper);
    a.mapper.addVolume(other.mapper);
    EXPECT_EQ(a.mapper.subtractVolume(other.mapper), 0);
    // An accepted import would start the mapper afresh, so the kind has to be rejected before
    // anything is cleared. The next line covers a mapper added to itself, which must leave it
    // unchanged as well.
    a.mapper.importVolume(other.mapper, Pose3f::identity());
    a.mapper.addVolume(a.mapper);
    EXPECT_TRUE(sameVoxels(kvmaptest::snapshotOf(a.mapper), original));
}

TEST(TsdfVolumeImport, IdentityAndBlockShiftReproduceTheSource)
{
    MapperFixture<Voxel32> source(plainOptions(), bv::TsdfOptions());
    writeBox(source.mapper, {-2, -2, -1}, {1, 1, 2}, sphereAt({0.001f, -0.002f, 0.02f}, 0.05f), 3);
    source.mapper.removeBlockAt(source.mapper.blockMap().at({1, 1, 2}));
    struct Case {
        const char* name;
        BVVector3<int> shift; // blocks
    };
    for (const Case& c : {Case{"identity", {0, 0, 0}}, Case{"one block along x", {1, 0, 0}},
                          Case{"one block back along z", {0, 0, -1}}}) {
        SCOPED_TRACE(c.name);
        MapperFixture<Voxel32> target(plainOptions(), bv::TsdfOptions());
        // The target had integrated a frame before: the import starts it afresh.
        DepthFrameData frame;
        const kvtest::DepthSceneCamera camera{8, 6, 7.0f, 7.0f, 4.0f, 3.0f};
        kvmaptest::makeDepthFrame(frame, kvmaptest::intrinsicsOf(camera), std::vector<float>(48, 1000.0f), 1.0);
        // Fused from 3 m along z, away from the small source volume near the origin. Blocks left
        // over from this frame would show up below as blocks with weight outside the source.
        target.mapper.integrateDepthFrame(frame, Pose3f::fromTranslation(0, 0, 3.0f), false);
        ASSERT_EQ(target.mapper.integratedFrameCount(), 1);
        // A block is 4 voxels wide, so a shift of 1 moves the volume by 4 x 0.01 = 0.04 m. Whole
        // blocks keep the samples on the voxel grid, which is why the resampled values can be
        // compared exactly and not within a tolerance.
        target.mapper.importVolume(source.mapper,
                                   Pose3f::fromTranslation(4 * kVoxel * float(c.shift.x), 4 * kVoxel * float(c.shift.y),
                                                           4 * kVoxel * float(c.shift.z)));
        for (const auto& [index, position] : source.mapper.blockMap()) {
            const auto& from = source.mapper.blockList()[size_t(position)];
            const auto* to = target.mapper.findBlock({index.x + c.shift.x, index.y + c.shift.y, index.z + c.shift.z});
            ASSERT_NE(to, nullptr);
            for (int v = 0; v < bv::kBlockVoxels; ++v)
                ASSERT_TRUE(to->voxels[size_t(v)].x == from.voxels[size_t(v)].x &&
                            to->voxels[size_t(v)].y == from.voxels[size_t(v)].y &&
                            to->voxels[size_t(v)].z == from.voxels[size_t(v)].z)
                    << "voxel " << v;
            EXPECT_EQ(to->stamp, bv::kStampMeshed);
            EXPECT_NE(to->mesh, nullptr);
        }
        // The removed block and the blocks beyond the source hold nothing.
        for (const auto& [index, position] : target.mapper.blockMap()) {
            // Takes the shift off again to find the source block behind a target block. The import
            // may allocate blocks around the source, so their presence is accepted as long as
            // every voxel has weight 0.
            if (source.mapper.findBlock({index.x - c.shift.x, index.y - c.shift.y, index.z - c.shift.z}))
                continue;
            const auto& block = target.mapper.blockList()[size_t(position)];
            for (int v = 0; v < bv::kBlockVoxels; ++v)
                ASSERT_EQ(block.voxels[size_t(v)].y, 0);
        }
        EXPECT_EQ(target.mapper.integratedFrameCount(), 0);
        EXPECT_EQ(target.mapper.framesSinceMeshUpdateCount(), 0);
    }
}

TEST(TsdfVolumeImport, RotatedSphereMeshStaysWithinAVoxel)
{
    MapperFixture<Voxel32> source(plainOptions(), bv::TsdfOptions());
    // The box spans -12 to +12 cm on each axis, so the sphere of radius 7 cm lies inside with more
    // than the 3 cm truncation to spare, and its mesh is closed.
    writeBox(source.mapper, {-3, -3, -3}, {2, 2, 2}, sphereAt({0.003f, -0.004f, 0.002f}, 0.07f));
    source.mapper.remeshBlocks(false);
    bv::BigMesh expected = meshOf(source.mapper);
    ASSERT_GT(expected.faceCount(), 500);
    BVMatrix3<float> r;
    // A quarter turn about y that takes (x, y, z) to (z, y, -x).
    r(0, 0) = 0; r(0, 1) = 0; r(0, 2) = 1;
    r(1, 0) = 0; r(1, 1) = 1; r(1, 2) = 0;
    r(2, 0) = -1; r(2, 1) = 0; r(2, 2) = 0;
    // The shift is 1.3 voxels along x and -2.1 along z, so samples fall between source voxels
    // there and must be interpolated. Along y it is 10 whole voxels, or two and a half blocks.
    const Pose3f pose = Pose3f::fromRotationAndTranslation(r, {0.013f, 0.1f, -0.021f});
    expected.transform(pose);
    MapperFixture<Voxel32> target(plainOptions(), bv::TsdfOptions());
    target.mapper.importVolume(source.mapper, pose);
    const bv::BigMesh imported = meshOf(target.mapper);
    // Needed before the distances: an empty imported mesh would score 0 in the first comparison.
    ASSERT_GT(imported.faceCount(), 500);
    EXPECT_LT(oneSidedDistance(imported, expected), kVoxel);
    EXPECT_LT(oneSidedDistance(expected, imported), kVoxel);
}

TEST(TsdfVolumeImport, CoverageRemovedBlocksAndEmptySources)
{
    // A target block covered by a coarse-only and a fine source block ends fine.
    MapperFixture<Voxel32> source(plainOptions(), bv::TsdfOptions());
    writeBox(source.mapper, {0, 0, 0}, {1, 0, 0}, [](const Vec3&) { return 0.5f; });
    source.mapper.findBlock({0, 0, 0})->coarseOnly = true;
    MapperFixture<Voxel32> target(plainOptions(), bv::TsdfOptions());
    target.mapper.importVolume(source.mapper, Pose3f::identity());
    EXPECT_FALSE(target.mapper.findBlock({1, 0, 0})->coarseOnly);
    EXPECT_TRUE(target.mapper.findBlock({0, 0, 0})->coarseOnly);
    // The coarse-only block wrote only its coarse voxel.
    EXPECT_EQ(target.mapper.findBlock({0, 0, 0})->coarse().y, 1);
    // The source's fine voxels do have weight 1 from writeBox. The flag alone keeps them out of
    // the import, so the weight here is 0.
    EXPECT_EQ(target.mapper.findBlock({0, 0, 0})->fine(0, 0, 0).y, 0);

    // A removed source block writes nothing; an empty source leaves the mapper empty.
    source.mapper.removeBlockAt(source.mapper.blockMap().at({1, 0, 0}));
    source.mapper.removeBlockAt(source.mapper.blockMap().at({0, 0, 0}));
    target.mapper.importVolume(source.mapper, Pose3f::identity());
    // The target still held blocks from the import above. blockCount also counts removed records,
    // so 0 means the list itself was emptied, not just the map.
    EXPECT_EQ(target.mapper.blockCount(), 0u);
    MapperFixture<Voxel32> empty(plainOptions(), bv::TsdfOptions());
    target.mapper.importVolume(empty.mapper, Pose3f::identity());
    EXPECT_EQ(target.mapper.blockCount(), 0u);
}

TEST(TsdfVolumeImport, RecordsConvertWithTheWeightRounding)
{
    struct Case {
        std::array<float, 3> record;
        BVVector3<int> expected;
    };
    // A quarter is added to the weight before rounding to the nearest integer, so a fraction from
    // about 0.25 upwards rounds up. x is then rescaled to the new weight to keep the distance: 150
    // x 2 / 1.5 = 200, and -100 x 1 / 0.3 gives -333. z is rounded on its own and survives even
    // where the weight becomes 0, as 3.6 to 4 shows.
    const Case cases[] = {
        {{300.0f, 3.0f, -48.0f}, {300, 3, -48}},   // an integer weight stays
        {{150.0f, 1.5f, -24.4f}, {200, 2, -24}},   // 1.75 rounds to 2, distance scaled
        {{10.0f, 0.2f, 3.6f}, {0, 0, 4}},          // 0.45 rounds to 0: no distance
        {{-100.0f, 0.3f, 0.0f}, {-333, 1, 0}},     // 0.55 rounds to 1
    };
    for (const Case& c : cases) {
        const Voxel32 v = Mapper32::voxelOfRecord(c.record);
        EXPECT_EQ(v.x, c.expected.x);
        EXPECT_EQ(v.y, c.expected.y);
        EXPECT_EQ(v.z, c.expected.z);
    }
}
