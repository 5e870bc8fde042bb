// Hand-over and re-use of a multi-resolution volume: the empty successor that takes over the
// scene mesh, the release of everything but the voxel blocks, and the import of another volume
// moved by a rigid pose (resampled trilinearly from the other volume's accumulators).

#include "mapping/multires/MultiResTsdfMapper.h"

#include "base/Log.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"
#include "render/scene/SharedMapMesh.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <mutex>
#include <typeinfo>

namespace bv {

namespace {

// A volume is handed over, trimmed or refilled here. createSuccessor and releaseWorkingData do
// their work on the mapper's own queue. importVolume works in two passes: a serial one creates the
// target blocks and settles their levels, then resampleBlockRange fills their voxels in parallel,
// and a remesh follows. Both passes find their targets through coveredBlocks, so the second pass
// looks up the blocks that the first one made.
constexpr const char* kLogTag = "MultiResTsdfMapper";
constexpr size_t kReleasedIndexBuckets = 8;
constexpr int32_t kGridSide = 5;
constexpr uint32_t kBlockRangesPerThread = 8;
constexpr float kWeightRounding = 0.25f; // added to an interpolated weight before rounding

int32_t gridIndex(int32_t x, int32_t y, int32_t z) { return x + kGridSide * (y + kGridSide * z); }

} // namespace

void MultiResTsdfMapper::createSuccessor(std::unique_ptr<VolumetricMapper>& slot)
{
    // The slot's mapper is destroyed on this mapper's queue, and a mapper's destructor waits
    // for its own queue.
    if (slot.get() == this) {
        logMessage("ERROR", kLogTag, "a mapper cannot be its own successor's slot");
        return;
    }
    // Waiting frames are dropped, not passed on; the successor starts without them.
    pendingFrames.clear();
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [this, &slot] {
        integrationInFlight.store(false);
        // Ownership is given up only if this mapper still holds it, so another owner is left in
        // place. The lock ends with this scope, before the successor is built with the same mesh.
        if (sceneMesh) {
            std::lock_guard<std::recursive_mutex> lock(sceneMesh->lock);
            if (sceneMesh->owner == this)
                sceneMesh->owner = nullptr;
        }
        auto successor =
            std::make_unique<MultiResTsdfMapper>(meshUpdatedCallback, sceneMesh, sceneRenderer, options, multiRes);
        // The map id and field of view are not constructor arguments and have to be carried over
        // separately.
        successor->mapId = mapId;
        successor->setFieldOfViewTangent(fieldOfViewTangent);
        // Assigning destroys whatever mapper the slot held, here on this queue, which is why the
        // slot must not hold this mapper.
        slot = std::move(successor);
    });
}

// Containers are swapped with empty ones because clear() would keep their capacity. Voxel blocks
// survive, so the volume can still be the source of importVolume, which walks the block list and
// not the index.
void MultiResTsdfMapper::releaseWorkingData(bool)
{
    cxx_dispatch_sync(queue, kDispatchPriorityOrdinary, [this] {
        workingDataReleased.store(true);
        integrationInFlight.store(false);
        pendingFrames.clear();
        BlockMap empty;
        empty.max_load_factor(1.0f);
        empty.rehash(kReleasedIndexBuckets);
        blockIndex.swap(empty);
        std::list<int32_t>().swap(freeBlocks);
        std::vector<float>().swap(depthScratch);
        assembledMesh = BigMesh();
        std::vector<std::array<int32_t, 3>>().swap(cutTriangles);
        // This list points into blocks, so it has to go before the blocks are moved to new storage
        // below.
        std::vector<MultiResBlock*>().swap(meshBlockList);
        std::vector<FramePoint>().swap(points);
        std::vector<uint8_t>().swap(pointKinds);
        std::vector<float>().swap(scratchModelDepth);
        std::vector<uint8_t>().swap(lowSideChanged);
        // Moving into an exactly reserved vector drops the spare capacity, where shrink_to_fit is
        // only a request. The order is kept, so block numbers remain valid.
        if (blocks.capacity() > blocks.size()) {
            std::vector<MultiResBlock> exact;
            exact.reserve(blocks.size());
            std::move(blocks.begin(), blocks.end(), std::back_inserter(exact));
            blocks.swap(exact);
        }
        for (MultiResBlock& block : blocks)
            block.mesh.reset();
    });
}

// Gives the box of this volume's blocks that encloses the eight moved corners of block b. Under a
// rotation it can hold blocks the moved block never touches; resampleBlockRange sorts those out
// voxel by voxel.
void MultiResTsdfMapper::coveredBlocks(const Pose3f& pose, const MultiResBlockCoord& b,
                                       std::vector<MultiResBlockCoord>& out) const
{
    out.clear();
    int32_t low[3] = {INT_MAX, INT_MAX, INT_MAX};
    int32_t high[3] = {INT_MIN, INT_MIN, INT_MIN};
    const float voxel = options.voxelSize;
    const int32_t base[3] = {kMrBlockSide * b.x, kMrBlockSide * b.y, kMrBlockSide * b.z};
    for (int32_t corner = 0; corner < 8; ++corner) {
        BVVector3<float> p;
        // Corners sit at voxel centres from the first voxel to the first one of the next block.
        // For b.x = 1 they are at 4.5 and 8.5 voxels, so even an unmoved block covers blocks 1 and
        // 2 along x.
        p.x = (float(base[0] + ((corner & 1) ? kMrBlockSide : 0)) + 0.5f) * voxel;
        p.y = (float(base[1] + ((corner & 2) ? kMrBlockSide : 0)) + 0.5f) * voxel;
        p.z = (float(base[2] + ((corner & 4) ? kMrBlockSide : 0)) + 0.5f) * voxel;
        const BVVector3<float> q = pose * p;
        const float c[3] = {q.x, q.y, q.z};
        for (int32_t a = 0; a < 3; ++a) {
            // The first floor picks the voxel and the second its block. Rounding toward zero would
            // put voxel −1 in block 0 instead of block −1.
            const float index = std::floor(c[a] * inverseVoxelSize);
            const int32_t block = int32_t(std::floor(index * blockScale));
            low[a] = std::min(low[a], block);
            high[a] = std::max(high[a], block);
        }
    }
    for (int32_t z = low[2]; z <= high[2]; ++z)
        for (int32_t y = low[1]; y <= high[1]; ++y)
            for (int32_t x = low[0]; x <= high[0]; ++x)
                out.push_back({x, y, z});
}

// Runs concurrently over ranges of the other volume's blocks. Two ranges may work on the same
// target block, but they write different voxels. It must not create blocks, since that would
// change the index other ranges are searching.
void MultiResTsdfMapper::resampleBlockRange(const MultiResTsdfMapper& other, size_t first, size_t end,
                                            const Pose3f& pose, const Pose3f& inverse)
{
    std::vector<MultiResBlockCoord> covered;
    covered.reserve(kImportCoverage);
    std::array<MultiResVoxel, 125> grid;
    const float voxel = options.voxelSize;
    for (size_t o = first; o < end; ++o) {
        const MultiResBlock& ob = other.blocks[o];
        if (ob.released() || ob.level == kMrNoLevel)
            continue;
        coveredBlocks(pose, {ob.x, ob.y, ob.z}, covered);
        // The source samples are gathered once per source block and serve each target block it
        // covers.
        gatherRawNeighbourhood(other, grid, ob);
        for (const MultiResBlockCoord& c : covered) {
            const auto it = blockIndex.find(c);
            if (it == blockIndex.end())
                continue;
            MultiResBlock& tb = blocks[size_t(it->second)];
            // importVolume gives a target at least the level of each source covering it, so steps
            // of s inside the source block land on voxels it has.
            const int32_t s = tb.step();
            for (int32_t z = 0; z < kMrBlockSide; z += s)
                for (int32_t y = 0; y < kMrBlockSide; y += s)
                    for (int32_t x = 0; x < kMrBlockSide; x += s) {
                        const BVVector3<float> p{(float(x + kMrBlockSide * tb.x) + 0.5f) * voxel,
                                                 (float(y + kMrBlockSide * tb.y) + 0.5f) * voxel,
                                                 (float(z + kMrBlockSide * tb.z) + 0.5f) * voxel};
                        const BVVector3<float> q = inverse * p;
                        // The target centre, moved back by the inverse pose, is expressed in
                        // voxels from the source block's first voxel centre. The same voxel size
                        // is applied to both volumes, so they must share it.
                        const float local[3] = {q.x / voxel - 0.5f - float(kMrBlockSide * ob.x),
                                                q.y / voxel - 0.5f - float(kMrBlockSide * ob.y),
                                                q.z / voxel - 0.5f - float(kMrBlockSide * ob.z)};
                        // Only the other block whose half-open box holds the centre writes it.
                        bool inside = true;
                        for (float l : local)
                            inside = inside && l >= 0.0f && l < float(kMrBlockSide);
                        if (!inside)
                            continue;
                        int32_t origin[3];
                        float frac[3];
                        for (int32_t a = 0; a < 3; ++a) {
                            // The box test above leaves no negative coordinate, so truncation acts
                            // as floor. With s = 2, local 3.5 gives origin 2 and fraction 0.75,
                            // and the upper sample is at 4, on the far side of the grid.
                            origin[a] = s * int32_t(local[a] / float(s));
                            frac[a] = (local[a] - float(origin[a])) / float(s);
                        }
                        // The accumulators are interpolated, not the distances, so a corner counts
                        // by its weight. Halfway between weight 4 with sum 4000 and an empty
                        // voxel, w is 2 and sdf 2000, which keeps the mean of 1000.
                        float w = 0.0f, sdf = 0.0f, freeCount = 0.0f;
                        for (int32_t corner = 0; corner < 8; ++corner) {
                            // Bits 0 to 2 of corner choose the upper sample along x, y and z; the
                            // eight shares add up to 1.
                            float share = 1.0f;
                            int32_t g[3];
                            for (int32_t a = 0; a < 3; ++a) {
                                const bool upper = (corner >> a) & 1;
                                share *= upper ? frac[a] : 1.0f - frac[a];
                                g[a] = std::min(origin[a] + (upper ? s : 0), kMrBlockSide);
                            }
                            const MultiResVoxel& v = grid[size_t(gridIndex(g[0], g[1], g[2]))];
                            w += share * float(v.weight);
                            sdf += share * float(v.sdfSum);
                            freeCount += share * float(v.freeCount);
                        }
                        MultiResVoxel& out = tb.voxelAt(x, y, z);
                        // The added 0.25 lowers the threshold for keeping a voxel: w = 0.25
                        // becomes 0.5 and rounds to 1, while 0.2 rounds to 0.
                        const long weight = std::lround(w + kWeightRounding);
                        out.weight = int32_t(weight);
                        // The sum is rescaled to the rounded weight so that the mean survives: w =
                        // 1.5 and sdf = 3000 give weight 2 and sum 4000, still 2000 each. The zero
                        // case also avoids dividing by a w of 0.
                        out.sdfSum = weight != 0 ? int32_t(std::lround(float(weight) * sdf / w)) : 0;
                        // gatherSamples tests only the sign of this count, and −0.4 rounds to 0,
                        // which no longer reads as occupied.
                        out.freeCount = int32_t(std::lround(freeCount));
                    }
        }
    }
}

// Replaces this volume's content with the other's, moved by pose. A mapper of another kind makes
// the reference cast throw std::bad_cast.
void MultiResTsdfMapper::importVolume(VolumetricMapper& otherMapper, const Pose3f& pose)
{
    // The kind is checked before the reset, so that a wrong kind leaves this volume as it was.
    const MultiResTsdfMapper& other = dynamic_cast<const MultiResTsdfMapper&>(otherMapper);
    // reset() below would wipe the source before it was read.
    if (&other == this) {
        logMessage("ERROR", kLogTag, "a volume cannot be imported into itself: nothing imported");
        return;
    }
    // NaN corners could not be turned into block coordinates. Refusing here, before the reset,
    // leaves the volume unchanged.
    if (pose.hasNaN()) {
        logMessage("ERROR", kLogTag, "import pose has NaN: nothing imported");
        return;
    }
    reset();
    const Pose3f inverse = pose.inversed();
    std::vector<MultiResBlockCoord> covered;
    covered.reserve(kImportCoverage);
    // This pass is serial because it adds blocks and changes levels. It has to finish before any
    // voxel is written, since raising a level clears the block's voxels.
    for (size_t o = 0; o < other.blocks.size(); ++o) {
        const MultiResBlock& ob = other.blocks[o];
        if (ob.released() || ob.level == kMrNoLevel)
            continue;
        coveredBlocks(pose, {ob.x, ob.y, ob.z}, covered);
        for (const MultiResBlockCoord& c : covered) {
            const auto it = blockIndex.find(c);
            const int32_t t = it == blockIndex.end() ? createBlock(c, ob.level) : it->second;
            // The reference is taken after createBlock and fetched anew for each target, as adding
            // a block may move the others.
            MultiResBlock& tb = blocks[size_t(t)];
            // A block covered by several ends at the coarsest of their levels.
            if (tb.level < ob.level)
                changeLevel(tb, ob.level, [](MultiResBlock& b, const MultiResBlock&) { b.clearVoxels(); },
                            [this](MultiResBlock& b) { updateCoarserNeighbours(b); });
            tb.stamp = kMrStampTouched;
            // The flag makes remeshBlocks(false) pick the block up.
            tb.dirty = true;
        }
    }
    const uint32_t ranges = std::max(1u, bv::hardwareThreadCount()) * kBlockRangesPerThread;
    cxx_dispatch_apply_chunked(0, int32_t(other.blocks.size()), ranges, cxx_dispatch_get_global_queue(),
                               [this, &other, &pose, &inverse](uint64_t first, uint64_t end, uint64_t) {
                                   resampleBlockRange(other, size_t(first), size_t(end), pose, inverse);
                               });
    // Meshing has to wait for the resampling, because a block's cells also read voxels of its
    // forward neighbours.
    remeshBlocks(false);
}

} // namespace bv
