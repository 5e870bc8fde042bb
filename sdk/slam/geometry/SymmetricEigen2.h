#pragma once

// The eigenvector of the smallest eigenvalue of a symmetric 2x2 matrix, computed exactly as
// Eigen::SelfAdjointEigenSolver computes it, at a small part of its compile cost.
//
// The solver's compute() scales the lower triangle by its largest magnitude, reduces the matrix to
// tridiagonal form with Householder reflections and then runs its implicit symmetric QR
// iteration. A 2x2 matrix is tridiagonal already: its one reflection has a zero coefficient and
// leaves the scaled diagonal, the scaled off-diagonal value and an identity basis as they are, so
// the QR iteration (the solver's own computeFromTridiagonal) starts from exactly these values.
// The result is bit for bit the solver's, NaN and infinite input included; what is saved is
// the generic Householder code, about 10 s of compile time per scalar type.

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

namespace bv {

// The unit eigenvector of the smallest eigenvalue of the symmetric matrix m (only its lower
// triangle is read), with the sign Eigen's solver gives it.
template <typename Scalar>
Eigen::Matrix<Scalar, 2, 1> lowestEigenvector2x2(const Eigen::Matrix<Scalar, 2, 2>& m)
{
    using Matrix2 = Eigen::Matrix<Scalar, 2, 2>;
    using Vector2 = Eigen::Matrix<Scalar, 2, 1>;
    // Map the coefficients to [-1, 1] as the solver does, against over- and underflow.
    const Matrix2 lower = m.template triangularView<Eigen::Lower>();
    Scalar scale = lower.cwiseAbs().maxCoeff();
    if (scale == Scalar(0))
        scale = Scalar(1);
    const Vector2 diagonal(m(0, 0) / scale, m(1, 1) / scale);
    const Eigen::Matrix<Scalar, 1, 1> subdiagonal(m(1, 0) / scale);
    Eigen::SelfAdjointEigenSolver<Matrix2> solver;
    solver.computeFromTridiagonal(diagonal, subdiagonal, Eigen::ComputeEigenvectors);
    return solver.eigenvectors().col(0);
}

} // namespace bv
