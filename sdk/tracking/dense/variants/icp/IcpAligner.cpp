/*
 * Finds the rigid motion between a live and a reference depth frame by point-to-plane alignment,
 * working down the pyramid to level 0. In each iteration align has findCorrespondences project the
 * reference samples into the live depth image and accumulateNormalEquations turn the matches into
 * a 6 × 6 system, then solves it and updates the pose. Matches refer to samples by index, so both
 * steps must get the same reference frame and level. The lookup table and match buffer are
 * members, overwritten in each iteration.
 */
#include "tracking/dense/variants/icp/IcpAligner.h"

#include "base/estimation/SharedDecompositions.h"
#include "base/geometry/PoseHelpers.h"
#include "frames/camera/UndistortionMapCache.h"
#include "tracking/dense/alignment/DenseAligner.h"

#include <Eigen/Cholesky>
#include <Eigen/Dense>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kDegrees = M_PI / 180.0;
constexpr double kMaxRotationDegrees = 15.0;
constexpr double kMaxRotationDegreesLost = 10.0;
// The noise tolerance holds its 0.5 m value below 0.5 m.
constexpr float kMinNoiseDepth = 0.5f;
constexpr float kMetresPerMm = 0.001f;
constexpr float kMinValidDepthMetres = 1e-5f;
// Weighting mode 5: the variance model s = (max(z, 0.5 m) in mm)² / (300000 · 1000), w = 1 / s².
constexpr float kNoiseWeightDivisor = 300000.0f * 1000.0f;
// Largest live depth the correspondence record can hold (uint16 fifths of a millimetre).
constexpr float kMaxStorableDepthUnits = 65535.0f;

using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// The live level's camera, with level 0's distortion coefficients.
KV::Intrinsics levelCamera(const IcpFrame& frame, int32_t level)
{
    // Intrinsics are column-major 3 × 3 matrices: elements 0 and 4 are the focal lengths, 6 and 7
    // the principal point.
    const float* K = frame.intrinsics(level);
    const float* d = frame.distortion(level);
    const DepthImage& depth = frame.depthLevel(level);
    return KV::Intrinsics(depth.width, depth.height, K[0], K[4], K[6], K[7], d[0], d[1], d[4], d[2], d[3]);
}

// The cosine of a rotation's angle, (trace − 1) / 2.
float rotationCosine(const float* r) { return (r[0] + r[4] + r[8] - 1.0f) * 0.5f; }

float translationSq(const Pose3f& pose)
{
    return pose.m[9] * pose.m[9] + pose.m[10] * pose.m[10] + pose.m[11] * pose.m[11];
}

} // namespace

// The angle limits are kept as cosines so that they compare directly with rotationCosine. The
// eigenvalues stay NaN until isWellConditioned stores a measurement.
IcpAligner::IcpAligner(const std::vector<int32_t>& schedule, const KV::Intrinsics& liveCamera)
    : camera(liveCamera), iterationSchedule(schedule),
      cosMaxRotation(float(std::cos(kMaxRotationDegrees * kDegrees))),
      cosMaxRotationLost(float(std::cos(kMaxRotationDegreesLost * kDegrees))), largestEigenvalue(kNaN),
      smallestEigenvalue(kNaN)
{
}

IcpAligner::~IcpAligner() = default;

float IcpAligner::depthWeight(float z, int32_t weightingMode)
{
    switch (weightingMode) {
    case 1:
        return 1.0f / z;
    case 2:
        return 1.0f / (z * z);
    case 3:
        return 1.0f / (z * z * z * z);
    case 4:
        return 1.0f / (z * z * z * z * z * z);
    case 5: {
        const float mm = std::max(z, kMinNoiseDepth) * 1000.0f;
        const float s = mm * mm / kNoiseWeightDivisor;
        return 1.0f / (s * s);
    }
    default:
        return 1.0f;
    }
}

float IcpAligner::depthTolerance(float z) const
{
    const float m = std::max(kMinNoiseDepth, z);
    return depthNoiseA * m * m + depthNoiseB * m + depthNoiseC;
}

// Each reference sample is back-projected, moved by the pose and projected into the live image;
// the pixel it lands on becomes its match if the depths agree. Several samples may match the same
// live pixel.
void IcpAligner::findCorrespondences(std::vector<IcpCorrespondence>& buffer, const IcpFrame& live,
                                     const IcpFrame& reference, int32_t level,
                                     const Pose3f& poseReferenceToLive, bool useDistortion)
{
    buffer.clear();
    const DepthImage& liveDepth = live.depthLevel(level);
    const DepthImage& refDepth = reference.depthLevel(level);
    const IcpLevelSamples& samples = reference.samples(level);
    const int32_t w = liveDepth.width;
    const int32_t h = liveDepth.height;
    if (w <= 0 || h <= 0 || samples.size() == 0)
        return;

    // M = K R K⁻¹ and t' = K t with the live level's K (reference samples use the same scale).
    Pose3f pose = poseReferenceToLive;
    // Repeated pose products drift away from a pure rotation, so a local copy is corrected before
    // R is read from it.
    orthonormalizeRotation3fInPlace(pose.m);
    const float* Kf = live.intrinsics(level);
    const Eigen::Matrix3f K = Eigen::Map<const Eigen::Matrix3f>(Kf);
    const Eigen::Matrix3f R = Eigen::Map<const Eigen::Matrix3f>(pose.m);
    const Eigen::Matrix3f M = K * R * K.inverse();
    const Eigen::Vector3f t = K * Eigen::Vector3f(pose.m[9], pose.m[10], pose.m[11]);

    // Separable projection tables: column u contributes M₀ (u + 0.5), row v M₁ (v + 0.5) + M₂.
    const int32_t refW = refDepth.width;
    const int32_t refH = refDepth.height;
    // Holds refW column entries followed by refH row entries, three floats each; at refW = 640 the
    // row part starts at float 1920. A sample's rotated ray then costs one addition per component
    // instead of a matrix product.
    lookUp.resize(size_t(refW + refH) * 3);
    for (int32_t u = 0; u < refW; ++u)
        for (int k = 0; k < 3; ++k)
            lookUp[size_t(u) * 3 + k] = M(k, 0) * (float(u) + 0.5f);
    float* rowTable = lookUp.data() + size_t(refW) * 3;
    for (int32_t v = 0; v < refH; ++v)
        for (int k = 0; k < 3; ++k)
            rowTable[size_t(v) * 3 + k] = M(k, 1) * (float(v) + 0.5f) + M(k, 2);

    const float fx = Kf[0], fy = Kf[4], cx = Kf[6], cy = Kf[7];
    const float k1 = live.distortion(0)[0], k2 = live.distortion(0)[1];
    buffer.reserve(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const IcpPixel pixel = samples.pixels[i];
        const float zRef = refDepth.row(pixel.row)[pixel.column] * kMetresPerMm;
        const float* col = lookUp.data() + size_t(pixel.column) * 3;
        const float* row = rowTable + size_t(pixel.row) * 3;
        const float px = (col[0] + row[0]) * zRef + t[0];
        const float py = (col[1] + row[1]) * zRef + t[1];
        const float pz = (col[2] + row[2]) * zRef + t[2];
        if (!(pz > 0.0f))
            continue;
        float u = px / pz;
        float v = py / pz;
        // The radial factor 1 + k1 r² + k2 r⁴ applies to normalised coordinates, which do not
        // depend on the level's pixel scale, so level 0's coefficients serve here.
        if (useDistortion) {
            const float xn = (u - cx) / fx;
            const float yn = (v - cy) / fy;
            const float r2 = xn * xn + yn * yn;
            const float f = k2 * r2 * r2 + k1 * r2 + 1.0f;
            u = f * xn * fx + cx;
            v = f * yn * fy + cy;
        }
        // Truncation toward zero; the range test also refuses NaN.
        if (!(u >= 0.0f && u < float(w) && v >= 0.0f && v < float(h)))
            continue;
        // The casts must follow the range test: −0.4 would truncate into column 0, and converting
        // a float outside the integer's range is undefined.
        const int32_t iu = int32_t(u);
        const int32_t iv = int32_t(v);
        const float d = liveDepth.row(iv)[iu];
        const float z = d * kMetresPerMm;
        // Negated comparisons also reject NaN depths. The tolerance follows the live depth, and
        // both depth limits are exclusive.
        if (!(z > kMinValidDepthMetres) || !(std::fabs(pz - z) <= depthTolerance(z)) || !(z < maxDepth) ||
            !(z > minDepth))
            continue;
        // Depth is stored in whole fifths of a millimetre, rounded down: 1234.5 mm becomes 6172,
        // read back as 1234.4 mm. The limit of 65535 is about 13.1 m.
        const float units = d * kDepthUnitsPerMm;
        if (!(units <= kMaxStorableDepthUnits))
            continue;
        buffer.push_back(IcpCorrespondence{int16_t(iu), int16_t(iv), uint32_t(i), uint16_t(units)});
    }
}

// Gauss-Newton sums for the residual r = n · (q − p), where p is the live point moved into the
// reference frame. A small motion (ω, v) shifts p by ω × p + v, so J is (p × n, n), rotation
// first. An empty match list gives all zeros.
void IcpAligner::accumulateNormalEquations(const std::vector<IcpCorrespondence>& buffer,
                                           const IcpFrame& live, const IcpFrame& reference,
                                           int32_t level, const Pose3f& poseLiveToReference,
                                           float H[36], float g[6], int32_t weightingMode,
                                           bool useDistortion)
{
    Matrix6d sumH = Matrix6d::Zero();
    Vector6d sumG = Vector6d::Zero();
    const float* K = live.intrinsics(level);
    const float fx = K[0], fy = K[4], cx = K[6], cy = K[7];
    // The shared pointer keeps the map alive during the loop. A map that is absent or of the wrong
    // size is dropped, and pinhole rays through the pixel centres are used instead.
    std::shared_ptr<const UndistortionMap> map;
    int32_t mapWidth = 0;
    if (useDistortion) {
        map = UndistortionMapCache::instance().mapFor(levelCamera(live, level), true);
        if (map && map->rays.size() == size_t(live.depthLevel(level).width) * live.depthLevel(level).height * 3)
            mapWidth = live.depthLevel(level).width;
        else
            map.reset();
    }
    const IcpLevelSamples& samples = reference.samples(level);
    const float* T = poseLiveToReference.m;
    for (const IcpCorrespondence& c : buffer) {
        const float z = float(c.depthFifthMm) / kDepthUnitsPerMm * kMetresPerMm;
        float ray[3];
        if (map) {
            const float* r = map->rays.data() + (size_t(c.row) * size_t(mapWidth) + size_t(c.column)) * 3;
            ray[0] = r[0];
            ray[1] = r[1];
            ray[2] = r[2];
        } else {
            ray[0] = (float(c.column) + 0.5f - cx) / fx;
            ray[1] = (float(c.row) + 0.5f - cy) / fy;
            ray[2] = 1.0f;
        }
        const double p[3] = {double(T[0] * ray[0] + T[3] * ray[1] + T[6] * ray[2]) * z + T[9],
                             double(T[1] * ray[0] + T[4] * ray[1] + T[7] * ray[2]) * z + T[10],
                             double(T[2] * ray[0] + T[5] * ray[1] + T[8] * ray[2]) * z + T[11]};
        const float* q = samples.points.data() + size_t(c.sampleIndex) * 3;
        const float* n = samples.normals.data() + size_t(c.sampleIndex) * 3;
        const double r = n[0] * (q[0] - p[0]) + n[1] * (q[1] - p[1]) + n[2] * (q[2] - p[2]);
        Vector6d J;
        J << p[1] * n[2] - p[2] * n[1], p[2] * n[0] - p[0] * n[2], p[0] * n[1] - p[1] * n[0], n[0], n[1], n[2];
        const double weight = depthWeight(z, weightingMode);
        // The sum is symmetric, so only the upper half is accumulated; it is mirrored afterwards
        // because callers use the full matrix.
        sumH.triangularView<Eigen::Upper>() += weight * J * J.transpose();
        sumG += weight * J * r;
    }
    sumH.triangularView<Eigen::Lower>() = sumH.transpose();
    for (int i = 0; i < 6; ++i) {
        g[i] = float(sumG[i]);
        for (int j = 0; j < 6; ++j)
            H[i * 6 + j] = float(sumH(i, j));
    }
}

// Tests the rotation and translation blocks separately by smallest over largest eigenvalue. If all
// normals are parallel, as on one flat wall, the translation block has eigenvalues 0, 0 and S, so
// its ratio is 0. A block of zeros gives NaN, which fails too. A limit no greater than
// kMinEigenRatioTest turns its test off.
bool IcpAligner::isWellConditioned(const float H[36], bool store)
{
    Eigen::Matrix3d rotation, translation;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            rotation(i, j) = H[i * 6 + j];
            translation(i, j) = H[(i + 3) * 6 + j + 3];
        }
    if (minEigenRatioRotation > kMinEigenRatioTest) {
        const Eigen::Vector3d values = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(rotation).eigenvalues();
        if (!(values.minCoeff() / values.maxCoeff() >= minEigenRatioRotation))
            return false;
    }
    if (minEigenRatioTranslation <= kMinEigenRatioTest)
        return true;
    const Eigen::Vector3d values = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(translation).eigenvalues();
    if (store) {
        largestEigenvalue = float(values.maxCoeff());
        smallestEigenvalue = float(values.minCoeff());
    }
    return values.minCoeff() / values.maxCoeff() >= minEigenRatioTranslation;
}

// T maps live to reference coordinates and starts at initial. out is written only on success,
// while alignCount also counts rejected calls.
bool IcpAligner::align(IcpFrame& live, IcpFrame& reference, Pose3f& out, const Pose3f& initial,
                       bool lostFlag, float sampleFraction, int32_t minSamples, int32_t weightingMode,
                       bool useDistortion)
{
    ++alignCount;
    if (initial.hasNaN())
        return false;
    live.prepare(sampleFraction, minSamples, nullptr, false);
    reference.prepare(sampleFraction, minSamples, nullptr, true);
    Pose3f T = initial;
    iterationCount = 0;
    // Schedule entry i is the iteration limit of level i, so {10, 5, 4} runs up to 4 at level 2, 5
    // at level 1 and then 10 at level 0. Entries beyond either pyramid's depth are ignored.
    const int32_t levels = std::min<int32_t>(int32_t(iterationSchedule.size()),
                                             std::min(live.levels(), reference.levels()));
    bool failed = false;
    float H[36];
    float g[6];
    for (int32_t level = levels - 1; level >= 0 && !failed; --level) {
        const int32_t iterations = iterationSchedule[size_t(level)];
        bool previousSmall = false;
        for (int32_t iteration = 0; iteration < iterations; ++iteration) {
            // Matching projects the reference into the live image, so it needs the inverse of T.
            // It is repeated because a pose update can change the matches.
            findCorrespondences(correspondences, live, reference, level, T.inversed(), useDistortion);
            accumulateNormalEquations(correspondences, live, reference, level, T, H, g, weightingMode,
                                      useDistortion);
            Matrix6d system;
            Vector6d gradient;
            for (int i = 0; i < 6; ++i) {
                gradient[i] = g[i];
                for (int j = 0; j < 6; ++j)
                    system(i, j) = H[i * 6 + j];
            }
            const double determinant = system.determinant();
            if (std::isnan(determinant) || std::fabs(determinant) < kMinDeterminant) {
                failed = true;
                break;
            }
            // The loop can end early only when previousSmall is already true, so together with the
            // last-iteration case this check runs before either way of finishing level 0.
            if (level == 0 && (iteration == iterations - 1 || previousSmall) && !isWellConditioned(H, true)) {
                failed = true;
                break;
            }
            const Vector6d delta = system.ldlt().solve(gradient);
            float twist[6];
            for (int i = 0; i < 6; ++i)
                twist[i] = float(delta[i]);
            // One test covers all six values, since an infinity or NaN in any term makes the sum
            // infinite or NaN.
            if (!std::isfinite(twist[0] + twist[1] + twist[2] + twist[3] + twist[4] + twist[5])) {
                failed = true;
                break;
            }
            Pose3f increment = poseFromTwist(twist);
            // The Jacobian was taken at points already in the reference frame, so the increment
            // multiplies on the left.
            T = increment * T;
            ++iterationCount;
            // The trace formula for the angle holds only for a true rotation, so the increment is
            // corrected before it is measured.
            orthonormalizeRotation3fInPlace(increment.m);
            const bool small = rotationCosine(increment.m) > kSmallRotationCos &&
                               translationSq(increment) < kSmallTranslationSq;
            // One small step is not enough: the level ends after two in a row, and previousSmall
            // starts afresh at each level.
            if (small && previousSmall)
                break;
            previousSmall = small;
        }
    }
    if (failed || levels <= 0)
        return false;
    // D is the total change from the initial pose. A larger cosine means a smaller angle: a 12°
    // turn has cosine 0.978, which passes the usual limit of 0.966 but fails the lost limit of
    // 0.985.
    const Pose3f D = T * initial.inversed();
    const float cosLimit = lostFlag ? cosMaxRotationLost : cosMaxRotation;
    const float translationLimit = lostFlag ? maxTranslationSqLost : maxTranslationSq;
    if (!(rotationCosine(D.m) >= cosLimit) || !(translationSq(D) <= translationLimit))
        return false;
    orthonormalizeRotation3fInPlace(T.m);
    out = T;
    return true;
}

} // namespace bv
