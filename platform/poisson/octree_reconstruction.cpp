#include "octree_levels.h"

#include <parallel/algorithm>

#include <algorithm>
#include <cmath>

namespace minipcl {
namespace poisson {

namespace {

constexpr float kMinNormalLength = 1e-6f;
// The coarsest depth gets this many times the iteration budget: it starts from zero.
constexpr int kCoarsestIterationFactor = 8;
// Value of χ at the samples when there are none to measure it from.
constexpr float kDefaultTarget = 0.5f;
// The coarsest depth solved: the complete depths from here to the minimum depth form the
// coarse levels of the multigrid.
constexpr int kBaseDepth = 2;
// Fewer samples than this are evaluated on one thread.
constexpr std::size_t kParallelSamples = std::size_t(1) << 16;
// Density below which a sample counts as alone in its node.
constexpr float kMinDensity = 1e-3f;

// The folded tensor-product weights of the 27 functions around a unit-cube position.
struct Weights3D
{
    Weights1D axis[3];
};

Weights3D weights3D(const float* q, int resolution, bool dirichlet)
{
    Weights3D w;
    for (int a = 0; a < 3; ++a)
        w.axis[a] = weights1D(q[a], resolution, dirichlet);
    return w;
}

// Orders the samples by the block of the depth `resolutionOf(sample)` (2^depth) that holds them
// (and by that depth), and groups them into runs of one block each.
template <class Resolution>
void groupByBlock(const std::vector<OctreeSample>& samples, const Resolution& resolutionOf, int threads,
                  std::vector<int>& order, std::vector<NodeKey>& blockKeys, BlockRuns& runs)
{
    const std::size_t count = samples.size();
    std::vector<std::pair<NodeKey, int>> keyed(count);
#pragma omp parallel for num_threads(threads) if(count > kParallelSamples) schedule(static)
    for (std::size_t i = 0; i < count; ++i) {
        const int resolution = resolutionOf(samples[i]);
        int c[3];
        for (int a = 0; a < 3; ++a)
            c[a] = std::min(resolution - 1, static_cast<int>(samples[i].q[a] * float(resolution))) >>
                   OctreeLevel::kBlockBits;
        const NodeKey depthBits = NodeKey(__builtin_ctz(unsigned(resolution))) << 58;
        keyed[i] = {depthBits | nodeKey(c[0], c[1], c[2]), static_cast<int>(i)};
    }
    __gnu_parallel::sort(keyed.begin(), keyed.end(), __gnu_parallel::default_parallel_tag(threads));
    order.resize(count);
    blockKeys.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        blockKeys[i] = keyed[i].first;
        order[i] = keyed[i].second;
    }
    runs.build(blockKeys);
}

} // namespace

void sortUnique(std::vector<NodeKey>& keys, int threads)
{
    __gnu_parallel::sort(keys.begin(), keys.end(), __gnu_parallel::default_parallel_tag(threads));
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

OctreeReconstruction::OctreeReconstruction() : m(new Impl) {}

OctreeReconstruction::~OctreeReconstruction() = default;

void OctreeReconstruction::setThreads(int threads) { m->threads = std::max(1, threads); }

void OctreeReconstruction::setMemoryLimit(std::size_t bytes) { m->pool.setLimit(bytes); }

void OctreeReconstruction::setBSplineData(const BSplineData& data) { m->basis = data; }

std::size_t OctreeReconstruction::peakMemory() const { return m->pool.peak(); }

std::size_t OctreeReconstruction::nodeCount() const
{
    std::size_t count = 0;
    for (const OctreeLevel& level : m->levels)
        for (std::uint8_t t : level.inTree)
            count += t;
    return count;
}

int OctreeReconstruction::deepestDepth() const { return m->deepest; }

int OctreeReconstruction::setTree(const std::vector<Point3D>& points, const std::vector<Point3D>& normals,
                                  const TreeParameters& parameters)
{
    Impl& I = *m;
    I.tree = parameters;
    I.levels.clear();
    I.samples.clear();
    I.solved = false;
    I.solvedTop = -1;
    I.maxDepth = std::max(1, std::min(I.basis.maxDepth, 16));
    I.minDepth = std::max(1, std::min(parameters.minDepth, I.maxDepth));
    I.baseDepth = std::min(kBaseDepth, I.minDepth);
    I.deepest = I.minDepth;

    float low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (const Point3D& p : points) {
        if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2]))
            continue;
        for (int a = 0; a < 3; ++a) {
            low[a] = std::min(low[a], p[a]);
            high[a] = std::max(high[a], p[a]);
        }
    }
    if (!(low[0] <= high[0]))
        return 0;
    float extent = 0;
    for (int a = 0; a < 3; ++a)
        extent = std::max(extent, high[a] - low[a]);
    I.side = extent > 0 ? extent * parameters.scaleFactor : 1.f;
    for (int a = 0; a < 3; ++a)
        I.corner[a] = 0.5f * (low[a] + high[a]) - 0.5f * I.side;

    const std::size_t count = std::min(points.size(), normals.size());
    I.pool.charge(count * sizeof(OctreeSample));
    I.samples.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Point3D& p = points[i];
        const Point3D& n = normals[i];
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        if (!(length > kMinNormalLength) || !std::isfinite(length) || !std::isfinite(p[0]) ||
            !std::isfinite(p[1]) || !std::isfinite(p[2]))
            continue;
        OctreeSample s;
        for (int a = 0; a < 3; ++a) {
            s.q[a] = std::min(std::max((p[a] - I.corner[a]) / I.side, 0.f), 1.f);
            s.n[a] = n[a] / length;
        }
        s.area = 0;
        s.depth = I.maxDepth;
        I.samples.push_back(s);
    }
    if (I.samples.empty())
        return 0;

    const bool dirichlet = I.dirichlet();
    I.tables.clear();
    for (int d = 0; d <= I.maxDepth; ++d)
        I.tables.emplace_back(d, dirichlet);

    // Sample density at the splat depth (B-spline weighted counts), and from it each sample's
    // depth, where a node holds about `samplesPerNode` samples, and the area it stands for.
    const int splat = std::max(1, std::min(parameters.splatDepth, I.maxDepth));
    const int r = 1 << splat;
    const float samplesPerNode = std::max(parameters.samplesPerNode, kMinDensity);
    const std::size_t sampleCount = I.samples.size();
    const bool parallel = sampleCount > kParallelSamples;
    // The density lives on dense blocks of the splat depth around the samples' cells.
    std::vector<NodeKey> blockKeys;
    blockKeys.reserve(sampleCount + sampleCount / 4);
    for (const OctreeSample& s : I.samples) {
        int low[3], high[3];
        for (int a = 0; a < 3; ++a) {
            const int c = std::min(r - 1, static_cast<int>(s.q[a] * float(r)));
            low[a] = std::max(c - 1, 0) >> OctreeLevel::kBlockBits;
            high[a] = std::min(c + 1, r - 1) >> OctreeLevel::kBlockBits;
        }
        for (int i = low[0]; i <= high[0]; ++i)
            for (int j = low[1]; j <= high[1]; ++j)
                for (int k = low[2]; k <= high[2]; ++k)
                    blockKeys.push_back(nodeKey(i, j, k));
    }
    sortUnique(blockKeys, I.threads);
    // Grouping by block: a key and an index per sample, sorted, then split into both.
    const std::size_t groupBytes = sampleCount * (sizeof(std::pair<NodeKey, int>) + sizeof(NodeKey) + sizeof(int));
    const std::size_t densityBytes =
        blockKeys.size() * (OctreeLevel::kBlockSlots * sizeof(float) + 48) + groupBytes;
    I.pool.charge(densityBytes);
    std::unordered_map<NodeKey, int> blockOf;
    blockOf.reserve(blockKeys.size());
    for (std::size_t b = 0; b < blockKeys.size(); ++b)
        blockOf.emplace(blockKeys[b], static_cast<int>(b) * OctreeLevel::kBlockSlots);
    std::vector<float> density(blockKeys.size() * OctreeLevel::kBlockSlots, 0.f);
    const auto densityAt = [&blockOf](int i, int j, int k) {
        return blockOf.find(nodeKey(i >> OctreeLevel::kBlockBits, j >> OctreeLevel::kBlockBits,
                                    k >> OctreeLevel::kBlockBits))
                   ->second +
               OctreeLevel::local(i, j, k);
    };
    // Each sample adds its B-spline weights to the nodes around it, block by block.
    std::vector<int> order;
    BlockRuns runs;
    groupByBlock(I.samples, [r](const OctreeSample&) { return r; }, I.threads, order, blockKeys, runs);
    runs.visit(I.threads, parallel, [&](int first, int end) {
        for (int o = first; o < end; ++o) {
            const OctreeSample& s = I.samples[std::size_t(order[std::size_t(o)])];
            const Weights3D w = weights3D(s.q, r, dirichlet);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    for (int c = 0; c < 3; ++c)
                        density[std::size_t(densityAt(w.axis[0].node[a], w.axis[1].node[b], w.axis[2].node[c]))] +=
                            std::fabs(w.axis[0].value[a] * w.axis[1].value[b] * w.axis[2].value[c]);
        }
    });
    const float cellArea = 1.f / float(r) / float(r);
#pragma omp parallel for num_threads(I.threads) if(parallel) schedule(static)
    for (std::size_t i = 0; i < sampleCount; ++i) {
        OctreeSample& s = I.samples[i];
        const Weights3D w = weights3D(s.q, r, dirichlet);
        float here = 0;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 3; ++c)
                    here += std::fabs(w.axis[0].value[a] * w.axis[1].value[b] * w.axis[2].value[c]) *
                            density[std::size_t(densityAt(w.axis[0].node[a], w.axis[1].node[b], w.axis[2].node[c]))];
        here = std::max(here, kMinDensity);
        s.area = cellArea / here;
        const float depth = float(splat) + 0.5f * std::log2(here / samplesPerNode);
        s.depth = std::max(I.minDepth, std::min(I.maxDepth, static_cast<int>(std::floor(depth + 0.5f))));
    }
    density = {};
    blockOf = {};
    I.pool.release(densityBytes);

    I.buildTree();
    I.buildCoefficientSets();

    // The normal field: each sample's inward normal, times its area, spread over the functions
    // of its depth (their weights sum to 1 and each integrates to h³), block by block.
    I.pool.charge(groupBytes);
    groupByBlock(I.samples, [](const OctreeSample& s) { return 1 << s.depth; }, I.threads, order, blockKeys, runs);
    runs.visit(I.threads, parallel, [&](int first, int end) {
        for (int o = first; o < end; ++o) {
            const OctreeSample& s = I.samples[std::size_t(order[std::size_t(o)])];
            OctreeLevel& level = I.level(s.depth);
            const float h = 1.f / float(level.resolution);
            const float scale = s.area / (h * h * h);
            const Weights3D w = weights3D(s.q, level.resolution, dirichlet);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b)
                    for (int c = 0; c < 3; ++c) {
                        const int node = level.find(w.axis[0].node[a], w.axis[1].node[b], w.axis[2].node[c]);
                        if (node < 0)
                            continue;
                        const float weight = scale * w.axis[0].value[a] * w.axis[1].value[b] * w.axis[2].value[c];
                        for (int e = 0; e < 3; ++e)
                            level.field[std::size_t(node) * 3 + std::size_t(e)] -= weight * s.n[e];
                    }
        }
    });
    order = {};
    blockKeys = {};
    I.pool.release(groupBytes);
    if (!dirichlet) {
        // No flow through the cube's faces: the normal component across a face is cleared in
        // the nodes that touch it.
        for (OctreeLevel& level : I.levels)
            for (int node = 0; node < level.size(); ++node) {
                int c[3];
                unpackNodeKey(level.keys[std::size_t(node)], c[0], c[1], c[2]);
                for (int e = 0; e < 3; ++e)
                    if (c[e] == 0 || c[e] == level.resolution - 1)
                        level.field[std::size_t(node) * 3 + std::size_t(e)] = 0.f;
            }
    }
    return static_cast<int>(I.samples.size());
}

void OctreeReconstruction::Impl::buildTree()
{
    levels.resize(std::size_t(maxDepth - baseDepth + 1));
    for (int d = baseDepth; d <= maxDepth; ++d) {
        level(d).depth = d;
        level(d).resolution = 1 << d;
    }
    // Complete down to the minimum depth.
    for (int d = baseDepth; d <= minDepth; ++d) {
        OctreeLevel& top = level(d);
        const int r0 = top.resolution;
        pool.charge(std::size_t(r0) * std::size_t(r0) * std::size_t(r0) * kOctreeNodeBytes);
        for (int i = 0; i < r0; ++i)
            for (int j = 0; j < r0; ++j)
                for (int k = 0; k < r0; ++k)
                    top.add(i, j, k);
        top.inTree.assign(std::size_t(top.size()), 1);
        top.nearRefined.assign(std::size_t(top.size()), 1);
    }

    // Below it, every sample deeper than a depth d needs the 3 × 3 × 3 nodes of depth d + 1
    // around the one holding it (the functions it is splatted onto): their parents, at most
    // 2 × 2 × 2 nodes of depth d, are split, and a split node gets all eight children.
    std::vector<NodeKey> ring;
    for (int d = minDepth; d < maxDepth; ++d) {
        ring.clear();
        const int fineResolution = 2 << d;
        for (const OctreeSample& s : samples) {
            if (s.depth <= d)
                continue;
            int low[3], high[3];
            for (int a = 0; a < 3; ++a) {
                const int f = std::min(fineResolution - 1, static_cast<int>(s.q[a] * float(fineResolution)));
                low[a] = std::max(f - 1, 0) >> 1;
                high[a] = std::min(f + 1, fineResolution - 1) >> 1;
            }
            for (int i = low[0]; i <= high[0]; ++i)
                for (int j = low[1]; j <= high[1]; ++j)
                    for (int k = low[2]; k <= high[2]; ++k)
                        ring.push_back(nodeKey(i, j, k));
        }
        sortUnique(ring, threads);
        if (ring.empty())
            break;
        OctreeLevel& fine = level(d + 1);
        OctreeLevel& coarse = level(d);
        pool.charge(ring.size() * 8 * kOctreeNodeBytes);
        for (NodeKey key : ring) {
            int i, j, k;
            unpackNodeKey(key, i, j, k);
            for (int c = 0; c < 8; ++c)
                fine.add(2 * i + (c & 1), 2 * j + ((c >> 1) & 1), 2 * k + ((c >> 2) & 1));
        }
        fine.inTree.assign(std::size_t(fine.size()), 1);
        // The split nodes' neighbours may meet finer leaves on a face or an edge.
        coarse.nearRefined.assign(std::size_t(coarse.size()), 0);
        for (NodeKey key : ring) {
            int i, j, k;
            unpackNodeKey(key, i, j, k);
            for (int a = -1; a <= 1; ++a)
                for (int b = -1; b <= 1; ++b)
                    for (int c = -1; c <= 1; ++c) {
                        const int node = coarse.find(i + a, j + b, k + c);
                        if (node >= 0)
                            coarse.nearRefined[std::size_t(node)] = 1;
                    }
        }
        deepest = d + 1;
    }
    levels.resize(std::size_t(deepest - baseDepth + 1));
}

float OctreeReconstruction::Impl::evaluate(float x, float y, float z) const
{
    const float q[3] = {x, y, z};
    const bool dir = dirichlet();
    for (int d = std::min(deepest, solvedTop); d >= baseDepth; --d) {
        const OctreeLevel& level = this->level(d);
        const Weights3D w = weights3D(q, level.resolution, dir);
        // The functions lie within one node of the cell holding the point, whose node (the
        // middle function, never 0 there) must be present.
        int cell[3];
        for (int a = 0; a < 3; ++a)
            cell[a] = std::min(level.resolution - 1, std::max(0, static_cast<int>(std::floor(q[a] * float(level.resolution)))));
        const int own = level.block(cell[0], cell[1], cell[2]);
        if (own < 0)
            continue;
        float sum = 0;
        bool complete = true;
        for (int a = 0; a < 3 && complete; ++a)
            for (int b = 0; b < 3 && complete; ++b)
                for (int c = 0; c < 3; ++c) {
                    const float weight = w.axis[0].value[a] * w.axis[1].value[b] * w.axis[2].value[c];
                    if (weight == 0.f)
                        continue;
                    const int node = level.findNear(own, w.axis[0].node[a], w.axis[1].node[b], w.axis[2].node[c]);
                    if (node < 0) {
                        complete = false;
                        break;
                    }
                    sum += level.total[std::size_t(node)] * weight;
                }
        if (complete)
            return sum;
    }
    return 0.f;
}

float OctreeReconstruction::Impl::meanAtSamples() const
{
    double sums[2] = {0, 0}; // area-weighted values, areas
    chunkedSums<2>(samples.size(), threads, samples.size() > kParallelSamples,
                   [this](std::size_t s, double* own) {
                       own[0] += double(samples[s].area) * evaluate(samples[s].q[0], samples[s].q[1], samples[s].q[2]);
                       own[1] += samples[s].area;
                   },
                   sums);
    const double weighted = sums[0], total = sums[1];
    return total > 0 ? float(weighted / total) : kDefaultTarget;
}

float OctreeReconstruction::isoValue() const
{
    return m->solved && !m->samples.empty() ? m->meanAtSamples() : kDefaultTarget;
}

float OctreeReconstruction::valueAt(const Point3D& p) const
{
    if (!m->solved)
        return 0.f;
    return m->evaluate((p[0] - m->corner[0]) / m->side, (p[1] - m->corner[1]) / m->side,
                       (p[2] - m->corner[2]) / m->side);
}

} // namespace poisson
} // namespace minipcl
