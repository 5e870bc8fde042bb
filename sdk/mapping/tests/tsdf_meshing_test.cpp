// Surface extraction of the TSDF blocks: a sphere written across block faces meshes into a closed
// surface on the sphere, incremental re-meshing matches a full one, and the cell rules (inside at
// 0, free-space carving, decoding, coarse cells next to coarse-only blocks) hold.

#include "tsdf_meshing_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <tuple>

using kvmaptest::Field;
using kvmaptest::MapperFixture;
using kvmaptest::Vec3;

namespace {

using Voxel16 = BVVector3<short>;
using Voxel32 = BVVector3<int>;
// A block is four voxels wide, so its edge here is 4 cm.
constexpr float kVoxel = 0.01f;
// Three voxels make one truncation, so encodeDistance clamps every sample more than 3 cm from the
// surface to the end of its range.
constexpr float kFieldTruncation = 0.03f; // metres of one truncation in the synthetic fields
// The largest finite float, not infinity: it marks an unobserved sample and is compared exactly,
// while NaN marks an unknown one.
constexpr float kInf = std::numeric_limits<float>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The flag chooses where vertex normals come from. Only checkSphere passes false, because it tests
// the normals taken from the sample gradients.
bv::MapperOptions plainOptions(bool normalsFromFaces = true)
{
    bv::MapperOptions o = kvmaptest::facadeMapperOptions(0, kVoxel);
    o.applyLensDistortion = false;
    o.normalsFromFaces = normalsFromFaces;
    return o;
}

// A sphere off the block grid, so that it crosses block faces on every axis.
const Vec3 kCentre{0.013f, -0.021f, 0.017f};

// The field is linear and unclamped; encodeDistance limits it later. With a radius of 0.1 m, a
// point 0.115 m from the centre gives 0.015 / 0.03 = 0.5 truncations. The radius is captured by
// value, so the returned field may outlive this call.
Field sphereField(float radius)
{
    return [radius](const Vec3& p) {
        const float dx = p.x - kCentre.x, dy = p.y - kCentre.y, dz = p.z - kCentre.z;
        return (std::sqrt(dx * dx + dy * dy + dz * dz) - radius) / kFieldTruncation;
    };
}

// Writes every block of the box around the sphere that holds a changed voxel (all blocks the
// first time); returns the indices of the blocks written.
template <typename Voxel>
std::set<std::tuple<int, int, int>> writeSphere(bv::TsdfMapper<Voxel>& mapper, float radius, float margin)
{
    std::set<std::tuple<int, int, int>> written;
    const float blockSize = 4.0f * kVoxel;
    // The indices go below zero, so floor is needed before the cast. For y with radius 0.1 and
    // margin 0.06, −0.181 / 0.04 = −4.525 must become block −5; a bare cast would give −4 and
    // leave out a layer.
    const int lo[3] = {int(std::floor((kCentre.x - radius - margin) / blockSize)),
                       int(std::floor((kCentre.y - radius - margin) / blockSize)),
                       int(std::floor((kCentre.z - radius - margin) / blockSize))};
    const int hi[3] = {int(std::floor((kCentre.x + radius + margin) / blockSize)),
                       int(std::floor((kCentre.y + radius + margin) / blockSize)),
                       int(std::floor((kCentre.z + radius + margin) / blockSize))};
    for (int z = lo[2]; z <= hi[2]; ++z)
        for (int y = lo[1]; y <= hi[1]; ++y)
            for (int x = lo[0]; x <= hi[0]; ++x) {
                const auto* before = mapper.findBlock({x, y, z});
                // The old voxels and the stamp must be copied first, because writeBlock overwrites
                // the block in place and sets its stamp to 0.
                std::vector<Voxel> old;
                if (before)
                    old.assign(before->voxels.get(), before->voxels.get() + bv::kBlockVoxels);
                const int16_t stamp = before ? before->stamp : int16_t(0);
                kvmaptest::writeBlock(mapper, {x, y, z}, sphereField(radius));
                auto* after = mapper.findBlock({x, y, z});
                // A block that did not exist before counts as changed; the null test comes first,
                // so the empty copy is never compared.
                const bool same = before && std::equal(old.begin(), old.end(), after->voxels.get(),
                                                       [](const Voxel& a, const Voxel& b) {
                                                           return a.x == b.x && a.y == b.y && a.z == b.z;
                                                       });
                // An unchanged block gets its old stamp back. Left at 0 it would look changed, and
                // the incremental re-mesh would have nothing to skip.
                if (same)
                    after->stamp = stamp;
                else
                    written.insert({x, y, z});
            }
    return written;
}

bv::BigMesh meshOf(bv::VolumetricMapper& mapper)
{
    bv::BigMesh out;
    mapper.buildMesh(out, nullptr);
    return out;
}

// Builds one sphere from nothing, meshes it, and checks the topology first, then each vertex
// against the exact sphere.
template <typename Voxel>
void checkSphere()
{
    constexpr float kRadius = 0.1f;
    MapperFixture<Voxel> f(plainOptions(false), bv::TsdfOptions());
    // The margin of two truncations surrounds the surface with samples already clamped to +1, so
    // the sphere is never cut open by the end of the written blocks.
    writeSphere(f.mapper, kRadius, 2 * kFieldTruncation);
    f.mapper.remeshBlocks(false);
    for (const auto& block : f.mapper.blockList())
        EXPECT_EQ(block.stamp, bv::kStampMeshed);
    const bv::BigMesh mesh = meshOf(f.mapper);
    // This stops the test when the mesh is nearly empty, where the distance and cosine checks
    // below would pass with little or nothing to measure.
    ASSERT_GT(mesh.faceCount(), 1000);
    std::string why;
    EXPECT_TRUE(kvmaptest::closedAndEdgeManifold(mesh, &why)) << why;
    EXPECT_EQ(mesh.keptFaceCount(), mesh.faceCount());
    ASSERT_EQ(mesh.normals.size(), mesh.vertices.size());
    // Both values start at their ideal and only get worse, so after the loop they describe the
    // worst vertex.
    float worstDistance = 0.0f, worstCosine = 1.0f;
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const Vec3& v = mesh.vertices[i];
        const Vec3 r{v.x - kCentre.x, v.y - kCentre.y, v.z - kCentre.z};
        const float length = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
        worstDistance = std::max(worstDistance, std::fabs(length - kRadius));
        const Vec3& n = mesh.normals[i];
        // Dividing by the radial length alone leaves the length of n in the result, so a normal
        // shorter than one lowers the value as a tilted one does.
        worstCosine = std::min(worstCosine, (r.x * n.x + r.y * n.y + r.z * n.z) / length);
    }
    EXPECT_LE(worstDistance, 0.5f * kVoxel);
    // The sample gradients point outwards, close to the radial direction.
    EXPECT_GT(worstCosine, 0.9f);
}

} // namespace

// Both voxel widths run the same check, as storage and arithmetic differ between them while the
// surface must not.
TEST(TsdfBlockMeshing, SphereAcrossBlockFacesIsClosedAndOnTheSurface)
{
    {
        SCOPED_TRACE("16-bit");
        checkSphere<Voxel16>();
    }
    {
        SCOPED_TRACE("32-bit");
        checkSphere<Voxel32>();
    }
}

TEST(TsdfBlockMeshing, RemeshingTheChangedBlocksMatchesAFullRemesh)
{
    MapperFixture<Voxel16> f(plainOptions(), bv::TsdfOptions());
    // A wide margin keeps blocks whose voxels stay clamped at +1 while the sphere grows, and these
    // are the ones the incremental pass can leave alone.
    constexpr float kMargin = 0.1f; // far enough for blocks that never change
    float radius = 0.08f;
    writeSphere(f.mapper, radius, kMargin);
    f.mapper.remeshBlocks(false);
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        // The radius runs through 0.093, 0.106 and 0.119 m. The step is no multiple of the voxel
        // size, so the surface meets the voxels differently each time, and the growing box may add
        // blocks.
        radius += 0.013f;
        // The loop below goes back from each written block by the bits of n: n = 5 reaches (x − 1,
        // y, z − 1), and n = 0 is the block itself, whose stamp is already 0.
        const auto written = writeSphere(f.mapper, radius, kMargin);
        // If every block had changed, the incremental pass would be a full one and the comparison
        // would show nothing.
        ASSERT_LT(written.size(), f.mapper.blockCount());
        // The blocks behind a changed one read its voxels and vertices: they change too.
        for (const auto& [x, y, z] : written)
            for (int n = 0; n < 8; ++n)
                if (auto* behind = f.mapper.findBlock({x - (n & 1), y - ((n >> 1) & 1), z - ((n >> 2) & 1)}))
                    behind->stamp = 0;
        // The incremental result must be taken out before the full pass, which builds the block
        // meshes again.
        f.mapper.remeshBlocks(false);
        const bv::BigMesh incremental = meshOf(f.mapper);
        f.mapper.remeshBlocks(true);
        const bv::BigMesh full = meshOf(f.mapper);
        std::string why;
        EXPECT_TRUE(kvmaptest::closedAndEdgeManifold(incremental, &why)) << why;
        ASSERT_EQ(incremental.vertexCount(), full.vertexCount());
        // Faces are compared by vertex index, so the two passes must also agree on the order of
        // vertices and faces, not just on the shape.
        EXPECT_TRUE(incremental.faces == full.faces);
        // Coordinates must match exactly, without a tolerance: an untouched block has to hold the
        // very values a new computation gives. The count check above keeps the index within both
        // meshes.
        for (size_t i = 0; i < full.vertices.size(); ++i)
            ASSERT_TRUE(incremental.vertices[i].x == full.vertices[i].x &&
                        incremental.vertices[i].y == full.vertices[i].y &&
                        incremental.vertices[i].z == full.vertices[i].z)
                << i;
    }
}

TEST(TsdfBlockMeshing, CellRulesForSingleBlocks)
{
    // One block: every voxel at +0.5 truncation or NaN (weight 0), with one voxel changed.
    struct Case {
        const char* name;
        int32_t weight;     // of every voxel
        // Voxel (1, 1, 1) has all its neighbours, 0 to 2 on each axis, inside the block, so the
        // cells around it need no other block.
        float special;      // value of voxel (1, 1, 1), truncations
        bool hasTriangles;
    };
    // The sign changes between stored 0 and 1: ±1 / 32767 is encoded as ±1, the smallest step a
    // voxel can hold. The case without weight uses −0.5, which would give a surface if the weight
    // were ignored.
    const Case cases[] = {
        {"all positive", 1, 0.5f, false},
        {"all without weight", 0, -0.5f, false},
        {"a zero counts as inside", 1, 0.0f, true},
        {"one step above zero is outside", 1, 1.0f / 32767.0f, false},
        {"one step below zero is inside", 1, -1.0f / 32767.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture<Voxel16> f(plainOptions(), bv::TsdfOptions());
        kvmaptest::writeBlock(f.mapper, {0, 0, 0}, [](const Vec3&) { return 0.5f; });
        auto* block = f.mapper.findBlock({0, 0, 0});
        block->fine(1, 1, 1) = kvmaptest::encodeDistance<Voxel16>(c.special);
        // This comes after the special voxel is written, since encodeDistance sets a weight of 1;
        // the loop covers the coarse voxel as well.
        for (int i = 0; i < bv::kBlockVoxels; ++i)
            block->voxels[size_t(i)].y = short(c.weight);
        f.mapper.remeshBlocks(false);
        // A block without surface still gets a mesh object, only an empty one, and is stamped as
        // meshed like the others.
        ASSERT_TRUE(block->mesh);
        EXPECT_EQ(block->stamp, bv::kStampMeshed);
        EXPECT_EQ(!block->mesh->triangles.empty(), c.hasTriangles);
        EXPECT_EQ(block->mesh->vertices.empty(), !c.hasTriangles);
    }
}

TEST(TsdfBlockMeshing, DecodedValues)
{
    struct Case {
        const char* name;
        bool accumulateSums, carve;
        BVVector3<int> voxel;
        int32_t minimumWeight;
        float expected;
    };
    // The weight is tested first and must exceed the minimum: 4 against 4 is unknown even where
    // carving would say unobserved. With carving, a z of 0 is enough for unobserved, while −1
    // keeps the distance. For sums, −32767 / 4 / 32767 = −0.25.
    const Case cases[] = {
        {"mean", false, false, {16383, 3, -16}, 0, 16383.0f / 32767.0f},
        {"weight at the minimum is unknown", false, false, {100, 2, -16}, 2, kNaN},
        {"sums are divided by the weight", true, false, {-32767, 4, -16}, 0, -0.25f},
        {"seen as free space: unobserved", false, true, {-100, 4, 0}, 0, kInf},
        {"seen behind the surface: observed", false, true, {-100, 4, -1}, 0, -100.0f / 32767.0f},
        {"unknown before unobserved", false, true, {-100, 4, 16}, 4, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::TsdfOptions t;
        t.accumulateSums = c.accumulateSums;
        t.carveFreeSpace = c.carve;
        MapperFixture<Voxel32> f(plainOptions(), t);
        const float v = f.mapper.decodedValue(c.voxel, c.minimumWeight);
        // NaN is unequal to itself, so the unknown cases need their own check.
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(v));
        else
            EXPECT_FLOAT_EQ(v, c.expected);
    }
}

TEST(TsdfBlockMeshing, FreeSpaceCarvingOfUnobservedCorners)
{
    struct Case {
        const char* name;
        std::array<float, 8> corners;
        bool sideImages;
        float unobservedBecomes; // NaN: no surface there
    };
    // An unobserved corner becomes +1, outside, when inside and outside samples are both present.
    // Side images let inside samples alone do it. In the remaining cases it becomes NaN, so the
    // cell gives no surface.
    const Case cases[] = {
        {"both sides observed", {kInf, -0.1f, -0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f}, false, 1.0f},
        {"only inside observed", {kInf, -0.1f, -0.1f, -0.1f, kNaN, kNaN, kNaN, kNaN}, false, kNaN},
        {"only inside observed, side images", {kInf, -0.1f, -0.1f, -0.1f, kNaN, kNaN, kNaN, kNaN}, true, 1.0f},
        {"only outside observed, side images", {kInf, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, true, kNaN},
        {"zero counts as inside", {kInf, 0.0f, kNaN, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, false, 1.0f},
        {"nothing observed", {kInf, kInf, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}, true, kNaN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The corners are changed in place, so a copy is passed and the table keeps the input for
        // the comparison.
        std::array<float, 8> corners = c.corners;
        bv::TsdfMapper16::carveUnobservedCorners(corners.data(), c.sideImages);
        for (size_t i = 0; i < 8; ++i) {
            // Only the kInf corners may change; measured and unknown ones must come back as they
            // went in.
            if (c.corners[i] != kInf) {
                EXPECT_TRUE(corners[i] == c.corners[i] || (std::isnan(corners[i]) && std::isnan(c.corners[i])));
            } else if (std::isnan(c.unobservedBecomes)) {
                EXPECT_TRUE(std::isnan(corners[i])) << i;
            } else {
                EXPECT_EQ(corners[i], c.unobservedBecomes) << i;
            }
        }
    }
    // Without unobserved corners nothing changes.
    std::array<float, 8> plain{-0.1f, kNaN, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f};
    bv::TsdfMapper16::carveUnobservedCorners(plain.data(), false);
    EXPECT_TRUE(std::isnan(plain[1]));
    EXPECT_EQ(plain[0], -0.1f);
}

TEST(TsdfBlockMeshing, AFineBlockBesideACoarseOnlyOneAddsItsCoarseCell)
{
    // Eight blocks (0..1)³ holding a plane between block columns x = 0 and x = 1.
    const Field plane = [](const Vec3& p) { return p.x < 4.0f * kVoxel ? -0.5f : 0.5f; };
    // Carried from the first pass to the second, so the fine neighbour has to come first in the
    // loop.
    int fineWithFineNeighbour = 0;
    for (bool coarseNeighbour : {false, true}) {
        SCOPED_TRACE(coarseNeighbour ? "coarse-only neighbour" : "fine neighbour");
        MapperFixture<Voxel16> f(plainOptions(), bv::TsdfOptions());
        for (int n = 0; n < 8; ++n)
            kvmaptest::writeBlock(f.mapper, {n & 1, (n >> 1) & 1, (n >> 2) & 1}, plane);
        // The flag is set after all voxels are written, so both passes hold identical samples and
        // differ only in how the block is read.
        f.mapper.findBlock({1, 0, 0})->coarseOnly = coarseNeighbour;
        f.mapper.remeshBlocks(false);
        const auto* block = f.mapper.findBlock({0, 0, 0});
        int coarse = 0, fine = 0;
        for (const auto& t : block->mesh->triangles)
            (t.fine ? fine : coarse)++;
        // The coarse samples sit at the block centres, x = 0.02 with −0.5 and x = 0.06 with +0.5.
        // The plane therefore cuts the cell between the eight centres in one quad, which is two
        // triangles.
        EXPECT_EQ(coarse, coarseNeighbour ? 2 : 0);
        // The fine surface lies between voxel column 3 and the neighbour's column 0: a
        // coarse-only neighbour gives no fine samples there.
        if (coarseNeighbour)
            EXPECT_LT(fine, fineWithFineNeighbour);
        else
            fineWithFineNeighbour = fine;
        // The coarse-only block meshes its own coarse cell, not its voxels.
        const auto* other = f.mapper.findBlock({1, 0, 0});
        for (const auto& t : other->mesh->triangles)
            EXPECT_EQ(t.fine, coarseNeighbour ? 0 : 1);
    }
}
