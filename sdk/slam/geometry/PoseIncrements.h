#pragma once

#include "slam/geometry/QuaternionExpMap.h"
#include "slam/geometry/Se3Pose.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cmath>

// How the least-squares problems move an Se3Pose block (7 values, tangent (ρ, φ): translational
// part first, then a rotation vector in radians) and a rotation block (a quaternion x, y, z, w,
// tangent φ). Each is a Plus functor for ceres::AutoDiffManifold (PlusJacobian is the derivative
// of Plus at a zero step, ambient rows by tangent columns, row-major); Minus is Plus's inverse.
// Problems never own the manifolds: build them with manifold ownership left with the caller.

namespace bv {

// Plus(x, δ) = x · Se3Pose::exp(δ): the step applied on the right, in the pose's own frame, with
// the quaternion renormalisation of the product (x is read as stored, not normalised).
// Minus(y, x) = log(x⁻¹ · y).
struct LocalParamSe3 {
    template <typename T>
    bool Plus(const T* x, const T* delta, T* xPlusDelta) const
    {
        Se3Pose<T> pose = Se3Pose<T>::fromValues(x);
        pose *= Se3Pose<T>::exp(delta);
        for (int i = 0; i < Se3Pose<T>::kSize; ++i)
            xPlusDelta[i] = pose.values[i];
        return true;
    }
    template <typename T>
    bool Minus(const T* y, const T* x, T* yMinusX) const
    {
        const Se3Pose<T> relative = Se3Pose<T>::fromValues(x).inverse() * Se3Pose<T>::fromValues(y);
        relative.log(yMinusX);
        return true;
    }
};

// Plus(q, φ) = (q/|q|) · quaternionExpMap(φ), the product renormalised to first order
// (quaternionProductRenormalized). Unlike LocalParamSe3 the block is normalised exactly before
// every step; a zero quaternion gives NaN. Minus(y, x) = ω of conj(x/|x|) · y
// (quaternionLogAndAngle).
struct LocalParamSo3 {
    template <typename T>
    bool Plus(const T* x, const T* delta, T* xPlusDelta) const
    {
        using std::sqrt;
        const T n = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
        for (int i = 0; i < 4; ++i)
            xPlusDelta[i] = x[i] / n;
        Eigen::Quaternion<T> step;
        quaternionExpMap(step, Eigen::Matrix<T, 3, 1>(delta[0], delta[1], delta[2]));
        const T d[4] = {step.x(), step.y(), step.z(), step.w()};
        quaternionProductRenormalized(xPlusDelta, d);
        return true;
    }
    template <typename T>
    bool Minus(const T* y, const T* x, T* yMinusX) const
    {
        using std::sqrt;
        const T n = sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
        T relative[4] = {-x[0] / n, -x[1] / n, -x[2] / n, x[3] / n};
        quaternionProductRenormalized(relative, y);
        T theta;
        quaternionLogAndAngle(relative, yMinusX, theta);
        return true;
    }
};

} // namespace bv
