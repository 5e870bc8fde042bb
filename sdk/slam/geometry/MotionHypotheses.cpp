/*
 * Recovers candidate camera motions from a two-view matrix, using one singular value decomposition
 * per call. The essential-matrix path reads two rotations and two opposite directions straight off
 * the factors. The homography path first strips the intrinsics, then refuses nearly equal singular
 * values, and only then fills the eight entries from closed-form angles. Its result must be tested
 * before the array is read.
 */
#include "slam/geometry/MotionHypotheses.h"

#include "slam/geometry/EigenDecompositions.h"
#include "slam/geometry/TwoViewMatrices.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>

namespace bv {

void decomposeEssential(const Eigen::Matrix3d& essential, Eigen::Vector3d& t1, Eigen::Matrix3d& r1,
                        Eigen::Vector3d& t2, Eigen::Matrix3d& r2)
{
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essential,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d& u = svd.matrixU();
    const Eigen::Matrix3d vt = svd.matrixV().transpose();

    // E = [t]ₓ·R gives tᵀ·E = 0, so the direction is the left singular vector of the smallest
    // singular value, which Eigen sorts last.
    const Eigen::Vector3d u3 = u.col(2) / u.col(2).norm();
    t1 = u3;
    t2 = -u3;

    Eigen::Matrix3d w;
    w << 0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0;
    r1 = u * w * vt;
    // E is known only up to sign, and negating a 3×3 matrix flips its determinant, so this turns a
    // reflection into a rotation.
    if (r1.determinant() < 0.0)
        r1 = -r1;
    r2 = u * w.transpose() * vt;
    if (r2.determinant() < 0.0)
        r2 = -r2;
}

bool decomposeHomography(const KV::Intrinsics& firstImage, const KV::Intrinsics& secondImage,
                         const Eigen::Matrix3d& homography,
                         MotionHypothesis (&out)[kHomographyHypothesisCount])
{
    const Eigen::Matrix3d a =
        cameraMatrix(secondImage).inverse() * homography * cameraMatrix(firstImage);
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d& u = svd.matrixU();
    const Eigen::Matrix3d vt = svd.matrixV().transpose();
    // s is ±1 and cancels a reflection in U or V, so that s·U·R′·Vᵀ has determinant +1.
    const double s = u.determinant() * vt.determinant();
    const double d1 = svd.singularValues()[0];
    const double d2 = svd.singularValues()[1];
    const double d3 = svd.singularValues()[2];

    // Negated comparisons so that NaN singular values are refused too.
    if (!(d1 / d2 >= kHomographyMinSingularRatio) || !(d2 / d3 >= kHomographyMinSingularRatio))
        return false;

    // The ratio test leaves d1 > d2 > d3, which keeps the roots real and d1 − d3 positive. For (2,
    // 1, 0.5), root is 1.5, sinTheta 0.6 and cosTheta 0.8, while sinPhi is 1 and cosPhi 0.
    const double d1s = d1 * d1, d2s = d2 * d2, d3s = d3 * d3;
    const double aux1 = std::sqrt((d1s - d2s) / (d1s - d3s));
    const double aux3 = std::sqrt((d2s - d3s) / (d1s - d3s));
    const double x1[4] = {aux1, aux1, -aux1, -aux1};
    const double x3[4] = {aux3, -aux3, aux3, -aux3};
    // Each sign is the product of the signs of x1 and x3, so entries i and 3 − i of a group share
    // a rotation and have opposite translations.
    const double sinSigns[4] = {1.0, -1.0, -1.0, 1.0};
    const double root = std::sqrt((d1s - d2s) * (d2s - d3s));

    // d′ = +d₂.
    const double sinTheta = root / ((d1 + d3) * d2);
    const double cosTheta = (d2s + d1 * d3) / ((d1 + d3) * d2);
    for (int i = 0; i < 4; ++i) {
        const double sine = sinSigns[i] * sinTheta;
        Eigen::Matrix3d rp;
        rp << cosTheta, 0.0, -sine, 0.0, 1.0, 0.0, sine, 0.0, cosTheta;
        out[i].rotation = s * u * rp * vt;
        const Eigen::Vector3d t = u * (Eigen::Vector3d(x1[i], 0.0, -x3[i]) * (d1 - d3));
        out[i].translation = t / t.norm();
    }

    // d′ = −d₂.
    const double sinPhi = root / ((d1 - d3) * d2);
    const double cosPhi = (d1 * d3 - d2s) / ((d1 - d3) * d2);
    for (int i = 0; i < 4; ++i) {
        const double sine = sinSigns[i] * sinPhi;
        Eigen::Matrix3d rp;
        rp << cosPhi, 0.0, sine, 0.0, -1.0, 0.0, sine, 0.0, -cosPhi;
        out[4 + i].rotation = s * u * rp * vt;
        const Eigen::Vector3d t = u * (Eigen::Vector3d(x1[i], 0.0, x3[i]) * (d1 + d3));
        out[4 + i].translation = t / t.norm();
    }
    return true;
}

} // namespace bv
