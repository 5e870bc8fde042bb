/*
 * Evaluates reprojection and depth residuals of fixed world points against one pose block, and can
 * merge many such terms into a single block. The camera costs subtract the principal point from
 * the observation at construction, so evaluation needs only focal lengths and the stored offsets.
 * Evaluate serves the solver, while error rebuilds the same camera-frame point and rows without
 * derivatives and records their norm. The two differ behind a camera, where Evaluate fills every
 * row with the constant but error returns that constant once. The group runs its members' Evaluate
 * directly on slices of its own arrays and then applies their losses there.
 */
#include "slam/window/PoseOnlyCosts.h"

#include "slam/window/CameraChain.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace bv {

using window::ChainPoint;
using window::PinholeRows;

MonoPoseCost::MonoPoseCost(const Eigen::Vector3d& point, const Eigen::Vector2d& observation,
                           double fx, double fy, double cx, double cy, double threshold)
    : PoseOnlyObservation(threshold),
      point_(point),
      fx_(fx),
      fy_(fy),
      ou_(observation.x() - cx),
      ov_(observation.y() - cy)
{
}

bool MonoPoseCost::Evaluate(const double* const* parameters, double* residuals,
                            double** jacobians) const
{
    // The last argument only says whether derivatives are wanted; a null array means residuals
    // alone.
    const ChainPoint c = window::pointAtPose(parameters[0], point_, jacobians);
    // Negated so that a NaN depth lands here together with zero and negative ones. Returning true
    // tells Ceres the evaluation succeeded, so such a point costs a constant without a gradient
    // instead of making the whole evaluation fail.
    if (!(c.xc.z() > 0.0)) {
        window::fillBehindCamera(kBehindCameraResidual, 2, 0, residuals, jacobians);
        return true;
    }
    const PinholeRows rows{fx_, fy_, ou_, ov_};
    rows.residuals(c.xc, residuals);
    // A non-null array can still hold a null entry for a block Ceres keeps constant, so the entry
    // is looked up rather than assumed. The final null stands where the pose-and-point costs pass
    // their point Jacobian; this cost has no point block.
    if (jacobians)
        window::writeChainRows<2>(rows.jacobian(c.xc), c, 0,
                                  window::requestedJacobian(jacobians, 0), nullptr);
    return true;
}

// Gives the norm before any loss: rows of 3 and 4 yield 5. It writes lastError, so one cost object
// must not be queried from two threads at once.
double MonoPoseCost::error(const Se3Pose<double>& pose)
{
    const ChainPoint c = window::pointAtPose(pose.values, point_, false);
    if (!(c.xc.z() > 0.0))
        return lastError = kBehindCameraResidual;
    double r[2];
    PinholeRows{fx_, fy_, ou_, ov_}.residuals(c.xc, r);
    return lastError = window::residualNorm(r, 2);
}

// ---------------------------------------------------------------------------------------------

MonoPoseExtrinsicCost::MonoPoseExtrinsicCost(const Eigen::Vector3d& point,
                                             const Eigen::Vector2d& observation, double fx,
                                             double fy, double cx, double cy,
                                             const Se3Pose<double>& extrinsic, double threshold)
    : PoseOnlyObservation(threshold),
      point_(point),
      fx_(fx),
      fy_(fy),
      ou_(observation.x() - cx),
      ov_(observation.y() - cy),
      extrinsic_(extrinsic)
{
}

bool MonoPoseExtrinsicCost::Evaluate(const double* const* parameters, double* residuals,
                                     double** jacobians) const
{
    const ChainPoint c =
        window::pointThroughExtrinsic(extrinsic_, parameters[0], point_, jacobians);
    // The depth tested is the one after the extrinsic. A point in front of the pose's own frame is
    // still rejected when it lies behind this camera, and the reverse case is accepted.
    if (!(c.xc.z() > 0.0)) {
        window::fillBehindCamera(kBehindCameraResidual, 2, 0, residuals, jacobians);
        return true;
    }
    const PinholeRows rows{fx_, fy_, ou_, ov_};
    rows.residuals(c.xc, residuals);
    if (jacobians)
        window::writeChainRows<2>(rows.jacobian(c.xc), c, 0,
                                  window::requestedJacobian(jacobians, 0), nullptr);
    return true;
}

double MonoPoseExtrinsicCost::error(const Se3Pose<double>& pose)
{
    const ChainPoint c = window::pointThroughExtrinsic(extrinsic_, pose.values, point_, false);
    if (!(c.xc.z() > 0.0))
        return lastError = kBehindCameraResidual;
    double r[2];
    PinholeRows{fx_, fy_, ou_, ov_}.residuals(c.xc, r);
    return lastError = window::residualNorm(r, 2);
}

// ---------------------------------------------------------------------------------------------

RectifiedStereoPoseCost::RectifiedStereoPoseCost(const Eigen::Vector3d& point,
                                                 const Eigen::Vector2d& leftObservation,
                                                 double rightU, const KV::Intrinsics& leftCamera,
                                                 const Se3Pose<double>& stereoExtrinsic,
                                                 double threshold)
    : PoseOnlyObservation(threshold),
      point_(point),
      fx_(leftCamera.fx),
      fy_(leftCamera.fy),
      ou_(leftObservation.x() - double(leftCamera.cx)),
      ov_(leftObservation.y() - double(leftCamera.cy)),
      our_(rightU - double(leftCamera.cx)),
      baseline_(stereoExtrinsic.values[Se3Pose<double>::kTranslation])
{
}

namespace {

// The three rectified rows at Xc: left (u, v) and right u of the camera shifted by b along x.
void rectifiedResiduals(const PinholeRows& left, double our, double b, const Eigen::Vector3d& p,
                        double* r)
{
    // Worked example: with fx = 400, x = 0.5, z = 2 and b = −0.1 the left u projects to 100 and
    // the right u to 400 · 0.4 / 2 = 80, both relative to cx, which is a disparity of 20.
    left.residuals(p, r);
    r[2] = left.fx * (p.x() + b) / p.z() - our;
}

} // namespace

bool RectifiedStereoPoseCost::Evaluate(const double* const* parameters, double* residuals,
                                       double** jacobians) const
{
    const ChainPoint c = window::pointAtPose(parameters[0], point_, jacobians);
    // One test covers both cameras, because a shift along x leaves the depth unchanged.
    if (!(c.xc.z() > 0.0)) {
        window::fillBehindCamera(kBehindCameraResidual, 3, 0, residuals, jacobians);
        return true;
    }
    const PinholeRows left{fx_, fy_, ou_, ov_};
    rectifiedResiduals(left, our_, baseline_, c.xc, residuals);
    if (jacobians) {
        const double iz = 1.0 / c.xc.z();
        Eigen::Matrix<double, 3, 3> dr;
        dr.topRows<2>() = left.jacobian(c.xc);
        // Derivative of fx·(x + b)/z: fx/z by x, nothing by y, −fx·(x + b)/z² by z. For fx = 400,
        // x + b = 0.4 and z = 2 the row is 200, 0, −40.
        dr.row(2) << fx_ * iz, 0.0, -fx_ * (c.xc.x() + baseline_) * iz * iz;
        window::writeChainRows<3>(dr, c, 0, window::requestedJacobian(jacobians, 0), nullptr);
    }
    return true;
}

// The norm spans three rows, so an error of 1 in each gives √3 here against √2 for a single
// camera; a threshold compared with it has to allow for that.
double RectifiedStereoPoseCost::error(const Se3Pose<double>& pose)
{
    const ChainPoint c = window::pointAtPose(pose.values, point_, false);
    if (!(c.xc.z() > 0.0))
        return lastError = kBehindCameraResidual;
    double r[3];
    rectifiedResiduals(PinholeRows{fx_, fy_, ou_, ov_}, our_, baseline_, c.xc, r);
    return lastError = window::residualNorm(r, 3);
}

// ---------------------------------------------------------------------------------------------

StereoPoseCost::StereoPoseCost(const Eigen::Vector3d& point, const Eigen::Vector2d& observation0,
                               const Eigen::Vector2d& observation1, const KV::Intrinsics& camera0,
                               const KV::Intrinsics& camera1, const Se3Pose<double>& extrinsic,
                               double threshold)
    : PoseOnlyObservation(threshold),
      point_(point),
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

bool StereoPoseCost::Evaluate(const double* const* parameters, double* residuals,
                              double** jacobians) const
{
    const ChainPoint c0 = window::pointAtPose(parameters[0], point_, jacobians);
    const ChainPoint c1 =
        window::pointThroughExtrinsic(extrinsic_, parameters[0], point_, jacobians);
    // A point behind either camera gives up both observations: all four rows take the constant,
    // even those of the camera that does see it.
    if (!(c0.xc.z() > 0.0) || !(c1.xc.z() > 0.0)) {
        window::fillBehindCamera(kBehindCameraResidual, 4, 0, residuals, jacobians);
        return true;
    }
    const PinholeRows rows0{fx0_, fy0_, ou0_, ov0_};
    const PinholeRows rows1{fx1_, fy1_, ou1_, ov1_};
    rows0.residuals(c0.xc, residuals);
    rows1.residuals(c1.xc, residuals + 2);
    if (jacobians) {
        window::writeChainRows<2>(rows0.jacobian(c0.xc), c0, 0,
                                  window::requestedJacobian(jacobians, 0), nullptr);
        // Row offset 2 must agree with residuals + 2 above, or camera 1's derivatives would be
        // paired with camera 0's residuals.
        window::writeChainRows<2>(rows1.jacobian(c1.xc), c1, 2,
                                  window::requestedJacobian(jacobians, 0), nullptr);
    }
    return true;
}

double StereoPoseCost::error(const Se3Pose<double>& pose)
{
    const ChainPoint c0 = window::pointAtPose(pose.values, point_, false);
    const ChainPoint c1 = window::pointThroughExtrinsic(extrinsic_, pose.values, point_, false);
    if (!(c0.xc.z() > 0.0) || !(c1.xc.z() > 0.0))
        return lastError = kBehindCameraResidual;
    double r[4];
    PinholeRows{fx0_, fy0_, ou0_, ov0_}.residuals(c0.xc, r);
    PinholeRows{fx1_, fy1_, ou1_, ov1_}.residuals(c1.xc, r + 2);
    return lastError = window::residualNorm(r, 4);
}

// ---------------------------------------------------------------------------------------------

DepthPoseCost::DepthPoseCost(const Eigen::Vector3d& point, const DepthModelCoefficients& model,
                             double measuredDepth)
    : PoseOnlyObservation(kDepthInlierThreshold),
      point_(point),
      model_(model),
      measured_(model(measuredDepth))
{
}

bool DepthPoseCost::Evaluate(const double* const* parameters, double* residuals,
                             double** jacobians) const
{
    const ChainPoint c = window::pointAtPose(parameters[0], point_, jacobians);
    // measured_ already went through the model in the constructor, so the difference is taken
    // between model outputs, not between depths.
    residuals[0] = measured_ - model_(c.xc.z());
    if (jacobians) {
        const double shift = c.xc.z() + model_.k1;
        // The residual subtracts the model, whose slope is −k0/(zc + k1)², so the entry has a plus
        // sign. With k0 = 10, k1 = 1 and zc = 4 it is 10/25 = 0.4.
        Eigen::Matrix<double, 1, 3> dr(0.0, 0.0, model_.k0 / (shift * shift));
        window::writeChainRows<1>(dr, c, 0, window::requestedJacobian(jacobians, 0), nullptr);
    }
    return true;
}

double DepthPoseCost::error(const Se3Pose<double>& pose)
{
    const ChainPoint c = window::pointAtPose(pose.values, point_, false);
    return lastError = std::abs(measured_ - model_(c.xc.z()));
}

// ---------------------------------------------------------------------------------------------

PoseOnlyCostGroup::PoseOnlyCostGroup()
{
    // The remainder row exists from the start, so a group without members is still a valid one-row
    // block, and its residual is 0.
    set_num_residuals(1);
    mutable_parameter_block_sizes()->push_back(kPoseSize);
}

void PoseOnlyCostGroup::add(const ceres::CostFunction* cost, const ceres::LossFunction* loss)
{
    // Evaluate gives each member one pose pointer and a slice seven columns wide, so another shape
    // would read or write out of bounds. The check precedes any change, so a refused member leaves
    // the group as it was.
    if (cost->parameter_block_sizes().size() != 1 || cost->parameter_block_sizes()[0] != kPoseSize)
        throw std::invalid_argument("pose-only cost group: a member must have one 7-value block");
    // Members of 2 and 3 rows start at rows 0 and 2; the remainder then sits at row 5 and the
    // block has 6 residuals. Each addition moves the remainder, hence the new residual count.
    members_.push_back({cost, loss, rows_, cost->num_residuals()});
    rows_ += cost->num_residuals();
    set_num_residuals(rows_ + 1);
}

bool PoseOnlyCostGroup::Evaluate(const double* const* parameters, double* residuals,
                                 double** jacobians) const
{
    double* jacobian = jacobians ? jacobians[0] : nullptr;
    double remainder = 0.0;
    for (const Member& m : members_) {
        double* r = residuals + m.row;
        // The Jacobian is row-major, so a member starting at row 2 writes from entry 14.
        double* memberJacobian[1] = {jacobian ? jacobian + m.row * kPoseSize : nullptr};
        if (!m.cost->Evaluate(parameters, r, jacobian ? memberJacobian : nullptr))
            return false;
        // Without a loss the rows already carry the exact cost ½s, so they stay unscaled and add
        // nothing to the remainder.
        if (!m.loss)
            continue;
        double s = 0.0;
        for (int i = 0; i < m.rows; ++i)
            s += r[i] * r[i];
        double rho[3];
        // Ceres fills rho with ρ(s), ρ′(s) and ρ″(s), taken at the squared norm of the unscaled
        // rows.
        m.loss->Evaluate(s, rho);
        // Ceres's corrector: scale both by √ρ′ when ρ″ ≤ 0 (or s = 0); otherwise take the
        // curvature of ρ into the Jacobian and the residual.
        const double sqrtRho1 = std::sqrt(rho[1]);
        double residualScale = sqrtRho1, alphaOverS = 0.0;
        if (s != 0.0 && rho[2] > 0.0) {
            // ρ″ > 0 makes the root exceed 1, so alpha is negative and 1 − alpha cannot vanish.
            // For s = 4, ρ′ = 1 and ρ″ = 0.375 the root is 2, alpha is −1, the residual scale 0.5
            // and alphaOverS −0.25.
            const double alpha = 1.0 - std::sqrt(1.0 + 2.0 * s * rho[2] / rho[1]);
            residualScale = sqrtRho1 / (1.0 - alpha);
            alphaOverS = alpha / s;
        }
        // The Jacobian has to be corrected before the residuals, since the correction uses the
        // unscaled r.
        if (double* j = memberJacobian[0]) {
            if (alphaOverS == 0.0) {
                for (int k = 0; k < m.rows * kPoseSize; ++k)
                    j[k] *= sqrtRho1;
            } else {
                // Computes √ρ′·(J − (α/s)·r·rᵀJ) in place. The sum rj for a column must be
                // complete before that column's entries are overwritten.
                for (int c = 0; c < kPoseSize; ++c) {
                    double rj = 0.0;
                    for (int i = 0; i < m.rows; ++i)
                        rj += r[i] * j[i * kPoseSize + c];
                    for (int i = 0; i < m.rows; ++i)
                        j[i * kPoseSize + c] =
                            sqrtRho1 * (j[i * kPoseSize + c] - alphaOverS * r[i] * rj);
                }
            }
        }
        double scaled = 0.0;
        for (int i = 0; i < m.rows; ++i) {
            r[i] *= residualScale;
            scaled += r[i] * r[i];
        }
        // Huber with width 1 at s = 4 has ρ = 3 and ρ′ = 0.5: the scaled rows keep 2 and the
        // remainder takes 1, so the block still costs ½ · 3.
        remainder += rho[0] - scaled;
    }
    // The clamp keeps a sum that rounding pushed just below zero from giving NaN under the root.
    residuals[rows_] = std::sqrt(std::max(remainder, 0.0));
    // The scaled rows already yield the full gradient, so this row must add none. It is written
    // explicitly because Ceres expects every requested entry to be filled.
    if (jacobian)
        std::fill(jacobian + rows_ * kPoseSize, jacobian + (rows_ + 1) * kPoseSize, 0.0);
    return true;
}

} // namespace bv
