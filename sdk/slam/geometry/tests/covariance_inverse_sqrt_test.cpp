// The inverse square root that turns a covariance into a square-root information: its values on
// diagonal inputs, W·(S + ε·I)·W = I on random covariances of the three sizes, semi-definite inputs kept
// finite by the eigenvalue shift, and the NaN report for indefinite and empty inputs.
#include "slam/geometry/InverseSqrt.h"
#include "slam/geometry/EigenDecompositions.h"

#include <Eigen/Dense>

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

namespace {

constexpr double kTight = 1e-14;
constexpr int kRandomCovariances = 50;

// Of the fixed size N, or n rows of a dynamic matrix (N = Eigen::Dynamic): a product of a large
// fixed size would compile Eigen's blocked product kernels for that size in this file alone.
template <int N>
Eigen::Matrix<double, N, N> randomCovariance(std::mt19937& random, int n = N)
{
    std::normal_distribution<double> normal;
    Eigen::Matrix<double, N, N> a(n, n);
    for (int i = 0; i < n * n; ++i)
        a(i) = normal(random);
    return a * a.transpose() + 0.1 * Eigen::Matrix<double, N, N>::Identity(n, n);
}

TEST(InverseSqrt, DiagonalInputsGetTheShiftedReciprocalRoots)
{
    Eigen::Matrix3d w;
    EXPECT_FALSE(bv::inverseSqrt3x3(Eigen::Matrix3d::Identity(), w));
    EXPECT_NEAR((w - std::pow(1.0 + 1e-8, -0.5) * Eigen::Matrix3d::Identity()).norm(), 0.0, kTight);

    const Eigen::Vector3d lambda(4.0, 1.0, 0.25);
    EXPECT_FALSE(bv::inverseSqrt3x3(Eigen::Matrix3d(lambda.asDiagonal()), w));
    const double shift = 4e-8;
    const Eigen::Vector3d expected(1.0 / std::sqrt(4.0 + shift), 1.0 / std::sqrt(1.0 + shift),
                                   1.0 / std::sqrt(0.25 + shift));
    EXPECT_NEAR((w - Eigen::Matrix3d(expected.asDiagonal())).norm(), 0.0, kTight);
}

// S shifted by ε = 1e-8 × its largest eigenvalue.
template <int N>
Eigen::Matrix<double, N, N> shifted(const Eigen::Matrix<double, N, N>& s)
{
    const double largest = s.template selfadjointView<Eigen::Lower>().eigenvalues().maxCoeff();
    return s + 1e-8 * largest * Eigen::Matrix<double, N, N>::Identity();
}

// W is symmetric and W·(S + ε·I)·W = I: a residual weighted by W has the Mahalanobis norm of the
// shifted covariance.
TEST(InverseSqrt, WhitensRandomCovariancesOfEverySize)
{
    constexpr double kIdentity = 1e-10;
    std::mt19937 random(3);
    for (int i = 0; i < kRandomCovariances; ++i) {
        const Eigen::Matrix3d s3 = randomCovariance<3>(random);
        Eigen::Matrix3d w3;
        EXPECT_FALSE(bv::inverseSqrt3x3(s3, w3));
        EXPECT_NEAR((w3 * shifted<3>(s3) * w3 - Eigen::Matrix3d::Identity()).norm(), 0.0,
                    kIdentity);
        EXPECT_NEAR((w3 - w3.transpose()).norm(), 0.0, kIdentity);

        const Eigen::Matrix<double, 6, 6> s6 = randomCovariance<6>(random);
        Eigen::Matrix<double, 6, 6> w6;
        EXPECT_FALSE(bv::inverseSqrt6x6(s6, w6));
        EXPECT_NEAR((w6 * shifted<6>(s6) * w6 - Eigen::Matrix<double, 6, 6>::Identity()).norm(),
                    0.0, kIdentity);

        const Eigen::Matrix<double, 9, 9> s9 = randomCovariance<9>(random);
        Eigen::Matrix<double, 9, 9> w9;
        bv::inverseSqrt9x9(s9, w9);
        EXPECT_NEAR((w9 * shifted<9>(s9) * w9 - Eigen::Matrix<double, 9, 9>::Identity()).norm(),
                    0.0, kIdentity);
        EXPECT_NEAR((w9 - w9.transpose()).norm(), 0.0, kIdentity);
        const Eigen::Matrix<double, 9, 1> r = Eigen::Matrix<double, 9, 1>::Ones();
        EXPECT_NEAR((w9 * r).squaredNorm(), r.dot(shifted<9>(s9).ldlt().solve(r)),
                    1e-9 * (w9 * r).squaredNorm());
    }
}

// A singular covariance keeps a finite square-root information: its null direction gets the
// reciprocal root of the shift.
TEST(InverseSqrt, SemiDefiniteInputStaysFinite)
{
    const Eigen::Matrix3d s = Eigen::Vector3d(4.0, 1.0, 0.0).asDiagonal();
    Eigen::Matrix3d w;
    EXPECT_FALSE(bv::inverseSqrt3x3(s, w));
    EXPECT_TRUE(w.allFinite());
    EXPECT_NEAR(w(2, 2), 1.0 / std::sqrt(4e-8), 1e-6);

    Eigen::Matrix<double, 9, 9> s9 = Eigen::Matrix<double, 9, 9>::Identity();
    s9(4, 4) = 0.0;
    Eigen::Matrix<double, 9, 9> w9;
    bv::inverseSqrt9x9(s9, w9);
    EXPECT_TRUE(w9.allFinite());
}

TEST(InverseSqrt, IndefiniteOrEmptyInputIsReportedAsNaN)
{
    // Eigenvalues (1, 1, −0.5) in a rotated basis.
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1.0, 2.0, 3.0).normalized()).toRotationMatrix();
    const Eigen::Matrix3d indefinite =
        rotation * Eigen::Vector3d(1.0, 1.0, -0.5).asDiagonal() * rotation.transpose();
    Eigen::Matrix3d w;
    EXPECT_TRUE(bv::inverseSqrt3x3(indefinite, w));
    EXPECT_TRUE(std::isnan(w(0, 0)));

    EXPECT_TRUE(bv::inverseSqrt3x3(Eigen::Vector3d(1.0, 1.0, -0.5).asDiagonal().toDenseMatrix(), w));

    Eigen::Matrix<double, 6, 6> w6;
    EXPECT_TRUE(bv::inverseSqrt6x6(Eigen::Matrix<double, 6, 6>::Zero(), w6));

    Eigen::Matrix3d withNaN = Eigen::Matrix3d::Identity();
    withNaN(1, 2) = withNaN(2, 1) = std::nan("");
    EXPECT_TRUE(bv::inverseSqrt3x3(withNaN, w));
}

TEST(InverseSqrt, AnySizeMatchesTheFixedSizes)
{
    std::mt19937 random(21);
    const Eigen::Matrix<double, 6, 6> s = randomCovariance<6>(random);
    Eigen::Matrix<double, 6, 6> w6;
    bv::inverseSqrt6x6(s, w6);
    EXPECT_LT((bv::inverseSqrtDynamic(s) - w6).norm(), 1e-12 * w6.norm());

    // Several states at once: W·(S + ε·I)·W = I at 36 rows too.
    const Eigen::MatrixXd big = randomCovariance<Eigen::Dynamic>(random, 36);
    const Eigen::MatrixXd w = bv::inverseSqrtDynamic(big);
    const double shift =
        1e-8 * Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(big).eigenvalues().maxCoeff();
    const Eigen::MatrixXd identity = Eigen::MatrixXd::Identity(36, 36);
    EXPECT_LT((w * (big + shift * identity) * w - identity).norm(), 1e-9);

    EXPECT_EQ(bv::inverseSqrtDynamic(Eigen::MatrixXd()).size(), 0);
    EXPECT_THROW(bv::inverseSqrtDynamic(Eigen::MatrixXd::Identity(3, 4)), std::invalid_argument);
}

} // namespace
