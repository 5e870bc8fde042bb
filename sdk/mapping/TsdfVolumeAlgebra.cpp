// Volume algebra of the TSDF mapper: adding another mapper's volume voxel by voxel, withdrawing it
// again (removing blocks left without weight), and importing a volume under a rigid transform by
// trilinear resampling of its blocks. All run on the caller's thread while neither mapper has
// work on its queue.

#include "mapping/TsdfMapper.h"

#include "base/Log.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bv {

namespace {

constexpr const char* kLogTag = "TsdfMapper";
// The sample counts are cubes of the grid sides: 2 * 2 * 2 = 8 coarse samples, one per block, and
// 5 * 5 * 5 = 125 fine samples. The fine side is one more than the block edge, because the last
// layer holds the first voxels of the next blocks. A change of block edge has to change both fine
// constants.
constexpr int32_t kFineSamples = 125;
constexpr int32_t kCoarseSamples = 8;
constexpr int32_t kFineSide = 5;
// Added before the usual rounding in voxelOfRecord, so an interpolated weight rounds up from a
// fraction of 0.25 instead of 0.5. Thinly covered voxels at the rim of the volume thus keep a
// weight of 1 more often.
constexpr float kRecordWeightRounding = 0.25f;
// Grid positions this close to a sample (in grid units) are taken as the sample itself, so that
// rounding in the transform neither blends a sample that is hit exactly nor lets a voxel on a
// grid border fall between two source blocks.
constexpr float kSnapDistance = 1.0e-3f;
// Several ranges per thread even out the load, since a coarse-only block costs far less to
// resample than one with fine voxels.
constexpr uint32_t kRangesPerThread = 8;

// Adds (sign 1) or withdraws (sign -1) a voxel component by component. Plain addition is enough
// because x is stored already multiplied by the weight y, as the division in voxelOfRecord shows.
template <typename Voxel>
void addInto(Voxel& to, const Voxel& from, int sign)
{
    using C = decltype(to.x);
    // The sum is formed in 64 bits because two int components could overflow before saturated sees
    // them. If saturation cuts a sum, a later subtraction no longer gives back the earlier value.
    to.x = saturated<C>(int64_t(to.x) + sign * int64_t(from.x));
    to.y = saturated<C>(int64_t(to.y) + sign * int64_t(from.y));
    to.z = saturated<C>(int64_t(to.z) + sign * int64_t(from.z));
}

// With the 0.001 limit, 3.9995 becomes 4 and 3.99 stays as it is. Callers snap before their range
// tests, so a position of -0.0004 counts as 0 and is accepted by the block that starts there.
float snapped(float u)
{
    const float nearest = std::round(u);
    return std::fabs(u - nearest) < kSnapDistance ? nearest : u;
}

// Blends the eight samples around p in a grid of N samples per side, x running fastest. The
// position is in grid units and must lie within 0 to N - 1 on each axis; callers test this, and a
// negative p would index before the grid.
template <int32_t N, typename Record>
Record interpolateVoxelTrilinear(const Record* grid, const float p[3])
{
    int32_t i[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        // Capping the cell at N - 2 keeps the upper corner i + 1 inside the grid: p = N - 1 gives
        // the last cell with a fraction of 1.
        i[a] = std::min(int32_t(std::floor(p[a])), N - 2);
        f[a] = p[a] - float(i[a]);
    }
    Record out{0.0f, 0.0f, 0.0f};
    for (int corner = 0; corner < 8; ++corner) {
        const int dx = corner & 1, dy = (corner >> 1) & 1, dz = (corner >> 2) & 1;
        // Each axis contributes f or 1 - f, and the eight weights add up to 1. For p = (1.25, 0,
        // 0) only two corners count: sample 1 with 0.75 and sample 2 with 0.25.
        const float w = (dx ? f[0] : 1.0f - f[0]) * (dy ? f[1] : 1.0f - f[1]) * (dz ? f[2] : 1.0f - f[2]);
        if (w == 0.0f)
            continue;
        const Record& s = grid[(i[0] + dx) + N * ((i[1] + dy) + N * (i[2] + dz))];
        for (int c = 0; c < 3; ++c)
            out[size_t(c)] += w * s[size_t(c)];
    }
    return out;
}

} // namespace

// Gatekeeper of the three operations: returns null, after logging, for a mapper of another type or
// for this mapper itself. Self-combination has to be refused because the callers append to, remove
// from or reset their own blocks while they still read the other's.
template <typename Voxel>
TsdfMapper<Voxel>* TsdfMapper<Voxel>::sameKind(VolumetricMapper& other, const char* operation)
{
    auto* same = dynamic_cast<TsdfMapper*>(&other);
    if (!same)
        logMessage("ERROR", kLogTag, "%s: the other mapper is not a TSDF mapper of the same voxel kind", operation);
    else if (same == this)
        logMessage("ERROR", kLogTag, "%s: a mapper cannot be combined with itself", operation);
    return same == this ? nullptr : same;
}

// ---- addition and subtraction -----------------------------------------------------------------

template <typename Voxel>
void TsdfMapper<Voxel>::addVolume(VolumetricMapper& otherMapper)
{
    TsdfMapper* other = sameKind(otherMapper, "addVolume");
    if (!other)
        return;
    for (const Block& ob : other->blocks) {
        // Removed blocks hold withdrawn voxels: they are not part of the other volume.
        if (ob.stamp == kStampRemoved)
            continue;
        const auto found = blockIndex.find(ob.index);
        Block* b;
        if (found == blockIndex.end()) {
            b = &appendBlock(ob.index);
            std::memcpy(static_cast<void*>(b->voxels.get()), ob.voxels.get(), sizeof(Voxel) * kBlockVoxels);
            // The mesh is copied rather than shared, so each mapper goes on owning its own. It
            // fits because the voxels were copied unchanged; a merged block gets no mesh from the
            // other side.
            if (ob.mesh)
                b->mesh = std::make_unique<BlockMesh>(*ob.mesh);
            b->closestDepth = ob.closestDepth;
            b->coarseOnly = ob.coarseOnly;
        } else {
            b = &blocks[size_t(found->second)];
            // A coarse-only source contributes just its coarse voxel, and the fine voxels of this
            // block stay as they are. Otherwise the block now carries fine data, so its coarseOnly
            // flag must be cleared even if it was set.
            if (ob.coarseOnly) {
                addInto(b->coarse(), ob.coarse(), 1);
            } else {
                b->coarseOnly = false;
                for (int32_t v = 0; v < kBlockVoxels; ++v)
                    addInto(b->voxels[size_t(v)], ob.voxels[size_t(v)], 1);
            }
        }
        b->stamp = kStampChanged;
    }
    // The first mesh remains pending only if it was pending in both mappers.
    firstMeshPending = firstMeshPending && other->firstMeshPending;
}

// Reverses addVolume for the blocks both mappers hold; blocks found only in the other mapper are
// ignored. The result is the size of the other mapper's block list, including entries skipped
// here, not the number of blocks changed.
template <typename Voxel>
int32_t TsdfMapper<Voxel>::subtractVolume(VolumetricMapper& otherMapper)
{
    TsdfMapper* other = sameKind(otherMapper, "subtractVolume");
    if (!other)
        return 0;
    for (const Block& ob : other->blocks) {
        if (ob.stamp == kStampRemoved)
            continue;
        const auto found = blockIndex.find(ob.index);
        if (found == blockIndex.end())
            continue;
        const int32_t position = found->second;
        Block& b = blocks[size_t(position)];
        bool removed = false;
        // This block has only coarse data to take from, so just the coarse voxel is withdrawn,
        // even when the other block also has fine ones. Its weight alone then decides about
        // removal.
        if (b.coarseOnly) {
            addInto(b.coarse(), ob.coarse(), -1);
            removed = b.coarse().y == 0;
        } else {
            if (ob.coarseOnly) {
                addInto(b.coarse(), ob.coarse(), -1);
            } else {
                for (int32_t v = 0; v < kBlockVoxels; ++v)
                    addInto(b.voxels[size_t(v)], ob.voxels[size_t(v)], -1);
            }
            // The sum runs over the whole voxel array, which includes the coarse voxel. A total
            // equal to the coarse weight therefore means that the fine weights add up to zero, and
            // the block falls back to coarse-only. With a coarse weight of 6, a total of 6 does
            // this, while 11 leaves 5 in the fine voxels.
            int32_t weights = 0;
            for (int32_t v = 0; v < kBlockVoxels; ++v)
                weights += int32_t(b.voxels[size_t(v)].y);
            if (weights == 0)
                removed = true;
            else if (weights == int32_t(b.coarse().y))
                b.coarseOnly = true;
        }
        // The reference b must not be used after the removal. Positions are looked up in
        // blockIndex afresh for each block and not kept across iterations.
        if (removed)
            removeBlockAt(position);
        else
            b.stamp = kStampChanged;
    }
    return int32_t(other->blocks.size());
}

// ---- resampling -------------------------------------------------------------------------------

template <typename Voxel>
std::vector<BVVector3<int>> TsdfMapper<Voxel>::coveredBlocks(const BVVector3<int>& b, const Pose3f& toThis) const
{
    int32_t lo[3] = {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(),
                     std::numeric_limits<int32_t>::max()};
    int32_t hi[3] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::min()};
    const float s = options.voxelSize;
    for (int corner = 0; corner < 8; ++corner) {
        // Corners sit on voxel centres, from the block's first voxel to the first voxel of the
        // next block, which is the span of the fine grid. Under the identity, block 0 reaches
        // voxels 0 and 4 on each axis, hence blocks 0 and 1.
        const BVVector3<float> P{(float(kBlockEdge * b.x + ((corner & 1) ? kBlockEdge : 0)) + 0.5f) * s,
                                 (float(kBlockEdge * b.y + ((corner & 2) ? kBlockEdge : 0)) + 0.5f) * s,
                                 (float(kBlockEdge * b.z + ((corner & 4) ? kBlockEdge : 0)) + 0.5f) * s};
        const BVVector3<float> moved = toThis * P;
        const float q[3] = {moved.x, moved.y, moved.z};
        for (int a = 0; a < 3; ++a) {
            // Rounding down, not toward zero, keeps negative coordinates right: voxel -1 belongs
            // to block -1, whereas truncation would put it in block 0.
            const int32_t v = int32_t(std::floor(q[a] * inverseVoxelSize));
            const int32_t block = int32_t(std::floor(float(v) * blockScale));
            lo[a] = std::min(lo[a], block);
            hi[a] = std::max(hi[a], block);
        }
    }
    std::vector<BVVector3<int>> out;
    for (int32_t z = lo[2]; z <= hi[2]; ++z)
        for (int32_t y = lo[1]; y <= hi[1]; ++y)
            for (int32_t x = lo[0]; x <= hi[0]; ++x)
                out.push_back({x, y, z});
    return out;
}

// Gathers the samples needed to interpolate across one source block: its own and those of the
// seven neighbours on the upper side. Bits 1, 2 and 4 of a neighbour number mean one step along x,
// y and z. The result is false if the block or one of those neighbours has only coarse data.
template <typename Voxel>
bool TsdfMapper<Voxel>::fillRawBlockGrids(const TsdfMapper& source, RawVoxel* coarse, RawVoxel* fine,
                                          const Block& block)
{
    auto raw = [](const Voxel& v) { return RawVoxel{float(v.x), float(v.y), float(v.z)}; };
    // Samples without a source stay zero, weight included. They lower the interpolated weight but
    // do not distort the ratio of x to weight, since both shrink alike.
    std::fill(coarse, coarse + kCoarseSamples, RawVoxel{0.0f, 0.0f, 0.0f});
    std::fill(fine, fine + kFineSamples, RawVoxel{0.0f, 0.0f, 0.0f});
    for (int32_t e = 0; e < 8; ++e) {
        const int32_t at = block.neighbors[size_t(e)];
        const Block* from = e == 0 ? &block : (at >= 0 ? &source.blocks[size_t(at)] : nullptr);
        if (from && from->stamp != kStampRemoved)
            coarse[e] = raw(from->coarse());
    }
    if (block.coarseOnly)
        return false;
    for (int32_t z = 0; z < kBlockEdge; ++z)
        for (int32_t y = 0; y < kBlockEdge; ++y)
            for (int32_t x = 0; x < kBlockEdge; ++x)
                fine[x + kFineSide * (y + kFineSide * z)] = raw(block.fine(x, y, z));
    bool complete = true;
    for (int32_t e = 1; e < 8; ++e) {
        const int32_t at = block.neighbors[size_t(e)];
        if (at < 0 || source.blocks[size_t(at)].stamp == kStampRemoved)
            continue;
        const Block& n = source.blocks[size_t(at)];
        if (n.coarseOnly) {
            complete = false;
            continue;
        }
        const bool sx = e & 1, sy = e & 2, sz = e & 4;
        // An axis on which the neighbour is one step away supplies only its first layer, written
        // at index 4. Neighbour 5 (x and z) thus fills the edge x = 4, z = 4 from its voxels (0,
        // y, 0).
        for (int32_t z = 0; z < (sz ? 1 : kBlockEdge); ++z)
            for (int32_t y = 0; y < (sy ? 1 : kBlockEdge); ++y)
                for (int32_t x = 0; x < (sx ? 1 : kBlockEdge); ++x)
                    fine[(sx ? kBlockEdge : x) + kFineSide * ((sy ? kBlockEdge : y) + kFineSide * (sz ? kBlockEdge : z))] =
                        raw(n.fine(x, y, z));
    }
    return complete;
}

// Turns an interpolated record back into an integer voxel. As the weight is rounded, x is rescaled
// to the new weight so that x / y is kept: x = -30 with weight 1.5 becomes weight 2 and x = -40.
template <typename Voxel>
Voxel TsdfMapper<Voxel>::voxelOfRecord(const RawVoxel& record)
{
    const double a = record[0], w = record[1], c = record[2];
    const double level = std::floor(w + double(kRecordWeightRounding) + 0.5);
    Voxel v{};
    // A zero level also covers w = 0, so the division is never reached with an empty record.
    v.x = level == 0.0 ? Component(0) : saturated<Component>(int64_t(std::llround(level * a / w)));
    v.y = saturated<Component>(int64_t(level));
    v.z = saturated<Component>(int64_t(std::llround(c)));
    return v;
}

// Runs on several threads at once. It only looks up blockIndex and writes voxels of existing
// blocks, so all target blocks must have been appended beforehand. Both volumes are measured with
// this mapper's voxel size, which the source has to share.
template <typename Voxel>
void TsdfMapper<Voxel>::resampleBlockRange(const TsdfMapper& source, size_t first, size_t end, const Pose3f& toThis,
                                           const Pose3f& toSource)
{
    RawVoxel coarse[kCoarseSamples];
    RawVoxel fine[kFineSamples];
    const float s = options.voxelSize;
    for (size_t i = first; i < end && i < source.blocks.size(); ++i) {
        const Block& sb = source.blocks[i];
        if (sb.stamp == kStampRemoved)
            continue;
        const std::vector<BVVector3<int>> covered = coveredBlocks(sb.index, toThis);
        fillRawBlockGrids(source, coarse, fine, sb);
        for (const BVVector3<int>& k : covered) {
            const auto found = blockIndex.find(k);
            if (found == blockIndex.end())
                continue;
            Block& target = blocks[size_t(found->second)];
            const BVVector3<float> centre{(float(k.x) + 0.5f) * float(kBlockEdge) * s,
                                          (float(k.y) + 0.5f) * float(kBlockEdge) * s,
                                          (float(k.z) + 0.5f) * float(kBlockEdge) * s};
            const BVVector3<float> c = toSource * centre;
            // Position of the target block's centre in block units, counted from the centre of the
            // source block. Under the identity the same block gives 0 and the next one gives 1,
            // which is left to that neighbour.
            const float u[3] = {snapped(c.x * inverseVoxelSize * kBlockScale - 0.5f - float(sb.index.x)),
                                snapped(c.y * inverseVoxelSize * kBlockScale - 0.5f - float(sb.index.y)),
                                snapped(c.z * inverseVoxelSize * kBlockScale - 0.5f - float(sb.index.z))};
            if (u[0] >= 0.0f && u[0] < 1.0f && u[1] >= 0.0f && u[1] < 1.0f && u[2] >= 0.0f && u[2] < 1.0f)
                target.coarse() = voxelOfRecord(interpolateVoxelTrilinear<2>(coarse, u));
            if (sb.coarseOnly)
                continue;
            for (int32_t z = 0; z < kBlockEdge; ++z)
                for (int32_t y = 0; y < kBlockEdge; ++y)
                    for (int32_t x = 0; x < kBlockEdge; ++x) {
                        const BVVector3<float> q{(float(kBlockEdge * k.x + x) + 0.5f) * s,
                                                 (float(kBlockEdge * k.y + y) + 0.5f) * s,
                                                 (float(kBlockEdge * k.z + z) + 0.5f) * s};
                        const BVVector3<float> p = toSource * q;
                        const float v[3] = {
                            snapped(p.x * inverseVoxelSize - 0.5f - float(kBlockEdge * sb.index.x)),
                            snapped(p.y * inverseVoxelSize - 0.5f - float(kBlockEdge * sb.index.y)),
                            snapped(p.z * inverseVoxelSize - 0.5f - float(kBlockEdge * sb.index.z))};
                        const float edge = float(kBlockEdge);
                        // The half-open range assigns a target voxel to the one source block whose
                        // cell contains it, so ranges on different threads do not write the same
                        // voxel. A position of exactly 4 belongs to the next block as its 0.
                        if (v[0] >= 0.0f && v[0] < edge && v[1] >= 0.0f && v[1] < edge && v[2] >= 0.0f && v[2] < edge)
                            target.fine(x, y, z) = voxelOfRecord(interpolateVoxelTrilinear<kFineSide>(fine, v));
                    }
        }
    }
}

// Replaces this volume with the moved source in two passes: the first creates every target block
// on the calling thread, the second fills them in parallel. toThis maps source coordinates to this
// mapper's; its inverse fetches samples for the target voxels.
template <typename Voxel>
void TsdfMapper<Voxel>::importVolume(VolumetricMapper& otherMapper, const Pose3f& toThis)
{
    TsdfMapper* source = sameKind(otherMapper, "importVolume");
    if (!source)
        return;
    // Comes after the sameKind check, so a refused mapper leaves the present volume untouched.
    reset();
    const Pose3f toSource = toThis.inversed();
    for (const Block& sb : source->blocks) {
        if (sb.stamp == kStampRemoved)
            continue;
        for (const BVVector3<int>& k : coveredBlocks(sb.index, toThis)) {
            const auto found = blockIndex.find(k);
            Block* block;
            if (found == blockIndex.end()) {
                block = &appendBlock(k);
                block->coarseOnly = sb.coarseOnly;
            } else {
                block = &blocks[size_t(found->second)];
            }
            block->stamp = kStampChanged;
            // One source block with fine voxels is enough to make the target fine, whatever the
            // order of the source blocks; it is never set back here.
            if (!sb.coarseOnly)
                block->coarseOnly = false;
        }
    }
    if (!source->blocks.empty()) {
        const uint32_t ranges = std::max(1u, bv::hardwareThreadCount()) * kRangesPerThread;
        // The ranges must be finished before this function goes on: the lambda refers to the local
        // toSource, and remeshing reads the voxels they write.
        cxx_dispatch_apply_chunked(0, int32_t(source->blocks.size()), ranges, cxx_dispatch_get_global_queue(),
                                   [this, source, &toThis, &toSource](uint64_t first, uint64_t end, uint64_t) {
                                       resampleBlockRange(*source, size_t(first), size_t(end), toThis, toSource);
                                   });
    }
    remeshBlocks(false);
    // The imported mapper starts like a reset one.
    firstMeshPending = true;
}

// The templates are defined in this source file, so other translation units can link only to the
// members instantiated here. A new member or voxel kind needs its own entry.
#define KV_TSDF_ALGEBRA_MEMBERS(V)                                                                             \
    template TsdfMapper<V>* TsdfMapper<V>::sameKind(VolumetricMapper&, const char*);                           \
    template void TsdfMapper<V>::addVolume(VolumetricMapper&);                                                 \
    template int32_t TsdfMapper<V>::subtractVolume(VolumetricMapper&);                                         \
    template std::vector<BVVector3<int>> TsdfMapper<V>::coveredBlocks(const BVVector3<int>&, const Pose3f&) const; \
    template bool TsdfMapper<V>::fillRawBlockGrids(const TsdfMapper<V>&, RawVoxel*, RawVoxel*, const Block&);  \
    template V TsdfMapper<V>::voxelOfRecord(const RawVoxel&);                                                  \
    template void TsdfMapper<V>::resampleBlockRange(const TsdfMapper<V>&, size_t, size_t, const Pose3f&,       \
                                                    const Pose3f&);                                            \
    template void TsdfMapper<V>::importVolume(VolumetricMapper&, const Pose3f&);

KV_TSDF_ALGEBRA_MEMBERS(BVVector3<short>)
KV_TSDF_ALGEBRA_MEMBERS(BVVector3<int>)

} // namespace bv
