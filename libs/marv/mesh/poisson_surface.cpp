/*
 * Reconstructs a surface from oriented points on a dense cubic grid. The normals are spread over
 * the grid nodes, their divergence becomes the right-hand side of a linear system, and conjugate
 * gradients solve it for chi without storing a matrix. Because chi follows the outward normals, it
 * grows from inside to outside, and the extractor relies on this to orient its triangles. The
 * level is the mean of chi at the input points, so it can only be taken after the solve, and
 * extraction comes last.
 */
#include "poisson_surface.h"

#include <ntk/mesh/mesh.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <unordered_map>

namespace marv {

namespace {

// Regular grid of nodes: node (i, j, k) at origin + h·(i, j, k), stored x fastest.
struct Grid
{
    int n = 0;
    double h = 1;
    cv::Point3d origin;

    // With n = 64, node (1, 2, 3) has index 1 + 64 * (2 + 64 * 3) = 12417; the extractor's
    // position() reverses this.
    size_t index(int i, int j, int k) const { return size_t(i) + size_t(n) * (size_t(j) + size_t(n) * size_t(k)); }
    size_t size() const { return size_t(n) * size_t(n) * size_t(n); }
    bool onBorder(int i, int j, int k) const
    {
        return i == 0 || j == 0 || k == 0 || i == n - 1 || j == n - 1 || k == n - 1;
    }
};

// Neighbours used by the 7-point stencil.
constexpr int kOffsets[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};

// Small diagonal term that makes the Neumann system (singular: chi is known up to a constant)
// positive definite.
constexpr double kNeumannScreening = 1e-4;

// Trilinear corner weights of point p: base node and the eight weights in corner-bit order
// (bit 0: +x, bit 1: +y, bit 2: +z).
bool trilinear(const Grid& g, const cv::Point3f& p, int base[3], double w[8])
{
    const double q[3] = {(p.x - g.origin.x) / g.h, (p.y - g.origin.y) / g.h, (p.z - g.origin.z) / g.h};
    double f[3];
    for (int a = 0; a < 3; ++a) {
        // Written as a negated range test so that a NaN coordinate is rejected as well.
        if (!(q[a] >= 0.0 && q[a] <= double(g.n - 1)))
            return false;
        // A point on the upper border belongs to the last cell: with n = 64, q = 63 gives base 62
        // and fraction 1, so base + 1 stays a valid node.
        base[a] = std::min(int(q[a]), g.n - 2);
        f[a] = q[a] - base[a];
    }
    // The eight weights sum to 1. Fractions (0.25, 0, 0) give 0.75 to corner 0, 0.25 to corner 1
    // and nothing to the rest.
    for (int c = 0; c < 8; ++c)
        w[c] = ((c & 1) ? f[0] : 1 - f[0]) * ((c & 2) ? f[1] : 1 - f[1]) * ((c & 4) ? f[2] : 1 - f[2]);
    return true;
}

// y = A·x, A = -h²·laplacian with the chosen boundary (Dirichlet: border nodes fixed at 0;
// Neumann: mirrored neighbours, so a border node couples only to the nodes that exist).
void applyOperator(const Grid& g, bool dirichlet, const std::vector<double>& x, std::vector<double>& y)
{
    for (int k = 0; k < g.n; ++k)
        for (int j = 0; j < g.n; ++j)
            for (int i = 0; i < g.n; ++i) {
                const size_t id = g.index(i, j, k);
                // A border row is the identity. With a zero right-hand side and a zero start, the
                // border therefore stays at 0 through all iterations.
                if (dirichlet && g.onBorder(i, j, k)) {
                    y[id] = x[id];
                    continue;
                }
                double sum = 0;
                int degree = 0;
                for (const auto& o : kOffsets) {
                    const int a = i + o[0], b = j + o[1], c = k + o[2];
                    if (a < 0 || b < 0 || c < 0 || a >= g.n || b >= g.n || c >= g.n)
                        continue;
                    ++degree;
                    // Leaving out a border neighbour changes no value, since it is 0, but it keeps
                    // the matrix symmetric, which conjugate gradients require.
                    if (!(dirichlet && g.onBorder(a, b, c)))
                        sum += x[g.index(a, b, c)];
                }
                // A Dirichlet interior node has all six neighbours. Under Neumann a grid corner
                // has three, so its diagonal is 3.0001, and a constant x yields 1e-4 times x
                // instead of 0.
                y[id] = (dirichlet ? 6.0 : degree + kNeumannScreening) * x[id] - sum;
            }
}

double dot(const std::vector<double>& a, const std::vector<double>& b)
{
    double s = 0;
    for (size_t i = 0; i < a.size(); ++i)
        s += a[i] * b[i];
    return s;
}

// Conjugate gradients from x = 0.
void solve(const Grid& g, bool dirichlet, const std::vector<double>& b, const PoissonOptions& options,
           std::vector<double>& x)
{
    x.assign(b.size(), 0.0);
    std::vector<double> r = b, p = b, q(b.size());
    double rr = dot(r, r);
    // Squared norms are compared, so the tolerance is squared too: 1e-6 means that rr must fall to
    // 1e-12 of its start. If b is all zero the loop never runs, which avoids 0 / 0 in alpha.
    const double stop = options.tolerance * options.tolerance * std::max(rr, 1e-300);
    for (int it = 0; it < options.maxIterations && rr > stop; ++it) {
        applyOperator(g, dirichlet, p, q);
        // The denominator is positive for a nonzero p only because the operator is positive
        // definite.
        const double alpha = rr / dot(p, q);
        for (size_t i = 0; i < x.size(); ++i) {
            x[i] += alpha * p[i];
            // The residual is updated from q rather than recomputed as b - A·x, which saves a
            // second operator pass per iteration.
            r[i] -= alpha * q[i];
        }
        const double next = dot(r, r);
        const double beta = next / rr;
        rr = next;
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = r[i] + beta * p[i];
    }
}

// Marching tetrahedra over the grid cells at level `iso`; "inside" is chi < iso. Triangles face
// the outside (growing chi).
class TetrahedraExtractor
{
public:
    TetrahedraExtractor(const Grid& g, const std::vector<double>& chi, double iso, ntk::Mesh& mesh)
        : m_g(g), m_chi(chi), m_iso(iso), m_mesh(mesh)
    {
    }

    void run()
    {
        // Six tetrahedra around the cell diagonal 0-7 (corner bits: x = 1, y = 2, z = 4); every
        // cell splits its faces along the same diagonals, so neighbouring cells match.
        static const int kTets[6][4] = {{0, 1, 3, 7}, {0, 3, 2, 7}, {0, 2, 6, 7},
                                        {0, 6, 4, 7}, {0, 4, 5, 7}, {0, 5, 1, 7}};
        for (int k = 0; k + 1 < m_g.n; ++k)
            for (int j = 0; j + 1 < m_g.n; ++j)
                for (int i = 0; i + 1 < m_g.n; ++i) {
                    size_t corner[8];
                    for (int c = 0; c < 8; ++c)
                        corner[c] = m_g.index(i + (c & 1), j + ((c >> 1) & 1), k + ((c >> 2) & 1));
                    for (const auto& t : kTets)
                        tetrahedron({corner[t[0]], corner[t[1]], corner[t[2]], corner[t[3]]});
                }
    }

private:
    cv::Point3f position(size_t node) const
    {
        const size_t n = size_t(m_g.n);
        return cv::Point3f(float(m_g.origin.x + m_g.h * double(node % n)),
                           float(m_g.origin.y + m_g.h * double((node / n) % n)),
                           float(m_g.origin.z + m_g.h * double(node / (n * n))));
    }

    int edgeVertex(size_t a, size_t b)
    {
        // The smaller node goes into the upper half, so edge 5-9 and edge 9-5 find the same entry
        // and neighbouring tetrahedra share one vertex.
        const uint64_t key = (uint64_t(std::min(a, b)) << 32) | uint64_t(std::max(a, b));
        const auto found = m_edges.find(key);
        if (found != m_edges.end())
            return found->second;
        // The ends lie on opposite sides of the level, so the denominator is not zero: chi -1 and
        // 3 at level 0 give t = 0.25. Clamping keeps the vertex off the nodes; otherwise a node
        // exactly at the level would collapse several edge vertices into one point and leave
        // triangles without area.
        const double t = std::max(0.001, std::min(0.999, (m_iso - m_chi[a]) / (m_chi[b] - m_chi[a])));
        const cv::Point3f pa = position(a), pb = position(b);
        m_mesh.vertices.push_back(pa + (pb - pa) * float(t));
        const int id = int(m_mesh.vertices.size()) - 1;
        m_edges.emplace(key, id);
        return id;
    }

    void triangle(int a, int b, int c, const cv::Point3f& outward)
    {
        const cv::Point3f& pa = m_mesh.vertices[size_t(a)];
        const cv::Point3f normal = (m_mesh.vertices[size_t(b)] - pa).cross(m_mesh.vertices[size_t(c)] - pa);
        ntk::Face face;
        face.indices[0] = a;
        // If the normal of a, b, c points inwards, b and c are swapped, so callers need not care
        // about corner order.
        face.indices[1] = normal.dot(outward) >= 0 ? b : c;
        face.indices[2] = normal.dot(outward) >= 0 ? c : b;
        m_mesh.faces.push_back(face);
    }

    void tetrahedron(const std::array<size_t, 4>& v)
    {
        size_t in[4], out[4];
        int nIn = 0, nOut = 0;
        for (size_t node : v) {
            if (m_chi[node] < m_iso)
                in[nIn++] = node;
            else
                out[nOut++] = node;
        }
        // A tetrahedron wholly on one side does not meet the surface.
        if (nIn == 0 || nOut == 0)
            return;
        cv::Point3f inCentre(0, 0, 0), outCentre(0, 0, 0);
        for (int i = 0; i < nIn; ++i)
            inCentre += position(in[i]) * (1.0f / float(nIn));
        for (int i = 0; i < nOut; ++i)
            outCentre += position(out[i]) * (1.0f / float(nOut));
        // Pointing from the centre of the inside nodes to that of the outside nodes, this gives
        // the side the triangles must face.
        const cv::Point3f outward = outCentre - inCentre;
        // One node cut off from three crosses exactly three edges, hence one triangle.
        if (nIn == 1 || nOut == 1) {
            const size_t lone = nIn == 1 ? in[0] : out[0];
            const size_t* others = nIn == 1 ? out : in;
            triangle(edgeVertex(lone, others[0]), edgeVertex(lone, others[1]), edgeVertex(lone, others[2]), outward);
            return;
        }
        // Two against two crosses four edges. Consecutive points in a, b, c, d share a tetrahedron
        // node, so the order runs around the quadrilateral and the diagonal a-c splits it into two
        // triangles that do not overlap.
        const int a = edgeVertex(in[0], out[0]), b = edgeVertex(in[0], out[1]);
        const int c = edgeVertex(in[1], out[1]), d = edgeVertex(in[1], out[0]);
        triangle(a, b, c, outward);
        triangle(a, c, d, outward);
    }

    // Grid, chi and mesh are held by reference and must outlive the extractor.
    const Grid& m_g;
    const std::vector<double>& m_chi;
    double m_iso;
    ntk::Mesh& m_mesh;
    std::unordered_map<uint64_t, int> m_edges;
};

} // namespace

bool reconstructPoissonSurface(const std::vector<cv::Point3f>& points,
                               const std::vector<cv::Point3f>& normals,
                               const PoissonOptions& options, ntk::Mesh& mesh)
{
    // Three nodes per axis is the least that leaves a node inside the border.
    if (points.size() < size_t(kPoissonMinPoints) || normals.size() != points.size() || options.resolution < 3)
        return false;

    cv::Point3f low = points[0], high = points[0];
    for (const cv::Point3f& p : points) {
        low = cv::Point3f(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
        high = cv::Point3f(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
    }
    const double extent = std::max({double(high.x - low.x), double(high.y - low.y), double(high.z - low.z)});
    // Coinciding points would give a node spacing of 0, by which trilinear() divides.
    if (!(extent > 0.0))
        return false;

    Grid g;
    g.n = options.resolution;
    // An extent of 1 with margin 0.1 gives a side of 1.2, and 64 nodes span it in 63 steps.
    const double side = extent * (1.0 + 2.0 * double(options.margin));
    g.h = side / double(g.n - 1);
    const cv::Point3d centre((double(low.x) + high.x) / 2, (double(low.y) + high.y) / 2, (double(low.z) + high.z) / 2);
    g.origin = centre - cv::Point3d(side / 2, side / 2, side / 2);

    // Splat the normals into V, then b = -h²·div(V) by central differences (one-sided at the
    // border).
    std::vector<double> field[3];
    for (auto& f : field)
        f.assign(g.size(), 0.0);
    for (size_t p = 0; p < points.size(); ++p) {
        int base[3];
        double w[8];
        if (!trilinear(g, points[p], base, w))
            continue;
        const double n[3] = {normals[p].x, normals[p].y, normals[p].z};
        for (int c = 0; c < 8; ++c) {
            const size_t id = g.index(base[0] + (c & 1), base[1] + ((c >> 1) & 1), base[2] + ((c >> 2) & 1));
            for (int a = 0; a < 3; ++a)
                field[a][id] += w[c] * n[a];
        }
    }
    std::vector<double> b(g.size(), 0.0);
    for (int k = 0; k < g.n; ++k)
        for (int j = 0; j < g.n; ++j)
            for (int i = 0; i < g.n; ++i) {
                const int at[3] = {i, j, k};
                double div = 0;
                for (int a = 0; a < 3; ++a) {
                    int lo[3] = {i, j, k}, hi[3] = {i, j, k};
                    lo[a] = std::max(0, at[a] - 1);
                    hi[a] = std::min(g.n - 1, at[a] + 1);
                    // The divisor counts grid steps, 2 inside and 1 at the border, so div is h
                    // times the divergence; the factor g.h below supplies the second h.
                    div += (field[a][g.index(hi[0], hi[1], hi[2])] - field[a][g.index(lo[0], lo[1], lo[2])])
                           / double(hi[a] - lo[a]);
                }
                b[g.index(i, j, k)] = (options.closedBoundary && g.onBorder(i, j, k)) ? 0.0 : -div * g.h;
            }

    std::vector<double> chi;
    solve(g, options.closedBoundary, b, options, chi);

    double iso = 0;
    int counted = 0;
    for (const cv::Point3f& p : points) {
        int base[3];
        double w[8];
        if (!trilinear(g, p, base, w))
            continue;
        // As the weights sum to 1, each point adds its interpolated chi once.
        for (int c = 0; c < 8; ++c)
            iso += w[c] * chi[g.index(base[0] + (c & 1), base[1] + ((c >> 1) & 1), base[2] + ((c >> 2) & 1))];
        ++counted;
    }
    iso /= std::max(1, counted);

    // The points and normals are no longer read from here on, and every failing return lies above,
    // so the mesh can now be overwritten.
    mesh.clear();
    TetrahedraExtractor(g, chi, iso, mesh).run();
    mesh.computeVertexNormals();
    return true;
}

} // namespace marv
