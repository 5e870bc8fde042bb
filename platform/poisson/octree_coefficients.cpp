// The nodes every depth of the octree reconstruction carries besides its tree nodes: those
// within two nodes of a tree node (the reach of the Laplacian's stencil) and within two nodes of
// the parents of the next depth's nodes (so that the coarser solution is prolonged onto them
// exactly, and so that wherever a finer function reaches, the finer depth holds complete
// neighbourhoods).
//
// The sets are grown on bit masks, one 512-bit mask per 8 × 8 × 8 block (word x, bit 8 y + z),
// one axis at a time, spilling into the neighbouring blocks.

#include "octree_levels.h"

#include <array>

namespace minipcl {
namespace poisson {

namespace {

using BlockMask = std::array<std::uint64_t, OctreeLevel::kBlockSide>;

// A byte pattern repeated over the eight rows (y) of one word.
constexpr std::uint64_t everyRow(std::uint64_t byte) { return byte * 0x0101010101010101ull; }

// The node masks of one depth's blocks, in the level's block order.
class LevelMasks
{
public:
    LevelMasks(OctreeLevel& level, NodePool& pool) : m_level(level), m_pool(pool)
    {
        m_blocksPerAxis = (level.resolution + OctreeLevel::kBlockSide - 1) >> OctreeLevel::kBlockBits;
        m_pool.charge(std::size_t(level.blockCount()) * sizeof(BlockMask));
        grow();
    }
    ~LevelMasks() { m_pool.release(m_masks.size() * sizeof(BlockMask)); }
    LevelMasks(const LevelMasks&) = delete;
    LevelMasks& operator=(const LevelMasks&) = delete;

    std::vector<BlockMask>& masks() { return m_masks; }

    // The mask of the block at block coordinates c, created with the level's block when needed;
    // nullptr outside the cube.
    BlockMask* at(const int* c)
    {
        for (int e = 0; e < 3; ++e)
            if (c[e] < 0 || c[e] >= m_blocksPerAxis)
                return nullptr;
        if (m_level.block(c[0] << OctreeLevel::kBlockBits, c[1] << OctreeLevel::kBlockBits,
                          c[2] << OctreeLevel::kBlockBits) < 0)
            m_pool.charge(kLevelBlockBytes + sizeof(BlockMask));
        const int first = m_level.addBlock(c[0], c[1], c[2]);
        grow();
        return &m_masks[std::size_t(first / OctreeLevel::kBlockSlots)];
    }

    // Grows every mask by two nodes along `axis` (0 x, 1 y, 2 z).
    void dilate(int axis)
    {
        const std::vector<BlockMask> source = m_masks;
        for (std::size_t b = 0; b < source.size(); ++b) {
            const BlockMask& m = source[b];
            BlockMask own{}, up{}, down{};
            bool spillUp = false, spillDown = false;
            for (int x = 0; x < OctreeLevel::kBlockSide; ++x) {
                const std::uint64_t w = m[std::size_t(x)];
                if (axis == 2) {
                    own[std::size_t(x)] = w | ((w << 1) & everyRow(0xfe)) | ((w << 2) & everyRow(0xfc)) |
                                          ((w >> 1) & everyRow(0x7f)) | ((w >> 2) & everyRow(0x3f));
                    up[std::size_t(x)] = ((w >> 6) & everyRow(0x03)) | ((w >> 7) & everyRow(0x01));
                    down[std::size_t(x)] = ((w << 6) & everyRow(0xc0)) | ((w << 7) & everyRow(0x80));
                } else if (axis == 1) {
                    own[std::size_t(x)] = w | (w << 8) | (w << 16) | (w >> 8) | (w >> 16);
                    up[std::size_t(x)] = (w >> 48) | (w >> 56);
                    down[std::size_t(x)] = (w << 48) | (w << 56);
                } else {
                    for (int o = -2; o <= 2; ++o) {
                        const int to = x + o;
                        if (to >= 0 && to < OctreeLevel::kBlockSide)
                            own[std::size_t(to)] |= w;
                    }
                }
            }
            if (axis == 0) {
                up[0] = m[6] | m[7];
                up[1] = m[7];
                down[7] = m[0] | m[1];
                down[6] = m[0];
            }
            for (int x = 0; x < OctreeLevel::kBlockSide; ++x) {
                spillUp = spillUp || up[std::size_t(x)];
                spillDown = spillDown || down[std::size_t(x)];
            }
            m_masks[b] = or_(m_masks[b], own);
            int c[3];
            unpackNodeKey(m_level.blockKeys[b], c[0], c[1], c[2]);
            for (int side = 0; side < 2; ++side) {
                if (!(side ? spillUp : spillDown))
                    continue;
                int n[3] = {c[0], c[1], c[2]};
                n[axis] += side ? 1 : -1;
                if (BlockMask* target = at(n))
                    *target = or_(*target, side ? up : down);
            }
        }
    }

    // Nodes of the masks that lie inside the cube and have no index yet.
    std::size_t newNodes() const
    {
        std::size_t count = 0;
        for (std::size_t b = 0; b < m_masks.size(); ++b)
            forEachNode(b, [&](std::size_t slot, int, int, int) { count += m_level.slots[slot] < 0 ? 1 : 0; });
        return count;
    }

    // Gives every node of the masks an index, block by block.
    void addNodes()
    {
        for (std::size_t b = 0; b < m_masks.size(); ++b)
            forEachNode(b, [&](std::size_t slot, int i, int j, int k) { m_level.addAtSlot(slot, i, j, k); });
    }

private:
    static BlockMask or_(const BlockMask& a, const BlockMask& b)
    {
        BlockMask r;
        for (std::size_t x = 0; x < r.size(); ++x)
            r[x] = a[x] | b[x];
        return r;
    }

    template <class Visit>
    void forEachNode(std::size_t b, const Visit& visit) const
    {
        int c[3];
        unpackNodeKey(m_level.blockKeys[b], c[0], c[1], c[2]);
        const std::size_t first = b * OctreeLevel::kBlockSlots;
        for (int x = 0; x < OctreeLevel::kBlockSide; ++x) {
            std::uint64_t w = m_masks[b][std::size_t(x)];
            while (w) {
                const int bit = __builtin_ctzll(w);
                w &= w - 1;
                const int i = (c[0] << OctreeLevel::kBlockBits) | x;
                const int j = (c[1] << OctreeLevel::kBlockBits) | (bit >> OctreeLevel::kBlockBits);
                const int k = (c[2] << OctreeLevel::kBlockBits) | (bit & (OctreeLevel::kBlockSide - 1));
                if (m_level.inside(i, j, k))
                    visit(first + std::size_t((x << (2 * OctreeLevel::kBlockBits)) | bit), i, j, k);
            }
        }
    }

    // Keeps one mask per block of the level. The level's new blocks were charged by at().
    void grow() { m_masks.resize(std::size_t(m_level.blockCount()), BlockMask{}); }

    OctreeLevel& m_level;
    NodePool& m_pool;
    int m_blocksPerAxis = 1;
    std::vector<BlockMask> m_masks;
};

} // namespace

void growCoefficientNodes(OctreeLevel& level, const OctreeLevel* finer, NodePool& pool)
{
    LevelMasks masks(level, pool);
    // The level's own nodes.
    for (int b = 0; b < level.blockCount(); ++b)
        for (int l = 0; l < OctreeLevel::kBlockSlots; ++l)
            if (level.slots[std::size_t(b) * OctreeLevel::kBlockSlots + std::size_t(l)] >= 0)
                masks.masks()[std::size_t(b)][std::size_t(l >> (2 * OctreeLevel::kBlockBits))] |=
                    std::uint64_t(1) << (l & 63);
    if (finer) {
        // The parents of the finer depth's nodes: a fine block's nodes have their parents in one
        // octant of one block.
        const int half = OctreeLevel::kBlockSide / 2;
        const int low = OctreeLevel::kBlockSide - 1;
        for (int fb = 0; fb < finer->blockCount(); ++fb) {
            int fc[3];
            unpackNodeKey(finer->blockKeys[std::size_t(fb)], fc[0], fc[1], fc[2]);
            const int parent[3] = {fc[0] >> 1, fc[1] >> 1, fc[2] >> 1};
            BlockMask* target = masks.at(parent);
            if (!target)
                continue;
            for (int l = 0; l < OctreeLevel::kBlockSlots; ++l) {
                if (finer->slots[std::size_t(fb) * OctreeLevel::kBlockSlots + std::size_t(l)] < 0)
                    continue;
                const int x = (fc[0] & 1) * half + (l >> (2 * OctreeLevel::kBlockBits)) / 2;
                const int y = (fc[1] & 1) * half + ((l >> OctreeLevel::kBlockBits) & low) / 2;
                const int z = (fc[2] & 1) * half + (l & low) / 2;
                (*target)[std::size_t(x)] |= std::uint64_t(1) << (y * OctreeLevel::kBlockSide + z);
            }
        }
    }
    for (int axis = 0; axis < 3; ++axis)
        masks.dilate(axis);
    pool.charge(masks.newNodes() * kLevelNodeBytes);
    masks.addNodes();
}

void OctreeReconstruction::Impl::buildCoefficientSets()
{
    for (int d = deepest; d >= baseDepth; --d) {
        OctreeLevel& level = this->level(d);
        // The complete depths hold every node already.
        if (d > minDepth)
            growCoefficientNodes(level, d < deepest ? &this->level(d + 1) : nullptr, pool);
        level.inTree.resize(std::size_t(level.size()), 0);
        level.nearRefined.resize(std::size_t(level.size()), 0);
        level.total.assign(std::size_t(level.size()), 0.f);
        level.field.assign(std::size_t(level.size()) * 3, 0.f);
        level.linkBlocks();
    }
}

} // namespace poisson
} // namespace minipcl
