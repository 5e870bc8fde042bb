#pragma once

// The Eigen decompositions that several files of the SLAM and its tests use, compiled once. A
// file that includes this header links against the instantiations in EigenSvd.cpp and
// EigenSymmetricSolver*.cpp (each compiled on its own, beside the unity batches) instead of
// compiling its own copy of the solver: the same code with the same options, so every result
// stays bit for bit what it was. Each of these solvers costs a translation unit 10 s or more of
// compile time.
//
// The symmetric solvers are shared for input of the matrix type itself (a MatrixXd or a 9x9
// matrix passed as such); an expression as input instantiates its own copy. The 6x6 ones are the
// library's (base/estimation/SharedDecompositions.h).

#include "base/estimation/SharedDecompositions.h"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
extern template class Eigen::JacobiSVD<Eigen::Matrix3d>;

extern template class Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>;
extern template Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>&
Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>::compute(const Eigen::EigenBase<Eigen::MatrixXd>&,
                                                        int);
namespace bv::householder {
using Matrix9 = Eigen::Matrix<double, 9, 9>;
using Coefficients8 = Eigen::Matrix<double, 8, 1>;
} // namespace bv::householder

// The 9x9 solver's tridiagonal reduction applies its reflectors one at a time (as it does in any
// case at this size) without compiling Eigen's blocked form.
KV_HOUSEHOLDER_IN_TURN(bv::householder::Matrix9, bv::householder::Matrix9, bv::householder::Coefficients8);

extern template class Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>;
extern template Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 9, 9>>::compute(
    const Eigen::EigenBase<Eigen::Matrix<double, 9, 9>>&, int);
