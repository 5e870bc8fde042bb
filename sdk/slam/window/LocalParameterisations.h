#pragma once

#include "slam/geometry/PoseIncrements.h"
#include "slam/geometry/Se3Pose.h"
#include "slam/geometry/Sim3.h"

#include <ceres/manifold.h>

#include <cmath>

// How the window problems move their over-parameterised blocks: Se3Pose blocks (7 values,
// tangent (ρ, φ); the functor LocalParamSe3 lives beside the pose, in PoseIncrements.h), unit
// directions (3 values, tangent 2), end points of infinite lines (3 values, moved only across the
// line, tangent 2) and similarity blocks (7 values, tangent (u, ω, σ)).
// Each Plus is a templated functor, so that ceres::AutoDiffManifold can differentiate it; the
// analytic manifolds use the same Plus on doubles with hand-written Jacobians (row-major, ambient
// rows by tangent columns), and their Minus is the inverse of Plus. Problems never own them:
// build the problem with manifold ownership left with the caller.

namespace bv {

// Plus(x, δ) = x · Sim3::exp(δ), with the minimum-scale guard of the product; Minus(y, x) =
// log(x⁻¹ · y). Differentiated automatically only.
struct LocalParamSim3AutoDiffPlus {
    template <typename T>
    bool Plus(const T* x, const T* delta, T* xPlusDelta) const
    {
        Sim3<T> s = Sim3<T>::fromValuesOf(x);
        s *= Sim3<T>::exp(delta);
        for (int i = 0; i < Sim3<T>::kSize; ++i)
            xPlusDelta[i] = s.values[i];
        return true;
    }
    template <typename T>
    bool Minus(const T* y, const T* x, T* yMinusX) const
    {
        const Sim3<T> relative = Sim3<T>::fromValuesOf(x).inverse() * Sim3<T>::fromValuesOf(y);
        relative.log(yMinusX);
        return true;
    }
};

// The tangent basis of a direction d: the auxiliary axis k = (1, 0, 0) when |d_y| > |d_x|, else
// (0, 1, 0); u = d × k and v = d × u, not normalised (|u| = |v| = sine of the angle between a unit
// d and k).
template <typename T>
void tangentBasis(const T* d, T* u, T* v)
{
    using std::abs;
    const T k[3] = {abs(d[1]) > abs(d[0]) ? T(1.0) : T(0.0),
                    abs(d[1]) > abs(d[0]) ? T(0.0) : T(1.0), T(0.0)};
    u[0] = d[1] * k[2] - d[2] * k[1];
    u[1] = d[2] * k[0] - d[0] * k[2];
    u[2] = d[0] * k[1] - d[1] * k[0];
    v[0] = d[1] * u[2] - d[2] * u[1];
    v[1] = d[2] * u[0] - d[0] * u[2];
    v[2] = d[0] * u[1] - d[1] * u[0];
}

// A direction kept at unit length: Plus(p, δ) = (p + δ0·u + δ1·v)/|…| with the basis of p as
// stored (a zero sum is written out unchanged). Minus(y, x) is the step whose Plus from x points
// along y; it fails when y is 90 degrees or more away from x.
struct DirectionPlus {
    template <typename T>
    bool Plus(const T* p, const T* delta, T* out) const
    {
        using std::sqrt;
        T u[3], v[3];
        tangentBasis(p, u, v);
        T n2(0.0);
        for (int i = 0; i < 3; ++i) {
            out[i] = p[i] + delta[0] * u[i] + delta[1] * v[i];
            n2 += out[i] * out[i];
        }
        if (n2 > T(0.0)) {
            const T n = sqrt(n2);
            for (int i = 0; i < 3; ++i)
                out[i] = out[i] / n;
        }
        return true;
    }
    template <typename T>
    bool Minus(const T* y, const T* x, T* delta) const
    {
        T u[3], v[3];
        tangentBasis(x, u, v);
        T xy(0.0), xx(0.0), yu(0.0), yv(0.0), uu(0.0), vv(0.0);
        for (int i = 0; i < 3; ++i) {
            xy += x[i] * y[i];
            xx += x[i] * x[i];
            yu += y[i] * u[i];
            yv += y[i] * v[i];
            uu += u[i] * u[i];
            vv += v[i] * v[i];
        }
        if (!(xy > T(0.0)) || !(uu > T(0.0)))
            return false;
        const T lambda = xx / xy;
        delta[0] = lambda * yu / uu;
        delta[1] = lambda * yv / vv;
        return true;
    }
};

// One end point of an infinite line, moved only across the line: with d the unit direction from
// the other end point (read at every call; zero when the two coincide) and its basis u, v,
// Plus(x, δ) = x + δ0·u + δ1·v and Minus(y, x) = ((y − x)·u/|u|², (y − x)·v/|v|²) (0 for a zero
// basis vector).
struct LineEndPlus {
    const double* other;

    template <typename T>
    void basis(const T* x, T* u, T* v) const
    {
        using std::sqrt;
        T d[3];
        T n2(0.0);
        for (int i = 0; i < 3; ++i) {
            d[i] = x[i] - other[i];
            n2 += d[i] * d[i];
        }
        if (n2 > T(0.0)) {
            const T n = sqrt(n2);
            for (int i = 0; i < 3; ++i)
                d[i] = d[i] / n;
        } else {
            d[0] = d[1] = d[2] = T(0.0);
        }
        tangentBasis(d, u, v);
    }
    template <typename T>
    bool Plus(const T* x, const T* delta, T* out) const
    {
        T u[3], v[3];
        basis(x, u, v);
        for (int i = 0; i < 3; ++i)
            out[i] = x[i] + delta[0] * u[i] + delta[1] * v[i];
        return true;
    }
    template <typename T>
    bool Minus(const T* y, const T* x, T* delta) const
    {
        T u[3], v[3];
        basis(x, u, v);
        T du(0.0), dv(0.0), uu(0.0), vv(0.0);
        for (int i = 0; i < 3; ++i) {
            du += (y[i] - x[i]) * u[i];
            dv += (y[i] - x[i]) * v[i];
            uu += u[i] * u[i];
            vv += v[i] * v[i];
        }
        delta[0] = uu > T(0.0) ? du / uu : T(0.0);
        delta[1] = vv > T(0.0) ? dv / vv : T(0.0);
        return true;
    }
};

// Se3Pose blocks with the closed-form Jacobian of LocalParamSe3's Plus at a zero step: the
// quaternion rows are the derivative of q ⊗ (φ/2, 1) (the quaternion as stored), the translation
// rows R(q) in the ρ columns.
class LocalParamSe3Analytic : public ceres::Manifold {
public:
    int AmbientSize() const override { return Se3Pose<double>::kSize; }
    int TangentSize() const override { return 6; }
    bool Plus(const double* x, const double* delta, double* xPlusDelta) const override;
    bool PlusJacobian(const double* x, double* jacobian) const override;
    bool Minus(const double* y, const double* x, double* yMinusX) const override;
    // At a unit quaternion the left inverse of PlusJacobian: Rᵀ for ρ and twice the transposed
    // quaternion block for φ.
    bool MinusJacobian(const double* x, double* jacobian) const override;
};

// Unit directions: PlusJacobian = N·[u v] with N = I/|p| − p·pᵀ/|p|³.
class LocalParamDirectionAnalytic : public ceres::Manifold {
public:
    int AmbientSize() const override { return 3; }
    int TangentSize() const override { return 2; }
    bool Plus(const double* x, const double* delta, double* xPlusDelta) const override;
    bool PlusJacobian(const double* x, double* jacobian) const override;
    bool Minus(const double* y, const double* x, double* yMinusX) const override;
    // Rows uᵀ/|u|² and vᵀ/|v|² (the derivative of Minus at y = x for a unit x).
    bool MinusJacobian(const double* x, double* jacobian) const override;
};

// An infinite line's end point, anchored at the other end point's block (not owned; it must
// outlive this manifold). PlusJacobian = [u v]; all zeros when the two points coincide.
class LocalParamInfiniteLineEndAnalytic : public ceres::Manifold {
public:
    explicit LocalParamInfiniteLineEndAnalytic(const double* otherEnd) : plus_{otherEnd} {}
    int AmbientSize() const override { return 3; }
    int TangentSize() const override { return 2; }
    bool Plus(const double* x, const double* delta, double* xPlusDelta) const override;
    bool PlusJacobian(const double* x, double* jacobian) const override;
    bool Minus(const double* y, const double* x, double* yMinusX) const override;
    bool MinusJacobian(const double* x, double* jacobian) const override;

private:
    LineEndPlus plus_;
};

} // namespace bv
