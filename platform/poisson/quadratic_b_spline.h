#pragma once

// The degree-2 (quadratic) B-spline basis of the octree reconstruction, in one dimension.
//
// Depth d splits [0, 1] into R = 2^d cells of width h = 1/R; the function of node i is
// B((x − (i + ½) h) / h), centred on cell i, where
//     B(t) = ¾ − t²            for |t| ≤ ½
//            ½ (3/2 − |t|)²     for ½ ≤ |t| ≤ 3/2, and 0 beyond.
// The basis is reflected at the faces of the cube: a function that would reach past a face is
// folded back onto the node it mirrors, with odd symmetry for the Dirichlet boundary (the sum
// is 0 on the face) and even symmetry for the Neumann boundary (its derivative is 0 there).
// The three-dimensional functions are tensor products.
//
// Two-scale relation: the function of node p at depth d is
//     ¼ F(2p − 1) + ¾ F(2p) + ¾ F(2p + 1) + ¼ F(2p + 2)
// over the functions of depth d + 1, folded in the same way, so a coarse function is exactly a
// combination of finer ones (prolongation), and an inner product with a coarse function is the
// same combination of inner products with the finer ones (restriction).

#include <cmath>
#include <vector>

namespace minipcl {
namespace poisson {

// Value and derivative (per unit of t) of B at t.
inline float quadraticB(float t)
{
    const float a = std::fabs(t);
    if (a <= 0.5f)
        return 0.75f - a * a;
    if (a <= 1.5f)
        return 0.5f * (1.5f - a) * (1.5f - a);
    return 0.f;
}

inline float quadraticBDerivative(float t)
{
    const float a = std::fabs(t);
    if (a <= 0.5f)
        return -2.f * t;
    if (a <= 1.5f)
        return t > 0 ? -(1.5f - a) : (1.5f - a);
    return 0.f;
}

// Folds a node index that lies one or two cells past a face back into [0, R): returns the
// node it mirrors and the sign of its contribution.
inline int foldNode(int k, int resolution, bool dirichlet, float& sign)
{
    sign = 1.f;
    if (k < 0) {
        sign = dirichlet ? -1.f : 1.f;
        return -1 - k;
    }
    if (k >= resolution) {
        sign = dirichlet ? -1.f : 1.f;
        return 2 * resolution - 1 - k;
    }
    return k;
}

// The (up to) three folded functions of one depth that are not 0 at a coordinate: their nodes,
// values and derivatives (per cell width). A node may appear twice near a face; every consumer
// sums, which is what the fold means.
struct Weights1D
{
    int node[3];
    float value[3];
    float slope[3];
};

inline Weights1D weights1D(float x, int resolution, bool dirichlet)
{
    const float f = x * float(resolution);
    int cell = static_cast<int>(std::floor(f));
    cell = cell < 0 ? 0 : cell >= resolution ? resolution - 1 : cell;
    Weights1D w;
    for (int n = 0; n < 3; ++n) {
        const int raw = cell - 1 + n;
        const float t = f - (float(raw) + 0.5f);
        float sign;
        w.node[n] = foldNode(raw, resolution, dirichlet, sign);
        w.value[n] = sign * quadraticB(t);
        w.slope[n] = sign * quadraticBDerivative(t);
    }
    return w;
}

// Inner products of the folded functions of one depth, per cell width (multiply by h for
// values, divide by h for derivatives): for node i and offset o = j − i in −2 .. 2,
//     mass[i][o] = ∫ F_i F_j,   stiffness[i][o] = ∫ F_i' F_j',   mixed[i][o] = ∫ F_i' F_j.
struct BSplineTables
{
    static constexpr int kOffsets = 5;

    int resolution = 0;
    std::vector<float> mass, stiffness, mixed; // resolution × kOffsets

    BSplineTables() = default;
    BSplineTables(int depth, bool dirichlet);

    const float* massRow(int i) const { return &mass[std::size_t(i) * kOffsets]; }
    const float* stiffnessRow(int i) const { return &stiffness[std::size_t(i) * kOffsets]; }
    const float* mixedRow(int i) const { return &mixed[std::size_t(i) * kOffsets]; }
};

// Coarse nodes whose folded function has a part along fine node f (depth d + 1), with that
// part's weight: at most three.
struct ParentWeights
{
    int count = 0;
    int node[3];
    float weight[3];
};

ParentWeights parentWeights(int fine, int coarseResolution, bool dirichlet);

} // namespace poisson
} // namespace minipcl
