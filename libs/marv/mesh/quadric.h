#pragma once

// marv::Quadric: the quadric error measure of edge-collapse simplification, a symmetric
// quadratic form that sums squared distances to planes.

#include <cmath>

namespace marv {

// Q(v) = vᵀ A v + 2 b·v + c, A stored in full row by row. A quadric whose c is below -0.1 is
// unset: adding another quadric into it copies that one.
class Quadric
{
public:
    // Unset: c = -1, everything else zero.
    Quadric();

    // Squared distance to the plane through `point` with normal `normal` (not normalised here;
    // pass a unit normal): A = n nᵀ, d = -n·p, b = d n, c = d².
    static Quadric fromPlane(const float point[3], const float normal[3]);

    bool isSet() const { return c > kUnsetBelow; }

    Quadric& operator+=(const Quadric& other);
    Quadric& operator*=(double factor);

    double evaluate(const float point[3]) const;
    double evaluate(const double point[3]) const;

    // The minimiser of Q and its value. Returns false, leaving the outputs as they are, when
    // |det A| <= kMinDeterminant (a flat or linear configuration without a unique optimum).
    bool optimalPoint(float position[3], double& error) const;

    static constexpr double kUnsetBelow = -0.1;
    static constexpr double kMinDeterminant = 0.001;

    double a[9];
    double b[3];
    double c;
};

// Inline: the decimator evaluates these for every candidate it recomputes.

inline Quadric& Quadric::operator+=(const Quadric& other)
{
    if (!isSet()) {
        *this = other;
        return *this;
    }
    for (int i = 0; i < 9; ++i)
        a[i] += other.a[i];
    for (int i = 0; i < 3; ++i)
        b[i] += other.b[i];
    c += other.c;
    return *this;
}

inline double Quadric::evaluate(const float point[3]) const
{
    const double p[3] = {point[0], point[1], point[2]};
    return evaluate(p);
}

inline double Quadric::evaluate(const double p[3]) const
{
    const double x = p[0], y = p[1], z = p[2];
    // Lower-triangle entries of A (a10, a20, a21).
    return a[0] * x * x + a[4] * y * y + a[8] * z * z + 2 * a[3] * x * y + 2 * a[6] * x * z + 2 * a[7] * y * z +
           2 * (b[0] * x + b[1] * y + b[2] * z) + c;
}

inline bool Quadric::optimalPoint(float position[3], double& error) const
{
    const double a00 = a[0], a01 = a[1], a02 = a[2];
    const double a10 = a[3], a11 = a[4], a12 = a[5];
    const double a20 = a[6], a21 = a[7], a22 = a[8];
    const double k00 = a11 * a22 - a12 * a21;
    const double k01 = a12 * a20 - a10 * a22;
    const double k02 = a10 * a21 - a11 * a20;
    const double det = a00 * k00 + a01 * k01 + a02 * k02;
    if (std::abs(det) <= kMinDeterminant)
        return false;
    // Inverse = adjugate / det; m[i][j] = cofactor(j, i) / det.
    const double k10 = a02 * a21 - a01 * a22;
    const double k11 = a00 * a22 - a02 * a20;
    const double k12 = a01 * a20 - a00 * a21;
    const double k20 = a01 * a12 - a02 * a11;
    const double k21 = a02 * a10 - a00 * a12;
    const double k22 = a00 * a11 - a01 * a10;
    const double m00 = k00 / det, m01 = k10 / det, m02 = k20 / det;
    const double m10 = k01 / det, m11 = k11 / det, m12 = k21 / det;
    const double m20 = k02 / det, m21 = k12 / det, m22 = k22 / det;
    const double p[3] = {-(m00 * b[0] + m10 * b[1] + m20 * b[2]), -(m01 * b[0] + m11 * b[1] + m21 * b[2]),
                         -(m02 * b[0] + m12 * b[1] + m22 * b[2])};
    error = evaluate(p);
    position[0] = float(p[0]);
    position[1] = float(p[1]);
    position[2] = float(p[2]);
    return true;
}

} // namespace marv
