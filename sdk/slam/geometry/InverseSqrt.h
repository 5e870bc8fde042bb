#pragma once

#include <Eigen/Core>

// The inverse square root of a symmetric positive semi-definite matrix S, which turns a covariance
// into the square-root information that whitens a residual: with S = V·diag(λ)·Vᵀ (self-adjoint
// eigen decomposition) and ε = 1e-8 × the largest eigenvalue (signed, not by magnitude),
// W = V·diag(1/√(λᵢ + ε))·Vᵀ. W is symmetric and WᵀW = (S + ε·I)⁻¹: the shift keeps a nearly
// singular covariance finite without changing a well-conditioned one noticeably.
//
// Nothing is validated: a NaN entry, an eigenvalue below −ε (an indefinite S) or an all-zero S
// (ε = 0) make W non-finite. The 3x3 and 6x6 forms report that by returning true when W(0,0) is
// NaN and leave the reaction to the caller. Fixed sizes; nothing is allocated.

namespace bv {

// Relative shift of the eigenvalues, times the largest one.
constexpr double kInverseSqrtRelativeShift = 1e-8;

bool inverseSqrt3x3(const Eigen::Matrix3d& s, Eigen::Matrix3d& w);
bool inverseSqrt6x6(const Eigen::Matrix<double, 6, 6>& s, Eigen::Matrix<double, 6, 6>& w);
void inverseSqrt9x9(const Eigen::Matrix<double, 9, 9>& s, Eigen::Matrix<double, 9, 9>& w);
// The same at any size (an empty s gives an empty W); the caller checks W for finiteness. Throws
// std::invalid_argument when s is not square.
Eigen::MatrixXd inverseSqrtDynamic(const Eigen::MatrixXd& s);

} // namespace bv
