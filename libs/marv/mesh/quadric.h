#pragma once

// marv::Quadric: the quadric error measure of edge-collapse simplification, a symmetric
// quadratic form that sums squared distances to planes.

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

} // namespace marv
