/*
 * Computes inverse square roots of symmetric matrices through one template over the size. The
 * public functions choose the size and differ in how they treat a bad result or shape.
 */
#include "slam/geometry/InverseSqrt.h"

#include "slam/geometry/EigenDecompositions.h"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <stdexcept>

namespace bv {

namespace {

template <int N>
void inverseSqrtSymmetric(const Eigen::Matrix<double, N, N>& s, Eigen::Matrix<double, N, N>& w)
{
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, N, N>> eigen(s,
                                                                          Eigen::ComputeEigenvectors);
    // The eigenvalues come in increasing order: the last is the largest signed one.
    const Eigen::Matrix<double, N, 1>& lambda = eigen.eigenvalues();
    // With a largest eigenvalue of 4 the shift is 4e-8, so an eigenvalue of 0 is scaled by 1/√4e-8
    // = 5000 instead of infinity.
    const double shift = kInverseSqrtRelativeShift * lambda[lambda.size() - 1];
    const Eigen::Matrix<double, N, 1> scale = (lambda.array() + shift).sqrt().inverse().matrix();
    const Eigen::Matrix<double, N, N>& v = eigen.eigenvectors();
    w.noalias() = v * scale.asDiagonal() * v.transpose();
}

} // namespace

bool inverseSqrt3x3(const Eigen::Matrix3d& s, Eigen::Matrix3d& w)
{
    inverseSqrtSymmetric<3>(s, w);
    // One entry is enough to find a NaN scale: NaN times a zero eigenvector component is still
    // NaN, so it spreads to W(0,0).
    return std::isnan(w(0, 0));
}

bool inverseSqrt6x6(const Eigen::Matrix<double, 6, 6>& s, Eigen::Matrix<double, 6, 6>& w)
{
    inverseSqrtSymmetric<6>(s, w);
    return std::isnan(w(0, 0));
}

void inverseSqrt9x9(const Eigen::Matrix<double, 9, 9>& s, Eigen::Matrix<double, 9, 9>& w)
{
    inverseSqrtSymmetric<9>(s, w);
}

Eigen::MatrixXd inverseSqrtDynamic(const Eigen::MatrixXd& s)
{
    if (s.rows() != s.cols())
        throw std::invalid_argument("inverse square root: the matrix is not square");
    Eigen::MatrixXd w(s.rows(), s.cols());
    // An empty matrix has no last eigenvalue to read, so the decomposition is skipped.
    if (s.size() > 0)
        inverseSqrtSymmetric<Eigen::Dynamic>(s, w);
    return w;
}

} // namespace bv
