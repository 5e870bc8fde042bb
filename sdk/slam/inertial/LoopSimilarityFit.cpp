/*
 * Estimates the transform from camera A to camera B, scale included, with two nonlinear
 * least-squares problems run one after the other. fitRelativeSim3 turns the seed matrix into seven
 * doubles, and both stages change that one array in place. The bearing stage has to run first: it
 * leaves the rotation and translation direction that the point stage holds fixed while it solves
 * for two scalars. Within the bearing stage, solveBearingProblem runs twice with
 * selectBearingInliers in between, so the gate sees norms taken at the robust solution. Costs,
 * losses and manifolds stay owned by these functions, and the Ceres problems only borrow them.
 */
#include "slam/inertial/LoopSimilarityFit.h"

#include "slam/geometry/Sim3.h"
#include "slam/records/Frame.h"
#include "slam/window/LocalParameterisations.h"
#include "slam/window/WindowSolverOptions.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/loss_function.h>
#include <ceres/manifold.h>
#include <ceres/problem.h>
#include <ceres/solver.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

constexpr int kLoopFitMaxIterations = 200;
constexpr double kLoopFitFunctionTolerance = 1e-6;
constexpr double kLoopFitGradientCheckPrecision = 1e-4;
constexpr int kSim3QuaternionSize = 4;
constexpr int kSim3TranslationOffset = 4;

using LoopBearingCost = ceres::AutoDiffCostFunction<ReprojectionFunctor, 3, 4, 3>;
using LoopScaleCost = ceres::AutoDiffCostFunction<TranslationScaleFunctor, 3, 1, 1>;

// Divides v by its norm when its squared norm is positive.
template <typename T, int N>
void normaliseIfNonZero(T* v)
{
    using std::sqrt;
    T n2(0.0);
    for (int i = 0; i < N; ++i)
        n2 += v[i] * v[i];
    // For autodiff scalars this compares the value part. Skipping zero avoids a division by zero
    // and the infinite derivative of sqrt there, which would put NaN into residuals and Jacobians.
    if (n2 > T(0.0)) {
        const T n = sqrt(n2);
        for (int i = 0; i < N; ++i)
            v[i] /= n;
    }
}

// The output must not overlap either input, because out[0] is written before a[0] and b[0] are
// read.
template <typename A, typename B, typename Out>
void crossProduct3(const A* a, const B* b, Out* out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

ceres::Solver::Options loopFitSolverOptions()
{
    ceres::Solver::Options options;
    useSparseSchur(options);
    options.max_num_iterations = kLoopFitMaxIterations;
    options.function_tolerance = kLoopFitFunctionTolerance;
    // While this is off, the precision set below has no effect.
    options.check_gradients = false;
    options.gradient_check_relative_precision = kLoopFitGradientCheckPrecision;
    return options;
}

// The costs sit in unique_ptr vectors and the losses and manifolds on the stack. With Ceres'
// default ownership the problem's destructor would delete them as well.
ceres::Problem::Options loopFitProblemOptions()
{
    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    return options;
}

// The unit viewing ray of a keypoint and its pixel noise: the configured noise c at level 0,
// divided by √(level information) and by the ray's length in pixels.
struct KeypointBearing {
    Eigen::Vector3d direction;
    double sigma;
};

// For example, a pixel offset of (300, 0) at fx = fy = 400 gives (0.75, 0, 1), normalised to (0.6,
// 0, 0.8), and a ray 500 pixels long. With a configured noise of 2 and level information 1, sigma
// is 2 / 500 = 0.004.
KeypointBearing keypointBearing(const SparseConfig& config, const Frame& frame, uint64_t index)
{
    const KeyPoint& keypoint = frame.keypoints().keypoints.at(index);
    const KV::Intrinsics& k = frame.primaryIntrinsics;
    KeypointBearing out;
    out.direction = {(double(keypoint.x) - double(k.cx)) / double(k.fx),
                     (double(keypoint.y) - double(k.cy)) / double(k.fy), 1.0};
    normaliseIfNonZero<double, 3>(out.direction.data());
    const float du = keypoint.x - k.cx, dv = keypoint.y - k.cy;
    const float rayLength = std::sqrt(du * du + k.fx * k.fx + dv * dv);
    const double information = config.primaryExtractor.levelInformation(keypoint.octave);
    // Dividing by the ray length turns pixel noise into roughly an angle, the unit in which
    // differences of unit vectors are measured.
    out.sigma = (config.poseMonoInlierThreshold / std::sqrt(information)) / double(rayLength);
    return out;
}

} // namespace

template <typename T>
bool ReprojectionFunctor::operator()(const T* quaternion, const T* translation, T* residual) const
{
    const T a[3] = {T(bearingA[0]), T(bearingA[1]), T(bearingA[2])};
    const T b[3] = {T(bearingB[0]), T(bearingB[1]), T(bearingB[2])};
    T u[3], vu[3];
    // Computes a + w·u + v × u with u = 2·(v × a), where v is the quaternion's vector part. This
    // is a pure rotation only for a unit quaternion, which the manifold in solveBearingProblem
    // maintains.
    crossProduct3(quaternion, a, u);
    for (T& value : u)
        value *= T(2.0);
    crossProduct3(quaternion, u, vu);
    T rotated[3];
    for (int i = 0; i < 3; ++i)
        rotated[i] = a[i] + quaternion[3] * u[i] + vu[i];
    // Matching rays lie in one plane with t, so their normals agree. With t = (1, 0, 0), b = (0,
    // 0, 1) and a rotated ray (0.6, 0, 0.8), the cross products are (0, -1, 0) and (0, -0.8, 0);
    // both normalise to (0, -1, 0) and the residual is zero.
    T nB[3], nA[3];
    crossProduct3(translation, b, nB);
    crossProduct3(translation, rotated, nA);
    normaliseIfNonZero<T, 3>(nB);
    normaliseIfNonZero<T, 3>(nA);
    for (int i = 0; i < 3; ++i)
        residual[i] = T(weight) * (nB[i] - nA[i]);
    return true;
}

template <typename T>
bool TranslationScaleFunctor::operator()(const T* translationLength, const T* rotationScale,
                                         T* residual) const
{
    using std::sqrt;
    double unit[4] = {pose[0], pose[1], pose[2], pose[3]};
    normaliseIfNonZero<double, 4>(unit);
    // The square root goes into the quaternion because the rotation below is quadratic in it, so
    // the factor comes out as the scale itself. For the identity rotation and a scale of 4, q is
    // (0, 0, 0, 2), norm2 is 4 and the point becomes 4·a.
    const T root = sqrt(rotationScale[0]);
    const T q[4] = {root * unit[0], root * unit[1], root * unit[2], root * unit[3]};
    const T a[3] = {T(pointA[0]), T(pointA[1]), T(pointA[2])};
    T u[3], vu[3];
    crossProduct3(q, a, u);
    for (T& value : u)
        value *= T(2.0);
    crossProduct3(q, u, vu);
    // A quaternion that is not unit needs its squared norm on the first term; with a plain a[i]
    // only the other two terms would be scaled.
    const T norm2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    for (int i = 0; i < 3; ++i) {
        const T rotated = norm2 * a[i] + q[3] * u[i] + vu[i];
        const T moved = rotated + translationLength[0] * pose[kSim3TranslationOffset + i];
        residual[i] = T(pointB[i]) - moved;
    }
    return true;
}

void solveBearingProblem(const SparseConfig& config, double* pose,
                         const std::vector<LoopMatch>& matches, const Frame& frameA,
                         const Frame& frameB, std::vector<double>& norms, bool robust)
{
    ceres::HuberLoss huber(config.loopFitHuberThreshold);
    ceres::TrivialLoss trivial;
    ceres::LossFunction* loss = robust ? static_cast<ceres::LossFunction*>(&huber) : &trivial;
    std::vector<std::unique_ptr<LoopBearingCost>> costs;
    costs.reserve(matches.size());
    for (const LoopMatch& match : matches) {
        const KeypointBearing a = keypointBearing(config, frameA, match.query);
        const KeypointBearing b = keypointBearing(config, frameB, match.index);
        // The cost function takes ownership of the functor. Its weight is the inverse of both
        // rays' combined noise: two sigmas of 0.004 give about 177.
        auto* functor = new ReprojectionFunctor{{a.direction.x(), a.direction.y(), a.direction.z()},
                                                {b.direction.x(), b.direction.y(), b.direction.z()},
                                                1.0 / std::sqrt(a.sigma * a.sigma +
                                                                b.sigma * b.sigma)};
        costs.push_back(std::make_unique<LoopBearingCost>(functor));
    }

    // A seed that is not finite (frames without a pose) is not solved: Ceres aborts when a
    // manifold is set on such a block. Its norms are NaN, so no match passes the gate.
    const bool finite = std::all_of(pose, pose + Sim3<double>::kSize,
                                    [](double v) { return std::isfinite(v); });
    if (!costs.empty() && finite) {
        ceres::Problem problem(loopFitProblemOptions());
        // This manifold expects x, y, z, w order, as stored in pose, and keeps the norm at one.
        // The translation block gets a manifold of its own because the residual does not change
        // with the length of t, which would otherwise be undetermined.
        ceres::EigenQuaternionManifold quaternionManifold;
        LocalParamDirectionAnalytic directionManifold;
        problem.AddParameterBlock(pose, kSim3QuaternionSize, &quaternionManifold);
        problem.AddParameterBlock(pose + kSim3TranslationOffset, 3, &directionManifold);
        for (const auto& cost : costs)
            problem.AddResidualBlock(cost.get(), loss, pose, pose + kSim3TranslationOffset);
        ceres::Solver::Summary summary;
        ceres::Solve(loopFitSolverOptions(), &problem, &summary);
    }

    // Evaluating the costs directly bypasses the loss, so the norms are the plain weighted ones
    // even after a robust solve. With no matches, pose is left as it was and norms ends up empty.
    norms.clear();
    norms.reserve(costs.size());
    const double* parameters[2] = {pose, pose + kSim3TranslationOffset};
    for (const auto& cost : costs) {
        double r[3];
        cost->Evaluate(parameters, r, nullptr);
        norms.push_back(std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]));
    }
}

// The two match lists must be different vectors, since clearing the output would otherwise empty
// the input. A norms list shorter than matches throws from at().
void selectBearingInliers(const std::vector<LoopMatch>& matches, const std::vector<double>& norms,
                          double gate, std::vector<LoopMatch>& inliers)
{
    inliers.clear();
    for (size_t i = 0; i < matches.size(); ++i)
        if (norms.at(i) <= gate)
            inliers.push_back(matches[i]);
}

uint64_t fitRotationAndDirection(const SparseConfig& config, double* pose,
                                 const std::vector<LoopMatch>& matches,
                                 std::vector<LoopMatch>& inliers, const Frame& frameA,
                                 const Frame& frameB)
{
    normaliseIfNonZero<double, 3>(pose + kSim3TranslationOffset);
    normaliseIfNonZero<double, 4>(pose);
    // The trip through a rotation matrix picks one of the two quaternions, q and -q, that stand
    // for the same rotation.
    const Eigen::Quaterniond unit(
        Eigen::Quaterniond(pose[3], pose[0], pose[1], pose[2]).toRotationMatrix());
    pose[0] = unit.x();
    pose[1] = unit.y();
    pose[2] = unit.z();
    pose[3] = unit.w();

    std::vector<double> norms;
    solveBearingProblem(config, pose, matches, frameA, frameB, norms, true);
    selectBearingInliers(matches, norms, config.poseMonoInlierThreshold, inliers);
    // Starts from the robust solution and refines it without down-weighting. The inliers are not
    // gated again, so the returned count belongs to the first pass and the new norms go unread.
    solveBearingProblem(config, pose, inliers, frameA, frameB, norms, false);
    return inliers.size();
}

void fitTranslationAndScale(const SparseConfig& config, double* pose, const LoopPointList& pointsA,
                            const LoopPointList& pointsB,
                            const std::vector<LoopMatch>& pointMatches)
{
    // Starting from 1 keeps the stage 1 pose unchanged if there are no pairs to solve for.
    double translationLength = 1.0, rotationScale = 1.0;
    ceres::Problem problem(loopFitProblemOptions());
    problem.AddParameterBlock(&translationLength, 1);
    problem.AddParameterBlock(&rotationScale, 1);
    ceres::HuberLoss huber(config.loopFitHuberThreshold);

    std::vector<std::unique_ptr<LoopScaleCost>> costs;
    costs.reserve(pointsB.size());
    for (size_t i = 0; i < pointsB.size(); ++i) {
        // Reads nothing, but throws when there are fewer point matches than points of B.
        static_cast<void>(pointMatches.at(i));
        const Eigen::Vector3f& a = pointsA.at(i);
        const Eigen::Vector3f& b = pointsB[i];
        auto* functor =
            new TranslationScaleFunctor{{a.x(), a.y(), a.z()}, {b.x(), b.y(), b.z()}, {}};
        // Each functor gets its own copy of the stage 1 pose, so only the two scalars vary during
        // the solve.
        std::copy(pose, pose + Sim3<double>::kSize, functor->pose);
        costs.push_back(std::make_unique<LoopScaleCost>(functor));
        problem.AddResidualBlock(costs.back().get(), &huber, &translationLength, &rotationScale);
    }
    if (!costs.empty()) {
        ceres::Solver::Summary summary;
        ceres::Solve(loopFitSolverOptions(), &problem, &summary);
    }
    // Must follow the solve. With a scale of 4 the quaternion's norm becomes 2, whose square is
    // the scale in the Sim3 layout; a direction (0, 0, 1) with length 2.5 becomes (0, 0, 2.5).
    normalizeAndScale4(pose, rotationScale);
    for (int i = 0; i < 3; ++i)
        pose[kSim3TranslationOffset + i] *= translationLength;
}

uint64_t fitRelativeSim3(const SparseConfig& config, Eigen::Matrix4f& transform,
                         const std::vector<LoopMatch>& matches,
                         std::vector<LoopMatch> pointMatches, std::shared_ptr<const Frame> frameA,
                         std::shared_ptr<const Frame> frameB, const LoopPointList& pointsA,
                         const LoopPointList& pointsB, std::vector<LoopMatch>& inliers)
{
    // A single NaN entry discards the whole seed, since a partly valid matrix is no usable start.
    if (transform.array().isNaN().any()) {
        const Pose3d relative = frameB->pose.inversed() * frameA->pose;
        transform.setIdentity();
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                transform(r, c) = static_cast<float>(relative.r(r, c));
            transform(r, 3) = static_cast<float>(relative.m[9 + r]);
        }
    }
    const Eigen::Matrix4d start = transform.cast<double>();
    Sim3<double> pose = Sim3<double>::identity();
    pose.setFromScaledRotation(start.topLeftCorner<3, 3>());
    for (int i = 0; i < 3; ++i)
        pose.values[kSim3TranslationOffset + i] = start(i, 3);

    // The count depends on the bearings alone; the point stage uses its own pairs and cannot
    // change it.
    const uint64_t count =
        fitRotationAndDirection(config, pose.values, matches, inliers, *frameA, *frameB);
    fitTranslationAndScale(config, pose.values, pointsA, pointsB, pointMatches);
    transform = pose.toMatrix4().cast<float>();
    return count;
}

// The templates are defined in this source file, so other translation units can link only against
// the double versions instantiated here. The autodiff versions are instantiated through the cost
// types above.
template bool ReprojectionFunctor::operator()<double>(const double*, const double*, double*) const;
template bool TranslationScaleFunctor::operator()<double>(const double*, const double*,
                                                          double*) const;

} // namespace slam
} // namespace bv
