/*
 * Holds the single compiled copy of the factorisations that the header declares extern. The two
 * lists must match: an extern entry without its instantiation here leaves its callers with an
 * unresolved symbol at link time.
 */
#include "base/estimation/SharedDecompositions.h"

KV_HOUSEHOLDER_IN_TURN_DEFINITION(bv::householder::Matrix6, bv::householder::Matrix6, bv::householder::Coefficients5)

template Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>::compute(const Eigen::EigenBase<Eigen::Matrix3d>&, int);
template Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 6, 6>>::compute(
    const Eigen::EigenBase<Eigen::Matrix<double, 6, 6>>&, int);

template void Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>::compute();
template double Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>::determinant() const;

// Column-major 6x6 is a different type from the row-major one above, so it needs its own
// instantiation.
template void Eigen::PartialPivLU<Eigen::Matrix<double, 6, 6>>::compute();
template void Eigen::PartialPivLU<Eigen::Matrix<double, 7, 7>>::compute();
template void Eigen::PartialPivLU<Eigen::Matrix<double, 10, 10>>::compute();
