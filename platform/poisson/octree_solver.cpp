// The octree reconstruction's linear systems: constraints from the normal field, the screening,
// and the coarse-to-fine conjugate-gradient solve of every depth.

#include "octree_levels.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace minipcl {
namespace poisson {

namespace {

constexpr int kCoarsestIterationFactor = 8;
constexpr float kDefaultTarget = 0.5f;
// Loops over fewer items run on one thread: on a busy machine every parallel region costs a
// scheduling round, which small loops cannot repay. Stencil loops do ~125 products per item,
// vector loops one or two.
constexpr int kParallelMinimum = 1 << 15;
constexpr int kParallelVector = 1 << 19;

// Holds `bytes` against the pool for the lifetime of one depth's solve.
struct PoolHold
{
    NodePool& pool;
    std::size_t bytes;
    PoolHold(NodePool& p, std::size_t b) : pool(p), bytes(b) { pool.charge(bytes); }
    ~PoolHold() { pool.release(bytes); }
    PoolHold(const PoolHold&) = delete;
    PoolHold& operator=(const PoolHold&) = delete;
    void add(std::size_t more)
    {
        pool.charge(more);
        bytes += more;
    }
};

// ∫∇F_o · (Σ c_n F_n) for the node o at (i, j, k) of a depth with tables `t` and cell width h,
// over a vector field whose coefficients (3 per node) sit at the 5 × 5 × 5 neighbours.
float divergenceAt(const BSplineTables& t, float h, int i, int j, int k, const OctreeLevel::Stencil& around,
                   const std::vector<float>& field)
{
    const float *mx = t.massRow(i), *my = t.massRow(j), *mz = t.massRow(k);
    const float *dx = t.mixedRow(i), *dy = t.mixedRow(j), *dz = t.mixedRow(k);
    float sum = 0;
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b)
            for (int c = 0; c < 5; ++c) {
                const int n = around.at(a, b, c);
                if (n < 0)
                    continue;
                const float* v = &field[std::size_t(n) * 3];
                sum += v[0] * dx[a] * my[b] * mz[c] + v[1] * mx[a] * dy[b] * mz[c] + v[2] * mx[a] * my[b] * dz[c];
            }
    return h * h * sum;
}

// Entry (o, o + offset) of the Laplacian ∫∇F_o·∇F_n at (i, j, k), offset (a, b, c) − 2.
inline float laplacian(const float* mx, const float* my, const float* mz, const float* sx, const float* sy,
                       const float* sz, int a, int b, int c, float h)
{
    return h * (sx[a] * my[b] * mz[c] + mx[a] * sy[b] * mz[c] + mx[a] * my[b] * sz[c]);
}

// A screening point: the mean of the samples in one cell, with its 27 functions.
struct Screen
{
    int node[27];      // unknown index, -1 when the node is not solved at this depth
    float phi[27];     // the functions' values at the point
    float weight = 0;
    float known = 0;   // the coarser solution at the point
};

} // namespace

void OctreeReconstruction::solve(const SolverParameters& parameters)
{
    Impl& I = *m;
    if (I.samples.empty() || I.levels.empty())
        return;
    // Constraints of the normal field splatted at each depth or finer, fine to coarse: a
    // coarse function is a combination of finer ones, so its constraint is the same
    // combination of theirs.
    const bool dirichlet = I.dirichlet();
    for (int d = I.deepest; d >= I.baseDepth; --d) {
        OctreeLevel& level = I.level(d);
        level.constraint.assign(std::size_t(level.size()), 0.f);
        if (d < I.deepest) {
            // Scattered block by block of the finer depth: a fine block's parents lie within one
            // coarse node of its own coarse block, so blocks of one parity write apart.
            const OctreeLevel& fine = I.level(d + 1);
            BlockRuns fineBlocks;
            fineBlocks.build(fine.blockKeys);
            fineBlocks.visit(I.threads, fine.size() > kParallelMinimum, [&](int first, int end) {
                for (int block = first; block < end; ++block)
                    for (int l = 0; l < OctreeLevel::kBlockSlots; ++l) {
                        const int f = fine.slots[std::size_t(block) * OctreeLevel::kBlockSlots + std::size_t(l)];
                        if (f < 0)
                            continue;
                        const float value = fine.constraint[std::size_t(f)];
                        if (value == 0.f)
                            continue;
                        int i, j, k;
                        unpackNodeKey(fine.keys[std::size_t(f)], i, j, k);
                        const ParentWeights px = parentWeights(i, level.resolution, dirichlet);
                        const ParentWeights py = parentWeights(j, level.resolution, dirichlet);
                        const ParentWeights pz = parentWeights(k, level.resolution, dirichlet);
                        for (int a = 0; a < px.count; ++a)
                            for (int b = 0; b < py.count; ++b)
                                for (int c = 0; c < pz.count; ++c) {
                                    const int p = level.find(px.node[a], py.node[b], pz.node[c]);
                                    if (p >= 0)
                                        level.constraint[std::size_t(p)] +=
                                            px.weight[a] * py.weight[b] * pz.weight[c] * value;
                                }
                    }
            });
        }
        const float h = 1.f / float(level.resolution);
        const BSplineTables& t = I.tables[std::size_t(d)];
        const int count = level.size();
        level.forEachStencil(I.threads, count > kParallelMinimum, [](int) { return true; },
                             [&](int o, int i, int j, int k, const OctreeLevel::Stencil& around) {
                                 level.constraint[std::size_t(o)] += divergenceAt(t, h, i, j, k, around, level.field);
                             });
    }

    const bool screened = I.tree.screeningWeight > 0;
    std::vector<float> coarseField;
    I.screeningTarget = kDefaultTarget;
    if (screened) {
        // The value the screening pulls to: the mean at the samples of the plain solution down
        // to the minimum depth.
        for (int d = I.baseDepth; d <= I.minDepth; ++d)
            I.solveDepth(d, parameters, false, coarseField);
        I.solved = true;
        I.screeningTarget = I.meanAtSamples();
        coarseField.clear();
    }
    for (int d = I.baseDepth; d <= I.deepest; ++d)
        I.solveDepth(d, parameters, screened, coarseField);
    I.solved = true;
}

void OctreeReconstruction::Impl::solveDepth(int d, const SolverParameters& parameters, bool screened,
                                            std::vector<float>& coarseField)
{
    OctreeLevel& level = this->level(d);
    const bool dir = dirichlet();
    const int nodes = level.size();
    const float h = 1.f / float(level.resolution);
    const BSplineTables& t = tables[std::size_t(d)];

    // The tree's nodes are the first ones of the level: node index and unknown index agree.
    const int count = level.treeCount();
    const PoolHold hold(pool, std::size_t(nodes) * 4 * sizeof(float) + std::size_t(count) * 7 * sizeof(float));

    // The coarser solution and the coarser normal field, prolonged onto this depth's nodes.
    std::vector<float> coarse(static_cast<std::size_t>(nodes), 0.f), field(std::size_t(nodes) * 3, 0.f);
    if (d > baseDepth) {
        const OctreeLevel& up = this->level(d - 1);
#pragma omp parallel for num_threads(threads) if(nodes > kParallelMinimum) schedule(static)
        for (int f = 0; f < nodes; ++f) {
            int i, j, k;
            unpackNodeKey(level.keys[std::size_t(f)], i, j, k);
            const ParentWeights px = parentWeights(i, up.resolution, dir);
            const ParentWeights py = parentWeights(j, up.resolution, dir);
            const ParentWeights pz = parentWeights(k, up.resolution, dir);
            float value = 0, v[3] = {0, 0, 0};
            for (int a = 0; a < px.count; ++a)
                for (int b = 0; b < py.count; ++b)
                    for (int c = 0; c < pz.count; ++c) {
                        const int p = up.find(px.node[a], py.node[b], pz.node[c]);
                        if (p < 0)
                            continue;
                        const float w = px.weight[a] * py.weight[b] * pz.weight[c];
                        value += w * up.total[std::size_t(p)];
                        for (int e = 0; e < 3; ++e)
                            v[e] += w * coarseField[std::size_t(p) * 3 + std::size_t(e)];
                    }
            coarse[std::size_t(f)] = value;
            for (int e = 0; e < 3; ++e)
                field[std::size_t(f) * 3 + std::size_t(e)] = v[e];
        }
    }

    // The right-hand side: the field's constraints minus what the coarser solution already
    // accounts for.
    const auto isUnknown = [count](int n) { return unsigned(n) < unsigned(count); };
    std::vector<float> rhs(static_cast<std::size_t>(count)), diagonal(static_cast<std::size_t>(count));
    level.forEachStencil(threads, count > kParallelMinimum, isUnknown,
                         [&](int u, int i, int j, int k, const OctreeLevel::Stencil& around) {
                             float b = level.constraint[std::size_t(u)] + divergenceAt(t, h, i, j, k, around, field);
                             const float *mx = t.massRow(i), *my = t.massRow(j), *mz = t.massRow(k);
                             const float *sx = t.stiffnessRow(i), *sy = t.stiffnessRow(j), *sz = t.stiffnessRow(k);
                             for (int a = 0; a < 5; ++a)
                                 for (int bb = 0; bb < 5; ++bb)
                                     for (int c = 0; c < 5; ++c) {
                                         const int n = around.at(a, bb, c);
                                         if (n >= 0)
                                             b -= laplacian(mx, my, mz, sx, sy, sz, a, bb, c, h) * coarse[std::size_t(n)];
                                     }
                             rhs[std::size_t(u)] = b;
                             diagonal[std::size_t(u)] = laplacian(mx, my, mz, sx, sy, sz, 2, 2, 2, h);
                         });

    // Screening: one point per node of this depth holding samples, at their mean position,
    // weighted by their area and by 2^d (so that its pull keeps pace with the Laplacian's).
    std::vector<Screen> screens;
    BlockRuns screenRuns;
    std::vector<NodeKey> screenBlocks;
    const bool parallelSamples = samples.size() > std::size_t(kParallelMinimum);
    PoolHold screenHold(pool, 0);
    if (screened) {
        // The samples of every node of this depth (the cell holding them), in sample order.
        const int sampleCount = static_cast<int>(samples.size());
        const PoolHold groupHold(pool, (std::size_t(sampleCount) * 2 + std::size_t(nodes) * 2 + 2) * sizeof(int));
        std::vector<int> nodeOf(static_cast<std::size_t>(sampleCount));
#pragma omp parallel for num_threads(threads) if(parallelSamples) schedule(static)
        for (int i = 0; i < sampleCount; ++i) {
            int c[3];
            for (int a = 0; a < 3; ++a)
                c[a] = std::min(level.resolution - 1,
                                static_cast<int>(samples[std::size_t(i)].q[a] * float(level.resolution)));
            nodeOf[std::size_t(i)] = level.find(c[0], c[1], c[2]);
        }
        std::vector<int> first(std::size_t(nodes) + 1, 0);
        for (int n : nodeOf)
            if (n >= 0)
                ++first[std::size_t(n) + 1];
        for (int n = 0; n < nodes; ++n)
            first[std::size_t(n) + 1] += first[std::size_t(n)];
        std::vector<int> members(static_cast<std::size_t>(first[std::size_t(nodes)]));
        std::vector<int> cursor(first.begin(), first.end() - 1);
        for (int i = 0; i < sampleCount; ++i)
            if (nodeOf[std::size_t(i)] >= 0)
                members[std::size_t(cursor[std::size_t(nodeOf[std::size_t(i)])]++)] = i;
        cursor = {};
        nodeOf = {};
        // Nodes holding samples, block by block.
        std::vector<int> cells;
        for (std::size_t slot = 0; slot < level.slots.size(); ++slot) {
            const int n = level.slots[slot];
            if (n >= 0 && first[std::size_t(n) + 1] > first[std::size_t(n)])
                cells.push_back(n);
        }
        const int cellCount = static_cast<int>(cells.size());
        screenHold.add(std::size_t(cellCount) * (sizeof(Screen) + sizeof(NodeKey) + sizeof(float) + 1));
        screens.resize(std::size_t(cellCount));
        std::vector<std::uint8_t> used(std::size_t(cellCount), 0);
        const float scale = tree.screeningWeight * float(level.resolution);
#pragma omp parallel for num_threads(threads) if(cellCount > kParallelMinimum) schedule(dynamic, 256)
        for (int cell = 0; cell < cellCount; ++cell) {
            const int node = cells[std::size_t(cell)];
            double sum[4] = {0, 0, 0, 0};
            for (int m = first[std::size_t(node)]; m < first[std::size_t(node) + 1]; ++m) {
                const OctreeSample& sample = samples[std::size_t(members[std::size_t(m)])];
                for (int a = 0; a < 3; ++a)
                    sum[a] += double(sample.q[a]) * sample.area;
                sum[3] += sample.area;
            }
            if (!(sum[3] > 0))
                continue;
            Weights1D w[3];
            for (int a = 0; a < 3; ++a)
                w[a] = weights1D(float(sum[a] / sum[3]), level.resolution, dir);
            Screen& screen = screens[std::size_t(cell)];
            screen.weight = scale * float(sum[3]);
            bool complete = true, any = false;
            for (int a = 0; a < 3 && complete; ++a)
                for (int b = 0; b < 3 && complete; ++b)
                    for (int c = 0; c < 3; ++c) {
                        const int n = level.find(w[0].node[a], w[1].node[b], w[2].node[c]);
                        if (n < 0) {
                            complete = false;
                            break;
                        }
                        const int q9 = (a * 3 + b) * 3 + c;
                        screen.phi[q9] = w[0].value[a] * w[1].value[b] * w[2].value[c];
                        screen.node[q9] = isUnknown(n) ? n : -1;
                        screen.known += screen.phi[q9] * coarse[std::size_t(n)];
                        any = any || screen.node[q9] >= 0;
                    }
            used[std::size_t(cell)] = complete && any ? 1 : 0;
        }
        // Keep the usable ones, still in block order, and group them by block.
        std::size_t kept = 0;
        for (int cell = 0; cell < cellCount; ++cell)
            if (used[std::size_t(cell)]) {
                screens[kept++] = screens[std::size_t(cell)];
                int i, j, k;
                unpackNodeKey(level.keys[std::size_t(cells[std::size_t(cell)])], i, j, k);
                screenBlocks.push_back(
                    nodeKey(i >> OctreeLevel::kBlockBits, j >> OctreeLevel::kBlockBits, k >> OctreeLevel::kBlockBits));
            }
        screens.resize(kept);
        screenRuns.build(screenBlocks);
        const bool parallelScreens = kept > std::size_t(kParallelMinimum);
        screenRuns.visit(threads, parallelScreens, [&](int begin, int end) {
            for (int q = begin; q < end; ++q) {
                const Screen& screen = screens[std::size_t(q)];
                for (int q9 = 0; q9 < 27; ++q9) {
                    const int u = screen.node[q9];
                    if (u < 0)
                        continue;
                    rhs[std::size_t(u)] += screen.weight * screen.phi[q9] * (screeningTarget - screen.known);
                    diagonal[std::size_t(u)] += screen.weight * screen.phi[q9] * screen.phi[q9];
                }
            }
        });
    }
    std::vector<float> screenDot(screens.size());
    const auto apply = [&](const std::vector<float>& in, std::vector<float>& out) {
        // The Laplacian block by block: the stencil's nodes come from the block links.
        level.forEachStencil(threads, count > kParallelMinimum, isUnknown,
                             [&](int u, int i, int j, int k, const OctreeLevel::Stencil& around) {
                                 const float *mx = t.massRow(i), *my = t.massRow(j), *mz = t.massRow(k);
                                 const float *sx = t.stiffnessRow(i), *sy = t.stiffnessRow(j), *sz = t.stiffnessRow(k);
                                 float sum = 0;
                                 for (int a = 0; a < 5; ++a)
                                     for (int b = 0; b < 5; ++b) {
                                         const float mxy = mx[a] * my[b], sxy = sx[a] * my[b] + mx[a] * sy[b];
                                         const int* row = around.row(a, b);
                                         for (int cc = 0; cc < 5; ++cc) {
                                             const int n = row[cc];
                                             if (isUnknown(n))
                                                 sum += (sxy * mz[cc] + mxy * sz[cc]) * in[std::size_t(n)];
                                         }
                                     }
                                 out[std::size_t(u)] = h * sum;
                             });
        const int screenCount = static_cast<int>(screens.size());
#pragma omp parallel for num_threads(threads) if(screenCount > kParallelMinimum) schedule(static)
        for (int q = 0; q < screenCount; ++q) {
            const Screen& screen = screens[std::size_t(q)];
            float dot = 0;
            for (int q9 = 0; q9 < 27; ++q9)
                if (screen.node[q9] >= 0)
                    dot += screen.phi[q9] * in[std::size_t(screen.node[q9])];
            screenDot[std::size_t(q)] = dot * screen.weight;
        }
        screenRuns.visit(threads, screenCount > kParallelMinimum, [&](int begin, int end) {
            for (int q = begin; q < end; ++q) {
                const Screen& screen = screens[std::size_t(q)];
                for (int q9 = 0; q9 < 27; ++q9)
                    if (screen.node[q9] >= 0)
                        out[std::size_t(screen.node[q9])] += screen.phi[q9] * screenDot[std::size_t(q)];
            }
        });
    };
    const auto dot = [&](const std::vector<float>& a, const std::vector<float>& b) {
        double sum = 0;
        chunkedSums<1>(std::size_t(count), threads, count > kParallelVector,
                       [&a, &b](std::size_t u, double* own) { own[0] += double(a[u]) * double(b[u]); }, &sum);
        return sum;
    };

    // Jacobi-preconditioned conjugate gradients for this depth's correction, from zero.
    int iterations = std::max(parameters.minIterations, static_cast<int>(std::cbrt(double(count))));
    if (d == baseDepth)
        iterations *= kCoarsestIterationFactor;
    std::vector<float> x(static_cast<std::size_t>(count), 0.f), residual = rhs, direction(static_cast<std::size_t>(count)),
        product(static_cast<std::size_t>(count)), preconditioned(static_cast<std::size_t>(count));
    for (int u = 0; u < count; ++u)
        preconditioned[std::size_t(u)] =
            diagonal[std::size_t(u)] > 0 ? residual[std::size_t(u)] / diagonal[std::size_t(u)] : residual[std::size_t(u)];
    direction = preconditioned;
    const double rhsNorm = std::sqrt(dot(rhs, rhs));
    double rz = dot(residual, preconditioned);
    for (int it = 0; it < iterations && rhsNorm > 0; ++it) {
        if (std::sqrt(dot(residual, residual)) <= double(parameters.accuracy) * rhsNorm)
            break;
        apply(direction, product);
        const double pAp = dot(direction, product);
        if (!(pAp > 0))
            break;
        const float alpha = float(rz / pAp);
#pragma omp parallel for num_threads(threads) if(count > kParallelVector) schedule(static)
        for (int u = 0; u < count; ++u) {
            x[std::size_t(u)] += alpha * direction[std::size_t(u)];
            residual[std::size_t(u)] -= alpha * product[std::size_t(u)];
            preconditioned[std::size_t(u)] = diagonal[std::size_t(u)] > 0
                                                 ? residual[std::size_t(u)] / diagonal[std::size_t(u)]
                                                 : residual[std::size_t(u)];
        }
        const double rzNext = dot(residual, preconditioned);
        const float beta = float(rzNext / rz);
        rz = rzNext;
#pragma omp parallel for num_threads(threads) if(count > kParallelVector) schedule(static)
        for (int u = 0; u < count; ++u)
            direction[std::size_t(u)] = preconditioned[std::size_t(u)] + beta * direction[std::size_t(u)];
    }

    // This depth's total: the prolonged coarser solution plus the correction; the field
    // handed on is the coarser field plus this depth's own.
    level.total = coarse;
    for (int u = 0; u < count; ++u)
        level.total[std::size_t(u)] += x[std::size_t(u)];
    for (std::size_t e = 0; e < field.size(); ++e)
        field[e] += level.field[e];
    coarseField.swap(field);
    solvedTop = d;
}

} // namespace poisson
} // namespace minipcl
