/*
 * Tabulates the inner products of the folded one-dimensional functions of a depth and finds, for a
 * fine node, the coarse nodes that feed it. Both halves go through the same fold, weights1D in the
 * table build and foldNode in the parent search, so tables and prolongation describe one basis at
 * the faces only while they are given the same dirichlet flag.
 */
#include "quadratic_b_spline.h"

#include <cstdlib>

namespace minipcl {
namespace poisson {

namespace {

// Three-point Gauss-Legendre rule on [0, 1]: exact for the degree-4 products of two quadratics.
constexpr double kGaussOffset = 0.3872983346207417; // √(3/5) / 2
constexpr double kGaussPoints[3] = {0.5 - kGaussOffset, 0.5, 0.5 + kGaussOffset};
constexpr double kGaussWeights[3] = {5.0 / 18.0, 8.0 / 18.0, 5.0 / 18.0};

// Two-scale coefficients of fine nodes 2p − 1 .. 2p + 2.
constexpr float kTwoScale[4] = {0.25f, 0.75f, 0.75f, 0.25f};

} // namespace

BSplineTables::BSplineTables(int depth, bool dirichlet) : resolution(1 << depth)
{
    const std::size_t size = std::size_t(resolution) * kOffsets;
    mass.assign(size, 0.f);
    stiffness.assign(size, 0.f);
    mixed.assign(size, 0.f);
    std::vector<double> m(size, 0.0), s(size, 0.0), x(size, 0.0);
    // Integrates cell by cell (the functions are quadratic on each cell), in cell units.
    for (int cell = 0; cell < resolution; ++cell) {
        for (int g = 0; g < 3; ++g) {
            const float at = (float(cell) + float(kGaussPoints[g])) / float(resolution);
            const Weights1D w = weights1D(at, resolution, dirichlet);
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b < 3; ++b) {
                    // In the cells at the faces a folded node fills two of the three slots, so
                    // several products land in one entry and add up to the product of the folded
                    // functions; hence += and not assignment.
                    const int offset = w.node[b] - w.node[a];
                    if (std::abs(offset) > 2)
                        continue;
                    const std::size_t at2 = std::size_t(w.node[a]) * kOffsets + std::size_t(offset + 2);
                    m[at2] += kGaussWeights[g] * w.value[a] * w.value[b];
                    s[at2] += kGaussWeights[g] * w.slope[a] * w.slope[b];
                    x[at2] += kGaussWeights[g] * w.slope[a] * w.value[b];
                }
        }
    }
    for (std::size_t i = 0; i < size; ++i) {
        mass[i] = float(m[i]);
        stiffness[i] = float(s[i]);
        mixed[i] = float(x[i]);
    }
}

ParentWeights parentWeights(int fine, int coarseResolution, bool dirichlet)
{
    ParentWeights result;
    const int fineResolution = 2 * coarseResolution;
    for (int p = (fine >> 1) - 1; p <= (fine >> 1) + 1; ++p) {
        if (p < 0 || p >= coarseResolution)
            continue;
        float weight = 0.f;
        // At fine node 0 under Dirichlet, p = 0 arrives twice: c = 0 folds −1 onto 0 with −0.25
        // and c = 1 adds 0.75, giving 0.5. Under Neumann the sum is 1.
        for (int c = 0; c < 4; ++c) {
            float sign;
            if (foldNode(2 * p - 1 + c, fineResolution, dirichlet, sign) == fine)
                weight += sign * kTwoScale[c];
        }
        if (weight != 0.f) {
            result.node[result.count] = p;
            result.weight[result.count] = weight;
            ++result.count;
        }
    }
    return result;
}

} // namespace poisson
} // namespace minipcl
