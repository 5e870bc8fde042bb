#pragma once

// Internal state of the octree reconstruction, shared by its solver and its extraction.

#include <poisson/node_pool.h>
#include <poisson/octree_reconstruction.h>
#include <poisson/quadratic_b_spline.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace minipcl {
namespace poisson {

using NodeKey = std::uint64_t;

// Bytes a node costs at most (block slot share, key, flags, coefficients, constraint, field,
// the prolonged field while its depth is solved).
constexpr std::size_t kOctreeNodeBytes = 72;
// Bytes of a node that only carries coefficients (key, flags, coefficients, constraint, field),
// and of a block of slots with its table entries.
constexpr std::size_t kLevelNodeBytes = sizeof(NodeKey) + 2 + 5 * sizeof(float);
constexpr std::size_t kLevelBlockBytes = 512 * sizeof(int) + 48 + sizeof(NodeKey) + 27 * sizeof(int);

inline NodeKey nodeKey(int i, int j, int k)
{
    return (NodeKey(i) << 42) | (NodeKey(j) << 21) | NodeKey(k);
}

inline void unpackNodeKey(NodeKey key, int& i, int& j, int& k)
{
    i = int(key >> 42);
    j = int((key >> 21) & 0x1fffff);
    k = int(key & 0x1fffff);
}

// The nodes of one depth that carry coefficients: the octree's nodes (`inTree`, always the
// first `treeCount()` indices) and the nodes around them that the coarser solution is
// prolonged onto. Node indices are found through blocks of 8 × 8 × 8 slots; once the node set
// is final, every block knows its 26 neighbouring blocks (`linkBlocks`), so the 5 × 5 × 5
// neighbourhood of a node is found without a hash look-up and nothing per node is stored for
// the solver's stencils.
struct OctreeLevel
{
    static constexpr int kBlockBits = 3;
    static constexpr int kBlockSide = 1 << kBlockBits;
    static constexpr int kBlockSlots = kBlockSide * kBlockSide * kBlockSide;
    static constexpr int kBlockLinks = 27;

    int depth = 0;
    int resolution = 1;
    std::unordered_map<NodeKey, int> blocks; // block key -> first slot
    std::vector<NodeKey> blockKeys;          // block key of each block, in slot order
    std::vector<int> blockLinks;             // first slot of the 3 × 3 × 3 blocks around each, or -1
    std::vector<int> slots;                  // node index, or -1
    std::vector<NodeKey> keys;
    std::vector<std::uint8_t> inTree;
    std::vector<std::uint8_t> nearRefined; // a tree node next to a split node of this depth
    std::vector<float> total;              // coefficient of χ, all depths up to this one
    std::vector<float> field;              // normal field splatted at this depth, 3 per node
    std::vector<float> constraint;         // ∫∇F·V over the field of this depth and finer ones

    static int local(int i, int j, int k)
    {
        const int m = kBlockSide - 1;
        return ((i & m) << (2 * kBlockBits)) | ((j & m) << kBlockBits) | (k & m);
    }
    bool inside(int i, int j, int k) const
    {
        return i >= 0 && j >= 0 && k >= 0 && i < resolution && j < resolution && k < resolution;
    }
    // First slot of the block holding (i, j, k), or -1.
    int block(int i, int j, int k) const
    {
        const auto found = blocks.find(nodeKey(i >> kBlockBits, j >> kBlockBits, k >> kBlockBits));
        return found == blocks.end() ? -1 : found->second;
    }
    int find(int i, int j, int k) const
    {
        if (!inside(i, j, k))
            return -1;
        const int b = block(i, j, k);
        return b < 0 ? -1 : slots[std::size_t(b) + std::size_t(local(i, j, k))];
    }
    // Creates the block of block coordinates (bi, bj, bk) when needed; returns its first slot.
    int addBlock(int bi, int bj, int bk)
    {
        const NodeKey blockKey = nodeKey(bi, bj, bk);
        const auto inserted = blocks.emplace(blockKey, static_cast<int>(slots.size()));
        if (inserted.second) {
            slots.resize(slots.size() + kBlockSlots, -1);
            blockKeys.push_back(blockKey);
            blockLinks.clear(); // a new block: the links are out of date
        }
        return inserted.first->second;
    }
    // Gives the node at slot `slot` (of the node (i, j, k)) an index when it has none.
    int addAtSlot(std::size_t slot, int i, int j, int k)
    {
        int& index = slots[slot];
        if (index < 0) {
            index = static_cast<int>(keys.size());
            keys.push_back(nodeKey(i, j, k));
        }
        return index;
    }
    int add(int i, int j, int k)
    {
        const int first = addBlock(i >> kBlockBits, j >> kBlockBits, k >> kBlockBits);
        return addAtSlot(std::size_t(first) + std::size_t(local(i, j, k)), i, j, k);
    }
    int size() const { return static_cast<int>(keys.size()); }
    int blockCount() const { return static_cast<int>(blockKeys.size()); }
    // Nodes of the tree: the leading run of `inTree`.
    int treeCount() const
    {
        int count = 0;
        while (count < size() && inTree[std::size_t(count)])
            ++count;
        return count;
    }

    // Links every block to the blocks around it; call once the node set is final.
    void linkBlocks()
    {
        blockLinks.assign(std::size_t(blockCount()) * kBlockLinks, -1);
        for (int b = 0; b < blockCount(); ++b) {
            int bi, bj, bk;
            unpackNodeKey(blockKeys[std::size_t(b)], bi, bj, bk);
            for (int a = 0; a < 3; ++a)
                for (int c = 0; c < 3; ++c)
                    for (int e = 0; e < 3; ++e) {
                        if (bi + a - 1 < 0 || bj + c - 1 < 0 || bk + e - 1 < 0)
                            continue;
                        const auto found = blocks.find(nodeKey(bi + a - 1, bj + c - 1, bk + e - 1));
                        if (found != blocks.end())
                            blockLinks[std::size_t(b) * kBlockLinks + std::size_t((a * 3 + c) * 3 + e)] =
                                found->second;
                    }
        }
    }

    // The node (x, y, z), at most one block away from the block whose first slot is `own`,
    // or -1. Uses the block links when they are built.
    int findNear(int own, int x, int y, int z) const
    {
        if (!inside(x, y, z))
            return -1;
        if (blockLinks.empty())
            return find(x, y, z);
        int c[3];
        unpackNodeKey(blockKeys[std::size_t(own / kBlockSlots)], c[0], c[1], c[2]);
        const int w = (((x >> kBlockBits) - c[0] + 1) * 3 + ((y >> kBlockBits) - c[1] + 1)) * 3 + ((z >> kBlockBits) - c[2] + 1);
        const int first = blockLinks[std::size_t(own / kBlockSlots) * kBlockLinks + std::size_t(w)];
        return first < 0 ? -1 : slots[std::size_t(first) + std::size_t(local(x, y, z))];
    }

    // Side of a block with the two nodes around it that a 5 × 5 × 5 stencil reaches.
    static constexpr int kHaloSide = kBlockSide + 4;
    static constexpr int kHaloNodes = kHaloSide * kHaloSide * kHaloSide;

    // Node indices of block `b` and the two layers around it (x slowest; -1 where there is no
    // node): the 5 × 5 × 5 neighbourhood of the block's local node (x, y, z) is then the
    // sub-cube starting at (x, y, z). Needs linkBlocks().
    void blockHalo(int b, int* halo) const
    {
        int bc[3];
        unpackNodeKey(blockKeys[std::size_t(b)], bc[0], bc[1], bc[2]);
        // Per axis and halo coordinate: which of the three blocks along it, the coordinate in
        // it, and whether it lies inside the cube.
        int which[3][kHaloSide], at[3][kHaloSide];
        bool valid[3][kHaloSide];
        for (int e = 0; e < 3; ++e)
            for (int o = 0; o < kHaloSide; ++o) {
                const int x = (bc[e] << kBlockBits) + o - 2;
                valid[e][o] = x >= 0 && x < resolution;
                which[e][o] = (x >> kBlockBits) - bc[e] + 1;
                at[e][o] = x & (kBlockSide - 1);
            }
        const int* links = &blockLinks[std::size_t(b) * kBlockLinks];
        for (int a = 0; a < kHaloSide; ++a)
            for (int c = 0; c < kHaloSide; ++c) {
                int* row = &halo[(a * kHaloSide + c) * kHaloSide];
                if (!(valid[0][a] && valid[1][c])) {
                    std::fill(row, row + kHaloSide, -1);
                    continue;
                }
                const int* bases[3];
                for (int w = 0; w < 3; ++w) {
                    const int first = links[(which[0][a] * 3 + which[1][c]) * 3 + w];
                    bases[w] = first < 0 ? nullptr
                                         : &slots[std::size_t(first) +
                                                  std::size_t((at[0][a] << (2 * kBlockBits)) | (at[1][c] << kBlockBits))];
                }
                for (int e = 0; e < kHaloSide; ++e) {
                    const int* base = bases[which[2][e]];
                    row[e] = valid[2][e] && base ? base[at[2][e]] : -1;
                }
            }
    }

    // A node's 5 × 5 × 5 neighbourhood inside its block's halo: the neighbour at offsets
    // (a − 2, b − 2, c − 2) is at(a, b, c), -1 where there is none.
    struct Stencil
    {
        const int* halo;
        int origin;
        int at(int a, int b, int c) const { return halo[origin + (a * kHaloSide + b) * kHaloSide + c]; }
        // The five neighbours at offsets (a − 2, b − 2, −2 .. 2).
        const int* row(int a, int b) const { return &halo[origin + (a * kHaloSide + b) * kHaloSide]; }
    };

    // Calls visit(node, i, j, k, stencil) for every node n with wanted(n), block by block, the
    // blocks in parallel when asked. Needs linkBlocks().
    template <class Wanted, class Visit>
    void forEachStencil(int threads, bool parallel, const Wanted& wanted, const Visit& visit) const
    {
        const int count = blockCount();
#pragma omp parallel num_threads(threads) if(parallel)
        {
            std::vector<int> halo(kHaloNodes);
#pragma omp for schedule(dynamic, 4)
            for (int b = 0; b < count; ++b) {
                const int* blockSlots = &slots[std::size_t(b) * kBlockSlots];
                bool any = false;
                for (int l = 0; l < kBlockSlots && !any; ++l)
                    any = blockSlots[l] >= 0 && wanted(blockSlots[l]);
                if (!any)
                    continue;
                blockHalo(b, halo.data());
                int bc[3];
                unpackNodeKey(blockKeys[std::size_t(b)], bc[0], bc[1], bc[2]);
                for (int l = 0; l < kBlockSlots; ++l) {
                    const int n = blockSlots[l];
                    if (n < 0 || !wanted(n))
                        continue;
                    const int lx = l >> (2 * kBlockBits), ly = (l >> kBlockBits) & (kBlockSide - 1),
                              lz = l & (kBlockSide - 1);
                    visit(n, (bc[0] << kBlockBits) | lx, (bc[1] << kBlockBits) | ly, (bc[2] << kBlockBits) | lz,
                          Stencil{halo.data(), (lx * kHaloSide + ly) * kHaloSide + lz});
                }
            }
        }
    }

    std::size_t bytes() const
    {
        return keys.size() * kLevelNodeBytes + blocks.size() * kLevelBlockBytes;
    }
};

// Sorts the keys and drops repeats, on `threads` threads.
void sortUnique(std::vector<NodeKey>& keys, int threads);

// Items grouped by the 8 × 8 × 8 block of one depth they write around, for scattering in
// parallel without locks and in a fixed order: an item writes at most two nodes beyond its
// block, so two runs whose blocks have the same coordinate parities never write the same node,
// and each of the eight parities is one parallel pass.
struct BlockRuns
{
    std::vector<int> start;   // first item of each run, and the item count at the end
    std::vector<int> runs[8]; // the runs of each parity

    // `blockKeys`: the block key of every item (nodeKey of the block coordinates, other bits
    // above bit 62 - 21 may hold a further grouping), equal keys next to each other.
    void build(const std::vector<NodeKey>& blockKeys)
    {
        start.clear();
        for (int p = 0; p < 8; ++p)
            runs[p].clear();
        for (std::size_t i = 0; i < blockKeys.size(); ++i) {
            if (i > 0 && blockKeys[i] == blockKeys[i - 1])
                continue;
            const NodeKey key = blockKeys[i];
            const int parity = int(((key >> 42) & 1) << 2 | ((key >> 21) & 1) << 1 | (key & 1));
            runs[parity].push_back(static_cast<int>(start.size()));
            start.push_back(static_cast<int>(i));
        }
        start.push_back(static_cast<int>(blockKeys.size()));
    }

    // Calls visit(first, end) for every run; runs of one parity in parallel.
    template <class Visit>
    void visit(int threads, bool parallel, const Visit& visitRun) const
    {
#pragma omp parallel num_threads(threads) if(parallel)
        for (int p = 0; p < 8; ++p) {
            const std::vector<int>& list = runs[p];
            const int count = static_cast<int>(list.size());
            // The loop's closing barrier keeps the parities apart.
#pragma omp for schedule(dynamic, 1)
            for (int r = 0; r < count; ++r)
                visitRun(start[std::size_t(list[std::size_t(r)])], start[std::size_t(list[std::size_t(r)]) + 1]);
        }
    }
};

// Σ term(i) for i in [0, count) (`Sums` values per term, added into `sums`), the same on any
// thread count: fixed chunks are summed in parallel, then the chunks in order.
template <int Sums, class Term>
void chunkedSums(std::size_t count, int threads, bool parallel, const Term& term, double* sums)
{
    constexpr std::size_t kChunk = 4096;
    const std::size_t chunks = (count + kChunk - 1) / kChunk;
    std::vector<double> partial(chunks * Sums, 0.0);
#pragma omp parallel for num_threads(threads) if(parallel) schedule(static)
    for (std::size_t c = 0; c < chunks; ++c) {
        double* own = &partial[c * Sums];
        const std::size_t end = std::min(count, (c + 1) * kChunk);
        for (std::size_t i = c * kChunk; i < end; ++i)
            term(i, own);
    }
    for (std::size_t c = 0; c < chunks; ++c)
        for (int v = 0; v < Sums; ++v)
            sums[v] += partial[c * Sums + std::size_t(v)];
}

// Adds to `level` every node within two nodes (along each axis) of one of its nodes or of the
// parent of a node of `finer` (the next depth; may be null), charging the pool before it grows.
// Nodes it held keep their indices; new ones follow, block by block.
void growCoefficientNodes(OctreeLevel& level, const OctreeLevel* finer, NodePool& pool);

struct OctreeSample
{
    float q[3];   // unit-cube position
    float n[3];   // unit normal
    float area;   // surface area it stands for (unit-cube units)
    int depth;    // depth it is splatted at
};

struct OctreeReconstruction::Impl
{
    int threads = 1;
    NodePool pool;
    BSplineData basis;
    TreeParameters tree;
    float corner[3] = {0, 0, 0};
    float side = 1.f;
    std::vector<OctreeSample> samples;
    int minDepth = 5;  // the tree is complete down to this depth
    int baseDepth = 2; // coarsest depth solved (complete)
    int maxDepth = 8;
    int deepest = 5;
    std::vector<OctreeLevel> levels;       // depth baseDepth + index
    std::vector<BSplineTables> tables;     // per depth 0 .. maxDepth
    float screeningTarget = 0.5f;
    bool solved = false;
    int solvedTop = -1; // deepest depth solved so far

    bool dirichlet() const { return basis.boundary == BoundaryType::Dirichlet; }
    OctreeLevel& level(int d) { return levels[std::size_t(d - baseDepth)]; }
    const OctreeLevel& level(int d) const { return levels[std::size_t(d - baseDepth)]; }

    // Whether the tree node (i, j, k) of depth d is split.
    bool refined(int d, int i, int j, int k) const
    {
        if (d >= deepest)
            return false;
        const int s = level(d + 1).find(2 * i, 2 * j, 2 * k);
        return s >= 0 && level(d + 1).inTree[s];
    }

    void buildTree();
    // Adds to every depth the nodes its solve and prolongation reach (octree_coefficients.cpp).
    void buildCoefficientSets();
    void solveDepth(int d, const SolverParameters& parameters, bool screened, std::vector<float>& coarseField);
    // χ at a unit-cube position: the finest depth whose functions around it are all present
    // holds every depth's part.
    float evaluate(float x, float y, float z) const;
    float meanAtSamples() const;
};

} // namespace poisson
} // namespace minipcl
