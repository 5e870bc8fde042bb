// Marching cubes over the leaves of the octree reconstruction's tree.
//
// Every leaf traces the iso-curve on its six faces and joins the pieces into closed loops. A face
// that a finer leaf shares is traced on the finer leaf's subdivision of it, and an edge shared
// with finer leaves (across a face or an edge) is split where they split it; an iso-point is
// identified by the finest piece of edge it lies on. Both leaves beside a face therefore trace
// the same curve on it and the surface has no cracks. Where a face's boundary changes sign four
// times or more, the value at its centre decides which pieces join.

#include "octree_levels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

namespace minipcl {
namespace poisson {

namespace {

// The faces of a cell, corners counter-clockwise seen from outside (corner c has the offsets
// c & 1, (c >> 1) & 1, (c >> 2) & 1 along x, y, z), with their normal axis and side.
constexpr int kCellFaces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
constexpr int kFaceAxis[6] = {0, 0, 1, 1, 2, 2};
constexpr int kFaceSide[6] = {0, 1, 0, 1, 0, 1};

// Corner values a thread keeps (the neighbouring leaves it meets next share corners).
constexpr std::size_t kValueCacheSize = std::size_t(1) << 16;

// Levels with fewer nodes are traced on one thread.
constexpr int kParallelLeaves = 1 << 14;
// Leaves a thread takes at a time.
constexpr int kLeafChunk = 1024;

using Corner = std::array<int, 3>; // position in units of the deepest depth's cells

// Where along a piece of edge (0 at its lower end, 1 at its upper end) χ crosses the iso-value,
// from χ at both ends and at the middle: χ is quadratic along an edge between the knots of its
// B-splines, so the root of the parabola through the three values is taken, the one nearest
// the straight-line estimate when there are two; the straight line when no root lies on the
// piece.
float rootAlongPiece(float v0, float vm, float v1, float iso)
{
    const float linear = v1 != v0 ? std::max(0.f, std::min(1.f, (iso - v0) / (v1 - v0))) : 0.5f;
    // p(t) = v0 + b t + a t², through (0, v0), (½, vm), (1, v1).
    const double a = 2.0 * v0 - 4.0 * vm + 2.0 * v1, b = -3.0 * v0 + 4.0 * vm - v1, c = double(v0) - iso;
    double roots[2];
    int count = 0;
    if (std::fabs(a) < 1e-12 * (std::fabs(b) + std::fabs(c)) || a == 0.0) {
        if (b != 0.0)
            roots[count++] = -c / b;
    } else {
        const double discriminant = b * b - 4.0 * a * c;
        if (discriminant >= 0) {
            // The stable form of the two roots.
            const double q = -0.5 * (b + std::copysign(std::sqrt(discriminant), b));
            roots[count++] = q / a;
            if (q != 0.0)
                roots[count++] = c / q;
        }
    }
    float best = linear;
    double distance = 2.0;
    for (int r = 0; r < count; ++r)
        if (roots[r] >= 0.0 && roots[r] <= 1.0 && std::fabs(roots[r] - linear) < distance) {
            distance = std::fabs(roots[r] - linear);
            best = float(roots[r]);
        }
    return best;
}

std::uint64_t pieceKey(const Corner& lower, int axis)
{
    return (std::uint64_t(lower[0]) << 38) | (std::uint64_t(lower[1]) << 21) | (std::uint64_t(lower[2]) << 4) |
           std::uint64_t(axis);
}

struct IsoPoint
{
    std::uint64_t key;
    float position[3]; // unit cube
};

// Loops of one thread: sizes and their points.
struct LoopList
{
    std::vector<int> sizes;
    std::vector<IsoPoint> points;
};

class LeafTracer
{
public:
    LeafTracer(const OctreeReconstruction::Impl& impl, float iso) : I(impl), m_iso(iso), m_top(impl.deepest) {}

    float value(const Corner& c)
    {
        const std::uint64_t key = pieceKey(c, 3);
        const auto found = m_values.find(key);
        if (found != m_values.end())
            return found->second;
        const float scale = 1.f / float(1 << m_top);
        const float v = I.evaluate(float(c[0]) * scale, float(c[1]) * scale, float(c[2]) * scale);
        if (m_values.size() > kValueCacheSize)
            m_values.clear();
        m_values.emplace(key, v);
        return v;
    }

    // Whether the tree node at depth d containing the cell (i, j, k) is split.
    bool split(int d, int i, int j, int k) const
    {
        if (d < I.baseDepth || d >= I.deepest)
            return false;
        const OctreeLevel& level = I.level(d);
        const int node = level.find(i, j, k);
        return node >= 0 && level.inTree[std::size_t(node)] && I.refined(d, i, j, k);
    }

    // The points along the edge from `a` to `b` (a cell edge of depth d), `a` included and `b`
    // not, at the finest subdivision any leaf around the edge makes.
    void edgePoints(int d, const Corner& a, const Corner& b, std::vector<Corner>& out)
    {
        int axis = 0;
        for (int e = 0; e < 3; ++e)
            if (a[e] != b[e])
                axis = e;
        const bool forward = b[axis] > a[axis];
        const Corner& lower = forward ? a : b;
        const std::size_t start = out.size();
        splitEdge(d, lower, axis, out);
        if (!forward) {
            // Collected from the lower end: turn round, starting at `a` (the upper end).
            std::reverse(out.begin() + std::ptrdiff_t(start), out.end());
            out.insert(out.begin() + std::ptrdiff_t(start), a);
            out.pop_back(); // the lower end belongs to the next edge
        }
    }

    void splitEdge(int d, const Corner& lower, int axis, std::vector<Corner>& out)
    {
        const int side = 1 << (m_top - d);
        bool divided = false;
        if (d < m_top) {
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            int c[3];
            c[axis] = lower[axis] / side;
            for (int du = 0; du < 2 && !divided; ++du)
                for (int dv = 0; dv < 2 && !divided; ++dv) {
                    c[u] = lower[u] / side - du;
                    c[v] = lower[v] / side - dv;
                    divided = split(d, c[0], c[1], c[2]);
                }
        }
        if (!divided) {
            out.push_back(lower);
            return;
        }
        Corner middle = lower;
        middle[axis] += side / 2;
        splitEdge(d + 1, lower, axis, out);
        splitEdge(d + 1, middle, axis, out);
    }

    // Traces one face of depth d (corners counter-clockwise seen from the leaf's outside; the
    // face's normal axis and whether the outside lies towards higher coordinates).
    void traceFace(int d, const std::array<Corner, 4>& corners, int axis, bool outward)
    {
        const int side = 1 << (m_top - d);
        if (d < m_top) {
            int c[3];
            for (int e = 0; e < 3; ++e)
                c[e] = std::min({corners[0][e], corners[1][e], corners[2][e], corners[3][e]}) / side;
            if (!outward)
                c[axis] -= 1;
            if (split(d, c[0], c[1], c[2])) {
                Corner mid[4], centre;
                for (int q = 0; q < 4; ++q)
                    for (int e = 0; e < 3; ++e)
                        mid[q][e] = (corners[q][e] + corners[(q + 1) % 4][e]) / 2;
                for (int e = 0; e < 3; ++e)
                    centre[e] = (corners[0][e] + corners[2][e]) / 2;
                traceFace(d + 1, {corners[0], mid[0], centre, mid[3]}, axis, outward);
                traceFace(d + 1, {mid[0], corners[1], mid[1], centre}, axis, outward);
                traceFace(d + 1, {centre, mid[1], corners[2], mid[2]}, axis, outward);
                traceFace(d + 1, {mid[3], centre, mid[2], corners[3]}, axis, outward);
                return;
            }
        }
        m_ring.clear();
        for (int q = 0; q < 4; ++q)
            edgePoints(d, corners[q], corners[(q + 1) % 4], m_ring);
        const int n = static_cast<int>(m_ring.size());
        m_inside.resize(std::size_t(n));
        m_values2.resize(std::size_t(n));
        for (int q = 0; q < n; ++q) {
            m_values2[std::size_t(q)] = value(m_ring[std::size_t(q)]);
            m_inside[std::size_t(q)] = m_values2[std::size_t(q)] > m_iso;
        }
        m_crossings.clear();
        for (int q = 0; q < n; ++q) {
            const int r = (q + 1) % n;
            if (m_inside[std::size_t(q)] == m_inside[std::size_t(r)])
                continue;
            m_crossings.push_back({crossing(m_ring[std::size_t(q)], m_ring[std::size_t(r)], m_values2[std::size_t(q)],
                                            m_values2[std::size_t(r)]),
                                   m_inside[std::size_t(q)] ? 1 : 0});
        }
        const int count = static_cast<int>(m_crossings.size());
        if (count < 2)
            return;
        bool joined = false;
        if (count > 2) {
            const float scale = 1.f / float(1 << m_top);
            float centre[3];
            for (int e = 0; e < 3; ++e)
                centre[e] = 0.5f * float(corners[0][e] + corners[2][e]) * scale;
            joined = I.evaluate(centre[0], centre[1], centre[2]) > m_iso;
        }
        for (int q = 0; q < count; ++q) {
            if (!m_crossings[std::size_t(q)].second)
                continue;
            const int partner = joined ? (q + 1) % count : (q + count - 1) % count;
            m_next.emplace_back(m_crossings[std::size_t(q)].first, m_crossings[std::size_t(partner)].first);
        }
    }

    // Traces the leaf of depth d at (i, j, k) and appends its loops.
    void traceLeaf(int d, int i, int j, int k, LoopList& out)
    {
        m_next.clear();
        m_points.clear();
        const int side = 1 << (m_top - d);
        Corner cell[8];
        for (int c = 0; c < 8; ++c)
            cell[c] = {(i + (c & 1)) * side, (j + ((c >> 1) & 1)) * side, (k + ((c >> 2) & 1)) * side};
        for (int f = 0; f < 6; ++f)
            traceFace(d, {cell[kCellFaces[f][0]], cell[kCellFaces[f][1]], cell[kCellFaces[f][2]], cell[kCellFaces[f][3]]},
                      kFaceAxis[f], kFaceSide[f] == 1);
        // Join the pieces into loops.
        std::vector<char> used(m_next.size(), 0);
        for (std::size_t s = 0; s < m_next.size(); ++s) {
            if (used[s])
                continue;
            m_loop.clear();
            std::size_t at = s;
            bool closed = false;
            while (true) {
                used[at] = 1;
                m_loop.push_back(m_next[at].first);
                const std::uint64_t target = m_next[at].second;
                if (target == m_next[s].first) {
                    closed = true;
                    break;
                }
                std::size_t found = m_next.size();
                for (std::size_t t = 0; t < m_next.size(); ++t)
                    if (!used[t] && m_next[t].first == target) {
                        found = t;
                        break;
                    }
                if (found == m_next.size())
                    break;
                at = found;
            }
            if (!closed || m_loop.size() < 3)
                continue;
            out.sizes.push_back(static_cast<int>(m_loop.size()));
            for (std::uint64_t key : m_loop)
                out.points.push_back(m_points.at(key));
        }
    }

private:
    std::uint64_t crossing(const Corner& a, const Corner& b, float va, float vb)
    {
        int axis = 0;
        for (int e = 0; e < 3; ++e)
            if (a[e] != b[e])
                axis = e;
        const bool aLower = a[axis] < b[axis];
        const Corner& lower = aLower ? a : b;
        const std::uint64_t key = pieceKey(lower, axis);
        if (m_points.find(key) == m_points.end()) {
            // Computed from the lower end, so both leaves beside the piece agree bit for bit.
            const float vl = aLower ? va : vb, vu = aLower ? vb : va;
            const Corner& upper = aLower ? b : a;
            const float scale = 1.f / float(1 << m_top);
            float middle[3];
            for (int e = 0; e < 3; ++e)
                middle[e] = float(lower[e]) * scale;
            middle[axis] += 0.5f * float(upper[axis] - lower[axis]) * scale;
            const float t = rootAlongPiece(vl, I.evaluate(middle[0], middle[1], middle[2]), vu, m_iso);
            IsoPoint p;
            p.key = key;
            for (int e = 0; e < 3; ++e)
                p.position[e] = float(lower[e]) * scale;
            p.position[axis] += t * float(upper[axis] - lower[axis]) * scale;
            m_points.emplace(key, p);
        }
        return key;
    }

    const OctreeReconstruction::Impl& I;
    float m_iso;
    int m_top;
    std::unordered_map<std::uint64_t, float> m_values;
    std::unordered_map<std::uint64_t, IsoPoint> m_points;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_next;
    std::vector<Corner> m_ring;
    std::vector<char> m_inside;
    std::vector<float> m_values2;
    std::vector<std::pair<std::uint64_t, int>> m_crossings;
    std::vector<std::uint64_t> m_loop;
};

} // namespace

void OctreeReconstruction::extract(float iso, CoredMeshData& mesh) const
{
    const Impl& I = *m;
    if (!I.solved || I.samples.empty() || I.levels.empty())
        return;
    const int top = I.deepest;
    // Loops per fixed chunk of leaves, so that the output's order does not depend on the threads.
    std::vector<LoopList> found;
    for (int d = I.minDepth; d <= top; ++d) {
        const OctreeLevel& level = I.level(d);
        const int count = level.size();
        const int side = 1 << (top - d);
        const int chunks = (count + kLeafChunk - 1) / kLeafChunk;
        const std::size_t first = found.size();
        found.resize(first + std::size_t(chunks));
#pragma omp parallel num_threads(I.threads) if(count > kParallelLeaves)
        {
            LeafTracer tracer(I, iso);
#pragma omp for schedule(dynamic, 1)
            for (int chunk = 0; chunk < chunks; ++chunk) {
                LoopList& out = found[first + std::size_t(chunk)];
                const int end = std::min(count, (chunk + 1) * kLeafChunk);
                for (int n = chunk * kLeafChunk; n < end; ++n) {
                    if (!level.inTree[std::size_t(n)])
                        continue;
                    int i, j, k;
                    unpackNodeKey(level.keys[std::size_t(n)], i, j, k);
                    if (I.refined(d, i, j, k))
                        continue;
                    // A leaf with all corners on one side and no finer neighbour holds no surface.
                    if (!level.nearRefined[std::size_t(n)]) {
                        bool above = false, below = false;
                        for (int c = 0; c < 8; ++c) {
                            const Corner corner = {(i + (c & 1)) * side, (j + ((c >> 1) & 1)) * side,
                                                   (k + ((c >> 2) & 1)) * side};
                            (tracer.value(corner) > iso ? above : below) = true;
                        }
                        if (!(above && below))
                            continue;
                    }
                    tracer.traceLeaf(d, i, j, k, out);
                }
            }
        }
    }

    // One in-core point per piece of edge, in key order.
    std::vector<IsoPoint> points;
    for (const LoopList& list : found)
        points.insert(points.end(), list.points.begin(), list.points.end());
    std::sort(points.begin(), points.end(), [](const IsoPoint& a, const IsoPoint& b) { return a.key < b.key; });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const IsoPoint& a, const IsoPoint& b) { return a.key == b.key; }),
                 points.end());
    const auto toFrame = [&I](const float* q) {
        Point3D p;
        for (int e = 0; e < 3; ++e)
            p[e] = q[e] * I.side + I.corner[e];
        return p;
    };
    const std::size_t base = mesh.inCorePoints.size();
    mesh.inCorePoints.reserve(base + points.size());
    for (const IsoPoint& p : points)
        mesh.inCorePoints.push_back(toFrame(p.position));
    const auto indexOf = [&points, base](std::uint64_t key) {
        const auto at = std::lower_bound(points.begin(), points.end(), key,
                                         [](const IsoPoint& p, std::uint64_t k) { return p.key < k; });
        return static_cast<int>(base + std::size_t(at - points.begin()));
    };

    std::vector<CoredVertexIndex> polygon;
    std::vector<int> loop;
    for (const LoopList& list : found) {
        std::size_t at = 0;
        for (int size : list.sizes) {
            loop.clear();
            // Traced this way a loop turns around the inside; reversed, its normal points out.
            for (int q = size - 1; q >= 0; --q)
                loop.push_back(indexOf(list.points[at + std::size_t(q)].key));
            if (size == 3) {
                polygon = {{loop[0], true}, {loop[1], true}, {loop[2], true}};
                mesh.addPolygon(polygon);
            } else {
                float centre[3] = {0, 0, 0};
                for (int q = 0; q < size; ++q)
                    for (int e = 0; e < 3; ++e)
                        centre[e] += list.points[at + std::size_t(q)].position[e] / float(size);
                const int middle = mesh.addOutOfCorePoint(toFrame(centre));
                for (int q = 0; q < size; ++q) {
                    polygon = {{middle, false}, {loop[std::size_t(q)], true}, {loop[std::size_t((q + 1) % size)], true}};
                    mesh.addPolygon(polygon);
                }
            }
            at += std::size_t(size);
        }
    }
}

} // namespace poisson
} // namespace minipcl
