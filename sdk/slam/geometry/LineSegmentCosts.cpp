/*
 * Measures how well a 3-D segment, projected into a camera, fits an observed 2-D segment, and
 * offers this as Ceres cost functions. Each functor stores its observation and fixed data; Ceres
 * evaluates the templated call operator with jets for derivatives, while error runs on doubles and
 * leaves its result in lastError for the types that have it. The variants differ in what is
 * optimised: the two endpoints, the pose with the endpoints, the pose alone, or two depths along
 * fixed rays. The inlier tests call error and compare it with a limit.
 */
#include "slam/geometry/LineSegmentCosts.h"

#include "slam/geometry/LineSegmentResidual.h"
#include "slam/geometry/PoseConversions.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/cost_function.h>
#include <ceres/jet.h>

#include <cmath>

namespace bv {

namespace {

using EndpointJet = ceres::Jet<double, 6>;
using PoseEndpointJet = ceres::Jet<double, 13>;
using DepthJet = ceres::Jet<double, 2>;
using PoseOnlyJet = ceres::Jet<double, Se3Pose<double>::kSize>;

void store(const ObservedEndpoint& from, double* to)
{
    to[0] = from.x();
    to[1] = from.y();
}

// √(Σ r²/count), or the behind-camera value when the residual failed.
double rootMeanSquare(const double* residuals, int count, bool succeeded)
{
    // The residuals are not read after a failure. Otherwise residuals 3 and 4 with count 2 give
    // √(25/2), about 3.54.
    if (!succeeded)
        return kLineBehindCameraResidual;
    double sum = 0.0;
    for (int i = 0; i < count; ++i)
        sum += residuals[i] * residuals[i];
    return std::sqrt(sum / count);
}

} // namespace

bool LineSegmentCost::isInlier(const double* p, const double* q)
{
    // The error is evaluated before enabled is looked at, so lastError is refreshed even for a
    // disabled cost. With threshold 4 an error of up to 2 is an inlier; a NaN error is not.
    const double e = error(p, q);
    return enabled && e <= 0.5 * threshold;
}

// ---------------------------------------------------------------------------------------------

FixedPoseLineSegmentCost::FixedPoseLineSegmentCost(const ObservedEndpoint& first,
                                                   const ObservedEndpoint& second,
                                                   const Pose3d& cameraFromLandmark,
                                                   const KV::Intrinsics& intrinsics,
                                                   double threshold, bool frontClamp)
    : LineSegmentCost(threshold),
      pose_(toQuaternionTranslation(cameraFromLandmark)),
      intrinsics_(intrinsics),
      frontClamp_(frontClamp)
{
    // The pose was converted to quaternion and translation once in the initialiser list, so
    // evaluations reuse it as a constant and it adds no derivatives.
    store(first, first_);
    store(second, second_);
}

ceres::CostFunction* FixedPoseLineSegmentCost::create(const ObservedEndpoint& first,
                                                      const ObservedEndpoint& second,
                                                      const Pose3d& cameraFromLandmark,
                                                      const KV::Intrinsics& intrinsics,
                                                      double threshold)
{
    // The two blocks of size 3 are the endpoints p and q, in the order of the call operator. The
    // Ceres wrapper owns the functor and deletes it; whoever receives the wrapper owns that,
    // commonly a ceres::Problem.
    return new ceres::AutoDiffCostFunction<FixedPoseLineSegmentCost, kLineEndpointResiduals, 3, 3>(
        new FixedPoseLineSegmentCost(first, second, cameraFromLandmark, intrinsics, threshold,
                                     true));
}

template <typename T>
bool FixedPoseLineSegmentCost::operator()(const T* p, const T* q, T* residuals) const
{
    return lineSegmentResidual(p, q, pose_, intrinsics_, first_, second_, residuals,
                               false, frontClamp_);
}

double FixedPoseLineSegmentCost::error(const double* p, const double* q)
{
    double r[kLineEndpointResiduals];
    const bool ok = lineSegmentResidual(p, q, pose_, intrinsics_, first_, second_, r, false, true);
    // A failed residual becomes kLineBehindCameraResidual here, so callers get a number to compare
    // and need no separate flag.
    lastError = rootMeanSquare(r, kLineEndpointResiduals, ok);
    return lastError;
}

// ---------------------------------------------------------------------------------------------

TwoCameraLineSegmentCost::TwoCameraLineSegmentCost(
    const ObservedEndpoint& first1, const ObservedEndpoint& second1,
    const Pose3d& camera1FromLandmark, const KV::Intrinsics& intrinsics1,
    const ObservedEndpoint& first2, const ObservedEndpoint& second2,
    const Pose3d& camera2FromLandmark, const KV::Intrinsics& intrinsics2, double threshold)
    : LineSegmentCost(threshold),
      pose1_(toQuaternionTranslation(camera1FromLandmark)),
      pose2_(toQuaternionTranslation(camera2FromLandmark)),
      intrinsics1_(intrinsics1),
      intrinsics2_(intrinsics2)
{
    // The suffix is the camera: first1 and second1 are the two ends seen in camera 1, first2 and
    // second2 those seen in camera 2. Endpoints, pose and intrinsics of one camera must stay
    // together.
    store(first1, first1_);
    store(second1, second1_);
    store(first2, first2_);
    store(second2, second2_);
}

ceres::CostFunction* TwoCameraLineSegmentCost::create(
    const ObservedEndpoint& first1, const ObservedEndpoint& second1,
    const Pose3d& camera1FromLandmark, const KV::Intrinsics& intrinsics1,
    const ObservedEndpoint& first2, const ObservedEndpoint& second2,
    const Pose3d& camera2FromLandmark, const KV::Intrinsics& intrinsics2, double threshold)
{
    // Both cameras share one residual block, hence twice the residual count over the same two
    // endpoints. A loss function put on the block therefore acts on the two views jointly.
    return new ceres::AutoDiffCostFunction<TwoCameraLineSegmentCost, 2 * kLineEndpointResiduals,
                                           3, 3>(
        new TwoCameraLineSegmentCost(first1, second1, camera1FromLandmark, intrinsics1, first2,
                                     second2, camera2FromLandmark, intrinsics2, threshold));
}

template <typename T>
bool TwoCameraLineSegmentCost::operator()(const T* p, const T* q, T* residuals) const
{
    // Both cameras are evaluated before the results are combined, so a failure in the first does
    // not skip the second. Camera 2 writes behind camera 1's residuals.
    const bool ok1 = lineSegmentResidual(p, q, pose1_, intrinsics1_, first1_, second1_,
                                         residuals, false, true);
    const bool ok2 = lineSegmentResidual(p, q, pose2_, intrinsics2_, first2_, second2_,
                                         residuals + kLineEndpointResiduals, false, true);
    // One failing camera fails the whole block; Ceres takes false as an evaluation that could not
    // be done.
    return ok1 && ok2;
}

double TwoCameraLineSegmentCost::error(const double* p, const double* q)
{
    double r[2 * kLineEndpointResiduals];
    if (!(*this)(p, q, r)) {
        lastError = kLineBehindCameraResidual;
        return lastError;
    }
    // The error is the sum of the two cameras' residual lengths, not a mean: (3, 4) in camera 1
    // and (0, 1) in camera 2 give 5 + 1 = 6. The inherited inlier test compares that sum with half
    // the threshold.
    lastError = std::sqrt(r[0] * r[0] + r[1] * r[1]) + std::sqrt(r[2] * r[2] + r[3] * r[3]);
    return lastError;
}

// ---------------------------------------------------------------------------------------------

bool PoseLineSegmentCostBase::isInlier(const double* pose, const double* p, const double* q,
                                       bool sampleMode, std::optional<float> bound)
{
    const double e = error(pose, p, q, sampleMode);
    // A given bound replaces the limit as it stands, without halving: threshold 4 alone allows 2,
    // while a bound of 3 allows 3. A bound of 0 still counts as given, because the optional is
    // tested and not its value.
    const double limit = bound ? double(*bound) : 0.5 * threshold;
    return e <= limit && enabled;
}

PoseLineSegmentCost::PoseLineSegmentCost(const ObservedEndpoint& first,
                                         const ObservedEndpoint& second,
                                         const KV::Intrinsics& intrinsics, double threshold,
                                         bool frontClamp)
    : PoseLineSegmentCostBase(threshold), intrinsics_(intrinsics), frontClamp_(frontClamp)
{
    store(first, first_);
    store(second, second_);
}

ceres::CostFunction* PoseLineSegmentCost::create(const ObservedEndpoint& first,
                                                 const ObservedEndpoint& second,
                                                 const KV::Intrinsics& intrinsics,
                                                 double threshold, bool frontClamp)
{
    // The block order pose, p, q has to match the call operator's arguments and the order in which
    // the parameter blocks are added to the problem.
    return new ceres::AutoDiffCostFunction<PoseLineSegmentCost, kLineEndpointResiduals,
                                           Se3Pose<double>::kSize, 3, 3>(
        new PoseLineSegmentCost(first, second, intrinsics, threshold, frontClamp));
}

template <typename T>
bool PoseLineSegmentCost::operator()(const T* pose, const T* p, const T* q, T* residuals) const
{
    // The pose is rebuilt from the raw parameters in the scalar type T, so with jets the
    // derivatives flow through rotation and translation as well as through the endpoints.
    return lineSegmentResidual(p, q, Se3Pose<T>::fromValues(pose), intrinsics_, first_, second_,
                               residuals, false, true);
}

double PoseLineSegmentCost::error(const double* pose, const double* p, const double* q,
                                  bool sampleMode)
{
    // The buffer has the sampled mode's size and serves both modes. The count passed to the mean
    // must follow sampleMode, or entries that were not written would be averaged.
    double r[kLineSampledResiduals];
    const bool ok = lineSegmentResidual(p, q, Se3Pose<double>::fromValues(pose), intrinsics_,
                                        first_, second_, r, sampleMode, frontClamp_);
    lastError =
        rootMeanSquare(r, sampleMode ? kLineSampledResiduals : kLineEndpointResiduals, ok);
    return lastError;
}

// ---------------------------------------------------------------------------------------------

LinePoseCost::LinePoseCost(const Eigen::Vector3d& p, const Eigen::Vector3d& q,
                           const ObservedEndpoint& first, const ObservedEndpoint& second,
                           const KV::Intrinsics& intrinsics, double threshold)
    : LinePoseObservation(threshold), intrinsics_(intrinsics)
{
    // The endpoints are copied into the functor because they are constants of this cost; a later
    // change of the landmark does not reach a cost already created.
    for (int i = 0; i < 3; ++i) {
        p_[i] = p[i];
        q_[i] = q[i];
    }
    store(first, first_);
    store(second, second_);
}

ceres::CostFunction* LinePoseCost::create(const Eigen::Vector3d& p, const Eigen::Vector3d& q,
                                          const ObservedEndpoint& first,
                                          const ObservedEndpoint& second,
                                          const KV::Intrinsics& intrinsics, double threshold)
{
    // The pose is the only parameter block, so many of these costs can share one pose while the
    // landmarks stay fixed.
    return new ceres::AutoDiffCostFunction<LinePoseCost, kLineEndpointResiduals,
                                           Se3Pose<double>::kSize>(
        new LinePoseCost(p, q, first, second, intrinsics, threshold));
}

template <typename T>
bool LinePoseCost::operator()(const T* pose, T* residuals) const
{
    // Lifting the stored endpoints to T gives them zero derivatives, while the shared residual
    // function still receives a single scalar type.
    const T p[3] = {T(p_[0]), T(p_[1]), T(p_[2])};
    const T q[3] = {T(q_[0]), T(q_[1]), T(q_[2])};
    return lineSegmentResidual(p, q, Se3Pose<T>::fromValues(pose), intrinsics_, first_, second_,
                               residuals, false, true);
}

double LinePoseCost::error(const double* pose)
{
    double r[kLineEndpointResiduals];
    if (!(*this)(pose, r)) {
        lastError = kLineBehindCameraResidual;
        return lastError;
    }
    // This is the length of the residual vector, not its root mean square: (3, 4) gives 5 here and
    // about 3.54 from rootMeanSquare. Limits for the two kinds of error are therefore not
    // interchangeable.
    lastError = std::sqrt(r[0] * r[0] + r[1] * r[1]);
    return lastError;
}

// ---------------------------------------------------------------------------------------------

RayDepthLineSegmentCost::RayDepthLineSegmentCost(const ObservedEndpoint& first,
                                                 const ObservedEndpoint& second,
                                                 const Pose3d& cameraFromLandmark,
                                                 const KV::Intrinsics& intrinsics,
                                                 const Eigen::Vector3d& origin,
                                                 const Eigen::Vector3d& direction1,
                                                 const Eigen::Vector3d& direction2)
    : pose_(toQuaternionTranslation(cameraFromLandmark)), intrinsics_(intrinsics)
{
    // Origin and directions are used in the landmark frame, the one that cameraFromLandmark maps
    // from. The directions are stored without normalising, so a depth counts in multiples of its
    // direction's length.
    store(first, first_);
    store(second, second_);
    for (int i = 0; i < 3; ++i) {
        origin_[i] = origin[i];
        direction1_[i] = direction1[i];
        direction2_[i] = direction2[i];
    }
}

ceres::CostFunction* RayDepthLineSegmentCost::create(
    const ObservedEndpoint& first, const ObservedEndpoint& second,
    const Pose3d& cameraFromLandmark, const KV::Intrinsics& intrinsics,
    const Eigen::Vector3d& origin, const Eigen::Vector3d& direction1,
    const Eigen::Vector3d& direction2)
{
    // Two blocks of size 1, the depths of the first and the second endpoint. Both endpoints stay
    // on their rays, which leaves two unknowns instead of six.
    return new ceres::AutoDiffCostFunction<RayDepthLineSegmentCost, kLineEndpointResiduals, 1, 1>(
        new RayDepthLineSegmentCost(first, second, cameraFromLandmark, intrinsics, origin,
                                    direction1, direction2));
}

template <typename T>
bool RayDepthLineSegmentCost::operator()(const T* depth1, const T* depth2, T* residuals) const
{
    T p[3];
    T q[3];
    for (int i = 0; i < 3; ++i) {
        // From origin (0, 0, 0) along (0, 0, 2), a depth of 3 gives the endpoint (0, 0, 6).
        p[i] = origin_[i] + depth1[0] * direction1_[i];
        q[i] = origin_[i] + depth2[0] * direction2_[i];
    }
    T pc[3];
    T qc[3];
    pose_.transformPoint(p, pc);
    pose_.transformPoint(q, qc);

    // Value parts only; a NaN depth counts as behind.
    const bool pFront = pc[2] > T(0.0);
    const bool qFront = qc[2] > T(0.0);
    if (!pFront && !qFront) {
        // With both endpoints behind, the residuals are constants with zero derivatives. The
        // evaluation still succeeds, so the solver sees a fixed cost but gets no direction from
        // this block.
        residuals[0] = T(kLineBehindCameraResidual);
        residuals[1] = T(kLineBehindCameraResidual);
        return true;
    }
    if (pFront != qFront) {
        // The reflection 2·front − back lies on the same 3-D line at least twice as deep as the
        // front endpoint; exchanging the two keeps the direction from the first to the second.
        T newP[3];
        // New arrays are needed because both results read both old endpoints. With P at depth 1
        // and Q at depth -1, the new P lies at 2·1 + 1 = 3 and the new Q at 1, so the depth step
        // from P to Q stays -2.
        T newQ[3];
        for (int i = 0; i < 3; ++i) {
            newP[i] = pFront ? 2.0 * pc[i] - qc[i] : qc[i];
            newQ[i] = pFront ? pc[i] : 2.0 * qc[i] - pc[i];
        }
        for (int i = 0; i < 3; ++i) {
            pc[i] = newP[i];
            qc[i] = newQ[i];
        }
    }
    // Both endpoints now have positive depth, or were in front from the start, so this step can
    // divide by depth. It takes camera-frame points, as the pose was applied above.
    projectedLineResiduals(pc, qc, intrinsics_, first_, second_, residuals, false);
    return true;
}

// The call operators are defined in this file, so other files can link only against the scalar
// types instantiated here. Each jet's size is the sum of the cost's parameter block sizes: 3 + 3 =
// 6 for two endpoints, 1 + 1 = 2 for two depths. A changed block size needs a changed jet alias.
template bool FixedPoseLineSegmentCost::operator()<double>(const double*, const double*,
                                                           double*) const;
template bool FixedPoseLineSegmentCost::operator()<EndpointJet>(const EndpointJet*,
                                                                const EndpointJet*,
                                                                EndpointJet*) const;
template bool TwoCameraLineSegmentCost::operator()<double>(const double*, const double*,
                                                           double*) const;
template bool TwoCameraLineSegmentCost::operator()<EndpointJet>(const EndpointJet*,
                                                                const EndpointJet*,
                                                                EndpointJet*) const;
template bool PoseLineSegmentCost::operator()<double>(const double*, const double*,
                                                      const double*, double*) const;
template bool PoseLineSegmentCost::operator()<PoseEndpointJet>(const PoseEndpointJet*,
                                                               const PoseEndpointJet*,
                                                               const PoseEndpointJet*,
                                                               PoseEndpointJet*) const;
template bool LinePoseCost::operator()<double>(const double*, double*) const;
template bool LinePoseCost::operator()<PoseOnlyJet>(const PoseOnlyJet*, PoseOnlyJet*) const;
template bool RayDepthLineSegmentCost::operator()<double>(const double*, const double*,
                                                          double*) const;
template bool RayDepthLineSegmentCost::operator()<DepthJet>(const DepthJet*, const DepthJet*,
                                                            DepthJet*) const;

} // namespace bv
