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
#include <Eigen/Householder>
#include <Eigen/LU>

// Eigen applies a sequence of Householder reflectors by blocks when it holds 48 reflectors or
// more, and one reflector at a time otherwise; wherever a sequence is evaluated, both forms are
// compiled. A fixed-size matrix of fewer than 48 rows never takes the blocked form, yet that form
// (triangular factors and products of dynamic blocks) is the costliest part of a fixed-size
// eigen-solver or QR decomposition to compile: about 4 s of each. For the block types of the
// sequences the shared solvers evaluate, the blocked form is replaced by applyInTurn below: the
// one-at-a-time form, which is what runs for these sizes in any case, so no result changes.
// KV_HOUSEHOLDER_IN_TURN declares the replacement for the blocks of a matrix Dest and the
// reflectors of a matrix Vectors with coefficients Coeffs (type names without commas), where
// Eigen would instantiate the blocked form; KV_HOUSEHOLDER_IN_TURN_DEFINITION defines it (once,
// beside the solver's instantiation). A declaration must come before the first use of the
// solver or decomposition in a file.

namespace bv::householder {

// mat = H_0 H_1 ... H_{n-1} mat when forward, H_{n-1} ... H_1 H_0 mat otherwise, where
// H_i = I - hCoeffs(i) v_i v_i^T and v_i is column i of vectors below its diagonal, with a unit
// diagonal (the contract of Eigen's blocked form, for real matrices).
template <typename MatrixType, typename VectorsType, typename CoeffsType>
void applyInTurn(MatrixType& mat, const VectorsType& vectors, const CoeffsType& hCoeffs, bool forward)
{
    static_assert(!Eigen::NumTraits<typename MatrixType::Scalar>::IsComplex, "real reflectors only");
    eigen_assert(mat.rows() == vectors.rows());
    Eigen::Matrix<typename MatrixType::Scalar, 1, MatrixType::ColsAtCompileTime, Eigen::RowMajor, 1,
                  MatrixType::MaxColsAtCompileTime>
        workspace(mat.cols());
    const Eigen::Index count = vectors.cols();
    const Eigen::Index rows = mat.rows();
    for (Eigen::Index step = 0; step < count; ++step) {
        const Eigen::Index i = forward ? count - 1 - step : step;
        mat.bottomRows(rows - i).applyHouseholderOnTheLeft(vectors.col(i).tail(rows - i - 1), hCoeffs.coeff(i),
                                                           workspace.data());
    }
}

} // namespace bv::householder

#define KV_HOUSEHOLDER_IN_TURN_SIGNATURE(Dest, Vectors, Coeffs, mat, vectors, hCoeffs, forward)            \
    template <>                                                                                          \
    void Eigen::internal::apply_block_householder_on_the_left<                                           \
        Eigen::Block<Dest, Eigen::Dynamic, Eigen::Dynamic, false>,                                       \
        Eigen::Block<Vectors, Eigen::Dynamic, Eigen::Dynamic, false>,                                    \
        Eigen::VectorBlock<const Coeffs, Eigen::Dynamic>>(                                               \
        Eigen::Block<Dest, Eigen::Dynamic, Eigen::Dynamic, false> & mat,                                 \
        const Eigen::Block<Vectors, Eigen::Dynamic, Eigen::Dynamic, false>& vectors,                     \
        const Eigen::VectorBlock<const Coeffs, Eigen::Dynamic>& hCoeffs, bool forward)
#define KV_HOUSEHOLDER_IN_TURN(Dest, Vectors, Coeffs)                                                      \
    KV_HOUSEHOLDER_IN_TURN_SIGNATURE(Dest, Vectors, Coeffs, mat, vectors, hCoeffs, forward)
#define KV_HOUSEHOLDER_IN_TURN_DEFINITION(Dest, Vectors, Coeffs)                                           \
    KV_HOUSEHOLDER_IN_TURN_SIGNATURE(Dest, Vectors, Coeffs, mat, vectors, hCoeffs, forward)                \
    {                                                                                                    \
        bv::householder::applyInTurn(mat, vectors, hCoeffs, forward);                                   \
    }

namespace bv::householder {
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using Coefficients5 = Eigen::Matrix<double, 5, 1>;
} // namespace bv::householder

// The 6x6 symmetric solver's tridiagonal reduction.
KV_HOUSEHOLDER_IN_TURN(bv::householder::Matrix6, bv::householder::Matrix6, bv::householder::Coefficients5);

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
