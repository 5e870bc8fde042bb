/*
 * Computes the error of a relative pose between two vertices, and reads and writes its measurement
 * and information. computeError and the solver's residual share se3RelativeError, so the stored
 * error and the optimised one follow the same formula. The residual additionally applies the
 * square root of the information.
 */
#include "g2o/EdgeSE3.h"

#include "g2o/Se3Error.h"

#include <ceres/autodiff_cost_function.h>

#include <istream>
#include <ostream>

namespace g2o {

namespace {

// Holds copies of the measurement and weight, so changing the edge later does not affect a cost
// already created.
struct Se3Residual {
    Eigen::Quaterniond zInverse;
    Eigen::Vector3d zTranslation;
    Eigen::Matrix<double, 6, 6, Eigen::RowMajor> weight;

    template <typename T>
    bool operator()(const T* a, const T* b, T* residual) const
    {
        T e[6];
        detail::se3RelativeError(a, b, zInverse, zTranslation, e);
        for (int r = 0; r < 6; ++r) {
            residual[r] = T(0);
            // The weight is upper triangular, so entries left of the diagonal are skipped: row 5
            // uses e[5] alone.
            for (int c = r; c < 6; ++c)
                residual[r] += weight(r, c) * e[c];
        }
        return true;
    }
};

} // namespace

EdgeSE3::EdgeSE3()
{
    _measurement = Eigen::Isometry3d::Identity();
}

void EdgeSE3::computeError()
{
    double a[7], b[7];
    vertexXi()->getEstimateData(a);
    vertexXj()->getEstimateData(b);
    // For a unit quaternion the conjugate is the inverse rotation.
    const Eigen::Quaterniond zInverse = Eigen::Quaterniond(_measurement.rotation()).conjugate();
    detail::se3RelativeError(a, b, zInverse, Eigen::Vector3d(_measurement.translation()),
                             _error.data());
}

bool EdgeSE3::setMeasurementData(const double* measurement)
{
    _measurement = VertexSE3::fromData(measurement);
    return true;
}

bool EdgeSE3::getMeasurementData(double* measurement) const
{
    VertexSE3::toData(_measurement.translation(), Eigen::Quaterniond(_measurement.rotation()),
                      measurement);
    return true;
}

bool EdgeSE3::setMeasurementFromState()
{
    // With Z = X0⁻¹ · X1 the error becomes zero at the current estimates.
    _measurement = vertexXi()->estimate().inverse() * vertexXj()->estimate();
    return true;
}

ceres::CostFunction* EdgeSE3::createAnalyticCost() const
{
    auto* residual = new Se3Residual;
    residual->zInverse = Eigen::Quaterniond(_measurement.rotation()).conjugate();
    residual->zTranslation = _measurement.translation();
    informationSqrt(residual->weight.data());
    // The cost function takes ownership of the functor. The sizes are six residuals and two blocks
    // of seven estimate values.
    return new ceres::AutoDiffCostFunction<Se3Residual, 6, 7, 7>(residual);
}

// Text form: the seven measurement values, then the upper triangle of the information row by row.
bool EdgeSE3::read(std::istream& stream)
{
    double data[7];
    for (double& value : data)
        stream >> value;
    // Checked before anything is stored, so a short or malformed measurement leaves the edge
    // unchanged.
    if (stream.fail())
        return false;
    setMeasurementData(data);
    for (int r = 0; r < 6; ++r)
        for (int c = r; c < 6; ++c) {
            stream >> _information(r, c);
            // The text holds 6+5+4+3+2+1 = 21 values; mirroring them fills the full symmetric
            // matrix.
            _information(c, r) = _information(r, c);
        }
    if (stream.fail()) {
        // Drops a half-read matrix; the measurement read before it stays set.
        _information.setIdentity();
        return false;
    }
    return true;
}

bool EdgeSE3::write(std::ostream& stream) const
{
    double data[7];
    getMeasurementData(data);
    for (double value : data)
        stream << value << ' ';
    for (int r = 0; r < 6; ++r)
        for (int c = r; c < 6; ++c)
            stream << _information(r, c) << ' ';
    return stream.good();
}

} // namespace g2o
