#pragma once

// A plane of the scene as an optimisation variable: a·x + b·y + c·z + d = 0 in world coordinates,
// kept with a unit normal (a, b, c). The normal and the distance d can each be held at a reference
// value (re-imposed after every update); with both held the vertex is fixed. The update adds four
// values and renormalises. Not readable from or writable to graph files.

#include "g2o/BaseVertex.h"

#include <Eigen/Core>

namespace g2o {

class VertexPlane : public BaseVertex<4, Eigen::Vector4d>
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    VertexPlane();

    // Sets the reference normal (not normalised here) and whether it is held.
    void setNormal(const Eigen::Vector3d& normal, bool fixed);
    // Sets the reference distance and whether it is held.
    void setDistance(double distance, bool fixed);

    bool getEstimateData(double* estimate) const override;
    int estimateDimension() const override { return 4; }
    bool getMinimalEstimateData(double* estimate) const override;
    int minimalEstimateDimension() const override { return 4; }
    bool read(std::istream& stream) override;
    bool write(std::ostream& stream) const override;

    // Re-imposes the held parts, then divides all four values by the normal's length. A zero
    // normal is left as it is rather than divided by.
    void normalize();

protected:
    void oplusImpl(const double* update) override;
    void setToOriginImpl() override;
    bool setEstimateDataImpl(const double* estimate) override;

private:
    bool _normalFixed = false;
    bool _distanceFixed = false;
    Eigen::Vector3d _referenceNormal;
    double _referenceDistance;
};

} // namespace g2o
