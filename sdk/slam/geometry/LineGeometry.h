#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

// Closest approach of two 3-D lines and clipping of a camera-frame segment at a near plane, in
// single or double precision (the same steps; the constants are of the scalar type).

namespace bv {

// Below this |g² − h·l| two lines count as parallel.
constexpr double kParallelLinesTolerance = 1e-10;
// A segment endpoint closer to the camera than this (and the other in front) is moved onto the
// near plane.
constexpr double kNearPlaneMinDepth = 0.001;

// The distance between the lines A + s·u and B + t·v at their closest points. With g = u·v,
// h = v·v, l = u·u and m = g² − h·l: NaN when |m| < 1e-10 (parallel lines; s and t untouched);
// otherwise, with w = A − B, e = u·w and f = v·w, s = (e·h − f·g)/m and t = (e·g − f·l)/m are
// written where asked and the result is |A + s·u − (B + t·v)|.
template <typename T>
T closestPointsBetweenLines(const Eigen::Matrix<T, 3, 1>& a, const Eigen::Matrix<T, 3, 1>& u,
                            const Eigen::Matrix<T, 3, 1>& b, const Eigen::Matrix<T, 3, 1>& v,
                            T* s = nullptr, T* t = nullptr)
{
    const T g = u.dot(v);
    const T h = v.dot(v);
    const T l = u.dot(u);
    const T m = g * g - h * l;
    if (std::abs(m) < T(kParallelLinesTolerance))
        return std::numeric_limits<T>::quiet_NaN();
    const Eigen::Matrix<T, 3, 1> w = a - b;
    const T e = u.dot(w);
    const T f = v.dot(w);
    const T sValue = (e * h - f * g) / m;
    const T tValue = (e * g - f * l) / m;
    if (s)
        *s = sValue;
    if (t)
        *t = tValue;
    return ((a + sValue * u) - (b + tValue * v)).norm();
}

// Clips the camera-frame segment P, Q (z = depth) at the plane z = depth:
// - both at depth ≤ 0: nothing changes, result 2;
// - only P at depth ≤ 0: P moves along the segment onto the plane,
//   P = Q + (P − Q)·(depth − Q.z)/(P.z − Q.z) with P.z set to depth exactly, result 0; only Q
//   likewise, result 1;
// - both in front: when the smaller depth is below 0.001 the nearer endpoint (P when
//   P.z ≤ Q.z) moves onto the plane the same way (result 0 or 1), otherwise nothing (result 2).
template <typename T>
int clipSegmentToNearPlane(Eigen::Matrix<T, 3, 1>& p, Eigen::Matrix<T, 3, 1>& q, T depth)
{
    constexpr int kMovedP = 0;
    constexpr int kMovedQ = 1;
    constexpr int kUnchanged = 2;
    const auto moveOnto = [depth](Eigen::Matrix<T, 3, 1>& x, const Eigen::Matrix<T, 3, 1>& y) {
        x = y + (x - y) * ((depth - y.z()) / (x.z() - y.z()));
        x.z() = depth;
    };
    const bool pBehind = p.z() <= T(0);
    const bool qBehind = q.z() <= T(0);
    if (pBehind && qBehind)
        return kUnchanged;
    if (pBehind) {
        moveOnto(p, q);
        return kMovedP;
    }
    if (qBehind) {
        moveOnto(q, p);
        return kMovedQ;
    }
    if (std::min(p.z(), q.z()) >= T(kNearPlaneMinDepth))
        return kUnchanged;
    if (p.z() <= q.z()) {
        moveOnto(p, q);
        return kMovedP;
    }
    moveOnto(q, p);
    return kMovedQ;
}

} // namespace bv
