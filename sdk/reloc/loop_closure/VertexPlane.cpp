/*
 * Implements a g2o vertex whose four-value estimate is a plane's normal and distance. Optimiser
 * steps and estimates set from outside both pass through normalize, which restores the held parts
 * from the reference values given to the setters.
 */
#include "reloc/loop_closure/VertexPlane.h"

#include <cmath>
#include <limits>

namespace g2o {

// The references start as NaN, so resetting to the origin before both setters have run gives a NaN
// estimate.
VertexPlane::VertexPlane()
    : _referenceNormal(Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN())),
      _referenceDistance(std::numeric_limits<double>::quiet_NaN())
{
    _estimate.setZero();
}

void VertexPlane::setNormal(const Eigen::Vector3d& normal, bool fixed)
{
    _normalFixed = fixed;
    _referenceNormal = normal;
    _estimate.head<3>() = normal;
    // Either setter may complete the pair, so their order does not matter.
    if (_normalFixed && _distanceFixed)
        setFixed(true);
}

void VertexPlane::setDistance(double distance, bool fixed)
{
    _referenceDistance = distance;
    _distanceFixed = fixed;
    _estimate[3] = distance;
    if (_normalFixed && _distanceFixed)
        setFixed(true);
}

void VertexPlane::normalize()
{
    if (_normalFixed)
        _estimate.head<3>() = _referenceNormal;
    if (_distanceFixed)
        _estimate[3] = _referenceDistance;
    // Measured after the held parts are restored, so a held distance is scaled too: normal (0, 2,
    // 0) with distance 4 becomes (0, 1, 0) with 2.
    const double length = _estimate.head<3>().norm();
    if (length > 0)
        _estimate /= length;
}

bool VertexPlane::getEstimateData(double* estimate) const
{
    Eigen::Map<Eigen::Vector4d> out(estimate);
    out = _estimate;
    return true;
}

bool VertexPlane::getMinimalEstimateData(double* estimate) const
{
    return getEstimateData(estimate);
}

bool VertexPlane::read(std::istream&)
{
    return false;
}

bool VertexPlane::write(std::ostream&) const
{
    return false;
}

void VertexPlane::oplusImpl(const double* update)
{
    _estimate += Eigen::Map<const Eigen::Vector4d>(update);
    normalize();
}

void VertexPlane::setToOriginImpl()
{
    _estimate.head<3>() = _referenceNormal;
    _estimate[3] = _referenceDistance;
}

bool VertexPlane::setEstimateDataImpl(const double* estimate)
{
    _estimate = Eigen::Map<const Eigen::Vector4d>(estimate);
    normalize();
    return true;
}

} // namespace g2o
