#pragma once

#include <KV/Intrinsics.h>

#include <Eigen/Core>

// Candidate motions of the second camera relative to the first from a two-view matrix, with the
// conventions of TwoViewMatrices.h (E = [t]ₓ·R, x₂ ~ H·x₁). Choosing among the candidates (by
// triangulating points in front of both cameras) is the caller's part.

namespace bv {

// A rotation and a unit translation direction.
struct MotionHypothesis {
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
};

constexpr int kHomographyHypothesisCount = 8;
// Singular-value ratios below this make a homography degenerate for decomposition.
constexpr double kHomographyMinSingularRatio = 1.00001;

// E = U·diag(σ)·Vᵀ: t₁ = u₃ (normalised), t₂ = −u₃, R₁ = U·W·Vᵀ and R₂ = U·Wᵀ·Vᵀ, each negated
// when its determinant is negative so both are rotations. The four candidates are (R₁, t₁),
// (R₂, t₁), (R₁, t₂), (R₂, t₂). No failure result: an E whose third column of U has length 0
// gives NaN directions.
void decomposeEssential(const Eigen::Matrix3d& essential, Eigen::Vector3d& t1, Eigen::Matrix3d& r1,
                        Eigen::Vector3d& t2, Eigen::Matrix3d& r2);

// The eight rotation and translation-direction hypotheses of a homography between two calibrated
// images (after Faugeras and Lustman) for A = K₂⁻¹·H·K₁ = U·diag(d₁, d₂, d₃)·Vᵀ: entries 0-3 for
// d′ = +d₂, entries 4-7 for d′ = −d₂, each with the sign patterns (x₁, x₃, sin) = (+, +, +),
// (+, −, −), (−, +, −), (−, −, +). Plane normals are not returned. False, with `out` untouched,
// when d₁/d₂ or d₂/d₃ is below kHomographyMinSingularRatio (a pure rotation, a plane through the
// camera centre, a degenerate estimate).
bool decomposeHomography(const KV::Intrinsics& firstImage, const KV::Intrinsics& secondImage,
                         const Eigen::Matrix3d& homography,
                         MotionHypothesis (&out)[kHomographyHypothesisCount]);

} // namespace bv
