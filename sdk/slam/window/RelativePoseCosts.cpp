#include "slam/window/RelativePoseCosts.h"

#include <cmath>

namespace bv {
namespace slam {

namespace {

// Row-major 3 × 3 matrices as nine doubles: the edge's Jacobians are a handful of small products,
// written out so that one evaluation stays in registers and calls nothing but the log map.
using Mat3 = double[9];

// The map x ↦ x + w·s + u × s, s = 2·(u × x), that Se3Pose applies with a quaternion (u, w) as
// stored: I + 2w·[u]× + 2·[u]×², the rotation of q/|q| only when |q| = 1.
inline void storedRotationOf(const double* q, Mat3 r)
{
    const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
    r[0] = 1 - 2 * (qy * qy + qz * qz);
    r[1] = 2 * (qx * qy - qw * qz);
    r[2] = 2 * (qx * qz + qw * qy);
    r[3] = 2 * (qx * qy + qw * qz);
    r[4] = 1 - 2 * (qx * qx + qz * qz);
    r[5] = 2 * (qy * qz - qw * qx);
    r[6] = 2 * (qx * qz - qw * qy);
    r[7] = 2 * (qy * qz + qw * qx);
    r[8] = 1 - 2 * (qx * qx + qy * qy);
}

// J_l⁻¹(ω) = I − ½[ω]× + c·[ω]×² with c = 1/θ² − (1 + cos θ)/(2θ sin θ), θ = |ω|, its series
// near the identity. ω is the rotation vector of the quaternion q (quaternionLogMap), so
// (1 + cos θ)/sin θ = cot(θ/2) = |w|/|v| for q = (v, w): no trigonometric call. At a half turn
// the cotangent vanishes and c = 1/θ². [ω]×² = ω·ωᵀ − θ²·I.
inline void inverseLeftJacobianOf(const double* omega, const double* q, Mat3 j)
{
    const double x = omega[0], y = omega[1], z = omega[2];
    const double theta2 = x * x + y * y + z * z;
    double c;
    if (theta2 < 1e-10) {
        c = 1.0 / 12.0 + theta2 / 720.0;
    } else {
        const double theta = std::sqrt(theta2);
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
        c = 1.0 / theta2 - std::abs(q[3]) / (2.0 * theta * n);
    }
    const double diagonal = 1.0 - c * theta2;
    j[0] = diagonal + c * x * x;
    j[4] = diagonal + c * y * y;
    j[8] = diagonal + c * z * z;
    const double xy = c * x * y, xz = c * x * z, yz = c * y * z;
    j[1] = xy + 0.5 * z;
    j[3] = xy - 0.5 * z;
    j[2] = xz - 0.5 * y;
    j[6] = xz + 0.5 * y;
    j[5] = yz + 0.5 * x;
    j[7] = yz - 0.5 * x;
}

// The 6 × 7 ambient Jacobian of one block, sign · (rotation rows K, translation rows U by the
// quaternion through 2·Qᵀ; translation rows T·Sᵀ by the translation), Q the block's plus
// Jacobian quaternion rows without their factor ½ and S its stored rotation map.
// Inlined into both calls: as a call, it is a tenth of the edge's time.
__attribute__((always_inline)) inline void writeEdgeAmbient(const double* block, const Mat3 stored, double sign, const Mat3 k,
                             const Mat3 u, const Mat3 t, double* out)
{
    const double s = 2.0 * sign;
    const double qx = s * block[0], qy = s * block[1], qz = s * block[2], qw = s * block[3];
    // The columns of 2·sign·Qᵀ.
    const double columns[4][3] = {{qw, -qz, qy}, {qz, qw, -qx}, {-qy, qx, qw}, {-qx, -qy, -qz}};
    for (int i = 0; i < 3; ++i) {
        const double* ki = k + 3 * i;
        const double* ui = u + 3 * i;
        const double* ti = t + 3 * i;
        double* rotationRow = out + 7 * i;
        double* translationRow = out + 7 * (3 + i);
        for (int c = 0; c < 4; ++c) {
            const double* q = columns[c];
            rotationRow[c] = ki[0] * q[0] + ki[1] * q[1] + ki[2] * q[2];
            translationRow[c] = ui[0] * q[0] + ui[1] * q[1] + ui[2] * q[2];
        }
        for (int c = 0; c < 3; ++c) {
            const double* sc = stored + 3 * c;
            rotationRow[4 + c] = 0.0;
            translationRow[4 + c] = sign * (ti[0] * sc[0] + ti[1] * sc[1] + ti[2] * sc[2]);
        }
    }
}

} // namespace

// One pass for the residuals and both Jacobians. The rotation residual is the rotation vector
// of q_B·conj(q_A)·q_inv, which quaternionLogMap gives alike for every positive multiple of the
// quaternion: the product is taken unnormalised, where RelativePoseCost renormalises it and
// divides conj(q_A) by |q_A|. The translation residual comes from the blocks' rotation maps,
// formed once: t_E = t_B − S_B·R_Aᵀ·t_A.
bool RelativePoseEdgeCost::Evaluate(double const* const* parameters, double* residuals,
                                    double** jacobians) const
{
    const double* first = parameters[0];
    const double* second = parameters[1];
    const RelativePoseCost& m = m_residuals;

    const double firstNorm2 =
        first[0] * first[0] + first[1] * first[1] + first[2] * first[2] + first[3] * first[3];
    Mat3 storedA, storedB;
    storedRotationOf(first, storedA);
    storedRotationOf(second, storedB);
    const double* ta = first + 4;
    // v = R_Aᵀ·t_A = t_A + (S_Aᵀ·t_A − t_A)/|q_A|².
    const double inverseNorm2A = 1.0 / firstNorm2;
    double v[3];
    for (int i = 0; i < 3; ++i) {
        const double turned = storedA[i] * ta[0] + storedA[3 + i] * ta[1] + storedA[6 + i] * ta[2];
        v[i] = ta[i] + (turned - ta[i]) * inverseNorm2A;
    }
    double translation[3];
    for (int i = 0; i < 3; ++i)
        translation[i] = second[4 + i] - (storedB[3 * i] * v[0] + storedB[3 * i + 1] * v[1] +
                                          storedB[3 * i + 2] * v[2]);

    // p = q_B·conj(q_A), then q = p·q_inv.
    const double bx = second[0], by = second[1], bz = second[2], bw = second[3];
    const double ax = -first[0], ay = -first[1], az = -first[2], aw = first[3];
    const double pw = bw * aw - bx * ax - by * ay - bz * az;
    const double px = bw * ax + bx * aw + by * az - bz * ay;
    const double py = bw * ay + by * aw + bz * ax - bx * az;
    const double pz = bw * az + bz * aw + bx * ay - by * ax;
    const double* c = m.inverseRotation;
    const double q[4] = {pw * c[0] + px * c[3] + py * c[2] - pz * c[1],
                         pw * c[1] + py * c[3] + pz * c[0] - px * c[2],
                         pw * c[2] + pz * c[3] + px * c[1] - py * c[0],
                         pw * c[3] - px * c[0] - py * c[1] - pz * c[2]};
    const Eigen::Vector3d logMap = quaternionLogMap(q);
    const double omega[3] = {logMap[0], logMap[1], logMap[2]};
    for (int i = 0; i < 3; ++i) {
        residuals[i] = m.rotationWeights[i] * omega[i];
        residuals[3 + i] = m.translationWeights[i] * (translation[i] - m.translation[i]);
    }
    if (!jacobians || (!jacobians[0] && !jacobians[1]))
        return true;

    // R_B from its stored map: S = I + |q|²·(R − I).
    const double secondNorm2 = bx * bx + by * by + bz * bz + bw * bw;
    const double inverseNorm2B = 1.0 / secondNorm2;
    Mat3 rotationB;
    for (int i = 0; i < 9; ++i)
        rotationB[i] = (i % 4 == 0) ? storedB[i] * inverseNorm2B + (1.0 - inverseNorm2B)
                                    : storedB[i] * inverseNorm2B;
    Mat3 inverseLeft;
    inverseLeftJacobianOf(omega, q, inverseLeft);
    // K = W_r·J_l⁻¹·R_B, T = W_t·R_B, U = T·[v]× (row i of U is row i of T crossed with v).
    Mat3 k, t, u;
    for (int i = 0; i < 3; ++i) {
        const double* ji = inverseLeft + 3 * i;
        const double wr = m.rotationWeights[i];
        const double wt = m.translationWeights[i];
        for (int col = 0; col < 3; ++col) {
            k[3 * i + col] = wr * (ji[0] * rotationB[col] + ji[1] * rotationB[3 + col] +
                                   ji[2] * rotationB[6 + col]);
            t[3 * i + col] = wt * rotationB[3 * i + col];
        }
        const double* ti = t + 3 * i;
        u[3 * i] = ti[1] * v[2] - ti[2] * v[1];
        u[3 * i + 1] = ti[2] * v[0] - ti[0] * v[2];
        u[3 * i + 2] = ti[0] * v[1] - ti[1] * v[0];
    }

    if (jacobians[1])
        writeEdgeAmbient(second, storedB, 1.0, k, u, t, jacobians[1]);
    if (jacobians[0])
        writeEdgeAmbient(first, storedA, -1.0, k, u, t, jacobians[0]);
    return true;
}

} // namespace slam
} // namespace bv
