#pragma once

#include <Eigen/Core>

namespace bv {

// The right Jacobian of SO(3) at the rotation vector φ (radians), the map from a small change of
// φ to the rotation increment it causes on the right: Exp(φ + δ) ≈ Exp(φ)·Exp(Jr(φ)·δ).
// With θ = max(|φ|, 1e-8) and S = [φ]× (so that S·v = φ × v):
// Jr = I − ((1 − cos θ)/θ²)·S + ((θ − sin θ)/θ³)·S². The zero vector gives the identity.
Eigen::Matrix3d rightJacobianSo3(const Eigen::Vector3d& rotationVector);

} // namespace bv
