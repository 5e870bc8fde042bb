/*
 * Scores an estimated path by centring both paths, finding the best rotation from an SVD and
 * taking the root mean square of the remaining distances, so a constant offset or turn of the
 * whole path costs nothing.
 */
#include "scenemath/TrajectoryError.h"

#include <Eigen/Dense>

#include <cmath>
#include <stdexcept>

namespace scenemath {

double absoluteTrajectoryError(const std::vector<Eigen::Vector3d>& estimated,
                               const std::vector<Eigen::Vector3d>& truth)
{
    if (estimated.empty() || estimated.size() != truth.size())
        throw std::invalid_argument("absoluteTrajectoryError: sequences of different or zero length");
    const size_t n = estimated.size();
    Eigen::Vector3d meanE = Eigen::Vector3d::Zero(), meanT = Eigen::Vector3d::Zero();
    for (size_t i = 0; i < n; ++i) {
        meanE += estimated[i];
        meanT += truth[i];
    }
    meanE /= double(n);
    meanT /= double(n);
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (size_t i = 0; i < n; ++i)
        covariance += (truth[i] - meanT) * (estimated[i] - meanE).transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
    // A negative determinant means U·Vᵀ is a reflection. Flipping the axis of the smallest
    // singular value, which Eigen sorts last, gives the best proper rotation instead.
    d(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1.0 : 1.0;
    const Eigen::Matrix3d rotation = svd.matrixU() * d * svd.matrixV().transpose();
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += (rotation * (estimated[i] - meanE) + meanT - truth[i]).squaredNorm();
    return std::sqrt(sum / double(n));
}

} // namespace scenemath
