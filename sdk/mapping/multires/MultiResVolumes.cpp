// Volume algebra of the multi-resolution mapper: adding another mapper's accumulators block by
// block (refining where the levels differ) with its id recorded as a source, withdrawing a source,
// and the resampling of a block from its coarser copy.

#include "mapping/multires/MultiResTsdfMapper.h"

#include <cmath>
#include <typeinfo>

namespace bv {

namespace {

constexpr int32_t kGridSide = 5;

// Maps lattice position (x, y, z), each 0 to 4, to its slot with x running fastest: (4, 0, 0) is
// 4, (0, 1, 0) is 5 and (4, 4, 4) is 124, the last of the 125.
int32_t gridIndex(int32_t x, int32_t y, int32_t z) { return x + kGridSide * (y + kGridSide * z); }

// Adds every voxel of source into target (same level).
void addVoxels(MultiResBlock& target, const MultiResBlock& source)
{
    // The index pairs the same lattice position in both blocks only while their levels match, so
    // callers must bring them to one level first.
    for (int32_t i = 0; i < target.voxelCount(); ++i) {
        MultiResVoxel& t = target.voxels[size_t(i)];
        const MultiResVoxel& s = source.voxels[size_t(i)];
        t.sdfSum += s.sdfSum;
        t.weight += s.weight;
        t.freeCount += s.freeCount;
    }
}

// A block without a source set counts as having an empty one.
std::set<int32_t>& sourcesOf(MultiResBlock& block)
{
    if (!block.sourceIds)
        block.sourceIds = std::make_unique<std::set<int32_t>>();
    return *block.sourceIds;
}

} // namespace

// Collects the block's own voxels plus the layer just beyond its high sides, so that interpolation
// near those sides has corners on both ends. A position nobody fills keeps weight 0, which
// refineFromCoarse takes as missing data.
void MultiResTsdfMapper::gatherRawNeighbourhood(const MultiResTsdfMapper& owner, std::array<MultiResVoxel, 125>& grid,
                                                const MultiResBlock& block)
{
    grid.fill(MultiResVoxel{});
    if (!block.voxels)
        return;
    for (int32_t z = 0; z < kMrBlockSide; z += block.step())
        for (int32_t y = 0; y < kMrBlockSide; y += block.step())
            for (int32_t x = 0; x < kMrBlockSide; x += block.step())
                grid[size_t(gridIndex(x, y, z))] = block.voxelAt(x, y, z);
    // Forward neighbours: the axes along which the neighbour lies take its low side (0) onto this
    // block's high side (4); the others run over the neighbour's lattice.
    constexpr int32_t kForward[7] = {kSlotPlusX, kSlotPlusY, kSlotPlusXY, kSlotPlusZ, kSlotPlusXZ, kSlotPlusYZ,
                                     kSlotPlusXYZ};
    for (int32_t slot : kForward) {
        const MultiResBlock* n = owner.neighbourOf(block, slot);
        if (!n || !n->voxels)
            continue;
        const int8_t* o = kNeighbourOffsets[slot];
        // The neighbour is walked at its own step, not the block's. A coarser neighbour therefore
        // fills fewer positions: with step 4, the +X one supplies only (4, 0, 0), and (4, 2, 0)
        // stays at weight 0.
        const int32_t step = n->step();
        // An axis along which the neighbour lies contributes one layer, its coordinate 0. The +X
        // neighbour thus fills x = 4 for y and z below 4, and the edge at y = 4 is left to the +XY
        // neighbour.
        const int32_t range[3] = {o[0] ? 1 : kMrBlockSide, o[1] ? 1 : kMrBlockSide, o[2] ? 1 : kMrBlockSide};
        for (int32_t z = 0; z < range[2]; z += step)
            for (int32_t y = 0; y < range[1]; y += step)
                for (int32_t x = 0; x < range[0]; x += step)
                    grid[size_t(gridIndex(o[0] ? kMrBlockSide : x, o[1] ? kMrBlockSide : y, o[2] ? kMrBlockSide : z))] =
                        n->voxelAt(x, y, z);
    }
}

// Fills block at its finer step from oldCopy, the same block before its level changed. The
// neighbours are looked up in owner, so owner must be the mapper that oldCopy belongs to.
void MultiResTsdfMapper::refineFromCoarse(const MultiResTsdfMapper& owner, MultiResBlock& block,
                                          const MultiResBlock& oldCopy)
{
    std::array<MultiResVoxel, 125> g;
    gatherRawNeighbourhood(owner, g, oldCopy);
    const int32_t a = oldCopy.step();
    const int32_t f = block.step();
    for (int32_t z = 0; z < kMrBlockSide; z += f)
        for (int32_t y = 0; y < kMrBlockSide; y += f)
            for (int32_t x = 0; x < kMrBlockSide; x += f) {
                // With a = 4 and x = 1, lo is 0 and frac 0.25, so corner 0 gets share 0.75 and
                // corner 4 gets 0.25; sums of 8 and 4 there give 6 + 1 = 7.
                const int32_t lo[3] = {x - x % a, y - y % a, z - z % a};
                const float frac[3] = {float(x % a) / float(a), float(y % a) / float(a), float(z % a) / float(a)};
                // Trilinear over the corners of the off-lattice axes; a corner without weight
                // leaves the voxel empty.
                double sdf = 0.0, weight = 0.0, freeCount = 0.0;
                bool complete = true;
                for (int32_t c = 0; c < 8 && complete; ++c) {
                    float share = 1.0f;
                    int32_t p[3];
                    bool used = true;
                    for (int32_t axis = 0; axis < 3; ++axis) {
                        const bool upper = (c >> axis) & 1;
                        // On an axis already on the coarse lattice both corners would coincide, so
                        // the upper one is skipped. Each distinct corner then counts once and the
                        // shares add up to 1.
                        if (frac[axis] == 0.0f) {
                            if (upper)
                                used = false;
                            p[axis] = lo[axis];
                        } else {
                            share *= upper ? frac[axis] : 1.0f - frac[axis];
                            p[axis] = lo[axis] + (upper ? a : 0);
                        }
                    }
                    if (!used)
                        continue;
                    const MultiResVoxel& v = g[size_t(gridIndex(p[0], p[1], p[2]))];
                    // A voxel on the coarse lattice is carried over even at weight 0, which keeps
                    // its freeCount; only interpolated voxels demand weight at each corner.
                    const bool onLattice = frac[0] == 0.0f && frac[1] == 0.0f && frac[2] == 0.0f;
                    if (!onLattice && v.weight == 0) {
                        complete = false;
                        break;
                    }
                    sdf += double(share * float(v.sdfSum));
                    weight += double(share * float(v.weight));
                    freeCount += double(share * float(v.freeCount));
                }
                MultiResVoxel& out = block.voxelAt(x, y, z);
                if (!complete) {
                    out = MultiResVoxel{};
                    continue;
                }
                // Rounds to nearest with halves going up, for negative sums too: -2.5 becomes -2.
                out.sdfSum = int32_t(std::floor(sdf + 0.5));
                out.weight = int32_t(std::floor(weight + 0.5));
                out.freeCount = int32_t(std::floor(freeCount + 0.5));
                // A weight that rounds to 0 must not leave a distance sum behind, or later
                // additions would count a distance that has no weight.
                if (out.weight == 0)
                    out.sdfSum = 0;
            }
}

// Works in two passes. The first creates or refines target blocks, the second adds the voxels.
// Refinement interpolates across neighbouring blocks, so mixing the passes would blend neighbours
// that already hold the other map's sums with blocks that don't. A mapper of another type makes
// the cast throw std::bad_cast.
void MultiResTsdfMapper::addVolume(VolumetricMapper& otherMapper)
{
    const MultiResTsdfMapper& other = dynamic_cast<const MultiResTsdfMapper&>(otherMapper);
    std::vector<std::pair<int32_t, int32_t>> pairs;
    for (size_t o = 0; o < other.blocks.size(); ++o) {
        const MultiResBlock& ob = other.blocks[o];
        if (ob.released() || ob.level == kMrNoLevel)
            continue;
        const MultiResBlockCoord coord{ob.x, ob.y, ob.z};
        const auto it = blockIndex.find(coord);
        int32_t t;
        if (it == blockIndex.end()) {
            t = createBlock(coord, ob.level);
            blocks[size_t(t)].sourceIds = std::make_unique<std::set<int32_t>>();
        } else {
            t = it->second;
            MultiResBlock& tb = blocks[size_t(t)];
            // A lower level is finer. A target at level 1 meeting a source at level 0 is refined
            // to 0 here; a target already finer stays, and the source is resampled in the second
            // pass.
            if (ob.level < tb.level)
                changeLevel(tb, ob.level,
                            [this](MultiResBlock& b, const MultiResBlock& old) { refineFromCoarse(*this, b, old); },
                            [this](MultiResBlock& b) { updateCoarserNeighbours(b); });
        }
        // Indices are kept rather than references, because later createBlock calls may grow the
        // block array.
        pairs.emplace_back(t, int32_t(o));
    }
    for (const auto& pair : pairs) {
        MultiResBlock& tb = blocks[size_t(pair.first)];
        const MultiResBlock& ob = other.blocks[size_t(pair.second)];
        if (tb.level < ob.level) {
            // The other map is const, so a temporary copy is refined to the target's level,
            // interpolating with the other map's own neighbours.
            MultiResBlock copy = ob;
            changeLevel(copy, tb.level,
                        [&other](MultiResBlock& b, const MultiResBlock& old) { refineFromCoarse(other, b, old); },
                        nullptr);
            addVoxels(tb, copy);
        } else {
            addVoxels(tb, ob);
        }
        sourcesOf(tb).insert(other.mapId);
        tb.stamp = kMrStampTouched;
        tb.dirty = true;
    }
    firstMeshPending = firstMeshPending || other.firstMeshPending;
}

// Withdraws by id and leaves the voxel sums alone: a block with sources {3, 7} losing 7 stays with
// {3}, and is released only once its set is empty. Blocks that never recorded the id are passed
// over, so a repeated withdrawal changes nothing.
int32_t MultiResTsdfMapper::subtractVolume(VolumetricMapper& otherMapper)
{
    const MultiResTsdfMapper& other = dynamic_cast<const MultiResTsdfMapper&>(otherMapper);
    for (const MultiResBlock& ob : other.blocks) {
        if (ob.released())
            continue;
        const auto it = blockIndex.find({ob.x, ob.y, ob.z});
        if (it == blockIndex.end())
            continue;
        MultiResBlock& tb = blocks[size_t(it->second)];
        std::set<int32_t>& sources = sourcesOf(tb);
        if (sources.erase(other.mapId) == 0)
            continue;
        tb.stamp = kMrStampTouched;
        tb.dirty = true;
        if (sources.empty())
            releaseBlock(tb);
    }
    // Counts each entry of the other map's array, including released blocks and those without a
    // match here.
    return int32_t(other.blocks.size());
}

} // namespace bv
