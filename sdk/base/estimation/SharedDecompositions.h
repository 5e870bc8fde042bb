#pragma once

// The Eigen decompositions of 6x6 matrices that several files of the dense trackers and the
// SLAM use, compiled once (SharedDecompositions.cpp, beside the unity batches). A file that
// includes this header links against these instantiations instead of compiling its own copy: the
// same code with the same options, so every result stays bit for bit what it was. The symmetric
// solver's compute() alone costs a translation unit about 10 s of compile time.
//
// Only the factorisations are shared (the small inline accessors and solves stay with their
// callers): the 3x3 and 6x6 symmetric eigen-solvers for input of the matrix type itself (an
// expression or a map as input instantiates its own copy: copy it into a Matrix<double, 6, 6>
// first; a 3x3 one costs about 1 s in every file that computes one), the
// LU factorisation and determinant of row-major 6x6 matrices (the dense trackers' normal
// equations), and the LU factorisation of the 6x6, 7x7 and 10x10 matrices the SLAM's fusion
// filters invert in every update (their innovation covariances).

#include "base/estimation/SharedProducts.h"

#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>

extern template Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>::compute(const Eigen::EigenBase<Eigen::Matrix3d>&, int);
extern template Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>::compute(
    const Eigen::EigenBase<Eigen::Matrix<double, 6, 6>>&, int);

extern template void Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>::compute();
extern template double Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>::determinant() const;

extern template void Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6>>::compute();
extern template void Eigen::PartialPivLU<Eigen::Matrix<double, 7, 7>>::compute();
extern template void Eigen::PartialPivLU<Eigen::Matrix<double, 10, 10>>::compute();
