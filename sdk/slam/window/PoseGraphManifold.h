#pragma once

#include "slam/window/LocalParameterisations.h"

namespace bv {
namespace slam {

// The pose graph's rigid blocks: LocalParamSe3Analytic with its step x ⊞ δ = x·exp(δ) computed
// from one sine and cosine of θ/2 (θ = |φ|): 1 − cos θ = 2·sin²(θ/2), sin θ = 2·sin(θ/2)·cos(θ/2),
// and V·ρ = ρ + a·(φ × ρ) + b·(φ × (φ × ρ)) with a = (1 − cos θ)/θ², b = (θ − sin θ)/θ³, without
// forming V. The same map as the templated step up to rounding (closer to it than the templated
// step's own 1 − cos θ below 1e-2 rad); steps below the exponential's series threshold are the
// templated step's. The local windows keep the templated step, so that tracking stays as it was to
// the last bit; a pose graph's many candidate steps of long chains make the cheaper step pay.
class PoseGraphSe3Manifold final : public LocalParamSe3Analytic
{
public:
    bool Plus(const double* x, const double* delta, double* xPlusDelta) const override;
    // The same matrix as LocalParamSe3Analytic's, every entry written once: Ceres asks for it at
    // every state of every block, residual-only evaluations included.
    bool PlusJacobian(const double* x, double* jacobian) const override;
};

// One shared instance for all pose-graph problems (stateless; problems never own it).
PoseGraphSe3Manifold& poseGraphSe3Manifold();

} // namespace slam
} // namespace bv
