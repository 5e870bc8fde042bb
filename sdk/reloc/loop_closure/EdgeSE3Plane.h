#pragma once

// One plane seen from one keyframe: vertex 0 is the keyframe pose (camera to world), vertex 1 the
// plane. The measurement is the plane's unit normal n_c (elements 0-2) and a point p_c on it
// (elements 3-5), both in the camera frame. The error is the angle between the world plane's
// normal and R·n_c (radians, in [0, π]: opposite normals give π) and the signed distance of
// R·p_c + t from the plane (positive on the side its normal points to). Differentiated
// numerically. Not readable from or writable to graph files.

#include "g2o/BaseEdge.h"
#include "g2o/VertexSE3.h"
#include "reloc/loop_closure/VertexPlane.h"

#include <Eigen/Core>

namespace g2o {

class EdgeSE3Plane : public BaseBinaryEdge<2, Eigen::Matrix<double, 6, 1>, VertexSE3, VertexPlane>
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    EdgeSE3Plane();

    void computeError() override;
    bool setMeasurementData(const double* measurement) override;
    bool getMeasurementData(double* measurement) const override;
    int measurementDimension() const override { return 6; }
    void initialEstimate() override {}
    bool read(std::istream& stream) override;
    bool write(std::ostream& stream) const override;
};

} // namespace g2o
