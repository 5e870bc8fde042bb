// The 2x2 symmetric eigenvector against Eigen's own solver: bit for bit on random matrices of
// every magnitude and on the degenerate and non-finite ones. The reference is the solver of
// dynamic size, compiled once for the library (EigenDecompositions.h): on a 2x2 matrix it runs
// the same operations as the fixed-size solver the line fits used before.

#include "slam/geometry/SymmetricEigen2.h"

#include "slam/geometry/EigenDecompositions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace symmetric_eigen2_test {

Eigen::Vector2d solverLowestEigenvector(const Eigen::Matrix2d& m)
{
    const Eigen::MatrixXd dynamic = m;
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(dynamic);
    return solver.eigenvectors().col(0);
}

bool sameBits(const Eigen::Vector2d& a, const Eigen::Vector2d& b)
{
    return std::memcmp(a.data(), b.data(), sizeof(double) * 2) == 0;
}

// a, b, c as the symmetric matrix [a b; b c].
Eigen::Matrix2d symmetric(double a, double b, double c)
{
    Eigen::Matrix2d m;
    m << a, b, b, c;
    return m;
}

TEST(SymmetricEigen2, RandomMatricesOfEveryMagnitudeMatchTheSolverBitForBit)
{
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> exponent(-300.0, 300.0);
    int differing = 0;
    for (int i = 0; i < 20000; ++i) {
        const double s = std::pow(10.0, exponent(rng));
        const double x = unit(rng);
        const double y = unit(rng);
        const double z = unit(rng);
        std::vector<Eigen::Matrix2d> cases = {
            symmetric(s * x, s * y, s * z),             // any symmetric matrix
            symmetric(s * x * x, s * x * y, s * y * y), // rank one: a scatter of collinear points
            symmetric(s * x, s * y * 1e-9, s * z),      // nearly diagonal
            symmetric(s * x, s * y, s * x),             // equal diagonal
            symmetric(x, s * y, z),                     // off-diagonal of another magnitude
        };
        for (const Eigen::Matrix2d& m : cases)
            if (!sameBits(bv::lowestEigenvector2x2(m), solverLowestEigenvector(m)))
                ++differing;
    }
    EXPECT_EQ(differing, 0);
}

TEST(SymmetricEigen2, DegenerateAndNonFiniteMatricesMatchTheSolver)
{
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             -2.0,
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::epsilon(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double a : values)
        for (double b : values)
            for (double c : values) {
                const Eigen::Matrix2d m = symmetric(a, b, c);
                const Eigen::Vector2d mine = bv::lowestEigenvector2x2(m);
                const Eigen::Vector2d reference = solverLowestEigenvector(m);
                for (int k = 0; k < 2; ++k) {
                    // NaN results agree as NaN (their payload is the hardware's).
                    if (std::isnan(reference[k]))
                        EXPECT_TRUE(std::isnan(mine[k])) << a << " " << b << " " << c;
                    else
                        EXPECT_EQ(std::memcmp(&mine[k], &reference[k], sizeof(double)), 0)
                            << a << " " << b << " " << c << ": " << mine[k] << " " << reference[k];
                }
            }
}

TEST(SymmetricEigen2, FloatMatricesGiveAUnitEigenvectorOfTheSmallestEigenvalue)
{
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 1000; ++i) {
        Eigen::Matrix2f m;
        const float b = unit(rng);
        m << unit(rng), b, b, unit(rng);
        const Eigen::Vector2f v = bv::lowestEigenvector2x2(m);
        // The smallest eigenvalue of [a b; b c]: (a + c)/2 − sqrt(((a − c)/2)² + b²).
        const double half = (double(m(0, 0)) - m(1, 1)) / 2.0;
        const double lowest = (double(m(0, 0)) + m(1, 1)) / 2.0 - std::sqrt(half * half + double(b) * b);
        EXPECT_NEAR(v.norm(), 1.0f, 1e-6f);
        const Eigen::Vector2d residual = m.cast<double>() * v.cast<double>() - lowest * v.cast<double>();
        EXPECT_LT(residual.norm(), 1e-5) << m;
    }
}

} // namespace symmetric_eigen2_test
