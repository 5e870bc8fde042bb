#pragma once

// A gravity prior on one keyframe pose (camera to world, whose world y axis points along gravity):
// the measured gravity direction in the camera frame (a unit vector, not normalised here) should
// equal the world y axis seen from the camera, the second row of the pose's rotation. The error is
// 0.033 · (measurement − predicted), so a full 90-degree tilt costs about 0.0022 in chi2 before
// the information's weight. Differentiated numerically; touches only the orientation.

#include "g2o/BaseEdge.h"
#include "g2o/VertexSE3.h"

#include <Eigen/Core>

namespace g2o {

class EdgeSE3GravityPrior : public BaseUnaryEdge<3, Eigen::Vector3d, VertexSE3>
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    // Scale of the error.
    static constexpr double kErrorScale = 0.033;

    EdgeSE3GravityPrior();

    void computeError() override;
    bool setMeasurementData(const double* measurement) override;
    bool getMeasurementData(double* measurement) const override;
    int measurementDimension() const override { return 3; }
    // Not meant to be called: prints a note on standard output, then takes the predicted direction
    // as the measurement.
    bool setMeasurementFromState() override;
    // Not supported: prints a note on standard output and changes nothing.
    void initialEstimate() override;

    // Text form: the three measurement values, then the upper triangle of the information row by
    // row, each value followed by one blank. read fails only when the measurement cannot be read;
    // an information that cannot be read becomes the identity.
    bool read(std::istream& stream) override;
    bool write(std::ostream& stream) const override;

    // The world y axis in camera coordinates for the vertex's estimate.
    Eigen::Vector3d predictedDirection() const;
};

} // namespace g2o
