#include "slam/geometry/TwoViewMatrices.h"

#include "base/geometry/PoseHelpers.h"
#include "frames/camera/CameraModel.h"
#include "slam/geometry/EigenDecompositions.h"

#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv::householder {
using EightPointSystemAdjoint = Eigen::Matrix<double, 9, kEightPointCount>;
} // namespace bv::householder

// The QR of the 8x9 system's adjoint (whose reflectors make the null vector) applies its
// reflectors one at a time, as it does in any case at this size, without compiling Eigen's
// blocked form (base/estimation/SharedDecompositions.h).
KV_HOUSEHOLDER_IN_TURN_DEFINITION(bv::householder::Matrix9, bv::householder::EightPointSystemAdjoint,
                                  bv::householder::Coefficients8)

namespace bv {

namespace {

constexpr int kHomographyUnknowns = 9;

Eigen::Matrix3d crossMatrix(const Eigen::Vector3d& t)
{
    Eigen::Matrix3d m;
    m << 0.0, -t.z(), t.y(), t.z(), 0.0, -t.x(), -t.y(), t.x(), 0.0;
    return m;
}

// Reads a 9-vector row by row into a 3x3 matrix.
Eigen::Matrix3d fromRowMajor(const Eigen::Matrix<double, 9, 1>& h)
{
    Eigen::Matrix3d m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = h[3 * r + c];
    return m;
}

} // namespace

Eigen::Matrix3d cameraMatrix(const KV::Intrinsics& intrinsics)
{
    const BVMatrix3<float> k = ::Intrinsics::toCameraMatrix3f(intrinsics);
    Eigen::Matrix3d out;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out(r, c) = k(r, c);
    return out;
}

void fundamentalFromEightPoints(const EightPoints& first, const EightPoints& second,
                                Eigen::Matrix3d& fundamental)
{
    Eigen::Matrix<double, kEightPointCount, 9> a;
    for (int i = 0; i < kEightPointCount; ++i) {
        const double x1 = first[i].x(), y1 = first[i].y();
        const double x2 = second[i].x(), y2 = second[i].y();
        a.row(i) << x2 * x1, x2 * y1, x2, y2 * x1, y2 * y1, y2, x1, y1, 1.0;
    }
    // The null vector is the last column of V in the SVD of the system. Eigen's JacobiSVD of a
    // system wider than tall divides it by its largest magnitude, factors the adjoint by a
    // column-pivoting QR and takes V from the QR's reflectors; its Jacobi sweeps and the sorting
    // of the singular values then turn and swap only the first eight columns of V. So the last
    // column is the QR's last column of Q as it stands: the same steps without the sweeps (three
    // quarters of the time) give the same vector bit for bit. Fixed sizes: nothing allocates.
    const double scale = a.cwiseAbs().maxCoeff<Eigen::PropagateNaN>();
    if (!std::isfinite(scale)) {
        // JacobiSVD refuses such input and leaves V unset.
        fundamental.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    // The column of ones keeps the scale at 1 or more.
    const Eigen::Matrix<double, kEightPointCount, 9> scaled = a / scale;
    const householder::EightPointSystemAdjoint adjoint = scaled.adjoint();
    const Eigen::ColPivHouseholderQR<householder::EightPointSystemAdjoint> qr(adjoint);
    householder::Matrix9 q;
    Eigen::Matrix<double, 1, 9> workspace;
    qr.householderQ().evalTo(q, workspace);
    const Eigen::Matrix<double, 9, 1> f = q.col(8);
    const Eigen::Matrix3d f0 = fromRowMajor(f);

    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(f0, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Vector3d sigma = svd.singularValues();
    sigma[2] = 0.0;
    fundamental = svd.matrixU() * sigma.asDiagonal() * svd.matrixV().transpose();
}

void homographyFromCorrespondences(const std::vector<ImagePoint>& first,
                                   const std::vector<ImagePoint>& second,
                                   Eigen::Matrix3d& homography)
{
    const size_t n = first.size();
    if (second.size() < n)
        throw std::out_of_range("invalid vector<T> subscript");
    // Zero rows below the 2N equations change neither the null space nor V, and keep the
    // decomposition square or tall when N < 5.
    const Eigen::Index rows = std::max<Eigen::Index>(Eigen::Index(2 * n), kHomographyUnknowns);
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(rows, kHomographyUnknowns);
    for (size_t i = 0; i < n; ++i) {
        const double x1 = first[i].x(), y1 = first[i].y();
        const double x2 = second[i].x(), y2 = second[i].y();
        const Eigen::Index r = Eigen::Index(2 * i);
        a.row(r) << 0.0, 0.0, 0.0, -x1, -y1, -1.0, x1 * y2, y1 * y2, y2;
        a.row(r + 1) << x1, y1, 1.0, 0.0, 0.0, 0.0, -x2 * x1, -x2 * y1, -x2;
    }
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeFullV);
    homography = fromRowMajor(svd.matrixV().col(kHomographyUnknowns - 1));
}

void essentialFromPoses(const Pose3d& first, const Pose3d& second, Eigen::Matrix3d& essential)
{
    Pose3d relative = second.inversed() * first;
    orthonormalizeRotation3dInPlace(relative.m);
    const Eigen::Map<const Eigen::Matrix3d> rotation(relative.m);
    const Eigen::Vector3d translation(relative.m[9], relative.m[10], relative.m[11]);
    essential = crossMatrix(translation) * rotation;
}

void essentialFromPosesSwapped(const Pose3d& a, const Pose3d& b, Eigen::Matrix3d& essential)
{
    essentialFromPoses(b, a, essential);
}

void fundamentalFromPoses(const Pose3d& first, const Pose3d& second,
                          const KV::Intrinsics& firstIntrinsics,
                          const KV::Intrinsics& secondIntrinsics, Eigen::Matrix3d& fundamental)
{
    Eigen::Matrix3d essential;
    essentialFromPoses(first, second, essential);
    const Eigen::Matrix3d k1 = cameraMatrix(firstIntrinsics);
    const Eigen::Matrix3d k2 = cameraMatrix(secondIntrinsics);
    fundamental = k2.transpose().inverse() * essential * k1.inverse();
}

void essentialFromFundamental(const KV::Intrinsics& firstImage, const KV::Intrinsics& secondImage,
                              const Eigen::Matrix3d& fundamental, Eigen::Matrix3d& essential)
{
    essential = cameraMatrix(secondImage).transpose() * fundamental * cameraMatrix(firstImage);
}

ImagePoint transferByHomography(const Eigen::Matrix3d& h, const ImagePoint& point)
{
    const double x = point.x(), y = point.y();
    const double inverseW = 1.0 / (h(2, 0) * x + h(2, 1) * y + h(2, 2));
    return {(h(0, 0) * x + h(0, 1) * y + h(0, 2)) * inverseW,
            (h(1, 0) * x + h(1, 1) * y + h(1, 2)) * inverseW};
}

Eigen::Vector3d applyToHomogeneousPoint(const Eigen::Matrix3d& m, const ImagePoint& point)
{
    const double x = point.x(), y = point.y();
    return {m(0, 0) * x + m(0, 1) * y + m(0, 2), m(1, 0) * x + m(1, 1) * y + m(1, 2),
            m(2, 0) * x + m(2, 1) * y + m(2, 2)};
}

} // namespace bv
