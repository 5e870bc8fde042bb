/*
 * Keeps a pose as a transform and converts it to and from seven numbers, in which the quaternion's
 * w comes last. The update exists twice: oplusImpl changes the stored estimate, while plusOnData
 * works on plain arrays and leaves the vertex alone, so a solver can try steps freely. Both take
 * their rotation from incrementQuaternion and have to agree, and plusJacobianOnData is the
 * derivative of that same update at zero.
 */
#include "g2o/VertexSE3.h"

#include <cmath>
#include <istream>
#include <ostream>

namespace g2o {


Eigen::Isometry3d VertexSE3::fromData(const double* data)
{
    // Eigen's constructor takes w first, the data holds it last.
    Eigen::Quaterniond q(data[6], data[3], data[4], data[5]);
    const double norm = q.norm();
    // An all-zero quaternion is left undivided and gives the identity rotation. A NaN norm also
    // fails this test, so the NaN carries on into the pose, where a finiteness check can find it.
    if (norm > 0)
        q.coeffs() /= norm;
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.linear() = q.toRotationMatrix();
    pose.translation() = Eigen::Vector3d(data[0], data[1], data[2]);
    return pose;
}

void VertexSE3::toData(const Eigen::Vector3d& translation, const Eigen::Quaterniond& rotation,
                       double* data)
{
    for (int i = 0; i < 3; ++i)
        data[i] = translation[i];
    data[3] = rotation.x();
    data[4] = rotation.y();
    data[5] = rotation.z();
    data[6] = rotation.w();
}

VertexSE3::VertexSE3()
{
    _estimate = Eigen::Isometry3d::Identity();
}

Eigen::Quaterniond VertexSE3::incrementQuaternion(const double* v)
{
    const double squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    // Without this branch the root below would be taken of a negative number. Within range the
    // vector part is the sine of half the angle: (0.6, 0, 0) gives w = 0.8, a turn of about 74
    // degrees.
    if (squared > 1.0) {
        const double norm = std::sqrt(squared);
        return Eigen::Quaterniond(0.0, v[0] / norm, v[1] / norm, v[2] / norm);
    }
    return Eigen::Quaterniond(std::sqrt(1.0 - squared), v[0], v[1], v[2]);
}

void VertexSE3::oplusImpl(const double* update)
{
    Eigen::Isometry3d increment = Eigen::Isometry3d::Identity();
    increment.linear() = incrementQuaternion(update + 3).toRotationMatrix();
    increment.translation() = Eigen::Vector3d(update[0], update[1], update[2]);
    // Multiplying on the right applies the step in the pose's own frame, so the translation is
    // turned by the current rotation.
    _estimate = _estimate * increment;
}

void VertexSE3::setToOriginImpl()
{
    _estimate = Eigen::Isometry3d::Identity();
}

bool VertexSE3::getEstimateData(double* estimate) const
{
    toData(_estimate.translation(), Eigen::Quaterniond(_estimate.rotation()), estimate);
    return true;
}

bool VertexSE3::setEstimateDataImpl(const double* estimate)
{
    _estimate = fromData(estimate);
    return true;
}

// Minimal form: translation and the quaternion vector part with w ≥ 0.
bool VertexSE3::getMinimalEstimateData(double* estimate) const
{
    double full[7];
    getEstimateData(full);
    // q and -q are the same rotation; choosing w ≥ 0 makes the vector part alone sufficient, as w
    // is then √(1 − |v|²).
    const double sign = full[6] < 0 ? -1.0 : 1.0;
    for (int i = 0; i < 3; ++i) {
        estimate[i] = full[i];
        estimate[3 + i] = sign * full[3 + i];
    }
    return true;
}

void VertexSE3::plusOnData(const double* x, const double* update, double* out)
{
    const Eigen::Quaterniond q(x[6], x[3], x[4], x[5]);
    const Eigen::Vector3d t = Eigen::Vector3d(x[0], x[1], x[2]) +
                              q * Eigen::Vector3d(update[0], update[1], update[2]);
    Eigen::Quaterniond result = q * incrementQuaternion(update + 3);
    // Renormalising keeps rounding errors from building up over many steps. Nothing is written to
    // out before this point, so it may be the same array as x.
    result.normalize();
    toData(t, result, out);
}

// Rows x, y, z: the rotation R; rows qx..qw: d(q · (v, 1)) / dv, the first three columns of the
// left-multiplication matrix of q.
void VertexSE3::plusJacobianOnData(const double* x, double* jacobian)
{
    Eigen::Map<Eigen::Matrix<double, 7, 6, Eigen::RowMajor>> j(jacobian);
    // The mixed blocks stay zero: the new translation does not depend on the rotation step, nor
    // the new quaternion on the translation step.
    j.setZero();
    const double qx = x[3], qy = x[4], qz = x[5], qw = x[6];
    const Eigen::Quaterniond q(qw, qx, qy, qz);
    j.block<3, 3>(0, 0) = q.toRotationMatrix();
    // q ⊗ (v, 0) in (x, y, z, w) order.
    j.block<4, 3>(3, 3) << qw, -qz, qy,
                           qz, qw, -qx,
                           -qy, qx, qw,
                           -qx, -qy, -qz;
}

bool VertexSE3::read(std::istream& stream)
{
    double data[7];
    for (double& value : data)
        stream >> value;
    // A failed stream stays failed, so one check after the loop covers all seven values, and the
    // pose changes only when all were read.
    if (stream.fail())
        return false;
    return setEstimateData(data);
}

bool VertexSE3::write(std::ostream& stream) const
{
    double data[7];
    getEstimateData(data);
    for (double value : data)
        stream << value << ' ';
    return stream.good();
}

} // namespace g2o
