#include "reloc/loop_closure/EdgeSE3Plane.h"

#include <algorithm>
#include <cmath>

namespace g2o {

EdgeSE3Plane::EdgeSE3Plane()
{
    _measurement.setZero();
}

void EdgeSE3Plane::computeError()
{
    const Eigen::Isometry3d& pose = vertexXi()->estimate();
    const Eigen::Vector4d& plane = vertexXj()->estimate();
    const Eigen::Matrix3d rotation = pose.linear();

    Eigen::Vector3d observedNormal = rotation * _measurement.head<3>();
    if (observedNormal.squaredNorm() > 0)
        observedNormal.normalize();
    const Eigen::Vector3d point = rotation * _measurement.tail<3>() + pose.translation();

    // A zero plane normal is used as it is rather than divided by.
    Eigen::Vector3d normal = plane.head<3>();
    Eigen::Vector4d scaled = plane;
    const double length = normal.norm();
    if (length > 0) {
        normal /= length;
        scaled /= length;
    }
    // Rounding can push the dot product of two unit vectors just past ±1.
    const double cosine = std::clamp(normal.dot(observedNormal), -1.0, 1.0);
    _error[0] = std::acos(cosine);
    double distance = scaled.head<3>().dot(point) + scaled[3];
    const double scaledLength = scaled.head<3>().norm();
    if (scaledLength > 0)
        distance /= scaledLength;
    _error[1] = distance;
}

bool EdgeSE3Plane::setMeasurementData(const double* measurement)
{
    _measurement = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(measurement);
    return true;
}

bool EdgeSE3Plane::getMeasurementData(double* measurement) const
{
    Eigen::Map<Eigen::Matrix<double, 6, 1>> out(measurement);
    out = _measurement;
    return true;
}

bool EdgeSE3Plane::read(std::istream&)
{
    return false;
}

bool EdgeSE3Plane::write(std::ostream&) const
{
    return false;
}

} // namespace g2o
