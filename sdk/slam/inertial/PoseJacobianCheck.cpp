/*
 * Checks analytic Jacobians against numeric ones and prints where they disagree. Each check wraps
 * its residual in a lambda taking a variable index and a signed step; numericJacobian calls that
 * lambda twice per column, and printJacobianMismatch compares the two matrices. A lambda's index
 * order has to match the column order of the analytic matrix it is compared with. The checks
 * return nothing and leave their arguments alone, so a mismatch shows only in the output. The test
 * hook is separate, process-wide state that the checks themselves do not apply.
 */
#include "slam/inertial/PoseJacobianCheck.h"

#include "slam/inertial/PoseInertialResiduals.h"
#include "slam/inertial/PoseVisualResiduals.h"
#include "slam/geometry/PoseConversions.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

namespace bv {
namespace slam {

namespace {

constexpr int kPoseVariables = 6;
// Distance between the two samples of a central difference, 1e-4 for a step of 5e-5. Dividing by
// the step alone would double each derivative.
constexpr double kCentralSpan = 2.0 * kJacobianCheckStep;

// Owns the single hook instance. As a function-local static it is constructed on first use, so it
// exists even when the setter runs during static initialisation, and the returned reference lets
// the setter and the caller of the hook share it.
PoseJacobianTestHook& testHook()
{
    static PoseJacobianTestHook hook;
    return hook;
}

// The pose after the left rigid-motion increment of `step` along pose variable i (0-5).
Pose3d perturbedPose(const Pose3d& pose, int i, double step)
{
    double twist[kPoseVariables] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    // Only one component is nonzero, so the increment is either a pure rotation (indices 0-2) or a
    // pure translation (3-5), with no coupling between them. For i = 4 the twist is (0, 0, 0, 0,
    // step, 0).
    twist[i] = step;
    return bv::poseFromTwist(twist) * pose;
}

Eigen::Vector3d perturbedVelocity(const Eigen::Vector3d& v, int i, double step)
{
    Eigen::Vector3d out = v;
    out[i] += step;
    return out;
}

// The central-difference Jacobian of residual(variable, step) over `columns` variables.
template <typename Residual>
Eigen::MatrixXd numericJacobian(int rows, int columns, const Residual& residual)
{
    // Storage starts uninitialised and the loop fills it one column per variable, so the residual
    // must return exactly `rows` values for either sign. Terms of even order cancel in the
    // difference: for r(x) = x² at x = 3 the two samples differ by 6e-4, which over 1e-4 gives the
    // exact slope 6.
    Eigen::MatrixXd numeric(rows, columns);
    for (int i = 0; i < columns; ++i)
        numeric.col(i) =
            (residual(i, kJacobianCheckStep) - residual(i, -kJacobianCheckStep)) / kCentralSpan;
    return numeric;
}

// Central differences of one point term of `record`, compared with its analytic rows.
void checkPointTerm(const Eigen::MatrixXd& analytic, const Pose3d& T, const PointResidual& record,
                    PointTerm term)
{
    const Eigen::Index rows = analytic.rows();
    // The lambda names its return type because its two return statements yield different Eigen
    // types.
    const Eigen::MatrixXd numeric =
        numericJacobian(int(rows), kPoseVariables, [&](int i, double step) -> Eigen::VectorXd {
            const PointTermResiduals r = pointTermResiduals(record, perturbedPose(T, i, step), term);
            // A term that cannot be formed comes back with another size, which could not be
            // subtracted from its counterpart. The NaN vector keeps the shape, and one such side
            // is enough to turn the whole column into NaN.
            if (r.size() != rows)
                return Eigen::VectorXd::Constant(rows, std::numeric_limits<double>::quiet_NaN());
            return r;
        });
    printJacobianMismatch(numeric, analytic, kJacobianCheckAbsTolerance,
                          kJacobianCheckRelTolerance);
}

} // namespace

void checkMonoJacobian(const Eigen::Matrix<double, 2, 6>& analytic, const Pose3d& T,
                       const PointResidual& record)
{
    checkPointTerm(analytic, T, record, PointTerm::Mono);
}

void checkStereoJacobian(const Eigen::Matrix<double, 3, 6>& analytic, const Pose3d& T,
                         const PointResidual& record)
{
    checkPointTerm(analytic, T, record, PointTerm::RectifiedStereo);
}

void checkRigJacobian(const Eigen::Matrix<double, 4, 6>& analytic, const Pose3d& T,
                      const PointResidual& record)
{
    checkPointTerm(analytic, T, record, PointTerm::Rig);
}

void checkDepthJacobian(const Eigen::Matrix<double, 1, 6>& analytic, const Pose3d& T,
                        const PointResidual& record)
{
    checkPointTerm(analytic, T, record, PointTerm::Depth);
}

void checkLineJacobian(const Eigen::Matrix<double, 2, 6>& analytic, const Pose3d& T,
                       const LineResidual& record)
{
    // Both endpoint distances are expected at every perturbed pose, so the row count is fixed at 2
    // and no size test is made here.
    const Eigen::MatrixXd numeric = numericJacobian(2, kPoseVariables, [&](int i, double step) {
        return Eigen::VectorXd(lineEndpointDistancesAt(record, perturbedPose(T, i, step)));
    });
    printJacobianMismatch(numeric, analytic, kJacobianCheckAbsTolerance,
                          kJacobianCheckRelTolerance);
}

void printJacobianMismatch(const Eigen::MatrixXd& numeric, const Eigen::MatrixXd& analytic,
                           double absTolerance, double relTolerance)
{
    const Eigen::MatrixXd diffAbs = (numeric - analytic).cwiseAbs();
    // Dividing by a numeric value of zero gives infinity or, for 0/0, NaN. Such an element can
    // then pass only through the absolute test, as 0 against 1e-6 does.
    const Eigen::MatrixXd diffRel = diffAbs.cwiseQuotient(numeric.cwiseAbs());
    for (Eigen::Index r = 0; r < diffAbs.rows(); ++r) {
        for (Eigen::Index c = 0; c < diffAbs.cols(); ++c) {
            // Written negated so that NaN counts as failing both tests.
            const bool absOk = !(diffAbs(r, c) > absTolerance) && !std::isnan(diffAbs(r, c));
            const bool relOk = !(diffRel(r, c) > relTolerance) && !std::isnan(diffRel(r, c));
            // One passing test is enough. 500 against 500.01 fails the absolute limit of 2e-5 but
            // passes the relative one at 2e-5 against 1e-4; 0.01 against 0.0101 fails both and is
            // printed.
            if (absOk || relOk)
                continue;
            std::cout << "analytic:\n" << analytic << "\n\n";
            std::cout << "numeric:\n" << numeric << "\n\n";
            std::cout << "diffAbs:\n" << diffAbs << "\n\n";
            std::cout << "diffRel:\n" << diffRel << "\n\n";
        }
    }
}

void checkRotationPriorJacobian(const Eigen::Matrix3d& analytic, const Pose3d& T,
                                const PoseInertialPrior& prior)
{
    // Three columns only: indices 0-2 are the rotation part of the twist, so the translation of T
    // is never stepped.
    const Eigen::MatrixXd numeric = numericJacobian(3, 3, [&](int i, double step) {
        return Eigen::VectorXd(evaluateRotationPrior(perturbedPose(T, i, step), prior));
    });
    printJacobianMismatch(numeric, analytic, kJacobianCheckAbsTolerance,
                          kJacobianCheckRelTolerance);
}

void checkPatchJacobian(const Eigen::Matrix<double, 1, 6>& analytic, const Pose3d& T,
                        const std::function<double(const Pose3d&)>& residual)
{
    const Eigen::MatrixXd numeric = numericJacobian(1, 6, [&](int i, double step) {
        return Eigen::VectorXd::Constant(1, residual(perturbedPose(T, i, step)));
    });
    printJacobianMismatch(numeric, analytic, kJacobianCheckAbsTolerance,
                          kJacobianCheckRelTolerance);
}

void checkInertialJacobian(const Eigen::Matrix<double, 9, 12>& analytic, const Pose3d& T,
                           const Eigen::Vector3d& vStart, const Eigen::Vector3d& vEnd,
                           const PoseInertialPrior& prior)
{
    // Columns 0-5 are the pose, 6-8 the start velocity and 9-11 the end velocity. Index 7, for
    // example, steps component 1 of the start velocity.
    constexpr int kVStart = 6;
    constexpr int kVEnd = 9;
    const Eigen::MatrixXd numeric = numericJacobian(9, 12, [&](int i, double step) {
        // Fresh copies on each call keep every other variable at its base value, so a column
        // measures one variable alone.
        Pose3d pose = T;
        Eigen::Vector3d start = vStart, end = vEnd;
        if (i < kVStart)
            pose = perturbedPose(T, i, step);
        else if (i < kVEnd)
            start = perturbedVelocity(vStart, i - kVStart, step);
        else
            end = perturbedVelocity(vEnd, i - kVEnd, step);
        return Eigen::VectorXd(evaluateInertialResidual(pose, start, end, prior));
    });
    printJacobianMismatch(numeric, analytic, kJacobianCheckAbsTolerance,
                          kJacobianCheckRelTolerance);
}

void checkInertialJacobianWithStartPose(const Eigen::Matrix<double, 18, 18>& analytic,
                                        const Pose3d& Tstart, const Pose3d& T,
                                        const Eigen::Vector3d& vStart,
                                        const Eigen::Vector3d& vEnd,
                                        const PoseInertialPrior& prior)
{
    // Here the end velocity comes before the start state: 0-5 pose, 6-8 end velocity, 9-14 start
    // pose, 15-17 start velocity. Index 11 therefore steps rotation component 2 of the start pose.
    constexpr int kVEnd = 6;
    constexpr int kStartPose = 9;
    constexpr int kVStart = 15;
    const Eigen::MatrixXd numeric = numericJacobian(18, 18, [&](int i, double step) {
        Pose3d pose = T, start = Tstart;
        Eigen::Vector3d startV = vStart, endV = vEnd;
        if (i < kVEnd)
            pose = perturbedPose(T, i, step);
        else if (i < kStartPose)
            endV = perturbedVelocity(vEnd, i - kVEnd, step);
        else if (i < kVStart)
            start = perturbedPose(Tstart, i - kStartPose, step);
        else
            startV = perturbedVelocity(vStart, i - kVStart, step);
        return Eigen::VectorXd(
            evaluateInertialResidualWithStartPose(start, pose, startV, endV, prior));
    });
    // These limits are wider than those of the other checks: an absolute difference of 5e-4 passes
    // here, while elsewhere it would need a relative difference of at most 1e-4.
    printJacobianMismatch(numeric, analytic, kStartPoseCheckAbsTolerance,
                          kStartPoseCheckRelTolerance);
}

// Replaces the previous hook; passing an empty function removes it.
void setPoseJacobianTestHook(PoseJacobianTestHook hook) { testHook() = std::move(hook); }

// The hook receives a writable view, so its edits reach the matrix the caller goes on to use.
void applyPoseJacobianTestHook(const std::string& term, Eigen::Ref<Eigen::MatrixXd> jacobian)
{
    // Calling an empty std::function throws, hence the test before the call.
    if (testHook())
        testHook()(term, jacobian);
}

} // namespace slam
} // namespace bv
