/*
 * Supplies Ceres with hand-written Jacobians for moving seven-value poses, unit directions and the
 * end points of infinite lines. Plus and Minus forward to the functors that define the step, so a
 * change to a functor's step or basis must be matched in the Jacobians here. A PlusJacobian is the
 * derivative at a zero step, ambient rows by tangent columns; a MinusJacobian has tangent rows by
 * ambient columns. Directions and line ends share one basis construction, whose vectors are not
 * unit length, and one helper that inverts it.
 */
#include "slam/window/LocalParameterisations.h"

namespace bv {

namespace {

constexpr int kSe3Tangent = 6;

// Rows uᵀ/|u|² and vᵀ/|v|² of a 2x3 row-major Jacobian; a zero basis vector gives a zero row.
void writeInverseBasisRows(const double* u, const double* v, double* jacobian)
{
    // u and v are perpendicular, so dividing each by its squared length makes the rows a left
    // inverse of the columns [u v]. For example u = (0, 0, 2) gives the row (0, 0, 0.5), and their
    // product is 1.
    const double* rows[2] = {u, v};
    for (int r = 0; r < 2; ++r) {
        const double* b = rows[r];
        const double n2 = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
        for (int c = 0; c < 3; ++c)
            jacobian[3 * r + c] = n2 > 0.0 ? b[c] / n2 : 0.0;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

bool LocalParamSe3Analytic::Plus(const double* x, const double* delta, double* xPlusDelta) const
{
    return LocalParamSe3().Plus(x, delta, xPlusDelta);
}

bool LocalParamSe3Analytic::PlusJacobian(const double* x, double* jacobian) const
{
    const double qx = x[0], qy = x[1], qz = x[2], qw = x[3];
    // 7 rows of 6, row-major: the quaternion rows by φ (columns 3 … 5), then the rotation by ρ
    // (columns 0 … 2). Written in place: Ceres asks for it at every new state of every block.
    const auto put = [jacobian](int row, int column, double a, double b, double c) {
        double* out = jacobian + row * kSe3Tangent + column;
        out[0] = a;
        out[1] = b;
        out[2] = c;
    };
    // put fills 21 of the 42 entries; the rest, rotation against ρ and translation against φ, must
    // be zero.
    for (int i = 0; i < 7 * kSe3Tangent; ++i)
        jacobian[i] = 0.0;
    // At the identity quaternion these rows are half the unit matrix over a zero row: a φ of 0.02
    // about x changes qx by 0.01 and leaves qw alone to first order.
    put(0, 3, qw / 2, -qz / 2, qy / 2);
    put(1, 3, qz / 2, qw / 2, -qx / 2);
    put(2, 3, -qy / 2, qx / 2, qw / 2);
    put(3, 3, -qx / 2, -qy / 2, -qz / 2);
    // R(q) stands here because ρ is a step along the pose's own axes.
    put(4, 0, 1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - qw * qz), 2 * (qx * qz + qw * qy));
    put(5, 0, 2 * (qx * qy + qw * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - qw * qx));
    put(6, 0, 2 * (qx * qz - qw * qy), 2 * (qy * qz + qw * qx), 1 - 2 * (qx * qx + qy * qy));
    return true;
}

bool LocalParamSe3Analytic::Minus(const double* y, const double* x, double* yMinusX) const
{
    return LocalParamSe3().Minus(y, x, yMinusX);
}

bool LocalParamSe3Analytic::MinusJacobian(const double* x, double* jacobian) const
{
    double plus[7 * kSe3Tangent];
    // Derived from PlusJacobian, so the two stay in step when the rows above change.
    PlusJacobian(x, plus);
    constexpr int kAmbient = 7;
    for (int r = 0; r < kSe3Tangent; ++r)
        for (int c = 0; c < kAmbient; ++c)
            jacobian[r * kAmbient + c] = 0.0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // ρ rows: the transposed rotation block; φ rows: twice the transposed quaternion
            // block (its columns are orthonormal halves for a unit quaternion).
            jacobian[r * kAmbient + 4 + c] = plus[(4 + c) * kSe3Tangent + r];
        }
        // The block already carries the factor 1/2, so its transpose times itself is a quarter of
        // the unit matrix and 4 restores it. At identity the entry is 4 · 0.5 = 2, and 2 · 0.5 =
        // 1.
        for (int c = 0; c < 4; ++c)
            jacobian[(3 + r) * kAmbient + c] = 4.0 * plus[c * kSe3Tangent + 3 + r];
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

bool LocalParamDirectionAnalytic::Plus(const double* x, const double* delta,
                                       double* xPlusDelta) const
{
    return DirectionPlus().Plus(x, delta, xPlusDelta);
}

bool LocalParamDirectionAnalytic::PlusJacobian(const double* x, double* jacobian) const
{
    double u[3], v[3];
    tangentBasis(x, u, v);
    // The normaliser removes the part of a step along x, and needs a non-zero x. For x = (1, 0, 0)
    // the basis is u = (0, 0, 1), v = (0, -1, 0), and the rows come out as (0, 0), (0, -1), (1,
    // 0).
    const double n2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const double n = std::sqrt(n2);
    const double n3 = n2 * n;
    for (int r = 0; r < 3; ++r) {
        double ju = 0.0, jv = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double normaliser = (r == k ? 1.0 / n : 0.0) - x[r] * x[k] / n3;
            ju += normaliser * u[k];
            jv += normaliser * v[k];
        }
        jacobian[2 * r] = ju;
        jacobian[2 * r + 1] = jv;
    }
    return true;
}

bool LocalParamDirectionAnalytic::Minus(const double* y, const double* x, double* yMinusX) const
{
    return DirectionPlus().Minus(y, x, yMinusX);
}

bool LocalParamDirectionAnalytic::MinusJacobian(const double* x, double* jacobian) const
{
    double u[3], v[3];
    tangentBasis(x, u, v);
    writeInverseBasisRows(u, v, jacobian);
    return true;
}

// ---------------------------------------------------------------------------------------------

bool LocalParamInfiniteLineEndAnalytic::Plus(const double* x, const double* delta,
                                             double* xPlusDelta) const
{
    return plus_.Plus(x, delta, xPlusDelta);
}

bool LocalParamInfiniteLineEndAnalytic::PlusJacobian(const double* x, double* jacobian) const
{
    double u[3], v[3];
    // Plus does not normalise a point, so the basis is the Jacobian itself. It depends on the
    // other end's current value and is therefore recomputed on each call.
    plus_.basis(x, u, v);
    for (int r = 0; r < 3; ++r) {
        jacobian[2 * r] = u[r];
        jacobian[2 * r + 1] = v[r];
    }
    return true;
}

bool LocalParamInfiniteLineEndAnalytic::Minus(const double* y, const double* x,
                                              double* yMinusX) const
{
    return plus_.Minus(y, x, yMinusX);
}

bool LocalParamInfiniteLineEndAnalytic::MinusJacobian(const double* x, double* jacobian) const
{
    double u[3], v[3];
    plus_.basis(x, u, v);
    // When the ends coincide both basis vectors are zero, and the helper writes zero rows instead
    // of dividing by zero.
    writeInverseBasisRows(u, v, jacobian);
    return true;
}

} // namespace bv
