/*
 * Turns points with normals into a function χ on a stack of vertex grids, one per depth, and
 * traces an iso-surface of it as triangles. setTree maps the points into a unit cube, gives
 * samples their areas and builds the grids; solve fills the node values from coarse to fine;
 * isoValue, valueAt and extract only read them, so they come after solve. The basis data has to be
 * set before setTree, which takes the depth range from it. Lookups use the finest grid that has
 * all eight corners around a position, so coarse values stand in wherever the finer grids hold no
 * nodes.
 */
#include "poisson_reconstruction.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace minipcl {
namespace poisson {

namespace {

constexpr float kMinNormalLength = 1e-6f;
// The coarsest depth gets this many times the iteration budget: it starts from zero.
constexpr int kCoarsestIterationFactor = 8;
// Loops over fewer items run on one thread: on a busy machine every parallel region costs a
// scheduling round, which small systems cannot repay.
constexpr int kParallelMinimum = 1 << 15;
// Value of χ at the samples when there are none to measure it from.
constexpr float kDefaultTarget = 0.5f;
// Finer depths solve the cells within this many cells of a sample's cell.
constexpr int kBandCells = 2;

// Gives j and k 21 bits each, so both must lie in 0 to 2097151; the callers pass indices clamped
// by cellOf. Keys sort by i, then j, then k.
std::uint64_t cellKey(int i, int j, int k)
{
    return (std::uint64_t(i) << 42) | (std::uint64_t(j) << 21) | std::uint64_t(k);
}

void unpackCell(std::uint64_t key, int& i, int& j, int& k)
{
    // Nothing is packed above i, so it needs no mask; 0x1fffff keeps the 21 bits of j and k.
    i = int(key >> 42);
    j = int((key >> 21) & 0x1fffff);
    k = int(key & 0x1fffff);
}

// Cell of a unit-cube coordinate at resolution r, and the position inside it.
int cellOf(float x, int r, float& t)
{
    // At r = 8, x = 0.3 gives f = 2.4, hence cell 2 and t = 0.4.
    const float f = x * float(r);
    int i = static_cast<int>(std::floor(f));
    // The far face belongs to the last cell: x = 1 at r = 8 gives f = 8, clamped to cell 7 with t
    // = 1. Positions outside the cube end up on its nearest face.
    i = std::max(0, std::min(i, r - 1));
    t = std::max(0.f, std::min(1.f, f - float(i)));
    return i;
}

// The area is filled in by a second pass of setTree, once the samples of every cell have been
// counted.
struct Sample
{
    float q[3]; // unit-cube position
    float n[3]; // unit normal
    float area; // surface area it stands for (unit-cube units)
};

// One screening constraint: the mean of the samples of one cell.
struct Screen
{
    // Grid slots of the cell's corners, corner c lying at offsets c & 1, (c >> 1) & 1, (c >> 2) &
    // 1. A stored screen has all eight; phi holds their trilinear weights, which sum to 1.
    int slot[8];
    float phi[8];
    float weight;
};

} // namespace

struct Reconstruction::Impl
{
    int threads = 1;
    // Declared before the levels, so the grids built with this pool are destroyed before it is.
    NodePool pool;
    BSplineData basis;
    TreeParameters tree;
    // Frame of the unit cube: q = (p − corner) / side going in, p = q · side + corner coming out
    // in extract.
    float corner[3] = {0, 0, 0};
    float side = 1.f;
    std::vector<Sample> samples;
    int minDepth = 5;
    int maxDepth = 8;
    std::vector<std::unique_ptr<LevelGrid>> levels; // depth minDepth + index

    // Valid only for minDepth to maxDepth: with minDepth 5, depth 7 is levels[2].
    const LevelGrid& level(int depth) const { return *levels[depth - minDepth]; }
    LevelGrid& level(int depth) { return *levels[depth - minDepth]; }

    bool onBoundary(const LevelGrid& g, int i, int j, int k) const
    {
        // Node indices run from 0 to r inclusive, one more per axis than there are cells.
        const int r = g.resolution();
        return i == 0 || j == 0 || k == 0 || i == r || j == r || k == r;
    }

    // χ at a unit-cube position, from the finest depth up to `top` that covers it.
    float evaluate(float x, float y, float z, int top) const
    {
        // Walks from fine to coarse and stops at the first complete cell. The grid at minDepth
        // holds every node, so the search always ends there at the latest when top is at least
        // minDepth.
        for (int d = top; d >= minDepth; --d) {
            const LevelGrid& g = level(d);
            const int r = g.resolution();
            float tx, ty, tz;
            const int i = cellOf(x, r, tx), j = cellOf(y, r, ty), k = cellOf(z, r, tz);
            int slots[8];
            bool complete = true;
            for (int c = 0; c < 8 && complete; ++c) {
                slots[c] = g.usedSlot(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1));
                complete = slots[c] >= 0;
            }
            // One missing corner rejects the whole cell; values of two depths are never blended in
            // one interpolation.
            if (!complete)
                continue;
            float v = 0;
            for (int c = 0; c < 8; ++c) {
                // The bits of c pick the same corner as in the slot lookup above. With tx = 0.25
                // and ty = tz = 0.5, corner 5 (offsets 1, 0, 1) weighs 0.25 · 0.5 · 0.5 = 0.0625.
                const float w = ((c & 1) ? tx : 1 - tx) * (((c >> 1) & 1) ? ty : 1 - ty) * (((c >> 2) & 1) ? tz : 1 - tz);
                v += w * g.value[slots[c]];
            }
            return v;
        }
        return 0.f;
    }

    void buildLevels();
    void solveLevel(int depth, const SolverParameters& parameters, bool screened);
    float meanAtSamples(int top) const;

    // The value the screening pulls χ to at the samples: the mean of the unscreened coarsest
    // solution there, so that the screening sharpens the fit without changing the function's
    // scale (which depends on how well the samples' areas are estimated).
    float screeningTarget = kDefaultTarget;
};

Reconstruction::Reconstruction() : m(new Impl) {}

Reconstruction::~Reconstruction() = default;

// At least one thread, because extract sizes its per-thread lists by this number.
void Reconstruction::setThreads(int threads) { m->threads = std::max(1, threads); }

// The boundary type is read both when the grids are built and when they are solved, so it must not
// change between setTree and solve.
void Reconstruction::setBSplineData(const BSplineData& data) { m->basis = data; }

// Drops the earlier samples and grids first. Without a single finite point it returns 0 and leaves
// no grids, which makes solve and extract do nothing and isoValue return its default.
int Reconstruction::setTree(const std::vector<Point3D>& points, const std::vector<Point3D>& normals,
                            const TreeParameters& parameters)
{
    m->tree = parameters;
    m->levels.clear();
    m->samples.clear();
    m->maxDepth = std::max(1, m->basis.maxDepth);
    // A minimum above the maximum is pulled down to it: 5 with a maximum of 4 gives one complete
    // grid at depth 4.
    m->minDepth = std::max(1, std::min(parameters.minDepth, m->maxDepth));

    // The bounds take in all finite points, also those later skipped for their normals. If there
    // are none, low stays above high, which the test after the loop catches.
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
    // A cube around the centre of the bounds. Extents 2, 1, 1 with a factor of 1.1 give side 2.2,
    // so the longest axis fills about 0.045 to 0.955 of the cube. Coinciding points have no extent
    // and get side 1, which avoids a division by zero.
    m->side = extent > 0 ? extent * parameters.scaleFactor : 1.f;
    for (int a = 0; a < 3; ++a)
        m->corner[a] = 0.5f * (low[a] + high[a]) - 0.5f * m->side;

    // The shorter list decides, so neither is read past its end.
    const std::size_t count = std::min(points.size(), normals.size());
    // Charged for the full count before reserving, although skipped samples may leave part of it
    // unused.
    m->pool.charge(count * sizeof(Sample));
    m->samples.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const Point3D& p = points[i];
        const Point3D& n = normals[i];
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // Written as a negated comparison so that a NaN length is rejected too; an infinite length
        // passes it and falls to isfinite.
        if (!(length > kMinNormalLength) || !std::isfinite(length) || !std::isfinite(p[0]) ||
            !std::isfinite(p[1]) || !std::isfinite(p[2]))
            continue;
        Sample s;
        for (int a = 0; a < 3; ++a) {
            s.q[a] = (p[a] - m->corner[a]) / m->side;
            s.n[a] = n[a] / length;
        }
        s.area = 0;
        m->samples.push_back(s);
    }

    // Area per sample: a splat-depth cell crossed by the surface holds about one cell face of
    // area, shared by the samples in it.
    const int splat = std::max(1, std::min(parameters.splatDepth, m->maxDepth));
    const int r = 1 << splat;
    // At splat depth 6, r is 64 and a cell face has area 1/4096. Four samples in one cell at
    // samplesPerNode 1 then stand for 1/16384 each.
    const float cellArea = 1.f / float(r) / float(r);
    std::unordered_map<std::uint64_t, int> density;
    density.reserve(m->samples.size());
    float t;
    for (const Sample& s : m->samples)
        ++density[cellKey(cellOf(s.q[0], r, t), cellOf(s.q[1], r, t), cellOf(s.q[2], r, t))];
    // A second pass, since the shares need the final counts. n is at least 1 because the sample
    // itself was counted in this cell.
    for (Sample& s : m->samples) {
        const int n = density[cellKey(cellOf(s.q[0], r, t), cellOf(s.q[1], r, t), cellOf(s.q[2], r, t))];
        // The floor of 1e-3 keeps areas positive even for a zero parameter; the screening later
        // divides by their sum.
        s.area = cellArea * std::max(parameters.samplesPerNode, 1e-3f) / float(n);
    }
    m->buildLevels();
    return static_cast<int>(m->samples.size());
}

// Unknown nodes are solved for, Fixed ones only supply values, and Empty slots are skipped. Needs
// the samples' positions, the depth range and the boundary type; the areas play no part here.
void Reconstruction::Impl::buildLevels()
{
    const bool dirichlet = basis.boundary == BoundaryType::Dirichlet;
    for (int d = minDepth; d <= maxDepth; ++d) {
        levels.emplace_back(new LevelGrid(d, pool));
        LevelGrid& g = *levels.back();
        const int r = g.resolution();
        // Overlapping bands mark the same node repeatedly. Its state follows from its coordinates
        // alone, so repeats give the same result.
        const auto mark = [&](int i, int j, int k) {
            const int s = g.addNode(i, j, k);
            g.state[s] = dirichlet && onBoundary(g, i, j, k) ? LevelGrid::Fixed : LevelGrid::Unknown;
        };
        // The coarsest grid is filled completely, which gives evaluate an answer anywhere in the
        // cube.
        if (d == minDepth) {
            for (int i = 0; i <= r; ++i)
                for (int j = 0; j <= r; ++j)
                    for (int k = 0; k <= r; ++k)
                        mark(i, j, k);
            continue;
        }
        // The band: the nodes of every sample's cell and of the cells around it.
        std::vector<std::uint64_t> cells;
        cells.reserve(samples.size());
        float t;
        for (const Sample& s : samples)
            cells.push_back(cellKey(cellOf(s.q[0], r, t), cellOf(s.q[1], r, t), cellOf(s.q[2], r, t)));
        // Samples sharing a cell would mark the same band again, so each cell is kept once.
        std::sort(cells.begin(), cells.end());
        cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
        for (std::uint64_t key : cells) {
            int ci, cj, ck;
            unpackCell(key, ci, cj, ck);
            // Cell ci has the nodes ci and ci + 1, so two more cells on each side reach from ci −
            // 2 to ci + 3: six nodes per axis, fewer at the faces of the cube.
            for (int i = std::max(0, ci - kBandCells); i <= std::min(r, ci + 1 + kBandCells); ++i)
                for (int j = std::max(0, cj - kBandCells); j <= std::min(r, cj + 1 + kBandCells); ++j)
                    for (int k = std::max(0, ck - kBandCells); k <= std::min(r, ck + 1 + kBandCells); ++k)
                        mark(i, j, k);
        }
        // Around the band, one ring of nodes holding the coarser solution, so that every cell
        // touching a solved node is complete and the function stays continuous where the band
        // ends.
        std::vector<int> unknown;
        // The unknowns are listed before the ring is added, so that the loop below does not walk a
        // grid it is changing.
        for (int s = 0; s < g.slotCount(); ++s)
            if (g.state[s] == LevelGrid::Unknown)
                unknown.push_back(s);
        for (int s : unknown) {
            int i, j, k;
            g.coordinates(s, i, j, k);
            for (int di = -1; di <= 1; ++di)
                for (int dj = -1; dj <= 1; ++dj)
                    for (int dk = -1; dk <= 1; ++dk) {
                        const int ni = i + di, nj = j + dj, nk = k + dk;
                        // Nodes already present are left alone; otherwise an Unknown neighbour
                        // would be turned into a Fixed one.
                        if (!g.inside(ni, nj, nk) || g.usedSlot(ni, nj, nk) >= 0)
                            continue;
                        g.state[g.addNode(ni, nj, nk)] = LevelGrid::Fixed;
                    }
        }
    }
}

// Each depth takes its start and ring values from the depth below it in number, so the order must
// be ascending. With screening the coarsest depth is solved twice: once plain to measure the
// target, then again with the screens, starting from the plain result.
void Reconstruction::solve(const SolverParameters& parameters)
{
    if (m->levels.empty())
        return;
    const bool screened = m->tree.screeningWeight > 0;
    if (screened) {
        m->solveLevel(m->minDepth, parameters, false);
        // Only the coarsest grid is solved at this point, so the mean must not look at finer ones.
        m->screeningTarget = m->meanAtSamples(m->minDepth);
    }
    for (int d = m->minDepth; d <= m->maxDepth; ++d)
        m->solveLevel(d, parameters, screened);
}

// Weights by area: 0.4 on area 1 and 0.6 on area 3 give 0.55. The depths up to `top` must have
// been solved. Without samples the total is 0 and the default is returned.
float Reconstruction::Impl::meanAtSamples(int top) const
{
    double weighted = 0, total = 0;
    for (const Sample& s : samples) {
        weighted += double(s.area) * evaluate(s.q[0], s.q[1], s.q[2], top);
        total += s.area;
    }
    return total > 0 ? float(weighted / total) : kDefaultTarget;
}

// Sets up one equation per Unknown node, a six-neighbour Laplacian plus the screening, and solves
// it without storing a matrix. The depth above must already hold its final values, because start
// values and Fixed nodes are read from it.
void Reconstruction::Impl::solveLevel(int depth, const SolverParameters& parameters, bool screened)
{
    LevelGrid& g = level(depth);
    const int r = g.resolution();
    const float h = g.cellSize();
    const bool dirichlet = basis.boundary == BoundaryType::Dirichlet;
    const int slots = g.slotCount();

    // Start values: the coarser solution (fixed nodes keep it); the cube's faces hold 0 under
    // the Dirichlet condition.
#pragma omp parallel for num_threads(threads) if(slots > kParallelMinimum) schedule(static)
    for (int s = 0; s < slots; ++s) {
        if (g.state[s] == LevelGrid::Empty)
            continue;
        int i, j, k;
        g.coordinates(s, i, j, k);
        // The face test comes first, so the boundary zero wins over the coarser solution. At the
        // coarsest depth the other nodes keep what the grid holds, which lets the screened pass
        // continue from the plain one.
        if (dirichlet && onBoundary(g, i, j, k))
            g.value[s] = 0.f;
        else if (depth > minDepth)
            g.value[s] = evaluate(float(i) * h, float(j) * h, float(k) * h, depth - 1);
    }

    std::vector<int> unknowns;
    // Inverse of `unknowns`: slot to equation number, −1 for slots that are Fixed or Empty.
    std::vector<int> unknownOf(slots, -1);
    for (int s = 0; s < slots; ++s) {
        if (g.state[s] == LevelGrid::Unknown) {
            unknownOf[s] = static_cast<int>(unknowns.size());
            unknowns.push_back(s);
        }
    }
    const int count = static_cast<int>(unknowns.size());
    const std::size_t workBytes = std::size_t(slots) * (3 * sizeof(float) + sizeof(int)) +
                                  std::size_t(count) * (6 * sizeof(int) + 6 * sizeof(float) + sizeof(int));
    // Charged before the guard below exists, so a charge that throws is not released again. After
    // that the guard gives the bytes back on every way out.
    pool.charge(workBytes);
    struct Release
    {
        NodePool& pool;
        std::size_t bytes;
        ~Release() { pool.release(bytes); }
    } release{pool, workBytes};

    // The inward normal field at the nodes, each sample weighted by its area.
    std::vector<float> field(std::size_t(slots) * 3, 0.f);
    const float volume = h * h * h;
    // Runs on one thread because samples of nearby cells add to the same nodes.
    for (const Sample& smp : samples) {
        float tx, ty, tz;
        const int i = cellOf(smp.q[0], r, tx), j = cellOf(smp.q[1], r, ty), k = cellOf(smp.q[2], r, tz);
        for (int c = 0; c < 8; ++c) {
            const int s = g.usedSlot(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1));
            if (s < 0)
                continue;
            const float w = ((c & 1) ? tx : 1 - tx) * (((c >> 1) & 1) ? ty : 1 - ty) * (((c >> 2) & 1) ? tz : 1 - tz);
            // Subtracting turns outward normals inward. The eight weights sum to 1, so the shares
            // times the cell volume add up to the sample's area times its inward normal.
            for (int a = 0; a < 3; ++a)
                field[std::size_t(s) * 3 + a] -= w * smp.n[a] * smp.area / volume;
        }
    }
    if (!dirichlet) {
        // No flow through the cube's faces.
        for (int s = 0; s < slots; ++s) {
            if (g.state[s] == LevelGrid::Empty)
                continue;
            int c[3];
            g.coordinates(s, c[0], c[1], c[2]);
            // Under the natural condition the component across a face is cleared; the components
            // along the face stay.
            for (int a = 0; a < 3; ++a)
                if (c[a] == 0 || c[a] == r)
                    field[std::size_t(s) * 3 + a] = 0.f;
        }
    }

    // Neighbours, degree and right-hand side of the Laplacian part.
    static const int kSteps[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    // Six entries per unknown in the order of kSteps. −1 marks a neighbour that is absent or not
    // solved for, which apply skips.
    std::vector<int> neighbor(std::size_t(count) * 6, -1);
    std::vector<float> rhs(count, 0.f), diagonal(count, 0.f), laplaceDiagonal(count, 0.f), x(count, 0.f);
#pragma omp parallel for num_threads(threads) if(count > kParallelMinimum) schedule(static)
    for (int u = 0; u < count; ++u) {
        const int s = unknowns[u];
        int i, j, k;
        g.coordinates(s, i, j, k);
        int degree = 0;
        float b = 0;
        for (int n = 0; n < 6; ++n) {
            const int ns = g.usedSlot(i + kSteps[n][0], j + kSteps[n][1], k + kSteps[n][2]);
            // An absent neighbour adds neither to the degree nor to the right-hand side, so
            // nothing is imposed across that side.
            if (ns < 0)
                continue;
            ++degree;
            const int axis = n / 2;
            // kSteps lists the two directions of each axis in a row, so n / 2 is the axis. The
            // mean of the end nodes stands for the field in the middle of the edge.
            const float edgeField = 0.5f * (field[std::size_t(s) * 3 + axis] + field[std::size_t(ns) * 3 + axis]);
            // χ_s − χ_ns ≈ ±h V along the edge.
            b += (n % 2 == 0 ? 1.f : -1.f) * h * h * edgeField;
            // An unknown neighbour stays on the left side of the equation; a held value is known
            // and moves to the right, times the same edge weight h.
            if (g.state[ns] == LevelGrid::Unknown)
                neighbor[std::size_t(u) * 6 + n] = unknownOf[ns];
            else
                b += h * g.value[ns];
        }
        rhs[u] = b;
        laplaceDiagonal[u] = h * float(degree);
        // Kept twice: the screening adds to `diagonal`, which only preconditions, while apply
        // needs the plain Laplacian diagonal and adds the screens itself.
        diagonal[u] = laplaceDiagonal[u];
        x[u] = g.value[s];
    }

    // Screening: one constraint per cell holding samples, at the samples' mean position.
    std::vector<Screen> screens;
    if (screened) {
        std::unordered_map<std::uint64_t, std::pair<std::array<double, 3>, double>> cells;
        for (const Sample& smp : samples) {
            float t;
            auto& cell = cells[cellKey(cellOf(smp.q[0], r, t), cellOf(smp.q[1], r, t), cellOf(smp.q[2], r, t))];
            // Weighted by area, so dividing by the summed area below gives the mean position.
            for (int a = 0; a < 3; ++a)
                cell.first[a] += double(smp.q[a]) * smp.area;
            cell.second += smp.area;
        }
        screens.reserve(cells.size());
        // Per depth the surface area in a cell falls about fourfold while r doubles, so a screen's
        // weight halves, just as the Laplacian's factor h does.
        const float scale = tree.screeningWeight * float(r);
        for (const auto& entry : cells) {
            Screen screen;
            const double area = entry.second.second;
            float tx, ty, tz;
            const int i = cellOf(float(entry.second.first[0] / area), r, tx);
            const int j = cellOf(float(entry.second.first[1] / area), r, ty);
            const int k = cellOf(float(entry.second.first[2] / area), r, tz);
            screen.weight = scale * float(area);
            bool complete = true;
            for (int c = 0; c < 8; ++c) {
                screen.slot[c] = g.usedSlot(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1));
                screen.phi[c] =
                    ((c & 1) ? tx : 1 - tx) * (((c >> 1) & 1) ? ty : 1 - ty) * (((c >> 2) & 1) ? tz : 1 - tz);
                complete = complete && screen.slot[c] >= 0;
            }
            // A screen lacking a corner cannot be interpolated and is left out of both the
            // right-hand side and apply.
            if (!complete)
                continue;
            // The share of χ at the point that comes from held nodes. With a target of 0.5 and two
            // such corners of weight 0.125 and value 0.4, it is 0.1, and the unknowns have to
            // supply 0.4.
            float fixedPart = 0;
            for (int c = 0; c < 8; ++c)
                if (g.state[screen.slot[c]] != LevelGrid::Unknown)
                    fixedPart += screen.phi[c] * g.value[screen.slot[c]];
            for (int c = 0; c < 8; ++c) {
                const int u = unknownOf[screen.slot[c]];
                if (u < 0)
                    continue;
                // Setting the derivative of weight · (Σ φ x + fixedPart − target)² to zero gives
                // this term on the right and weight · φ · φ on the diagonal.
                rhs[u] += screen.weight * screen.phi[c] * (screeningTarget - fixedPart);
                diagonal[u] += screen.weight * screen.phi[c] * screen.phi[c];
            }
            screens.push_back(screen);
        }
    }

    // Multiplies by the system matrix: the Laplacian rows first, then weight · φ φᵀ for each
    // screen. `in` and `out` must be different vectors, since rows read neighbours that others
    // would have overwritten. The product is symmetric, as conjugate gradients require.
    const auto apply = [&](const std::vector<float>& in, std::vector<float>& out) {
#pragma omp parallel for num_threads(threads) if(count > kParallelMinimum) schedule(static)
        for (int u = 0; u < count; ++u) {
            const int* nb = &neighbor[std::size_t(u) * 6];
            float sum = 0;
            for (int n = 0; n < 6; ++n)
                if (nb[n] >= 0)
                    sum += in[nb[n]];
            out[u] = laplaceDiagonal[u] * in[u] - h * sum;
        }
        // Stays on one thread, because screens of adjoining cells write to shared nodes.
        for (const Screen& screen : screens) {
            float dot = 0;
            for (int c = 0; c < 8; ++c) {
                const int u = unknownOf[screen.slot[c]];
                if (u >= 0)
                    dot += screen.phi[c] * in[u];
            }
            for (int c = 0; c < 8; ++c) {
                const int u = unknownOf[screen.slot[c]];
                if (u >= 0)
                    out[u] += screen.weight * screen.phi[c] * dot;
            }
        }
    };
    const auto dot = [&](const std::vector<float>& a, const std::vector<float>& b) {
        // Summed in double, so that many small float products are not lost in a large total.
        double sum = 0;
#pragma omp parallel for num_threads(threads) if(count > kParallelMinimum) schedule(static) reduction(+ : sum)
        for (int u = 0; u < count; ++u)
            sum += double(a[u]) * double(b[u]);
        return sum;
    };

    // Jacobi-preconditioned conjugate gradients.
    int iterations = std::max(parameters.minIterations, static_cast<int>(std::cbrt(double(count))));
    if (depth == minDepth)
        iterations *= kCoarsestIterationFactor;
    std::vector<float> residual(count), direction(count), product(count), preconditioned(count);
    // The start is not zero, so the first residual is the right-hand side minus the product with
    // x.
    apply(x, product);
    for (int u = 0; u < count; ++u) {
        residual[u] = rhs[u] - product[u];
        // Divides by the diagonal to even out the scale of the equations; a row with a zero
        // diagonal passes through unchanged.
        preconditioned[u] = diagonal[u] > 0 ? residual[u] / diagonal[u] : residual[u];
    }
    direction = preconditioned;
    // The tolerance is relative to the right-hand side, not to the first residual, so a good start
    // may need no iteration. A zero right-hand side skips the loop and keeps the start values.
    const double rhsNorm = std::sqrt(dot(rhs, rhs));
    double rz = dot(residual, preconditioned);
    for (int it = 0; it < iterations && rhsNorm > 0; ++it) {
        if (std::sqrt(dot(residual, residual)) <= double(parameters.accuracy) * rhsNorm)
            break;
        apply(direction, product);
        const double pAp = dot(direction, product);
        // Stops on a zero, negative or NaN curvature before dividing by it. The x reached so far
        // is kept.
        if (!(pAp > 0))
            break;
        const float alpha = float(rz / pAp);
#pragma omp parallel for num_threads(threads) if(count > kParallelMinimum) schedule(static)
        for (int u = 0; u < count; ++u) {
            x[u] += alpha * direction[u];
            residual[u] -= alpha * product[u];
            preconditioned[u] = diagonal[u] > 0 ? residual[u] / diagonal[u] : residual[u];
        }
        const double rzNext = dot(residual, preconditioned);
        // Needs the previous rz, so it is computed before rz is replaced. It keeps the new
        // direction conjugate to the last one.
        const float beta = float(rzNext / rz);
        rz = rzNext;
#pragma omp parallel for num_threads(threads) if(count > kParallelMinimum) schedule(static)
        for (int u = 0; u < count; ++u)
            direction[u] = preconditioned[u] + beta * direction[u];
    }
    // Only solved nodes are written back; the ring and the Dirichlet faces keep their held values.
    for (int u = 0; u < count; ++u)
        g.value[unknowns[u]] = x[u];
}

float Reconstruction::isoValue() const
{
    // Looks χ up on the finest grids, so it describes the finished solution rather than the coarse
    // one behind the screening target.
    return m->levels.empty() ? kDefaultTarget : m->meanAtSamples(m->maxDepth);
}

float Reconstruction::valueAt(const Point3D& p) const
{
    if (m->levels.empty())
        return 0.f;
    // Points outside the cube are clamped by cellOf and get the value on its nearest face.
    return m->evaluate((p[0] - m->corner[0]) / m->side, (p[1] - m->corner[1]) / m->side,
                       (p[2] - m->corner[2]) / m->side, m->maxDepth);
}

namespace {

// The faces of a cell, corners counter-clockwise seen from outside (corner c has the offsets
// c & 1, (c >> 1) & 1, (c >> 2) & 1 along x, y, z).
constexpr int kCellFaces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};

// A crossed cell of the top depth with its corner values, so the tracing needs no further lookups.
struct SurfaceCell
{
    int i, j, k;
    float v[8];
};

int axisOf(int a, int b)
{
    // The corners must share an edge, so their numbers differ in one bit: 5 ^ 7 = 2, which is the
    // y axis.
    const int bit = a ^ b;
    return bit == 1 ? 0 : bit == 2 ? 1 : 2;
}

} // namespace

// Works in two stages: threads collect the crossed cells of the top depth, then one thread traces
// polygons in them and joins their points through a shared edge table. Points are appended, and
// indices count from whatever the mesh already holds.
void Reconstruction::extract(float iso, CoredMeshData& mesh) const
{
    const Impl& I = *m;
    if (I.levels.empty() || I.samples.empty())
        return;
    const int top = I.maxDepth;
    const LevelGrid& fine = I.level(top);
    const int R = fine.resolution();

    // f at a node of depth d (any depth up to the top).
    const auto nodeValue = [&I, top, &fine](int d, int i, int j, int k) {
        // A stored top-depth value is used as it is. Elsewhere the finest complete cell decides,
        // whichever depth asks, so cells meeting at a node see the same value.
        if (d == top) {
            const int s = fine.usedSlot(i, j, k);
            if (s >= 0)
                return fine.value[s];
        }
        const float h = 1.f / float(1 << d);
        return I.evaluate(float(i) * h, float(j) * h, float(k) * h, top);
    };
    // Whether depth d holds nodes inside the cell (i, j, k) of depth d - 1.
    const auto finerData = [&I](int d, int i, int j, int k) {
        const LevelGrid& g = I.level(d);
        // The cell spans the finer nodes 2i to 2i + 2 on each axis; the 27 tested include those on
        // its faces, and ring nodes count as well.
        for (int a = 0; a <= 2; ++a)
            for (int b = 0; b <= 2; ++b)
                for (int c = 0; c <= 2; ++c)
                    if (g.usedSlot(2 * i + a, 2 * j + b, 2 * k + c) >= 0)
                        return true;
        return false;
    };

    // Cells of the top depth that the surface crosses, found by descending from the complete
    // depth: a cell is split when the surface crosses it or finer depths hold data inside it
    // (elsewhere the function is trilinear in the cell and takes its extremes at the corners).
    const int r0 = 1 << I.minDepth;
    const int rootCells = r0 * r0 * r0;
    // One list per thread, so cells can be appended without a lock.
    std::vector<std::vector<SurfaceCell>> found(I.threads);
#pragma omp parallel for num_threads(I.threads) schedule(dynamic, 16)
    for (int root = 0; root < rootCells; ++root) {
        std::vector<SurfaceCell>& out = found[omp_get_thread_num()];
        std::vector<std::array<int, 4>> stack;
        // Undoes root = (i · r0 + j) · r0 + k: with r0 = 32, root 1057 is the cell (1, 1, 1).
        stack.push_back({I.minDepth, root / (r0 * r0), (root / r0) % r0, root % r0});
        while (!stack.empty()) {
            const std::array<int, 4> cell = stack.back();
            stack.pop_back();
            const int d = cell[0];
            SurfaceCell sc{cell[1], cell[2], cell[3], {}};
            bool above = false, below = false;
            for (int c = 0; c < 8; ++c) {
                sc.v[c] = nodeValue(d, sc.i + (c & 1), sc.j + ((c >> 1) & 1), sc.k + ((c >> 2) & 1));
                (sc.v[c] > iso ? above : below) = true;
            }
            const bool crossed = above && below;
            // Cells are output at the top depth only, so all of them have the same size and their
            // faces match.
            if (d == top) {
                if (crossed)
                    out.push_back(sc);
                continue;
            }
            if (!crossed && !finerData(d + 1, sc.i, sc.j, sc.k))
                continue;
            for (int c = 0; c < 8; ++c)
                stack.push_back({d + 1, 2 * sc.i + (c & 1), 2 * sc.j + ((c >> 1) & 1), 2 * sc.k + ((c >> 2) & 1)});
        }
    }

    // Marching cubes, polygons traced on the cell faces so that neighbouring cells agree.
    std::unordered_map<std::uint64_t, int> edgePoints;
    const float h = 1.f / float(R);
    const auto toFrame = [&I](float x, float y, float z) {
        Point3D p;
        p[0] = x * I.side + I.corner[0];
        p[1] = y * I.side + I.corner[1];
        p[2] = z * I.side + I.corner[2];
        return p;
    };
    std::vector<CoredVertexIndex> polygon;
    for (const auto& list : found) {
        for (const SurfaceCell& cell : list) {
            bool in[8];
            // A value equal to iso counts as outside, as in the search above; both tests must
            // agree.
            for (int c = 0; c < 8; ++c)
                in[c] = cell.v[c] > iso;
            // Point of the local edge (lower corner, axis).
            int pointOf[24];
            const auto point = [&](int a, int b) {
                const int lower = std::min(a, b), upper = std::max(a, b);
                const int axis = axisOf(a, b);
                // Numbers the edge by its lower corner and axis: corners 5 and 7 give 5 · 3 + 1 =
                // 16.
                const int local = lower * 3 + axis;
                const int ni = cell.i + (lower & 1), nj = cell.j + ((lower >> 1) & 1), nk = cell.k + ((lower >> 2) & 1);
                // The same numbering over the whole grid, so all cells around an edge find one
                // point. With R = 4, node (1, 2, 3) and axis 1 give ((1 · 5 + 2) · 5 + 3) · 3 + 1
                // = 115.
                const std::uint64_t key =
                    ((std::uint64_t(ni) * std::uint64_t(R + 1) + std::uint64_t(nj)) * std::uint64_t(R + 1) +
                     std::uint64_t(nk)) * 3 + std::uint64_t(axis);
                auto it = edgePoints.find(key);
                if (it == edgePoints.end()) {
                    const float v0 = cell.v[lower], v1 = cell.v[upper];
                    // Always measured from the lower corner, whichever way the face is walked: iso
                    // 0.5 between 0.4 and 0.8 gives t = 0.25.
                    const float t = v1 != v0 ? std::max(0.f, std::min(1.f, (iso - v0) / (v1 - v0))) : 0.5f;
                    float q[3] = {float(ni) * h, float(nj) * h, float(nk) * h};
                    q[axis] += t * h;
                    mesh.inCorePoints.push_back(toFrame(q[0], q[1], q[2]));
                    it = edgePoints.emplace(key, static_cast<int>(mesh.inCorePoints.size()) - 1).first;
                }
                pointOf[local] = it->second;
                return local;
            };
            // Successor of each crossed edge on the iso-polygon. The two faces of the cell that
            // share an edge walk it in opposite directions, so it is an exit in one and an entry
            // in the other. Each crossed edge thus gets one successor and the links close into
            // loops.
            int next[24];
            std::fill(next, next + 24, -1);
            for (const auto& face : kCellFaces) {
                int crossing[4], exits[4];
                int n = 0;
                for (int e = 0; e < 4; ++e) {
                    const int a = face[e], b = face[(e + 1) % 4];
                    if (in[a] == in[b])
                        continue;
                    crossing[n] = point(a, b);
                    // 1 when the walk leaves the inside at this crossing, 0 when it enters. Around
                    // a face the two alternate, so there are 0, 2 or 4 crossings.
                    exits[n] = in[a] ? 1 : 0;
                    ++n;
                }
                if (n == 2) {
                    const int x = exits[0] ? crossing[0] : crossing[1];
                    const int e = exits[0] ? crossing[1] : crossing[0];
                    next[x] = e;
                } else if (n == 4) {
                    // Four crossings can be paired in two ways, and the mean of the corners
                    // decides. Values 0.9, 0.2, 0.9, 0.2 have mean 0.55: joined at iso 0.5, apart
                    // at 0.6. The cell across the face uses the same four values and so makes the
                    // same choice.
                    const float centre = 0.25f * (cell.v[face[0]] + cell.v[face[1]] + cell.v[face[2]] + cell.v[face[3]]);
                    const bool joined = centre > iso; // the inside corners connect through the centre
                    for (int q = 0; q < 4; ++q) {
                        if (!exits[q])
                            continue;
                        // Joined: an exit pairs with the following entry (cutting off an
                        // outside corner); otherwise with the preceding one.
                        const int partner = joined ? crossing[(q + 1) % 4] : crossing[(q + 3) % 4];
                        next[crossing[q]] = partner;
                    }
                }
            }
            bool used[24] = {false};
            // A cell can hold several separate loops; `used` keeps each from being traced again
            // from another of its edges.
            for (int startEdge = 0; startEdge < 24; ++startEdge) {
                if (next[startEdge] < 0 || used[startEdge])
                    continue;
                std::vector<int> loop;
                for (int e = startEdge; e >= 0 && !used[e]; e = next[e]) {
                    used[e] = true;
                    loop.push_back(pointOf[e]);
                }
                if (loop.size() < 3)
                    continue;
                // Traced this way the loop turns around the inside; reversed, its normal points
                // out of the shape.
                std::reverse(loop.begin(), loop.end());
                if (loop.size() == 3) {
                    polygon = {{loop[0], true}, {loop[1], true}, {loop[2], true}};
                    mesh.addPolygon(polygon);
                    continue;
                }
                Point3D centre;
                for (int index : loop)
                    for (int a = 0; a < 3; ++a)
                        centre[a] += mesh.inCorePoints[index][a] / float(loop.size());
                // The centre belongs to this polygon alone and goes to the out-of-core points,
                // while the edge points shared between cells are in-core. The flag beside each
                // index tells the two lists apart.
                const int middle = mesh.addOutOfCorePoint(centre);
                for (std::size_t q = 0; q < loop.size(); ++q) {
                    // One triangle per side, the last closing back to loop[0]: a loop of five
                    // corners gives five triangles.
                    polygon = {{middle, false}, {loop[q], true}, {loop[(q + 1) % loop.size()], true}};
                    mesh.addPolygon(polygon);
                }
            }
        }
    }
}

} // namespace poisson
} // namespace minipcl
