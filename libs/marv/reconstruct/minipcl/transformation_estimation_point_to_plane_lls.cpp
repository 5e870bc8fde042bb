/*
 * Turns the sums of a PointToPlaneSystem into one rigid motion, returned as a 4 × 4 matrix. Two
 * optional tests first look at the rotation and translation blocks of AᵀA, and a block too close
 * to singular gives the all-zero matrix. Otherwise the 6 × 6 system is solved in double precision,
 * and the three angles and the shift are written into a homogeneous matrix.
 */
#include "transformation_estimation_point_to_plane_lls.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <cmath>

namespace minipcl {
namespace registration {

namespace {

// Limits at or below this switch a conditioning test off.
constexpr double kConditioningOff = 1e-15;

// Smallest over largest eigenvalue of a symmetric 3 × 3 block, in single precision.
double blockConditioning(const Eigen::Matrix3d& block)
{
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(block,
                                                                 Eigen::EigenvaluesOnly);
    const Eigen::Vector3f values = solver.eigenvalues().cast<float>();
    return double(values.minCoeff() / values.maxCoeff());
}

} // namespace

template <typename PointSource, typename PointTarget, typename Scalar>
typename TransformationEstimationPointToPlaneLLS<PointSource, PointTarget, Scalar>::Matrix4
TransformationEstimationPointToPlaneLLS<PointSource, PointTarget, Scalar>::estimateRigidTransformation(
    const PointToPlaneSystem& system) const
{
    const Eigen::Matrix<double, 6, 6> ata = system.ata();
    // A test that is off gets the value 1e-15, which a limit of 1e-15 or less cannot exceed, so it
    // passes. With a limit of 0.01, block eigenvalues 1, 50 and 200 give 1 / 200 = 0.005 and the
    // system is refused.
    const double rotationConditioning = minRotationConditioning > kConditioningOff
                                            ? blockConditioning(ata.block<3, 3>(0, 0))
                                            : kConditioningOff;
    const double translationConditioning = minTranslationConditioning > kConditioningOff
                                               ? blockConditioning(ata.block<3, 3>(3, 3))
                                               : kConditioningOff;
    if (minRotationConditioning > rotationConditioning ||
        minTranslationConditioning > translationConditioning)
        return Matrix4::Zero();

    const Eigen::Matrix<double, 6, 1> x = ata.inverse() * system.atb();
    // The angles come from a linearised system, but full sines and cosines keep the upper 3 × 3
    // block a rotation. For x(2) = 0.1 and other angles 0, m(0, 0) is 0.995 and m(1, 0) is 0.0998.
    const double ca = std::cos(x(0)), sa = std::sin(x(0));
    const double cb = std::cos(x(1)), sb = std::sin(x(1));
    const double cg = std::cos(x(2)), sg = std::sin(x(2));
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // Rz(γ)·Ry(β)·Rx(α)
    m(0, 0) = cg * cb;
    m(0, 1) = -sg * ca + cg * sb * sa;
    m(0, 2) = sg * sa + cg * sb * ca;
    m(1, 0) = sg * cb;
    m(1, 1) = cg * ca + sg * sb * sa;
    m(1, 2) = -cg * sa + sg * sb * ca;
    m(2, 0) = -sb;
    m(2, 1) = cb * sa;
    m(2, 2) = cb * ca;
    m(0, 3) = x(3);
    m(1, 3) = x(4);
    m(2, 3) = x(5);
    return m.cast<Scalar>();
}

// The member bodies are visible only in this source, so another point type or scalar needs its own
// instantiation here.
template class TransformationEstimationPointToPlaneLLS<PointXYZRGBNormal, PointXYZRGBNormal,
                                                       float>;

} // namespace registration
} // namespace minipcl
