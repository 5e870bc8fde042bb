#pragma once

// The relative-pose error of EdgeSE3 on estimate data (x, y, z, qx, qy, qz, qw), templated so that
// the solver can differentiate it automatically.

#include <Eigen/Geometry>

namespace g2o {
namespace detail {

// e = translation and quaternion vector part (w ≥ 0) of Z⁻¹ · A⁻¹ · B, where Z⁻¹ is given as its
// conjugate rotation zInverse and the translation zTranslation of Z.
template <typename T>
void se3RelativeError(const T* a, const T* b, const Eigen::Quaterniond& zInverse,
                      const Eigen::Vector3d& zTranslation, T* e)
{
    const Eigen::Quaternion<T> qa(a[6], a[3], a[4], a[5]);
    const Eigen::Quaternion<T> qb(b[6], b[3], b[4], b[5]);
    const Eigen::Matrix<T, 3, 1> ta(a[0], a[1], a[2]), tb(b[0], b[1], b[2]);
    const Eigen::Quaternion<T> qaInverse = qa.conjugate();
    const Eigen::Quaternion<T> zq = zInverse.template cast<T>();
    // A⁻¹ · B, then Z⁻¹ on the left.
    const Eigen::Quaternion<T> qab = qaInverse * qb;
    const Eigen::Matrix<T, 3, 1> tab = qaInverse * (tb - ta);
    const Eigen::Quaternion<T> q = zq * qab;
    const Eigen::Matrix<T, 3, 1> t = zq * (tab - zTranslation.template cast<T>());
    const T sign = q.w() < T(0) ? T(-1) : T(1);
    for (int i = 0; i < 3; ++i) {
        e[i] = t[i];
        e[3 + i] = sign * q.vec()[i];
    }
}

} // namespace detail
} // namespace g2o
