#include "reloc/loop_closure/EdgeSE3GravityPrior.h"

#include <iostream>

namespace g2o {

EdgeSE3GravityPrior::EdgeSE3GravityPrior()
{
    _measurement.setZero();
}

Eigen::Vector3d EdgeSE3GravityPrior::predictedDirection() const
{
    double data[7];
    vertexXi()->getEstimateData(data);
    const Eigen::Quaterniond q(data[6], data[3], data[4], data[5]);
    return q.toRotationMatrix().row(1).transpose();
}

void EdgeSE3GravityPrior::computeError()
{
    _error = kErrorScale * (_measurement - predictedDirection());
}

bool EdgeSE3GravityPrior::setMeasurementData(const double* measurement)
{
    _measurement = Eigen::Map<const Eigen::Vector3d>(measurement);
    return true;
}

bool EdgeSE3GravityPrior::getMeasurementData(double* measurement) const
{
    Eigen::Map<Eigen::Vector3d> out(measurement);
    out = _measurement;
    return true;
}

bool EdgeSE3GravityPrior::setMeasurementFromState()
{
    std::cout << "Setting gravity measurement from state! This shouldn't happen!" << std::endl;
    _measurement = predictedDirection();
    return true;
}

void EdgeSE3GravityPrior::initialEstimate()
{
    std::cout << "Setting initial estimate via gravity prior! Not yet implemented!" << std::endl;
}

bool EdgeSE3GravityPrior::read(std::istream& stream)
{
    Eigen::Vector3d measurement;
    stream >> measurement[0] >> measurement[1] >> measurement[2];
    if (stream.fail())
        return false;
    _measurement = measurement;
    if (stream.good()) {
        for (int r = 0; r < 3; ++r)
            for (int c = r; c < 3; ++c) {
                stream >> _information(r, c);
                _information(c, r) = _information(r, c);
            }
    }
    if (!stream.good())
        _information.setIdentity();
    return true;
}

bool EdgeSE3GravityPrior::write(std::ostream& stream) const
{
    for (int i = 0; i < 3; ++i)
        stream << _measurement[i] << ' ';
    for (int r = 0; r < 3; ++r)
        for (int c = r; c < 3; ++c)
            stream << _information(r, c) << ' ';
    return stream.good();
}

} // namespace g2o
