/*
 * Evaluates reprojection and depth residuals in which both the pose (block 0, seven values) and
 * the world point (block 1, three values) can move. Evaluate feeds the solver and writes whichever
 * Jacobians it requests. For checks outside a solve, error rebuilds the same rows at a given pose
 * and point, keeps their norm in lastError and, in the camera costs, notes in inFront whether the
 * point was visible. isInlier relies on that side effect, so the flag describes the latest error
 * call and not the latest Evaluate.
 */
#include "slam/window/PosePointCosts.h"

#include "slam/window/CameraChain.h"

#include <cmath>

namespace bv {

using window::ChainPoint;
using window::PinholeRows;

bool PosePointObservation::isInlier(const Se3Pose<double>& pose, const double* point)
{
    // error has to run before the return reads inFront, because the camera costs refresh the flag
    // there. The flag matters when the threshold is at or above the behind-camera constant, which
    // the comparison alone would accept. A NaN error fails the comparison and is no inlier.
    const double e = error(pose, point);
    return e <= threshold && inFront;
}

// ---------------------------------------------------------------------------------------------

MonoPointCost::MonoPointCost(const Eigen::Vector2d& observation, const PinholeFloats& camera,
                             double threshold)
    : PosePointObservation(threshold),
      fx_(camera.fx),
      fy_(camera.fy),
      ou_(observation.x() - double(camera.cx)),
      ov_(observation.y() - double(camera.cy))
{
}

bool MonoPointCost::Evaluate(const double* const* parameters, double* residuals,
                             double** jacobians) const
{
    const ChainPoint c =
        window::pointAtPose(parameters[0], window::vector3(parameters[1]), jacobians);
    // Zero, negative and NaN depths all take this branch. The 2 is the number of residual rows and
    // the 3 the width of the point block, for which the pose-only costs pass 0.
    if (!(c.xc.z() > 0.0)) {
        window::fillBehindCamera(kBehindCameraResidual, 2, 3, residuals, jacobians);
        return true;
    }
    const PinholeRows rows{fx_, fy_, ou_, ov_};
    rows.residuals(c.xc, residuals);
    // The two entries are looked up separately because Ceres passes null for a block held
    // constant, for example a fixed pose with a moving point.
    if (jacobians)
        window::writeChainRows<2>(rows.jacobian(c.xc), c, 0,
                                  window::requestedJacobian(jacobians, 0),
                                  window::requestedJacobian(jacobians, 1));
    return true;
}

double MonoPointCost::error(const Se3Pose<double>& pose, const double* point)
{
    const ChainPoint c = window::pointAtPose(pose.values, window::vector3(point), false);
    // Set before the early return, so a rejected point leaves the flag false; a NaN depth compares
    // false as well.
    inFront = c.xc.z() > 0.0;
    if (!inFront)
        return lastError = kBehindCameraResidual;
    double r[2];
    PinholeRows{fx_, fy_, ou_, ov_}.residuals(c.xc, r);
    return lastError = window::residualNorm(r, 2);
}

// ---------------------------------------------------------------------------------------------

MonoPointExtrinsicCost::MonoPointExtrinsicCost(const Eigen::Vector2d& observation,
                                               const float* extrinsics, const PinholeFloats& camera,
                                               double threshold)
    : PosePointObservation(threshold),
      fx_(camera.fx),
      fy_(camera.fy),
      ou_(observation.x() - double(camera.cx)),
      ov_(observation.y() - double(camera.cy)),
      extrinsic_(Se3Pose<double>::fromExtrinsics(extrinsics))
{
}

bool MonoPointExtrinsicCost::Evaluate(const double* const* parameters, double* residuals,
                                      double** jacobians) const
{
    const ChainPoint c = window::pointThroughExtrinsic(extrinsic_, parameters[0],
                                                       window::vector3(parameters[1]), jacobians);
    // Only the depth in the camera behind the extrinsic counts; the depth in the pose's own frame
    // is not looked at.
    if (!(c.xc.z() > 0.0)) {
        window::fillBehindCamera(kBehindCameraResidual, 2, 3, residuals, jacobians);
        return true;
    }
    const PinholeRows rows{fx_, fy_, ou_, ov_};
    rows.residuals(c.xc, residuals);
    if (jacobians)
        window::writeChainRows<2>(rows.jacobian(c.xc), c, 0,
                                  window::requestedJacobian(jacobians, 0),
                                  window::requestedJacobian(jacobians, 1));
    return true;
}

double MonoPointExtrinsicCost::error(const Se3Pose<double>& pose, const double* point)
{
    const ChainPoint c =
        window::pointThroughExtrinsic(extrinsic_, pose.values, window::vector3(point), false);
    // Tests the same depth as Evaluate, so both agree on which points this camera can see.
    inFront = c.xc.z() > 0.0;
    if (!inFront)
        return lastError = kBehindCameraResidual;
    double r[2];
    PinholeRows{fx_, fy_, ou_, ov_}.residuals(c.xc, r);
    return lastError = window::residualNorm(r, 2);
}

// ---------------------------------------------------------------------------------------------

StereoPointCost::StereoPointCost(const Eigen::Vector2d& observation0,
                                 const Eigen::Vector2d& observation1, const PinholeFloats& camera0,
                                 const PinholeFloats& camera1, const Se3Pose<double>& extrinsic,
                                 double threshold)
    : PosePointObservation(threshold),
      fx0_(camera0.fx),
      fy0_(camera0.fy),
      ou0_(observation0.x() - double(camera0.cx)),
      ov0_(observation0.y() - double(camera0.cy)),
      fx1_(camera1.fx),
      fy1_(camera1.fy),
      ou1_(observation1.x() - double(camera1.cx)),
      ov1_(observation1.y() - double(camera1.cy)),
      extrinsic_(extrinsic)
{
}

bool StereoPointCost::Evaluate(const double* const* parameters, double* residuals,
                               double** jacobians) const
{
    const Eigen::Vector3d x = window::vector3(parameters[1]);
    const ChainPoint c0 = window::pointAtPose(parameters[0], x, jacobians);
    const ChainPoint c1 = window::pointThroughExtrinsic(extrinsic_, parameters[0], x, jacobians);
    // One failed depth replaces all four rows, so the camera that sees the point loses its pull on
    // the pose and the point too.
    if (!(c0.xc.z() > 0.0) || !(c1.xc.z() > 0.0)) {
        window::fillBehindCamera(kBehindCameraResidual, 4, 3, residuals, jacobians);
        return true;
    }
    const PinholeRows rows0{fx0_, fy0_, ou0_, ov0_};
    const PinholeRows rows1{fx1_, fy1_, ou1_, ov1_};
    rows0.residuals(c0.xc, residuals);
    rows1.residuals(c1.xc, residuals + 2);
    if (jacobians) {
        window::writeChainRows<2>(rows0.jacobian(c0.xc), c0, 0,
                                  window::requestedJacobian(jacobians, 0),
                                  window::requestedJacobian(jacobians, 1));
        // Camera 1 fills rows 2 and 3 of the same two matrices, matching residuals + 2: from entry
        // 14 in the seven-column pose Jacobian and entry 6 in the three-column point Jacobian.
        window::writeChainRows<2>(rows1.jacobian(c1.xc), c1, 2,
                                  window::requestedJacobian(jacobians, 0),
                                  window::requestedJacobian(jacobians, 1));
    }
    return true;
}

double StereoPointCost::error(const Se3Pose<double>& pose, const double* point)
{
    const Eigen::Vector3d x = window::vector3(point);
    const ChainPoint c0 = window::pointAtPose(pose.values, x, false);
    const ChainPoint c1 = window::pointThroughExtrinsic(extrinsic_, pose.values, x, false);
    // Both cameras must see the point; one behind is enough to clear the flag and return the
    // constant.
    inFront = c0.xc.z() > 0.0 && c1.xc.z() > 0.0;
    if (!inFront)
        return lastError = kBehindCameraResidual;
    double r[4];
    PinholeRows{fx0_, fy0_, ou0_, ov0_}.residuals(c0.xc, r);
    PinholeRows{fx1_, fy1_, ou1_, ov1_}.residuals(c1.xc, r + 2);
    // One norm joins both cameras: four rows off by 1 each give 2, and a large error in one camera
    // alone can push the pair over the threshold.
    return lastError = window::residualNorm(r, 4);
}

// ---------------------------------------------------------------------------------------------

DepthPointCost::DepthPointCost(const DepthModelCoefficients& model, double measuredDepth)
    : PosePointObservation(kDepthInlierThreshold), model_(model), measured_(model(measuredDepth))
{
}

bool DepthPointCost::Evaluate(const double* const* parameters, double* residuals,
                              double** jacobians) const
{
    const ChainPoint c =
        window::pointAtPose(parameters[0], window::vector3(parameters[1]), jacobians);
    // The depth's sign is not checked: the model is applied to whatever zc the pose gives, and the
    // residual is a difference of model outputs.
    residuals[0] = measured_ - model_(c.xc.z());
    if (jacobians) {
        // With k0 = 8, k1 = 0 and zc = 2 the depth entry below is 8/4 = 2, so moving the point
        // 0.01 deeper raises the residual by about 0.02.
        const double shift = c.xc.z() + model_.k1;
        // ∂residual/∂Xc: only the depth row, s = k0/(zc + k1)².
        Eigen::Matrix<double, 1, 3> dr(0.0, 0.0, model_.k0 / (shift * shift));
        // The chain carries this single depth derivative on to the pose and the point, so a depth
        // reading can move both.
        window::writeChainRows<1>(dr, c, 0, window::requestedJacobian(jacobians, 0),
                                  window::requestedJacobian(jacobians, 1));
    }
    return true;
}

// Updates lastError only and leaves inFront as it was, unlike the camera costs.
double DepthPointCost::error(const Se3Pose<double>& pose, const double* point)
{
    const ChainPoint c = window::pointAtPose(pose.values, window::vector3(point), false);
    return lastError = std::abs(measured_ - model_(c.xc.z()));
}

} // namespace bv
