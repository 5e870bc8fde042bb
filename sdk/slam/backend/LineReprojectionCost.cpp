/*
 * Scores a 3-D segment against an observed one by moving both endpoints into the camera, rejecting
 * unusable projections with a fixed cost, and summing two squared line distances. Both overloads
 * share one template, and the result depends only on the arguments.
 */
#include "slam/backend/LineReprojectionCost.h"

#include "slam/geometry/LineSegmentResidual.h"
#include "slam/matching/SearchRecordAccess.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

template <typename View>
double costInView(const Vector3& a, const Vector3& b, const View& view,
                  const ImageLineSegment& segment)
{
    const Pose3d& cameraFromWorld = search_access::cameraFromWorld(view);
    const BVVector3<double> pa = cameraFromWorld * search_access::toBV(a);
    const BVVector3<double> pb = cameraFromWorld * search_access::toBV(b);
    // Written as negated comparisons so that a NaN depth is rejected too; infinity passes the sign
    // test and needs isfinite. This must come before the divisions by z.
    if (!(pa.z > 0.0) || !(pb.z > 0.0) || !std::isfinite(pa.z) || !std::isfinite(pb.z))
        return kFailedLineReprojectionCost;
    const KV::Intrinsics& k = view.primaryIntrinsics;
    const double ua = double(k.fx) * pa.x / pa.z + double(k.cx);
    const double va = double(k.fy) * pa.y / pa.z + double(k.cy);
    const double ub = double(k.fx) * pb.x / pb.z + double(k.cx);
    const double vb = double(k.fy) * pb.y / pb.z + double(k.cy);
    // These pixels serve only this length test. Projections that nearly coincide give no stable
    // line direction to measure distances from.
    const double length = std::hypot(ub - ua, vb - va);
    if (!(length >= kMinProjectedLineLength))
        return kFailedLineReprojectionCost;

    // The residuals are computed from camera coordinates, not from the pixels above.
    const double pc[3] = {pa.x, pa.y, pa.z};
    const double qc[3] = {pb.x, pb.y, pb.z};
    const double observedStart[2] = {double(segment.start.x), double(segment.start.y)};
    const double observedEnd[2] = {double(segment.end.x), double(segment.end.y)};
    double residuals[kLineEndpointResiduals];
    projectedLineResiduals(pc, qc, k, observedStart, observedEnd, residuals, false);
    // Distances of 3 and 4 pixels give 25.
    return residuals[0] * residuals[0] + residuals[1] * residuals[1];
}

} // namespace

double lineReprojectionCost(const Vector3& a, const Vector3& b, const Frame& view,
                            const ImageLineSegment& segment)
{
    return costInView(a, b, view, segment);
}

double lineReprojectionCost(const Vector3& a, const Vector3& b, const Frame::ImageData& view,
                            const ImageLineSegment& segment)
{
    return costInView(a, b, view, segment);
}

} // namespace slam
} // namespace bv
