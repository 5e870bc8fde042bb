/*
 * Fits planes to 3-D points by taking the direction in which their centred scatter is smallest as
 * the normal. The least-squares and weighted fits compute a centroid and share one eigenvector
 * step, and the robust and RANSAC fits call those two repeatedly. These last two finish by
 * choosing the normal's sign from a second point set, because an eigenvector's sign is arbitrary.
 * Failure travels as a value: a zero or NaN plane passes through the later steps and is recognised
 * by the validity test.
 */
#include "base/geometry/PlaneFitting.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace {

constexpr double kMinNormalComponent = 1e-15;
constexpr int kRobustIterations = 10;
// Tukey's biweight tuning constant (95 % efficiency under Gaussian noise), in residual sigmas.
constexpr double kTukeyConstant = 4.685;
constexpr size_t kRansacPlainFitMaxPoints = 9;
constexpr int kRansacIterations = 20;
constexpr int kRansacSampleSize = 5;
constexpr double kRansacInlierDistance = 0.05; // metres
constexpr double kRansacMinInlierFraction = 0.1;
constexpr uint32_t kRansacSeed = 1664;
// The generator yields 15 bits, so samples come from the first 32768 points of larger sets.

PlaneEquation fitCentred(const std::vector<PlanePoint>& points, const float* weights,
                         const Eigen::Vector3d& mean)
{
    // Centring before the products keeps the float scatter precise far from the origin:
    // coordinates near 1000 would square to 1e6 and swamp centimetre offsets.
    const Eigen::Vector3f m = mean.cast<float>();
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (size_t i = 0; i < points.size(); ++i) {
        const Eigen::Vector3f p =
            Eigen::Vector3f(points[i][0], points[i][1], points[i][2]) - m;
        const float w = weights ? weights[i] : 1.0f;
        scatter += w * (p * p.transpose());
    }
    // Eigen sorts these eigenvalues in increasing order, so column 0 is the unit direction of
    // least spread, the plane normal.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
    const Eigen::Vector3f n = solver.eigenvectors().col(0);
    const float d = -(n.x() * m.x() + n.y() * m.y() + n.z() * m.z());
    return {n.x(), n.y(), n.z(), d};
}

double distanceTo(const PlaneEquation& plane, const PlanePoint& p)
{
    // The normal may have any length, so the norm turns the value into a distance: for (0, 0, 2,
    // -4) the point (0, 0, 5) gives 6 / 2 = 3.
    const double norm = std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
    return std::fabs(plane.a * p[0] + plane.b * p[1] + plane.c * p[2] + plane.d) / norm;
}

} // namespace

bool PlaneEquation::isValid() const
{
    // A NaN in one coefficient makes the sum NaN, so a single test covers all four.
    if (std::isnan(a + b + c + d))
        return false;
    return std::fabs(a) > kMinNormalComponent || std::fabs(b) > kMinNormalComponent ||
           std::fabs(c) > kMinNormalComponent;
}

std::string PlaneEquation::toString() const
{
    if (!isValid())
        return "[INVALID]";
    const float fa = float(a), fb = float(b), fc = float(c);
    const float norm = std::sqrt(fa * fa + fb * fb + fc * fc);
    // Signed, unlike distanceTo: (0, 0, 2, -4) prints the normal 0 0 1 and a distToOrigin of
    // -2.000.
    const double dist = d / std::sqrt(a * a + b * b + c * c);
    char text[256];
    std::snprintf(text, sizeof text,
                  "[normal=%.3f %.3f %.3f] [distToOrigin=%.3f] [abcd=%.3f, %.3f, %.3f, %.3f]",
                  double(fa / norm), double(fb / norm), double(fc / norm), double(float(dist)), a,
                  b, c, d);
    return text;
}

PlaneEquation fitPlaneLeastSquares(const std::vector<PlanePoint>& points)
{
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const PlanePoint& p : points)
        sum += Eigen::Vector3d(p[0], p[1], p[2]);
    // With no points this is 0 / 0; the NaN mean reaches d and makes the plane invalid.
    return fitCentred(points, nullptr, sum / double(points.size()));
}

PlaneEquation fitPlaneWeighted(const std::vector<PlanePoint>& points,
                               const std::vector<float>& weights)
{
    if (weights.size() != points.size())
        return {};
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double weightSum = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
        sum += double(weights[i]) * Eigen::Vector3d(points[i][0], points[i][1], points[i][2]);
        weightSum += weights[i];
    }
    // All-zero weights divide zero by zero here, which also ends in an invalid plane.
    return fitCentred(points, weights.data(), sum / weightSum);
}

PlaneEquation orientPlaneTowardPoints(const PlaneEquation& plane,
                                      const std::vector<PlanePoint>& points)
{
    const float fa = float(plane.a), fb = float(plane.b), fc = float(plane.c);
    const float norm = std::sqrt(fa * fa + fb * fb + fc * fc);
    const float nx = fa / norm, ny = fb / norm, nz = fc / norm;
    // Points with a zero projection count as other, and a tie keeps the sign. For the plane (0, 0,
    // 1, 2) and points near z = -2 front is 0, so the result is (0, 0, -1, -2), the same plane
    // with its normal reversed.
    size_t front = 0, other = 0;
    for (const PlanePoint& p : points) {
        if (nx * p[0] + ny * p[1] + nz * p[2] > 0.0f)
            ++front;
        else
            ++other;
    }
    if (front < other)
        return {-plane.a, -plane.b, -plane.c, -plane.d};
    return plane;
}

PlaneEquation fitPlaneRobust(const std::vector<PlanePoint>& points,
                             const std::vector<PlanePoint>& orientationPoints)
{
    std::vector<float> weights(points.size(), 1.0f);
    std::vector<float> residuals(points.size());
    PlaneEquation plane;
    // With two points or fewer the loop does not run and plane stays all-zero, hence invalid.
    for (int iteration = 0; iteration < kRobustIterations && points.size() > 2; ++iteration) {
        plane = fitPlaneWeighted(points, weights);
        const double norm =
            std::sqrt(plane.a * plane.a + plane.b * plane.b + plane.c * plane.c);
        // Welford's update: m2 gathers the squared deviations from the running mean in one pass.
        double mean = 0.0, m2 = 0.0;
        for (size_t i = 0; i < points.size(); ++i) {
            const float sum = float(plane.a) * points[i][0] + float(plane.b) * points[i][1] +
                              float(plane.c) * points[i][2] + float(plane.d);
            residuals[i] = float(double(sum) / norm);
            const double delta = residuals[i] - mean;
            mean += delta / double(i + 1);
            m2 += delta * (residuals[i] - mean);
        }
        const double sigma = std::sqrt(m2 / double(points.size() - 1));
        const double k = kTukeyConstant * sigma;
        // Every point on the plane: nothing left to reweight (the biweight would divide 0 by 0).
        if (!(k > 0.0))
            break;
        for (size_t i = 0; i < points.size(); ++i) {
            const double r = std::fabs(residuals[i]);
            const double u = r / k;
            // With sigma 0.01, k is 0.04685: a residual of 0.02 gets (1 - 0.182) squared, about
            // 0.67, and one of 0.05 gets 0, so it has no pull on the next fit.
            weights[i] = r <= k ? float((1.0 - u * u) * (1.0 - u * u)) : 0.0f;
        }
    }
    return orientPlaneTowardPoints(plane, orientationPoints);
}

PlaneEquation fitPlaneRansac(const std::vector<PlanePoint>& points,
                             const std::vector<PlanePoint>& orientationPoints)
{
    if (points.size() <= kRansacPlainFitMaxPoints)
        return orientPlaneTowardPoints(fitPlaneLeastSquares(points), orientationPoints);

    PlaneEquation best;
    double bestScore = std::numeric_limits<double>::max();
    uint32_t state = kRansacSeed;
    // Truncated, and the inlier count must exceed it: 100 points give 10, so 11 are needed. From
    // 50 points on, the five sample points alone no longer suffice.
    const size_t minInliers = size_t(double(points.size()) * kRansacMinInlierFraction);
    std::vector<PlanePoint> sample, inliers;
    for (int iteration = 0; iteration < kRansacIterations; ++iteration) {
        size_t indices[kRansacSampleSize];
        int held = 0;
        while (held < kRansacSampleSize) {
            // Relies on unsigned wrap-around. The seed 1664 leads to 358648643, whose bits 16 to
            // 30 are 5472, so among 100 points the first index is 72.
            state = state * 214013u + 2531011u;
            const size_t index = size_t((state >> 16) & 0x7FFF) % points.size();
            bool seen = false;
            for (int j = 0; j < held; ++j)
                seen = seen || indices[j] == index;
            if (!seen)
                indices[held++] = index;
        }
        sample.clear();
        for (size_t index : indices)
            sample.push_back(points[index]);
        const PlaneEquation model = fitPlaneLeastSquares(sample);
        // The sample enters whole, whatever its own distances to the model; the loop then skips
        // those indices so that they are not added twice.
        inliers = sample;
        for (size_t i = 0; i < points.size(); ++i) {
            bool sampled = false;
            for (size_t index : indices)
                sampled = sampled || index == i;
            if (!sampled && distanceTo(model, points[i]) < kRansacInlierDistance)
                inliers.push_back(points[i]);
        }
        if (inliers.size() <= minInliers)
            continue;
        const PlaneEquation refit = fitPlaneLeastSquares(inliers);
        double score = 0.0;
        for (const PlanePoint& p : inliers) {
            const double distance = distanceTo(refit, p);
            score += distance * distance;
        }
        score /= double(inliers.size());
        // The lowest mean squared distance wins, not the largest inlier count. A NaN score fails
        // this comparison and cannot become the best.
        if (score < bestScore) {
            best = refit;
            bestScore = score;
        }
    }
    if (!best.isValid())
        return {};
    return orientPlaneTowardPoints(best, orientationPoints);
}

PlaneBasis planeBasis(const PlanePoint& normal)
{
    // Both branches make u perpendicular to the normal by swapping two components and negating
    // one. The second would divide by nearly zero for a normal close to the z axis, hence the
    // first: (0, 0, 1) gives u = (0, -1, 0) and v = (1, 0, 0). A zero normal gives NaN axes.
    const float nx = normal[0], ny = normal[1], nz = normal[2];
    Eigen::Vector3f u;
    if (std::fabs(nx) <= 1e-5f * std::fabs(nz) && std::fabs(ny) <= 1e-5f * std::fabs(nz))
        u = Eigen::Vector3f(0.0f, -nz, ny) / std::sqrt(ny * ny + nz * nz);
    else
        u = Eigen::Vector3f(-ny, nx, 0.0f) / std::sqrt(nx * nx + ny * ny);
    Eigen::Vector3f v = Eigen::Vector3f(nx, ny, nz).cross(u);
    u.normalize();
    v.normalize();
    return {{u.x(), u.y(), u.z()}, {v.x(), v.y(), v.z()}};
}
