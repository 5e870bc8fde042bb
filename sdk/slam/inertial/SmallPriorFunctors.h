#pragma once

// Small Gaussian priors that keep the window's 3-value inertial blocks (gyroscope bias,
// accelerometer bias, gravity, velocity) in bounds. Each is a plain record of constants, filled
// once by its builder (WindowFactor::normPrior and its siblings) and read only afterwards, with a
// call operator over double and ceres::Jet. Standard deviations are stored as their reciprocals
// and covariances as their inverse square roots W = V·diag(1/√(λ + 1e-8·λmax))·Vᵀ (WᵀW is the
// inverse of the slightly inflated covariance), so nothing is inverted during an evaluation.
//
// | functor                       | residuals | blocks | residual                              |
// | NormPriorFunctor              | 1         | x      | (√(|x|² + 1e-10) − mean) / σ          |
// | DiagonalPriorFunctor          | 3         | x      | (x_k − mean_k) / σ_k                  |
// | Vector3CovariancePriorFunctor | 3         | x      | W·(x − mean)                          |
// | DeltaPriorFunctor             | 3         | x, y   | (y_k − x_k − mean_k) / σ_k            |
// | PairCovariancePriorFunctor    | 6         | x, y   | W·(x − meanA, y − meanB)              |
//
// The functors check nothing: a non-finite constant or block value gives non-finite residuals.
// The builders refuse such constants before a functor is made.

#include <Eigen/Core>

#include <cmath>
#include <memory>

namespace ceres {
class CostFunction;
}

namespace bv {
namespace slam {

// The norm of a 3-vector: the constant keeps the square root and its derivative finite at zero.
constexpr double kNormPriorEpsilon = 1e-10;

struct NormPriorFunctor {
    double mean = 0.0;
    double inverseSigma = 0.0;

    template <typename T>
    bool operator()(const T* x, T* residual) const
    {
        using std::sqrt;
        const T squared = x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + T(kNormPriorEpsilon);
        residual[0] = (sqrt(squared) - mean) * inverseSigma;
        return true;
    }

    // ceres::AutoDiffCostFunction<NormPriorFunctor, 1, 3>, owning a copy of the functor.
    static std::shared_ptr<ceres::CostFunction> makeCostFunction(const NormPriorFunctor& functor);
};

struct DiagonalPriorFunctor {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    Eigen::Vector3d inverseSigma = Eigen::Vector3d::Zero();

    template <typename T>
    bool operator()(const T* x, T* residuals) const
    {
        for (int k = 0; k < 3; ++k)
            residuals[k] = (x[k] - mean[k]) * inverseSigma[k];
        return true;
    }

    // ceres::AutoDiffCostFunction<DiagonalPriorFunctor, 3, 3>.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(const DiagonalPriorFunctor& functor);
};

struct Vector3CovariancePriorFunctor {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    Eigen::Matrix3d sqrtInformation = Eigen::Matrix3d::Zero();

    template <typename T>
    bool operator()(const T* x, T* residuals) const
    {
        T e[3];
        for (int k = 0; k < 3; ++k)
            e[k] = x[k] - mean[k];
        for (int r = 0; r < 3; ++r)
            residuals[r] = sqrtInformation(r, 0) * e[0] + sqrtInformation(r, 1) * e[1] +
                           sqrtInformation(r, 2) * e[2];
        return true;
    }

    // ceres::AutoDiffCostFunction<Vector3CovariancePriorFunctor, 3, 3>.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(const Vector3CovariancePriorFunctor& functor);
};

struct DeltaPriorFunctor {
    Eigen::Vector3d mean = Eigen::Vector3d::Zero(); // the expected change from x to y
    Eigen::Vector3d inverseSigma = Eigen::Vector3d::Zero();

    template <typename T>
    bool operator()(const T* x, const T* y, T* residuals) const
    {
        for (int k = 0; k < 3; ++k)
            residuals[k] = (y[k] - x[k] - mean[k]) * inverseSigma[k];
        return true;
    }

    // ceres::AutoDiffCostFunction<DeltaPriorFunctor, 3, 3, 3>.
    static std::shared_ptr<ceres::CostFunction> makeCostFunction(const DeltaPriorFunctor& functor);
};

struct PairCovariancePriorFunctor {
    Eigen::Vector3d meanA = Eigen::Vector3d::Zero();
    Eigen::Vector3d meanB = Eigen::Vector3d::Zero();
    // Rows and columns ordered A, then B.
    Eigen::Matrix<double, 6, 6> sqrtInformation = Eigen::Matrix<double, 6, 6>::Zero();

    template <typename T>
    bool operator()(const T* x, const T* y, T* residuals) const
    {
        T e[6];
        for (int k = 0; k < 3; ++k) {
            e[k] = x[k] - meanA[k];
            e[3 + k] = y[k] - meanB[k];
        }
        for (int r = 0; r < 6; ++r) {
            T sum = sqrtInformation(r, 0) * e[0];
            for (int c = 1; c < 6; ++c)
                sum += sqrtInformation(r, c) * e[c];
            residuals[r] = sum;
        }
        return true;
    }

    // ceres::AutoDiffCostFunction<PairCovariancePriorFunctor, 6, 3, 3>.
    static std::shared_ptr<ceres::CostFunction>
    makeCostFunction(const PairCovariancePriorFunctor& functor);
};

} // namespace slam
} // namespace bv
