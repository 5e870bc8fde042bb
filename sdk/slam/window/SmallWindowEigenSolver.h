#pragma once

// The small window's symmetric eigen-solver over the kept frame's 18 dimensions
// (SmallWindowMatrix), compiled once in SmallWindowEigenSolver.cpp, on its own beside the unity
// batches, rather than in the file that uses it: the fixed-size solver costs a translation unit
// about 15 s of compile time. The same code with the same options, so its results stay bit for
// bit what they were. Only input of the matrix type itself uses this copy.

#include "base/estimation/SharedDecompositions.h"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

namespace bv {
namespace slam {
using SmallWindowSolverMatrix = Eigen::Matrix<double, 18, 18>;
using SmallWindowSolverCoefficients = Eigen::Matrix<double, 17, 1>;
} // namespace slam
} // namespace bv

// Its tridiagonal reduction applies the reflectors one at a time (as it does in any case at this
// size) without compiling Eigen's blocked form (base/estimation/SharedDecompositions.h).
KV_HOUSEHOLDER_IN_TURN(bv::slam::SmallWindowSolverMatrix, bv::slam::SmallWindowSolverMatrix,
                       bv::slam::SmallWindowSolverCoefficients);

extern template class Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>;
extern template Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>&
Eigen::SelfAdjointEigenSolver<bv::slam::SmallWindowSolverMatrix>::compute(
    const Eigen::EigenBase<bv::slam::SmallWindowSolverMatrix>&, int);
