#pragma once

// A rigid pose (rotation and translation; in the pose graph, camera to world) as a variable. The
// update δ of six values composes on the right: x ⊞ δ = x · (translation δ0..2, rotation of the
// unit quaternion whose vector part is δ3..5 and whose w is √(1 − |δ3..5|²); a vector part longer
// than 1 is scaled to length 1 first). Estimate data: x, y, z, qx, qy, qz, qw.

#include "g2o/BaseVertex.h"

#include <Eigen/Geometry>

namespace g2o {

class VertexSE3 : public BaseVertex<6, Eigen::Isometry3d>
{
public:
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
    VertexSE3();

    bool getEstimateData(double* estimate) const override;
    int estimateDimension() const override { return 7; }
    bool getMinimalEstimateData(double* estimate) const override;
    int minimalEstimateDimension() const override { return 6; }

    bool read(std::istream& stream) override;
    bool write(std::ostream& stream) const override;

    void plusOnData(const double* x, const double* update, double* out) override;
    void plusJacobianOnData(const double* x, double* jacobian) override;

    // The rotation increment of an update's vector part.
    static Eigen::Quaterniond incrementQuaternion(const double* vectorPart);
    // Estimate data (x, y, z, qx, qy, qz, qw) of a translation and a rotation, and the transform
    // of estimate data (its quaternion normalised first).
    static void toData(const Eigen::Vector3d& translation, const Eigen::Quaterniond& rotation,
                       double* data);
    static Eigen::Isometry3d fromData(const double* data);

protected:
    void oplusImpl(const double* update) override;
    void setToOriginImpl() override;
    bool setEstimateDataImpl(const double* estimate) override;
};

} // namespace g2o
