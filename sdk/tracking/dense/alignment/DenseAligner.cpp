/*
 * Refines a pose by repeated normal-equation steps and then decides whether the result may be
 * handed out. Control runs through align: it prepares frames that are not ready, has the kernels
 * build H and g for one level at the current pose, solves for a twist, turns it into a pose
 * through poseFromTwist and multiplies it on the left of the running estimate. Each level starts
 * from the pose the previous one left. The motion limits and the optional passesConsistency test
 * come after the last level, and the caller's pose is written only once both have passed.
 */
#include "tracking/dense/alignment/DenseAligner.h"

#include "base/estimation/SharedDecompositions.h"
#include "base/geometry/PoseHelpers.h"
#include "frames/camera/UndistortionMapCache.h"

#include <Eigen/Dense>
#include <unsupported/Eigen/MatrixFunctions>

#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Default motion limits: cos 15° and cos 10° for the rotation, squared metres for the
// translation (the tight setting narrows the rotation and widens the translation).
constexpr float kMaxRotationCos = 0.9659258f;
// Limits are on the squared length, so no root is needed: 0.1 admits about 0.316 m, and the tight
// 0.15 about 0.387 m.
constexpr float kMaxTranslationSq = 0.1f;
constexpr float kTightRotationCos = 0.9848078f;
constexpr float kTightTranslationSq = 0.15f;
constexpr float kDefaultMaxDepth = 3.5f; // metres
constexpr float kDefaultMinDepth = 0.3f; // metres
// The depth-noise gate 0.00125 z² + 0.0125 z + 0.02 metres.
constexpr float kNoiseQuadratic = 0.00125f;
constexpr float kNoiseLinear = 0.0125f;
// At 2 m the three terms give 0.005 + 0.025 + 0.02 = 0.05 m.
constexpr float kNoiseConstant = 0.02f;
constexpr float kMillimetresToMetres = 0.001f;

using Matrix6d = Eigen::Matrix<double, 6, 6, Eigen::RowMajor>;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// (trace − 1) / 2 of the pose's rotation projected onto the nearest rotation: the cosine of its
// angle.
float rotationCosine(const Pose3f& pose)
{
    // The projection works in place, so it runs on a copy of the nine rotation entries. The
    // identity gives (3 − 1) / 2 = 1, and larger turns give smaller values.
    float rotation[9];
    std::copy(pose.m, pose.m + 9, rotation);
    orthonormalizeRotation3fInPlace(rotation);
    return (rotation[0] + rotation[4] + rotation[8] - 1.0f) * 0.5f;
}

float squaredTranslation(const Pose3f& pose)
{
    return pose.m[9] * pose.m[9] + pose.m[10] * pose.m[10] + pose.m[11] * pose.m[11];
}

// Solves H x = b by LDLᵀ; a pivot at or below the smallest normal float gives a zero component.
Vector6d solveLdlt(const Matrix6d& H, const Vector6d& b)
{
    // The factorisation pivots symmetrically, so b is permuted first, then solved through L, D and
    // U in turn, and the permutation is undone at the end. Doing D by hand keeps a vanishing pivot
    // from putting an infinity into y, which the back substitution would spread to the other
    // components.
    const Eigen::LDLT<Matrix6d> ldlt(H);
    Vector6d y = ldlt.transpositionsP() * b;
    ldlt.matrixL().solveInPlace(y);
    const Vector6d& d = ldlt.vectorD();
    for (int i = 0; i < 6; ++i)
        y(i) = std::abs(d(i)) > double(std::numeric_limits<float>::min()) ? y(i) / d(i) : 0.0;
    ldlt.matrixU().solveInPlace(y);
    return ldlt.transpositionsP().transpose() * y;
}

} // namespace

Pose3f poseFromTwist(const float twist[6])
{
    Eigen::Matrix4d hat = Eigen::Matrix4d::Zero();
    const double wx = twist[0], wy = twist[1], wz = twist[2];
    hat << 0, -wz, wy, twist[3], wz, 0, -wx, twist[4], -wy, wx, 0, twist[5], 0, 0, 0, 0;
    // Exponentiating the whole 4×4 matrix couples the translation to the rotation: a quarter turn
    // about z with tx = 1 yields the translation (0.637, 0.637, 0), not (1, 0, 0).
    const Eigen::Matrix4d e = hat.exp();
    Pose3f pose = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            pose.r(r, c) = float(e(r, c));
    for (int r = 0; r < 3; ++r)
        pose.m[9 + r] = float(e(r, 3));
    return pose;
}

// The index into iterations is the pyramid level, finest first: {10, 5, 4} allows 4 steps on level
// 2, then 5 on level 1, then 10 on level 0. The eigenvalue statistics start as NaN, and align does
// not fill them because it passes record as false.
DenseAligner::DenseAligner(const std::vector<int32_t>& iterations)
    : iterationsPerLevel(iterations), maxRotationCos(kMaxRotationCos),
      maxTranslationSq(kMaxTranslationSq), tightRotationCos(kTightRotationCos),
      tightTranslationSq(kTightTranslationSq), maxDepth(kDefaultMaxDepth),
      minDepth(kDefaultMinDepth), noiseQuadratic(kNoiseQuadratic), noiseLinear(kNoiseLinear),
      noiseConstant(kNoiseConstant),
#if defined(__SSE2__)
      lanePath(LaneKernelPath::Sse2),
#else
      lanePath(LaneKernelPath::PlainLanes),
#endif
      largestEigenvalue(kNaN), smallestEigenvalue(kNaN)
{
}

DenseAligner::~DenseAligner() = default;

bool DenseAligner::isWellConditioned(const double normalMatrix[36], bool record,
                                     float minRotationEigenRatio, float minTranslationEigenRatio)
{
    const Eigen::Map<const Matrix6d> H(normalMatrix);
    // Each block is copied into a plain matrix: the solver for that input is the library's shared
    // one (base/estimation/SharedDecompositions.h), where a block would compile its own.
    using Solver = Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>;
    // With eigenvalues from 2 to 500 the ratio is 0.004, so a minimum of 0.01 fails the block.
    if (minRotationEigenRatio > kMinEigenRatioTest) {
        const Eigen::Matrix3d rotation = H.block<3, 3>(0, 0);
        const Solver solver(rotation, Eigen::EigenvaluesOnly);
        const Eigen::Vector3d values = solver.eigenvalues(); // increasing
        if (double(minRotationEigenRatio) > values(0) / values(2))
            return false;
    }
    if (minTranslationEigenRatio > kMinEigenRatioTest) {
        const Eigen::Matrix3d translation = H.block<3, 3>(3, 3);
        const Solver solver(translation, Eigen::EigenvaluesOnly);
        const Eigen::Vector3d values = solver.eigenvalues();
        // Recorded before the ratio is judged, so a failing block still leaves its values. With
        // the translation test off, the earlier values stay.
        if (record) {
            largestEigenvalue = float(values(2));
            smallestEigenvalue = float(values(0));
        }
        if (double(minTranslationEigenRatio) > values(0) / values(2))
            return false;
    }
    return true;
}

bool DenseAligner::align(DenseTrackingFrame& live, DenseTrackingFrame& reference, Pose3f& outPose,
                         const Pose3f& initialPose, bool tightLimits, float sampleFraction,
                         int32_t minSamples, bool undistort, int32_t robustKind,
                         float minRotationEigenRatio, float minTranslationEigenRatio,
                         float minConsistentFraction, float minConsistentRatio)
{
    ++alignCount;
    lastIterations = 0;
    // The sampling arguments take effect only for a frame that is not ready yet; one already
    // prepared keeps its samples. The last argument selects the reference role.
    if (!live.liveReady)
        live.prepareLevels(sampleFraction, minSamples, false);
    if (!reference.referenceReady)
        reference.prepareLevels(sampleFraction, minSamples, true);
    // Levels the frames do not have are skipped; frames without any level cannot be aligned.
    const int32_t frameLevels = std::min(live.levelCount, reference.levelCount);
    if (frameLevels <= 0 || live.levelSamples.empty())
        return false;

    // Work happens on a local pose, so each failing return leaves outPose untouched.
    Pose3f T = initialPose;
    const Pose3f identity = Pose3f::identity();
    float Hf[36], gf[6];
    for (int32_t level = int32_t(iterationsPerLevel.size()) - 1; level >= 0; --level) {
        if (level >= frameLevels)
            continue;
        const int32_t iterations = iterationsPerLevel[size_t(level)];
        bool converged = false;
        for (int32_t i = 0; i < iterations; ++i) {
            // Conditioning is judged on the finest level only, at the last permitted iteration or
            // right after a small step, when the system is built at a nearly settled pose. If that
            // iteration's step turns out large again, the loop goes on and the test can run once
            // more.
            const bool checkConditioning = level == 0 && (i == iterations - 1 || converged);
            if (robustKind == 0)
                accumulateNormalEquations(live, reference, level, T, identity, Hf, gf, undistort,
                                          kNaN);
            else
                accumulateRobustNormalEquations(live, reference, level, T, identity, Hf, gf,
                                                undistort, robustKind);
            Matrix6d H;
            Vector6d g;
            for (int r = 0; r < 6; ++r) {
                for (int c = 0; c < 6; ++c)
                    H(r, c) = Hf[r * 6 + c];
                g(r) = gf[r];
            }
            // The kernels clear H first, so a level without accepted samples has determinant 0 and
            // fails here instead of yielding a zero step that would look converged.
            const double determinant = H.partialPivLu().determinant();
            if (std::isnan(determinant) || std::abs(determinant) < kMinDeterminant)
                return false;
            if (checkConditioning && !isWellConditioned(H.data(), false, minRotationEigenRatio,
                                                        minTranslationEigenRatio))
                return false;
            const Vector6d x = solveLdlt(H, -g);
            const float twist[6] = {float(x(0)), float(x(1)), float(x(2)),
                                    float(x(3)), float(x(4)), float(x(5))};
            const Pose3f C = poseFromTwist(twist);
            T = C * T;
            // Small means under about 0.26 degrees and under 0.1 mm, the root of 1e-8 square
            // metres.
            const bool small =
                rotationCosine(C) > kSmallRotationCos && squaredTranslation(C) < kSmallTranslationSq;
            // Two small steps in a row end the level. The second is already part of T but is not
            // counted in lastIterations.
            if (small && converged)
                break;
            converged = small;
            ++lastIterations;
        }
    }

    // The total correction relative to the starting pose, expressed in reference coordinates.
    const Pose3f D = T * initialPose.inversed();
    // Written as a negated comparison so that a NaN pose fails too. A 12 degree correction has
    // cosine 0.978, which passes the default limit of 0.9659 but not the tight 0.9848.
    if (!(rotationCosine(D) >= (tightLimits ? tightRotationCos : maxRotationCos)))
        return false;
    if (!(squaredTranslation(D) <= (tightLimits ? tightTranslationSq : maxTranslationSq)))
        return false;
    if ((!std::isnan(minConsistentFraction) || !std::isnan(minConsistentRatio)) &&
        !passesConsistency(live, reference, T, undistort, minConsistentFraction,
                           minConsistentRatio))
        return false;
    // Repeated float products let the rotation drift from orthonormal, so it is restored before
    // the pose leaves.
    orthonormalizeRotation3fInPlace(T.m);
    outPose = T;
    return true;
}

// Warps each valid live depth pixel of level 0, not just the samples, into the reference and
// measures its distance along the nearest reference normal in (column, row, shift) space.
bool DenseAligner::passesConsistency(const DenseTrackingFrame& live,
                                     const DenseTrackingFrame& reference, const Pose3f& T,
                                     bool undistort, float minConsistentFraction,
                                     float minConsistentRatio) const
{
    if (live.depthLevels.empty() || reference.depthLevels.empty() ||
        reference.shiftLevels.empty() || reference.normalLevels.empty())
        return false;
    const DepthImage& depth = live.depthLevels[0];
    const KV::Intrinsics& in = depth.metadata.intrinsics;
    const KV::Intrinsics& ref = reference.depthLevels[0].metadata.intrinsics;
    const DepthImage& refShift = reference.shiftLevels[0];
    const NormalImage& refNormals = reference.normalLevels[0];
    // The smallest common size keeps one pair of indices valid in both the shift and the normal
    // image.
    const int32_t refWidth = std::min(reference.width, std::min(refShift.width, refNormals.width));
    const int32_t refHeight =
        std::min(reference.height, std::min(refShift.height, refNormals.height));

    const float* undistorted = nullptr;
    // Holds the map alive while undistorted points into its table. The size checks below guarantee
    // two floats per depth pixel; otherwise plain pixel centres are used.
    std::shared_ptr<const UndistortionMap> map;
    if (undistort && in.isValid()) {
        map = UndistortionMapCache::instance().mapFor(in, false);
        if (map && !map->noDistortion && map->intrinsics.width == depth.width &&
            map->intrinsics.height == depth.height &&
            map->undistortedPositions.size() == size_t(depth.width) * size_t(depth.height) * 2)
            undistorted = map->undistortedPositions.data();
    }

    int64_t valid = 0, consistent = 0;
    for (int32_t r = 0; r < depth.height; ++r) {
        const float* row = depth.row(r);
        for (int32_t c = 0; c < depth.width; ++c) {
            const float z = row[c] * kMillimetresToMetres;
            if (!isValidDepthValue(z))
                continue;
            float u = float(c) + 0.5f, v = float(r) + 0.5f;
            if (undistorted) {
                const float* at = undistorted + (size_t(r) * size_t(depth.width) + size_t(c)) * 2;
                u = at[0];
                v = at[1];
            }
            const BVVector3<float> x{(u - in.cx) / in.fx * z, (v - in.cy) / in.fy * z, z};
            const BVVector3<float> w = T * x;
            const float uP = w.x * ref.fx / w.z + ref.cx;
            const float vP = w.y * ref.fy / w.z + ref.cy;
            // Truncation toward zero must land inside the reference image.
            if (!(uP > -1.0f && uP < float(refWidth) && vP > -1.0f && vP < float(refHeight)))
                continue;
            // A projection at −0.4 truncates to column 0, which is why the bounds start at −1 and
            // not at 0.
            const int32_t cu = int32_t(uP), cv = int32_t(vP);
            const float* n = refNormals.at(cu, cv);
            const float qr = refShift.row(cv)[cu];
            if (std::isnan(n[0]) || std::isnan(qr))
                continue;
            // Counts just the pixels that meet a reference surface, the denominator of the ratio
            // test.
            ++valid;
            const float q = live.shiftOfDepth(double(w.z) * 1000.0);
            // The offset is taken from the centre of the looked-up pixel: uP = 10.75 falls in
            // column 10 and contributes 0.25 · n[0].
            const float distance = (uP - (float(cu) + 0.5f)) * n[0] +
                                   (vP - (float(cv) + 0.5f)) * n[1] + (q - qr) * n[2];
            if (std::abs(distance) < kConsistencyThreshold)
                ++consistent;
        }
    }
    // The fraction is over the whole live image, holes included: with 76800 pixels, 40000 valid
    // and 30000 consistent, the fraction is 0.39 while the ratio is 0.75.
    const double pixels = double(live.width) * double(live.height);
    if (!std::isnan(minConsistentFraction) &&
        double(minConsistentFraction) > double(consistent) / pixels)
        return false;
    if (!std::isnan(minConsistentRatio) &&
        double(minConsistentRatio) > double(consistent) / double(valid))
        return false;
    return true;
}
