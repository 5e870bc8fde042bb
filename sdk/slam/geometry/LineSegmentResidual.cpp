/*
 * Measures how far observed segment ends lie from the image line of a 3-D segment, for plain
 * doubles and for Ceres Jets alike. lineSegmentResidual moves both endpoints into the camera
 * frame, repairs or rejects those behind it when asked, and passes the rest to
 * projectedLineResiduals, which builds the line and evaluates it. The repair has to come before
 * the projection, which divides by depth. The instantiations at the end decide which scalar types
 * link.
 */
#include "slam/geometry/LineSegmentResidual.h"

#include <ceres/jet.h>

#include <cmath>

namespace bv {

namespace {

// Front test on the value part; a NaN depth is not in front.
template <typename T>
bool inFront(const T& depth)
{
    return depth > T(0.0);
}

// Moves `back` halfway towards `front` until it lies in front of the camera. False when the
// bound is reached first (an infinite or NaN coordinate).
template <typename T>
bool repairBehindEndpoint(T* back, const T* front)
{
    // All three coordinates move together, so the point stays on the 3-D line. With depths back =
    // -3 and front = 1 the steps give -1, 0 and 0.5: zero does not count as in front, so it takes
    // three halvings.
    for (int halvings = 0; halvings < kMaxFrontRepairHalvings; ++halvings) {
        if (inFront(back[2]))
            return true;
        for (int i = 0; i < 3; ++i)
            back[i] = (back[i] + front[i]) * 0.5;
    }
    return inFront(back[2]);
}

} // namespace

template <typename T>
void projectedLineResiduals(const T* pc, const T* qc, const KV::Intrinsics& intrinsics,
                            const double* o1, const double* o2, T* residuals, bool sampleMode)
{
    using std::sqrt;
    const double fx = intrinsics.fx, fy = intrinsics.fy, cx = intrinsics.cx, cy = intrinsics.cy;
    // Both depths must be nonzero here; no test is made in this function.
    const T uP = fx * pc[0] / pc[2] + cx;
    const T vP = fy * pc[1] / pc[2] + cy;
    const T uQ = fx * qc[0] / qc[2] + cx;
    const T vQ = fy * qc[1] / qc[2] + cy;

    const T du = uQ - uP;
    const T dv = vQ - vP;
    // The guard also keeps the derivative of the square root finite in the Jet forms when du and
    // dv are both zero.
    const T n = sqrt(du * du + dv * dv + kLineNormalGuard);
    const T a = dv / n;
    const T b = -du / n;
    // Projections (0, 0) and (10, 0) give a = 0, b = -1, c = 0, so an observed point (3, 2) has
    // residual -2; swapping the projections gives +2.
    const T c = -(a * uP + b * vP);

    if (!sampleMode) {
        residuals[0] = a * o1[0] + b * o1[1] + c;
        residuals[1] = a * o2[0] + b * o2[1] + c;
        return;
    }
    // With o1 at u = 100 and o2 at u = 108 the step is 2 and the samples fall at 100, 102, 104,
    // 106 and 108, so the last one lands on o2 up to float rounding.
    const float stepU = float((o2[0] - o1[0]) * 0.25);
    const float stepV = float((o2[1] - o1[1]) * 0.25);
    for (int k = 0; k < kLineSampledResiduals; ++k) {
        const double x = o1[0] + double(float(k) * stepU);
        const double y = o1[1] + double(float(k) * stepV);
        residuals[k] = a * x + b * y + c;
    }
}

template <typename T, typename PoseScalar>
bool lineSegmentResidual(const T* p, const T* q, const Se3Pose<PoseScalar>& pose,
                         const KV::Intrinsics& intrinsics, const double* o1, const double* o2,
                         T* residuals, bool sampleMode, bool frontClamp)
{
    T pc[3];
    T qc[3];
    pose.transformPoint(p, pc);
    pose.transformPoint(q, qc);

    if (frontClamp) {
        const bool pFront = inFront(pc[2]);
        const bool qFront = inFront(qc[2]);
        bool behind = !pFront && !qFront;
        // Just one endpoint is behind here, and the front one serves as the fixed anchor. Each
        // stays in its own slot, so the direction from P to Q, and with it the residual sign, is
        // kept.
        if (pFront != qFront)
            behind = !(pFront ? repairBehindEndpoint(qc, pc) : repairBehindEndpoint(pc, qc));
        if (behind) {
            const int count = sampleMode ? kLineSampledResiduals : kLineEndpointResiduals;
            for (int i = 0; i < count; ++i)
                residuals[i] = T(kLineBehindCameraResidual);
            // In two-residual mode true lets a Ceres evaluation go on with the constant residuals,
            // whereas false would report it as failed.
            return !sampleMode;
        }
    }
    projectedLineResiduals(pc, qc, intrinsics, o1, o2, residuals, sampleMode);
    return true;
}

#define BV_INSTANTIATE_LINE_RESIDUAL(T, PoseScalar)                                           \
    template bool lineSegmentResidual<T, PoseScalar>(const T*, const T*,                       \
                                                     const Se3Pose<PoseScalar>&,               \
                                                     const KV::Intrinsics&, const double*,     \
                                                     const double*, T*, bool, bool);
#define BV_INSTANTIATE_PROJECTED_LINE(T)                                                       \
    template void projectedLineResiduals<T>(const T*, const T*, const KV::Intrinsics&,         \
                                            const double*, const double*, T*, bool);

using LineJet2 = ceres::Jet<double, 2>;
using LineJet6 = ceres::Jet<double, 6>;
using LineJet7 = ceres::Jet<double, 7>;
using LineJet13 = ceres::Jet<double, 13>;

// The Jet size is the total parameter count of a cost: 2 for two depths, 6 for P and Q, 7 for a
// pose, 13 for a pose with P and Q. A cost with another total needs its own entries.
BV_INSTANTIATE_PROJECTED_LINE(double)
BV_INSTANTIATE_PROJECTED_LINE(LineJet2)
BV_INSTANTIATE_PROJECTED_LINE(LineJet6)
BV_INSTANTIATE_PROJECTED_LINE(LineJet7)
BV_INSTANTIATE_PROJECTED_LINE(LineJet13)
BV_INSTANTIATE_LINE_RESIDUAL(double, double)
BV_INSTANTIATE_LINE_RESIDUAL(LineJet2, double)
BV_INSTANTIATE_LINE_RESIDUAL(LineJet2, LineJet2)
BV_INSTANTIATE_LINE_RESIDUAL(LineJet6, double)
BV_INSTANTIATE_LINE_RESIDUAL(LineJet6, LineJet6)
BV_INSTANTIATE_LINE_RESIDUAL(LineJet7, double)
BV_INSTANTIATE_LINE_RESIDUAL(LineJet7, LineJet7)
BV_INSTANTIATE_LINE_RESIDUAL(LineJet13, double)
BV_INSTANTIATE_LINE_RESIDUAL(LineJet13, LineJet13)
#undef BV_INSTANTIATE_LINE_RESIDUAL
#undef BV_INSTANTIATE_PROJECTED_LINE

} // namespace bv
