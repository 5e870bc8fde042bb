/*
 * Fits the transform in three passes over the sample pairs: the first gathers centroids, the
 * second spreads and cross-covariance, the third the squared error of the finished fit. All three
 * skip pairs by the same test, so the pair count from the first pass is the right divisor for the
 * later sums. The outputs are written after the last early return, which is why a failed fit
 * leaves the caller's values alone.
 */
#include "evaluation/ClosedFormAlignment.h"

#include <Eigen/Core>
#include <Eigen/SVD>

#include <cmath>

namespace bv {

namespace {

bool usable(const StampedPose& sample)
{
    return !std::isnan(sample.pose.m[9]);
}

Eigen::Vector3f positionOf(const StampedPose& sample)
{
    return {sample.pose.m[9], sample.pose.m[10], sample.pose.m[11]};
}

} // namespace

double closedFormAlignment(const StampedPose* first0, const StampedPose* last0,
                           const StampedPose* first1, Pose3f& world1FromWorld0, double* scale)
{
    const std::ptrdiff_t count = last0 - first0;
    if (count <= 0)
        return kNoAlignmentError;

    // Pass 1: the centroids of the usable pairs. Passes over the samples in place of copying the
    // pairs into matrices: the clock search calls this once per candidate shift.
    Eigen::Vector3f sum0 = Eigen::Vector3f::Zero();
    Eigen::Vector3f sum1 = Eigen::Vector3f::Zero();
    int pairs = 0;
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        if (!usable(first0[k]) || !usable(first1[k]))
            continue;
        sum0 += positionOf(first0[k]);
        sum1 += positionOf(first1[k]);
        ++pairs;
    }
    if (pairs == 0)
        return kNoAlignmentError;
    const float n = float(pairs);
    const Eigen::Vector3f centroid0 = sum0 / n;
    Eigen::Vector3f centroid1 = sum1 / n;

    // Pass 2: the spreads and the cross-covariance Σ (a − ā)(b − b̄)ᵀ.
    float spread0 = 0.0f;
    float spread1 = 0.0f;
    Eigen::Matrix3f covariance = Eigen::Matrix3f::Zero();
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        if (!usable(first0[k]) || !usable(first1[k]))
            continue;
        const Eigen::Vector3f a = positionOf(first0[k]) - centroid0;
        const Eigen::Vector3f b = positionOf(first1[k]) - centroid1;
        spread0 += a.squaredNorm();
        spread1 += b.squaredNorm();
        covariance += a * b.transpose();
    }

    // With the scale, trajectory 1 is divided by s = σ1/σ0 first, so that the fit and its error
    // are in trajectory-0 units.
    float divisor = 1.0f;
    double s = 1.0;
    if (scale) {
        const float sigma0 = std::sqrt(spread0 / n);
        const float sigma1 = std::sqrt(spread1 / n);
        // Both spreads are sums over the same n pairs, so their ratio is the scale: deviations of
        // 2 in trajectory 0 and 6 in trajectory 1 give s = 3.
        s = double(sigma1) / double(sigma0);
        // A zero sigma0 makes s infinite, or NaN when sigma1 is zero too; a zero sigma1 alone
        // makes it 0, which could not serve as a divisor below.
        if (!std::isfinite(s) || s == 0.0)
            return kNoAlignmentError;
        divisor = float(s);
        // Centroid and covariance are both linear in b, so one division here equals dividing every
        // sample of trajectory 1 and saves another pass.
        centroid1 /= divisor;
        covariance /= divisor;
    }

    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(covariance,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3f& u = svd.matrixU();
    const Eigen::Matrix3f& v = svd.matrixV();
    Eigen::Vector3f reflection(1.0f, 1.0f, 1.0f);
    // A negative determinant means the best orthogonal fit is a mirror image. Eigen sorts singular
    // values in decreasing order, so flipping z gives up the weakest direction and costs the
    // least.
    if (!((v * u.transpose()).determinant() > 0.0f))
        reflection.z() = -1.0f;
    const Eigen::Matrix3f rotation = v * reflection.asDiagonal() * u.transpose();
    const Eigen::Vector3f translation = centroid1 - rotation * centroid0;

    float squaredError = 0.0f;
    for (std::ptrdiff_t k = 0; k < count; ++k) {
        if (!usable(first0[k]) || !usable(first1[k]))
            continue;
        const Eigen::Vector3f predicted = rotation * positionOf(first0[k]) + translation;
        squaredError += (predicted - positionOf(first1[k]) / divisor).squaredNorm();
    }

    Pose3f fitted = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            fitted.r(r, c) = rotation(r, c);
    // The fit solved b/s = R·a + t', so t' is multiplied by s to return to trajectory-1 units: t'
    // = 1.5 with s = 2 is stored as 3.
    for (int r = 0; r < 3; ++r)
        fitted.m[9 + r] = translation[r] * divisor;
    world1FromWorld0 = fitted;
    if (scale)
        *scale = s;
    return double(std::sqrt(squaredError / n));
}

} // namespace bv
