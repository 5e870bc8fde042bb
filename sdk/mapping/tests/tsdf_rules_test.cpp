// The TSDF mapper's rules one by one: construction values, block hashes and allocation, the
// truncation and rejection tests, both voxel update rules, depth sampling, depth-edge removal,
// the discontinuity mask, frame stamps and the ramp of the meshing weight.

#include "mapping_test_support.h"

#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>

using bv::MapperOptions;
using bv::TsdfMapper16;
using bv::TsdfMapper32;
using bv::TsdfOptions;
using kvmaptest::facadeMapperOptions;
using kvmaptest::facadeTsdfOptions;
using kvmaptest::kNaN;
using kvmaptest::MapperFixture;

namespace {

using Voxel16 = BVVector3<short>;
using Voxel32 = BVVector3<int>;
using BlockSet = std::set<std::tuple<int, int, int>>;

// Keeps only which blocks exist, not their positions, as tuples that a set can order and compare.
BlockSet blocksOf(const TsdfMapper32& mapper)
{
    BlockSet out;
    for (const auto& entry : mapper.blockMap())
        out.insert({entry.first.x, entry.first.y, entry.first.z});
    return out;
}

// Options without a depth noise coefficient: a fixed truncation of 4 voxels of 1 cm.
MapperOptions plainOptions()
{
    MapperOptions o;
    o.voxelSize = 0.01f;
    // NaN switches a limit off: without the coefficient the truncation no longer depends on depth,
    // and without a maximum depth no reading is too far.
    o.depthNoiseCoefficient = kNaN;
    o.truncationVoxels = 4.0f;
    o.maxDepth = kNaN;
    return o;
}

// The world point at the centre of voxel v.
BVVector3<float> voxelCentre(int x, int y, int z)
{
    // The half voxel keeps the point away from voxel borders, where rounding could put it in the
    // neighbour. Voxel −3 gives −0.025 m, which floors back to −3.
    return {(float(x) + 0.5f) * 0.01f, (float(y) + 0.5f) * 0.01f, (float(z) + 0.5f) * 0.01f};
}

} // namespace

TEST(TsdfMapperConstruction, DerivesBoundsTruncationsAndDefaults)
{
    struct Case {
        const char* name;
        int32_t bounds[3];
        bool extend;
        float extension;
        int32_t expected[3];
        bool unbounded;
    };
    // Zero and −1 both mean unbounded and are replaced by 10000 voxels per axis. The vertical
    // extension touches only y: 50 · (1 + 0.3) = 65.
    const Case cases[] = {
        {"zero bounds at 1 cm", {0, 0, 0}, false, 0.0f, {10000, 10000, 10000}, true},
        {"public default -1", {-1, -1, -1}, false, 0.0f, {10000, 10000, 10000}, true},
        {"extended vertically", {100, 50, 100}, true, 0.3f, {100, 65, 100}, false},
        {"plain bounds", {10, 20, 30}, false, 0.0f, {10, 20, 30}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperOptions o = facadeMapperOptions(0);
        std::copy(c.bounds, c.bounds + 3, o.volumeBoundsInVoxels);
        o.extendVertically = c.extend;
        o.verticalExtension = c.extension;
        MapperFixture<Voxel16> f(o, facadeTsdfOptions(0));
        EXPECT_EQ(f.mapper.volumeBounds()[0], c.expected[0]);
        EXPECT_EQ(f.mapper.volumeBounds()[1], c.expected[1]);
        EXPECT_EQ(f.mapper.volumeBounds()[2], c.expected[2]);
        EXPECT_EQ(f.mapper.isUnbounded(), c.unbounded);
        // The constructor enters the mapper as owner of the scene mesh it was given.
        EXPECT_EQ(f.sceneMesh.owner, &f.mapper);
    }

    // 16-bit facade values: truncation 2.5 voxels of 1 cm, largest noise truncation
    // 0.012 × 4^1.5 = 0.096, scaled four times for the stored distances.
    MapperFixture<Voxel16> kind0(facadeMapperOptions(0), facadeTsdfOptions(0));
    EXPECT_NEAR(kind0.mapper.truncationDistanceMetres(), 0.025f, 1e-7f);
    EXPECT_NEAR(kind0.mapper.maxTruncationMetres(), 4.0f * 0.096f, 1e-6f);
    EXPECT_NEAR(kind0.mapper.inverseNoiseTruncationValue(), 1.0f / (4.0f * 0.096f), 1e-4f);
    // A coarse voxel stands for a block four voxels wide, so its truncation is four times the fine
    // one: 4 · 0.025 = 0.1 m.
    EXPECT_NEAR(kind0.mapper.coarseTruncationDistance(), 0.1f, 1e-7f);
    EXPECT_EQ(kind0.mapper.blockCount(), 0u);
    // The buckets are there before the first block is; the standard map may round the requested
    // number up, hence at least.
    EXPECT_GE(kind0.mapper.blockMap().bucket_count(), bv::BlockIndexHash<Voxel16>::kBuckets);
    EXPECT_FLOAT_EQ(kind0.mapper.fieldOfViewTangentValue(), 1.1072664f);
    EXPECT_EQ(kind0.mapper.mapId, bv::VolumetricMapper::kNoMapId);

    // Without a noise coefficient both noise quantities stay NaN.
    MapperFixture<Voxel32> plain(plainOptions(), TsdfOptions());
    // NaN has to pass through both derived values; a zero here would read as a real truncation.
    EXPECT_TRUE(std::isnan(plain.mapper.maxTruncationMetres()));
    EXPECT_TRUE(std::isnan(plain.mapper.inverseNoiseTruncationValue()));
}

TEST(TsdfMapperConstruction, DestructionClearsTheSceneMeshOwner)
{
    // The mesh is declared outside the inner scope because it must outlive the mapper, whose
    // destructor writes to it.
    SharedMapMesh mesh;
    {
        TsdfMapper16 mapper(nullptr, &mesh, nullptr, facadeMapperOptions(0), facadeTsdfOptions(0));
        EXPECT_EQ(mesh.owner, &mapper);
    }
    EXPECT_EQ(mesh.owner, nullptr);
}

TEST(TsdfBlockIndexHash, IsTheLinearFormOfEachVoxelKind)
{
    struct Case {
        BVVector3<int> block;
        size_t hash16;
        size_t hash32;
    };
    // The unit vectors give the factors one by one: −2979, 16549 and −73 modulo 65536 for 16-bit
    // voxels, and 62557, −48987 and −73 modulo 131072 for 32-bit ones. In the last row the 32-bit
    // sum is 125114 − 146961 + 292 = −21555, so 131072 is added before the remainder, which C++
    // would otherwise leave negative; the result is 109517.
    const Case cases[] = {
        {{1, 0, 0}, 65536 - 2979, 62557},
        {{0, 1, 0}, 16549, 131072 - 48987},
        {{0, 0, 1}, 65536 - 73, 131072 - 73},
        {{-1, -1, -1}, 65536 - 16549 + 2979 + 73, 48987 - 62557 + 73 + 131072},
        {{2, 3, -4}, (16549 * 3 - 2979 * 2 + 73 * 4) % 65536, (62557 * 2 - 48987 * 3 + 73 * 4 + 131072) % 131072},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.block.x << "," << c.block.y << "," << c.block.z);
        EXPECT_EQ(bv::BlockIndexHash<Voxel16>()(c.block), c.hash16);
        EXPECT_EQ(bv::BlockIndexHash<Voxel32>()(c.block), c.hash32);
    }
}

TEST(TsdfBlockAllocation, MarksTheEightBlocksAroundAPoint)
{
    struct Case {
        const char* name;
        // One bound for all three axes; −1 and 0 both leave the volume unbounded.
        int32_t bounds;
        BVVector3<float> point;
        BlockSet expected;
    };
    // The cube around a point reaches two voxels each way, and its corners are divided by four,
    // rounding down. Voxel 40 has corners 38 and 42, so blocks 9 and 10. Rounding towards zero
    // would put the corners −5 and −1 in blocks −1 and 0 instead of −2 and −1.
    const Case cases[] = {
        // Voxel x = 40 = 4·10: blocks 9 and 10; y and z at voxel 0: blocks −1 and 0.
        {"voxel 4k", -1, voxelCentre(40, 0, 0),
         {{9, -1, -1}, {10, -1, -1}, {9, 0, -1}, {10, 0, -1}, {9, -1, 0}, {10, -1, 0}, {9, 0, 0}, {10, 0, 0}}},
        // Voxel 42 = 4·10 + 2: blocks 10 and 11.
        {"voxel 4k+2", -1, voxelCentre(42, 42, 42),
         {{10, 10, 10}, {11, 10, 10}, {10, 11, 10}, {11, 11, 10}, {10, 10, 11}, {11, 10, 11}, {10, 11, 11},
          {11, 11, 11}}},
        // Voxel −3: corners −5 and −1, blocks −2 and −1 (block −1 holds voxels −4..−1).
        {"negative", 0, voxelCentre(-3, -3, -3),
         {{-2, -2, -2}, {-1, -2, -2}, {-2, -1, -2}, {-1, -1, -2}, {-2, -2, -1}, {-1, -2, -1}, {-2, -1, -1},
          {-1, -1, -1}}},
        // Bounds 10³: corners at −2 are outside, only block 0 remains.
        {"bounded", 10, voxelCentre(0, 0, 0), {{0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperOptions o = plainOptions();
        o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[1] = o.volumeBoundsInVoxels[2] = c.bounds;
        MapperFixture<Voxel32> f(o, TsdfOptions());
        // The second argument is the stamp, and 5 differs from the 0 that marks a block as
        // changed, so the loop below shows that it reached every block.
        f.mapper.allocateBlocksAround(c.point, 5, false);
        EXPECT_EQ(blocksOf(f.mapper), c.expected);
        for (const auto& block : f.mapper.blockList())
            EXPECT_EQ(block.stamp, 5);
    }
}

TEST(TsdfBlockAllocation, LinksForwardNeighboursAndReusesFreedPositions)
{
    MapperFixture<Voxel32> f(plainOptions(), TsdfOptions());
    TsdfMapper32& mapper = f.mapper;
    mapper.allocateBlocksAround(voxelCentre(40, 40, 40), 1, false); // blocks 9..10 on each axis
    ASSERT_EQ(mapper.blockCount(), 8u);
    // The lowest block knows all seven forward neighbours, by position.
    const auto* low = mapper.findBlock({9, 9, 9});
    ASSERT_NE(low, nullptr);
    // The bits of e are the offsets: 1 for x, 2 for y, 4 for z. Entry 5 is therefore (10, 9, 10),
    // and entry 0 is the block itself.
    for (int e = 0; e < 8; ++e) {
        const int32_t position = low->neighbors[size_t(e)];
        // A missing neighbour is −1, which as an unsigned index would read far outside the list,
        // so the test must stop here.
        ASSERT_GE(position, 0) << e;
        const BVVector3<int>& at = mapper.blockList()[size_t(position)].index;
        EXPECT_EQ(at.x, 9 + (e & 1));
        EXPECT_EQ(at.y, 9 + ((e >> 1) & 1));
        EXPECT_EQ(at.z, 9 + ((e >> 2) & 1));
    }
    // The highest block has no forward neighbours but itself.
    const auto* high = mapper.findBlock({10, 10, 10});
    ASSERT_NE(high, nullptr);
    // Starts at 1 because entry 0 refers to the block itself and is set even here.
    for (int e = 1; e < 8; ++e)
        EXPECT_EQ(high->neighbors[size_t(e)], -1);

    // A removed position is taken by the next new block, and the links point at it.
    const int32_t freed = mapper.blockMap().at({10, 10, 10});
    mapper.removeBlockAt(freed);
    EXPECT_EQ(mapper.findBlock({10, 10, 10}), nullptr);
    // Removal also clears the links that point at the block. Otherwise the block behind it would
    // keep a position that soon belongs to another index.
    EXPECT_EQ(low->neighbors[7], -1);
    // Voxel 44 has corners 42 and 46, so only (10, 10, 10) falls in the earlier range, and it
    // takes the freed position instead of lengthening the list.
    mapper.allocateBlocksAround(voxelCentre(44, 44, 44), 2, false); // blocks 10..11: (10,10,10) first
    EXPECT_TRUE(mapper.freePositions().empty());
    EXPECT_EQ(mapper.blockMap().at({10, 10, 10}), freed);
    EXPECT_EQ(mapper.blockList()[size_t(freed)].stamp, 2);
    EXPECT_EQ(mapper.findBlock({9, 9, 9})->neighbors[7], freed);
    // Eight blocks less the removed one, plus the eight new ones, make 15.
    EXPECT_EQ(mapper.blockCount(), 8u + 7u);
}

TEST(TsdfBlockAllocation, FarPointsMakeCoarseBlocksUntilANearPointComes)
{
    TsdfOptions t;
    t.coarseFarBlocks = true;
    MapperFixture<Voxel32> f(plainOptions(), t);
    // The last argument marks the point as far; with coarseFarBlocks on, all blocks it creates are
    // coarse only.
    f.mapper.allocateBlocksAround(voxelCentre(40, 40, 40), 1, true);
    for (const auto& block : f.mapper.blockList())
        EXPECT_TRUE(block.coarseOnly);
    // A near point in the lower blocks (voxel 36: blocks 8 and 9) makes block 9 fine.
    f.mapper.allocateBlocksAround(voxelCentre(36, 36, 36), 2, false);
    // Fineness goes one way: a near point refines a coarse block it touches, here block 9, while
    // block 10 lies outside its cube and stays coarse.
    EXPECT_FALSE(f.mapper.findBlock({9, 9, 9})->coarseOnly);
    EXPECT_TRUE(f.mapper.findBlock({10, 10, 10})->coarseOnly);
    // A far point never makes a fine block coarse again.
    f.mapper.allocateBlocksAround(voxelCentre(40, 40, 40), 3, true);
    EXPECT_FALSE(f.mapper.findBlock({9, 9, 9})->coarseOnly);
}

TEST(TsdfTruncation, FollowsTheDepthNoiseWithinItsLimits)
{
    // This mapper has both a noise coefficient and a voxel truncation, the plain one only a fixed
    // truncation, so the table can tell the two apart.
    MapperFixture<Voxel16> noisy(facadeMapperOptions(0), facadeTsdfOptions(0));
    MapperFixture<Voxel16> plain(plainOptions(), TsdfOptions());
    bv::VoxelBlock<Voxel16> fine, coarse;
    coarse.coarseOnly = true;
    struct Case {
        const char* name;
        // The cases hold references, so the mappers and blocks above must live as long as the
        // table.
        const TsdfMapper16& mapper;
        const bv::VoxelBlock<Voxel16>& block;
        float depth;
        float expected;
    };
    // The larger of the voxel truncation and the noise, 0.012 · depth^1.5, applies. At 1 m the
    // noise is 0.012, below 0.025; at 4 m it is 0.012 · 8 = 0.096; at 16 m it would be 0.768 and
    // is capped at 0.384. Coarse blocks get four times the voxel truncation.
    const Case cases[] = {
        {"fixed", plain.mapper, fine, 1.0f, 0.04f},
        {"fixed coarse", plain.mapper, coarse, 1.0f, 0.16f},
        {"voxels above noise", noisy.mapper, fine, 1.0f, 0.025f},
        {"noise at 4 m", noisy.mapper, fine, 4.0f, 0.096f},
        {"coarse block", noisy.mapper, coarse, 1.0f, 0.1f},
        {"capped", noisy.mapper, fine, 16.0f, 0.384f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.mapper.truncationFor(c.depth, c.block), c.expected, 1e-5f);
    }
}

TEST(TsdfTruncation, RejectsDepthsBeyondTheRatioAndTheMaximum)
{
    MapperFixture<Voxel32> kind1(facadeMapperOptions(1), facadeTsdfOptions(1)); // ratio 3, 4 m
    MapperFixture<Voxel32> plain(plainOptions(), TsdfOptions());               // neither
    // The second depth is rejected when it exceeds three times the first, or 4 m by itself. That
    // is why 4.01 against 3.0 fails although the ratio is only about 1.34.
    EXPECT_FALSE(kind1.mapper.rejectsDepth(1.0f, 2.9f));
    EXPECT_TRUE(kind1.mapper.rejectsDepth(1.0f, 3.01f));
    EXPECT_TRUE(kind1.mapper.rejectsDepth(3.0f, 4.01f));
    // With the largest float as the first depth the ratio can never be exceeded, so only the
    // maximum counts.
    EXPECT_FALSE(kind1.mapper.rejectsDepth(std::numeric_limits<float>::max(), 3.99f));
    EXPECT_FALSE(plain.mapper.rejectsDepth(0.1f, 50.0f));
}

TEST(TsdfVoxelUpdate, PlainRuleTable)
{
    // τ = 0.25 m keeps s = −τ exact in floats.
    constexpr float tau = 0.25f;
    // A voxel holds the distance, or the sum of weighted distances, in x, the weight in y and the
    // balance of free-space against surface observations in z.
    struct Case {
        const char* name;
        bool accumulate;
        Voxel32 before;
        // The measured depth and the depth of the voxel; d − z is positive in front of the
        // surface.
        float d, z;
        bool masked;
        // NaN means that no weight is given for the pixel.
        float pixelWeight;
        Voxel32 expected;
    };
    // An observation up to the surface band takes 16 from z, and one in free space adds 16. In the
    // mean case, (101 + 0) / 2 = 50.5 becomes 51. A voxel one truncation or more behind the
    // surface is left alone entirely. Sums take the unrounded distance times the weight, 0.5 ·
    // 32767 · 64 = 1048544, and their weight of 20064 passes the 16384 that limits the mean.
    const Case cases[] = {
        {"at 0.15 m a full observation weighs 64", false, {0, 0, 0}, 0.15f, 0.15f, false, kNaN, {0, 64, -16}},
        {"at 1 m it weighs 1", false, {0, 0, 0}, 1.0f, 1.0f, false, kNaN, {0, 1, -16}},
        {"near a depth edge it weighs 1", false, {0, 0, 0}, 0.15f, 0.15f, true, kNaN, {0, 1, -16}},
        // o = ⌊(1 − 0.35) · 63⌋ + 1 = 41 at 0.4 truncations behind the surface.
        {"behind the surface less", false, {0, 0, 0}, 0.15f, 0.25f, false, kNaN, {-13107, 41, -16}},
        {"weight cap", false, {0, 16380, 0}, 1.0f, 1.0f, false, 10.0f / 64.0f, {0, 16384, -16}},
        {"free space pulls to +L", false, {0, 0, 5}, 1.0f, 0.5f, false, kNaN, {32767, 1, 21}},
        {"mean rounds half up", false, {101, 1, 0}, 1.0f, 1.0f, false, kNaN, {51, 2, -16}},
        {"exactly one truncation behind", false, {7, 3, 2}, 1.0f, 1.0f + tau, false, kNaN, {7, 3, 2}},
        {"two truncations behind", false, {7, 3, 2}, 1.0f, 1.0f + 2 * tau, false, kNaN, {7, 3, 2}},
        {"sums", true, {1000, 20000, 0}, 0.15f, 0.15f - 0.125f, false, kNaN, {1000 + 1048544, 20064, -16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperOptions o = plainOptions();
        TsdfOptions t;
        t.accumulateSums = c.accumulate;
        MapperFixture<Voxel32> f(o, t);
        // The update works in place, so each case changes a copy and the table keeps its input.
        Voxel32 v = c.before;
        f.mapper.updateVoxel(v, c.d, c.z, tau, c.masked, c.pixelWeight);
        EXPECT_EQ(v.x, c.expected.x);
        EXPECT_EQ(v.y, c.expected.y);
        EXPECT_EQ(v.z, c.expected.z);
    }
}

TEST(TsdfVoxelUpdate, NoiseScalingLimitsTheDistanceToTheFrameTruncation)
{
    // 16-bit facade: g = 1 / 0.384; at 1 m τ = 0.025, so free space stores g · 32767 · τ.
    MapperFixture<Voxel16> f(facadeMapperOptions(0), facadeTsdfOptions(0));
    Voxel16 v{0, 0, 0};
    // The voxel is 0.1 m in front of the surface, but the distance is first limited to τ = 0.025
    // and then scaled by the fixed 0.384 m, giving 2133 rather than 32767.
    f.mapper.updateVoxel(v, 1.0f, 0.9f, 0.025f, false, kNaN);
    EXPECT_EQ(v.x, short(std::lround(32767.0 * 0.025 / 0.384)));
    Voxel16 near{0, 0, 0};
    f.mapper.updateVoxel(near, 1.0f, 0.99f, 0.025f, false, kNaN);
    // Only 0.01 m in front, within τ, so the distance itself is stored: 32767 · 0.01 / 0.384 is
    // about 853.
    EXPECT_EQ(near.x, short(std::lround(32767.0 * 0.01 / 0.384)));
}

TEST(TsdfVoxelUpdate, SixteenBitComponentsSaturateInsteadOfWrapping)
{
    TsdfOptions t;
    // Sums are needed to reach the limit of x, as a mean never leaves the range of the values it
    // is made from.
    t.accumulateSums = true;
    MapperFixture<Voxel16> f(plainOptions(), t);
    Voxel16 free{32760, 32760, 32760};
    // The weight would become 32760 + 64 = 32824 and the count 32776. Narrowed without a limit,
    // both would turn negative, and a well-observed free voxel would read as unweighted.
    f.mapper.updateVoxel(free, 0.15f, 0.0f, 0.04f, false, kNaN); // free space, t = 64
    EXPECT_EQ(free.x, 32767);
    EXPECT_EQ(free.y, 32767);
    EXPECT_EQ(free.z, 32767);
    Voxel16 behind{-32760, 0, -32760};
    // The voxel is 0.75 truncations behind the surface, so it still counts, and both the sum and
    // the count fall past −32768.
    f.mapper.updateVoxel(behind, 0.15f, 0.18f, 0.04f, false, kNaN);
    EXPECT_EQ(behind.x, -32768);
    EXPECT_EQ(behind.z, -32768);
}

TEST(TsdfVoxelUpdate, NormalRuleTable)
{
    constexpr float tau = 0.25f;
    // The camera looks along +z, so this normal points straight back at it and the cosine of the
    // viewing angle is 1.
    const BVVector3<float> facing{0, 0, -1};
    struct Case {
        const char* name;
        Voxel32 before;
        float d, z, weight;
        BVVector3<float> normal;
        Voxel32 expected;
    };
    // This rule differs from the plain one: a voxel exactly one truncation behind still counts, z
    // moves by 1 instead of 16, and the weight is capped at 32767. A normal at right angles to the
    // ray gives a cosine of 0 and changes nothing. The integer mean cuts off the fraction, so
    // 16383.5 becomes 16383.
    const Case cases[] = {
        // exp(0) · 1 · 327.67: t = 327; the first observation takes q = −32767.
        {"one truncation behind is taken", {0, 0, 0}, 1.0f, 1.0f + tau, 0.0f, facing, {-32767, 327, -1}},
        {"two truncations behind is not", {5, 6, 7}, 1.0f, 1.0f + 2 * tau, 0.0f, facing, {5, 6, 7}},
        {"grazing view leaves everything", {5, 6, 7}, 1.0f, 1.0f, 0.0f, {1, 0, 0}, {5, 6, 7}},
        {"free space is limited to τ", {0, 0, 0}, 1.0f, 0.5f, 0.0f, facing, {32767, 327, 1}},
        // Integer mean: (0 · 327 + 32767 · 327) / 654.
        {"mean with the stored value", {32767, 327, 0}, 1.0f, 1.0f, 0.0f, facing, {16383, 654, -1}},
        {"weight cap", {0, 32700, 0}, 1.0f, 1.0f, 0.0f, facing, {0, 32767, -1}},
        {"no depth", {5, 6, 7}, -1.0f, 1.0f, 0.0f, facing, {5, 6, 7}},
        // exp(−0.25 · 1 · 40) · 327.67 < 1: the count moves, the distance stays.
        {"low confidence adds nothing", {5, 6, 7}, 1.0f, 1.0f + tau, 40.0f, facing, {5, 6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture<Voxel32> f(plainOptions(), TsdfOptions());
        Voxel32 v = c.before;
        // The voxel lies on the optical axis, so the ray to it is parallel to the facing normal
        // and the cosine is not reduced.
        f.mapper.updateVoxelWithNormal(v, c.d, c.z, tau, c.weight, c.normal, {0, 0, c.z});
        EXPECT_EQ(v.x, c.expected.x);
        EXPECT_EQ(v.y, c.expected.y);
        EXPECT_EQ(v.z, c.expected.z);
    }
}

TEST(TsdfDepthSampling, BilinearSamplesLeaveOutMissingDepth)
{
    // 2 × 2 image: 1, 2 / 3, NaN.
    const float image[4] = {1.0f, 2.0f, 3.0f, kNaN};
    // Pixel centres lie at half coordinates, so (0.5, 0.5) gives the first sample alone, and x =
    // 1.0 lies midway between the first two.
    EXPECT_FLOAT_EQ(bv::sampleDepthBilinear(image, 2, 2, 0.5f, 0.5f), 1.0f);
    EXPECT_FLOAT_EQ(bv::sampleDepthBilinear(image, 2, 2, 1.0f, 0.5f), 1.5f);
    // Midway between all four: the NaN one does not count.
    EXPECT_FLOAT_EQ(bv::sampleDepthBilinear(image, 2, 2, 1.0f, 1.0f), 2.0f);
    // Outer half-pixels take the nearest sample.
    EXPECT_FLOAT_EQ(bv::sampleDepthBilinear(image, 2, 2, 0.1f, 0.1f), 1.0f);
    // Valid samples are divided by their own weight, so the case above gives (1 + 2 + 3) / 3 = 2,
    // where counting the missing one as zero would give 1.5. With no valid sample there is no
    // weight to divide by, and the result stays missing.
    const float empty[4] = {kNaN, kNaN, kNaN, kNaN};
    EXPECT_TRUE(std::isnan(bv::sampleDepthBilinear(empty, 2, 2, 1.0f, 1.0f)));
}

TEST(TsdfFrameDepth, EdgeRemovalDropsPixelsNextToANearerStep)
{
    struct Case {
        float neighbourMm;
        bool ownKept;
    };
    // At 1 m a neighbour 60 mm nearer removes the pixel and one 40 mm nearer does not, so the
    // limit lies between the two.
    for (const Case c : {Case{940.0f, false}, Case{960.0f, true}}) {
        SCOPED_TRACE(c.neighbourMm);
        DepthImage mm;
        mm.resetTo(2, 1);
        *mm.pixelAt(0, 0) = 1000.0f;
        *mm.pixelAt(1, 0) = c.neighbourMm;
        std::vector<float> metres;
        TsdfMapper16::metricDepth(mm, nullptr, true, metres);
        EXPECT_EQ(!std::isnan(metres[0]), c.ownKept);
        EXPECT_NEAR(metres[1], c.neighbourMm * 0.001f, 1e-6f); // the nearer pixel stays
        // The same image with edge removal off keeps the far pixel, which shows that the step
        // alone removed it and not its depth.
        TsdfMapper16::metricDepth(mm, nullptr, false, metres);
        EXPECT_NEAR(metres[0], 1.0f, 1e-6f);
    }
    // The validity mask and missing depth give NaN.
    DepthImage mm;
    mm.resetTo(3, 1);
    *mm.pixelAt(0, 0) = 1000.0f;
    *mm.pixelAt(1, 0) = 1000.0f;
    *mm.pixelAt(2, 0) = kNaN;
    CameraImage valid;
    valid.allocate8bit(3, 1);
    // Any pixel set to 0 is invalid; 1 is enough to keep one, so the mask need not hold 255.
    valid.pixels.data()[0] = 1;
    valid.pixels.data()[1] = 0;
    valid.pixels.data()[2] = 1;
    std::vector<float> metres;
    TsdfMapper16::metricDepth(mm, &valid, false, metres);
    EXPECT_NEAR(metres[0], 1.0f, 1e-6f);
    EXPECT_TRUE(std::isnan(metres[1]));
    EXPECT_TRUE(std::isnan(metres[2]));
}

TEST(TsdfFrameDepth, DiscontinuityMaskComparesTheDownRightNeighbour)
{
    auto maskOf = [](const std::vector<float>& depth, int iterations) {
        CameraImage mask;
        TsdfMapper16::buildDiscontinuityMask(depth.data(), 4, 4, mask, iterations);
        std::vector<int> out;
        // Rows are read through the stride, as an image row may be longer than its four pixels.
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                out.push_back(mask.pixels.data()[y * mask.stride + x]);
        return out;
    };
    // 4 × 4 at 1 m; (2, 2) and (3, 3) at 2 m: only (1, 1) differs from its down-right neighbour.
    std::vector<float> depth(16, 1.0f);
    // These two are equal and lie on one diagonal, so (2, 2) sees no step, and (3, 3) has no
    // down-right neighbour at all.
    depth[2 * 4 + 2] = depth[3 * 4 + 3] = 2.0f;
    // Index 5 is 1 · 4 + 1, pixel (1, 1).
    const std::vector<int> single = {0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(maskOf(depth, 0), single);
    // One pass of the cross spreads it to its inner neighbours; border pixels stay.
    const std::vector<int> dilated = {0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(maskOf(depth, 1), dilated);
    // Missing depth in the last row or column is never compared: nothing is marked.
    std::vector<float> edges(16, 1.0f);
    // These are the top right and bottom left corners. They have no down-right neighbour and are
    // no pixel's down-right neighbour, so they take part in no comparison.
    edges[3] = edges[3 * 4] = kNaN;
    EXPECT_EQ(maskOf(edges, 0), std::vector<int>(16, 0));
    // A missing pixel inside marks itself and its up-left neighbour.
    edges[1 * 4 + 1] = kNaN;
    const std::vector<int> missing = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(maskOf(edges, 0), missing);
}

TEST(TsdfFrameStamp, StaysClearOfTheMeshedAndRemovedMarkers)
{
    struct Case {
        int32_t frames;
        int16_t stamp;
    };
    // Frame numbers are taken modulo 32767, so stamps run from 0 to 32766. Frame 100000 gives
    // 100000 − 3 · 32767 = 1699, where plain narrowing to 16 bits would give −31072.
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{32766, 32766}, Case{32767, 0}, Case{65534, 0},
                         Case{65535, 1}, Case{100000, int16_t(100000 % 32767)}}) {
        SCOPED_TRACE(c.frames);
        const int16_t stamp = TsdfMapper16::stampFor(c.frames);
        EXPECT_EQ(stamp, c.stamp);
        EXPECT_GE(stamp, 0);
    }
}

TEST(TsdfFrameIntegration, FarDepthSplitsNearAndFarPoints)
{
    // One pixel at the image centre; coarse-only blocks show which points were far.
    const kvtest::DepthSceneCamera camera{8, 8, 10.0f, 10.0f, 4.0f, 4.0f};
    struct Case {
        float farDepth;
        float depthMm;
        bool far;
    };
    // A point is far only beyond the limit: exactly 3 m is still near. With NaN every comparison
    // is false, so no point is ever far.
    for (const Case c : {Case{3.0f, 3000.0f, false}, Case{3.0f, 3010.0f, true}, Case{kNaN, 3900.0f, false}}) {
        SCOPED_TRACE(testing::Message() << c.farDepth << " " << c.depthMm);
        TsdfOptions t;
        t.coarseFarBlocks = true;
        t.farDepth = c.farDepth;
        MapperFixture<Voxel32> f(plainOptions(), t);
        std::vector<float> mm(64, 0.0f);
        // Row 4, column 4 of the 8 × 8 image; the remaining zeros count as missing depth, so the
        // frame has a single point.
        mm[4 * 8 + 4] = c.depthMm;
        DepthFrameData frame;
        kvmaptest::makeDepthFrame(frame, kvmaptest::intrinsicsOf(camera), mm, 1.0);
        f.mapper.integrateFrame(frame, {}, Pose3f::identity(), nullptr);
        ASSERT_EQ(f.mapper.blockCount(), 8u);
        for (const auto& block : f.mapper.blockList())
            EXPECT_EQ(block.coarseOnly, c.far);
    }
}

// A frame's points, allocated together (each block looked up once, repeated cubes passed over),
// leave the blocks as allocateBlocksAround point by point in pixel order does: the same blocks at
// the same positions, links, stamps and coarse flags, over two frames (the second finds most
// blocks made), with bounds that cut some cubes and far points mixed with near ones.
TEST(TsdfFrameIntegration, FramePointsAllocateAsOneByOne)
{
    const kvtest::DepthSceneCamera camera{160, 120, 120.0f, 120.0f, 79.5f, 59.5f};
    const KV::Intrinsics intrinsics = kvmaptest::intrinsicsOf(camera);
    // A wavy surface from 0.6 m to about 2.6 m with holes, far beyond 1.6 m.
    std::vector<float> mm(size_t(camera.width) * size_t(camera.height), 0.0f);
    // One cell in nine of a slanted 7 × 5 pixel pattern stays zero. The rows are thus broken into
    // runs, and neighbouring points do not always share a cube.
    for (int32_t v = 0; v < camera.height; ++v)
        for (int32_t u = 0; u < camera.width; ++u)
            if ((u / 7 + v / 5) % 9 != 0)
                mm[size_t(v) * size_t(camera.width) + size_t(u)] =
                    600.0f + 12.5f * float(u) + 150.0f * std::sin(0.21f * float(u)) * std::cos(0.17f * float(v));
    const Pose3f poses[2] = {kvmaptest::lookAt({0.31f, 0.22f, -0.4f}, {0.35f, 0.3f, 1.5f}),
                             kvmaptest::lookAt({0.52f, 0.17f, -0.35f}, {0.4f, 0.25f, 1.6f})};
    // −1 leaves the volume unbounded, and 120 makes some cubes lose the corners that lie outside.
    for (const int32_t bounds : {-1, 120}) {
        SCOPED_TRACE(bounds);
        MapperOptions o = plainOptions();
        o.volumeBoundsInVoxels[0] = o.volumeBoundsInVoxels[1] = o.volumeBoundsInVoxels[2] = bounds;
        TsdfOptions t;
        t.coarseFarBlocks = true;
        t.farDepth = 1.6f;
        // Both mappers get the same options and points; one receives whole frames, the other
        // single points.
        MapperFixture<Voxel32> together(o, t), oneByOne(o, t);
        size_t far = 0, near = 0;
        // The stamp also selects the pose. It has to equal the one integrateFrame takes from its
        // own frame count, 0 for the first frame and 1 for the second, as stamps are compared
        // below.
        for (int16_t stamp = 0; stamp < 2; ++stamp) {
            DepthFrameData frame;
            kvmaptest::makeDepthFrame(frame, intrinsics, mm, 1.0 + stamp);
            together.mapper.integrateFrame(frame, {}, poses[stamp], nullptr);
            for (int32_t v = 0; v < camera.height; ++v)
                for (int32_t u = 0; u < camera.width; ++u) {
                    const float m = mm[size_t(v) * size_t(camera.width) + size_t(u)];
                    // Written as a negation so that NaN is passed over as well as zero.
                    if (!(m > 0.0f))
                        continue;
                    // The product is formed in double and narrowed once, as the last bit of d can
                    // decide the voxel of a point or whether it is far.
                    const float d = float(double(m) * 0.001);
                    // The ray goes through the pixel centre, hence the half pixel before the
                    // principal point is taken off.
                    const BVVector3<float> c{(float(u) + 0.5f - intrinsics.cx) * d / intrinsics.fx,
                                             (float(v) + 0.5f - intrinsics.cy) * d / intrinsics.fy, d};
                    // The pose takes camera points to the world, while the far test uses the depth
                    // in the camera and not the distance.
                    oneByOne.mapper.allocateBlocksAround(poses[stamp] * c, stamp, d > t.farDepth);
                    ++(d > t.farDepth ? far : near);
                }
        }
        ASSERT_GT(near + far, 2u * 4096u); // enough points to be shared among the processors
        ASSERT_GT(far, 1000u);
        const auto& a = together.mapper.blockList();
        const auto& b = oneByOne.mapper.blockList();
        // Equal sizes are required before the loop below reads both lists with one index.
        ASSERT_EQ(a.size(), b.size());
        ASSERT_EQ(together.mapper.blockMap().size(), oneByOne.mapper.blockMap().size());
        // With equal map sizes, finding each entry of one map in the other at the same position
        // proves the maps equal; a missing block makes at() throw and fails the test.
        for (const auto& entry : together.mapper.blockMap())
            EXPECT_EQ(oneByOne.mapper.blockMap().at(entry.first), entry.second);
        size_t coarse = 0, second = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE(i);
            // The lists are compared position by position, so the order in which blocks were
            // created has to agree, not just the set of blocks.
            EXPECT_TRUE(bv::BlockIndexEqual()(a[i].index, b[i].index));
            EXPECT_EQ(a[i].neighbors, b[i].neighbors);
            EXPECT_EQ(a[i].stamp, b[i].stamp);
            EXPECT_EQ(a[i].coarseOnly, b[i].coarseOnly);
            coarse += a[i].coarseOnly ? 1 : 0;
            // Stamp 1 means that the second frame touched the block, whether it created it or
            // found it.
            second += a[i].stamp == 1 ? 1 : 0;
        }
        // The case holds coarse and fine blocks, and blocks of the first frame only.
        EXPECT_GT(coarse, 0u);
        EXPECT_LT(coarse, a.size());
        EXPECT_GT(second, 0u);
        EXPECT_LT(second, a.size());
    }
    // The first point of a frame always marks its blocks, a far one in voxel (0, 0, 0) too.
    TsdfOptions t;
    t.coarseFarBlocks = true;
    t.farDepth = 1.6f;
    MapperFixture<Voxel32> f(plainOptions(), t);
    const kvtest::DepthSceneCamera one{8, 8, 10.0f, 10.0f, 4.0f, 4.0f};
    std::vector<float> single(64, 0.0f);
    single[4 * 8 + 4] = 2000.0f; // at (0.1, 0.1, 2.0) m in the camera
    DepthFrameData frame;
    kvmaptest::makeDepthFrame(frame, kvmaptest::intrinsicsOf(one), single, 1.0);
    // The shift puts the point at (0.005, 0.005, 0.005), the centre of voxel (0, 0, 0). Its
    // corners at −2 and 2 fall in blocks −1 and 0 on each axis, which makes the eight blocks.
    f.mapper.integrateFrame(frame, {}, Pose3f::fromTranslation(-0.095f, -0.095f, -1.995f), nullptr);
    ASSERT_EQ(f.mapper.blockCount(), 8u);
    EXPECT_NE(f.mapper.findBlock({-1, -1, -1}), nullptr);
    for (const auto& block : f.mapper.blockList())
        EXPECT_TRUE(block.coarseOnly);
}

TEST(TsdfFrameIntegration, AFrameWithoutDepthStillAdvancesTheCounters)
{
    MapperFixture<Voxel16> f(facadeMapperOptions(0), facadeTsdfOptions(0));
    const kvtest::DepthSceneCamera camera{8, 8, 10.0f, 10.0f, 4.0f, 4.0f};
    DepthFrameData frame;
    kvmaptest::makeDepthFrame(frame, kvmaptest::intrinsicsOf(camera), std::vector<float>(64, 0.0f), 1.0);
    f.mapper.integrateFrame(frame, {}, Pose3f::identity(), nullptr);
    EXPECT_EQ(f.mapper.blockCount(), 0u);
    // The frame is counted although it adds no block, so stamps and the mesh update period go on
    // with the frames received.
    EXPECT_EQ(f.mapper.integratedFrameCount(), 1);
    EXPECT_EQ(f.mapper.framesSinceMeshUpdateCount(), 1);
    // Nor does an unset pose or a frame whose image does not fit its intrinsics crash it.
    f.mapper.integrateFrame(frame, {}, Pose3f(), nullptr);
    // The image is still 8 pixels wide, so the frame now contradicts its own intrinsics; it adds
    // no blocks but is counted.
    frame.metadata.intrinsics.width = 100;
    f.mapper.integrateFrame(frame, {}, Pose3f::identity(), nullptr);
    EXPECT_EQ(f.mapper.blockCount(), 0u);
    EXPECT_EQ(f.mapper.integratedFrameCount(), 3);
}

TEST(MapperRamp, GrowsToItsBaseOverTheRampFrames)
{
    const kvtest::DepthSceneCamera camera{8, 8, 10.0f, 10.0f, 4.0f, 4.0f};
    // Frames without depth raise the frame count and create no blocks, so the ramp is tested by
    // itself.
    DepthFrameData empty;
    kvmaptest::makeDepthFrame(empty, kvmaptest::intrinsicsOf(camera), std::vector<float>(64, 0.0f), 1.0);
    struct Case {
        // −1 leaves the base to the kind; zero or more replaces it for every kind.
        int32_t override_;
        uint8_t kind;
        int32_t frames;
        int32_t expected;
    };
    // The value grows as base · frames / 16, rounded down, and stays at the base from frame 16 on.
    // Kind 1 has base 4, so 8 frames give 2 and 40 still give 4. Kinds 0 and 255 have base 0
    // unless it is overridden; with 7, 8 frames give 3.5, cut to 3.
    const Case cases[] = {
        {-1, 1, 0, 0}, {-1, 1, 8, 2}, {-1, 1, 16, 4}, {-1, 1, 40, 4}, {-1, 0, 16, 0},
        {-1, 255, 16, 0}, {7, 0, 16, 7}, {7, 255, 8, 3}, {7, 1, 0, 0},
    };
    for (const Case& c : cases) {
        // The kind is an 8-bit integer and would be printed as a character without the cast.
        SCOPED_TRACE(testing::Message() << c.override_ << " kind " << int(c.kind) << " after " << c.frames);
        MapperOptions o = facadeMapperOptions(0);
        o.rampBaseOverride = c.override_;
        // The period is far above the 40 frames of the longest case, so no periodic mesh update
        // falls inside the loop.
        o.meshUpdatePeriod = o.meshUpdatePeriodFirst = 1000;
        MapperFixture<Voxel16> f(o, facadeTsdfOptions(0));
        for (int i = 0; i < c.frames; ++i)
            f.mapper.integrateDepthFrame(empty, Pose3f::identity(), false);
        EXPECT_EQ(f.mapper.rampedValue(c.kind), c.expected);
    }
}
