#pragma once

// A relative-pose constraint between two VertexSE3: the measurement Z is the pose of vertex 1 in
// the frame of vertex 0. The error is the translation and the quaternion vector part (taken with
// w ≥ 0) of Z⁻¹ · X0⁻¹ · X1, six values; zero when the two poses agree with Z. Solved with
// automatic derivatives.

#include "g2o/BaseEdge.h"
#include "g2o/VertexSE3.h"

#include <Eigen/Geometry>

namespace g2o {

class EdgeSE3 : public BaseBinaryEdge<6, Eigen::Isometry3d, VertexSE3, VertexSE3>
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    EdgeSE3();

    void computeError() override;
    bool setMeasurementData(const double* measurement) override;
    bool getMeasurementData(double* measurement) const override;
    int measurementDimension() const override { return 7; }
    bool setMeasurementFromState() override;

    bool read(std::istream& stream) override;
    bool write(std::ostream& stream) const override;

    ceres::CostFunction* createAnalyticCost() const override;
};

} // namespace g2o
