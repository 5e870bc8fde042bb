/*
 * Estimates the motion E by walking the pyramid from the coarsest level to level 0 and applying
 * one Gauss-Newton step after another. In each step photometricResiduals must run first, because
 * it writes the residual and weight arrays that the normal equations are then accumulated from.
 * Rotation terms built by finite differences are added to the photometric system, and the 6×6 sum
 * is solved for a twist. Those terms read the public pose, orientation and direction fields, which
 * therefore have to be current before align is called. A failed step ends the whole alignment at
 * the last E reached.
 */
#include "tracking/dense/variants/rgbd/PhotometricAligner.h"

#include "base/estimation/SharedDecompositions.h"
#include "base/geometry/PoseHelpers.h"
#include "base/geometry/QuaternionMath3d.h"
#include "base/geometry/Rotations.h"
#include "base/metrics/Histogram.h"
#include "base/visual/VisualLogger.h"
#include "tracking/dense/alignment/DenseAligner.h"
#include "tracking/dense/photometric/PhotometricResiduals.h"
#include "tracking/dense/variants/rgbd/RgbdTrackerConfig.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace bv {

namespace {

using C = PhotometricAlignerConstants;
// Points are handled in groups of four and the last group is not shortened. With N = 5 the second
// group reads and writes entries 4 to 7, so the point arrays need storage up to the next multiple
// of four.
constexpr int32_t kLanes = 4;
constexpr double kRadiansToDegrees = 180.0 / M_PI;
constexpr int32_t kUndistortIterations = 3;

// Uses only the rotation part of the pose. The float entries are widened and made orthonormal
// again first, since products of float poses drift away from a true rotation. The result is
// ordered x, y, z, w.
void quaternionOf(const Pose3f& pose, double q[4])
{
    BVMatrix3<double> r;
    for (int i = 0; i < 9; ++i)
        r.m[i] = pose.m[i];
    orthonormalizeRotation3d(r);
    const BVVector4<double> v = quaternionFromRotationMatrix3d(r);
    q[0] = v.x;
    q[1] = v.y;
    q[2] = v.z;
    q[3] = v.w;
}

// The largest normalised squared radius of the four image corners after undistortion.
float largestCornerRadius(const KV::Intrinsics& in, int32_t width, int32_t height)
{
    // Centres of the corner pixels, in the convention where pixel 0 spans 0 to 1.
    const float corners[4][2] = {{0.5f, 0.5f},
                                 {float(width) - 0.5f, 0.5f},
                                 {0.5f, float(height) - 0.5f},
                                 {float(width) - 0.5f, float(height) - 0.5f}};
    float largest = 0.0f;
    for (const auto& corner : corners) {
        const float xd = (corner[0] - in.cx) / in.fx, yd = (corner[1] - in.cy) / in.fy;
        float x = xd, y = yd;
        // The distortion has no simple inverse, so it is undone by fixed-point iteration: the
        // factor is evaluated at the current guess and divides the distorted coordinate. With k1 =
        // 0.1, k2 = 0 and a distorted point (1, 0), x goes 1, 0.909, 0.924, 0.921.
        for (int32_t k = 0; k < kUndistortIterations; ++k) {
            const float r2 = x * x + y * y;
            const float f = 1.0f + in.k1 * r2 + in.k2 * r2 * r2;
            x = xd / f;
            y = yd / f;
        }
        largest = std::max(largest, x * x + y * y);
    }
    return largest;
}

bool hasNaN3(const float v[3]) { return std::isnan(v[0]) || std::isnan(v[1]) || std::isnan(v[2]); }

} // namespace

// Assigning a newly built aligner puts every public field back to its default, so the directions
// are NaN again and tooCloseLatch is false.
void PhotometricAligner::resetState()
{
    const RgbdTrackerConfig* config = m_config;
    *this = PhotometricAligner(config);
}

ResidualStatistics PhotometricAligner::photometricResiduals(RgbdPyramidLevel& reference,
                                                            const RgbdTrackingFrame& live,
                                                            int32_t levelIndex, const Pose3f& E,
                                                            CameraImage* debugImage)
{
    ResidualStatistics stats;
    // The same bound is used in step for the accumulation; the two have to agree, or weights not
    // written here would enter the sum.
    const int32_t N = std::min(reference.pointCount, reference.allocatedPoints);
    float* residuals = reference.array(kPointResidual);
    float* weights = reference.array(kPointWeight);
    // Cleared ahead of the early returns, so that a missing level or image leaves no weights from
    // a previous step behind.
    std::fill(weights, weights + N, 0.0f);
    if (levelIndex < 0 || levelIndex >= int32_t(live.levels.size()) || N <= 0)
        return stats;
    const RgbdPyramidLevel& liveLevel = live.levels[size_t(levelIndex)];
    const CameraImage* image = liveLevel.intensity.get();
    if (!image || image->width <= 0 || image->height <= 0)
        return stats;
    const int32_t W = image->width, H = image->height;
    // The live image is projected with the reference level's intrinsics, which presumes that both
    // frames share the calibration at this level.
    const KV::Intrinsics& in = reference.intensityIntrinsics;
    const bool registered = live.registeredToDepth;
    // Far outside the field of view the distortion polynomial can fold a point back into the
    // image. With k1 = -0.3 and k2 = 0, xn = 2 gives f = -0.2 and a distorted coordinate of -0.4,
    // which looks valid. The radius limit rejects such points; a registered image is projected
    // without distortion and needs no limit.
    const float radiusLimit = registered ? INFINITY : C::kRadiusTolerance * largestCornerRadius(in, W, H);
    if (debugImage) {
        // The view has the size of the depth image and starts opaque black, so pixels that no
        // valid point reaches stay black.
        const int32_t dw = std::max(liveLevel.depthIntrinsics.width, 0);
        const int32_t dh = std::max(liveLevel.depthIntrinsics.height, 0);
        debugImage->allocate(dw, dh, 4);
        for (int32_t y = 0; y < dh; ++y) {
            uint8_t* row = debugImage->pixels.data() + y * debugImage->stride;
            for (int32_t x = 0; x < dw; ++x) {
                row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = 0;
                row[4 * x + 3] = 255;
            }
        }
    }

    // E leads from the reference to the live depth camera, and depthToIntensity goes on to the
    // live intensity camera, so Z below is a depth in the intensity camera.
    const Pose3f M = live.depthToIntensity * E;
    const float* T = M.m;
    const float* ax = reference.array(kPointX);
    const float* ay = reference.array(kPointY);
    const float* az = reference.array(kPointZ);
    const float* ai = reference.array(kPointIntensity);
    const uint8_t* pixels = image->pixels.data();
    const int64_t stride = image->stride;
    Histogram histogram(C::kHistogramMinimum, C::kHistogramMaximum, C::kHistogramBinWidth,
                        C::kMinimumScale);
    double depthSum = 0;
    int32_t validCount = 0;
    for (int32_t i = 0; i < N; i += kLanes) {
        float u[kLanes], v[kLanes], z[kLanes], rho[kLanes];
        for (int32_t l = 0; l < kLanes; ++l) {
            const float x = ax[i + l], y = ay[i + l], zz = az[i + l];
            // The rotation is stored column by column in entries 0 to 8 and the translation in 9
            // to 11, hence the stride of three.
            const float X = T[0] * x + T[3] * y + T[6] * zz + T[9];
            const float Y = T[1] * x + T[4] * y + T[7] * zz + T[10];
            const float Z = T[2] * x + T[5] * y + T[8] * zz + T[11];
            // Z is not checked before the division. A zero Z gives infinity or NaN here, and the
            // depth test below rejects the point before any conversion to an integer.
            const float xn = X / Z, yn = Y / Z;
            rho[l] = xn * xn + yn * yn;
            const float f = registered ? 1.0f : 1.0f + in.k1 * rho[l] + in.k2 * rho[l] * rho[l];
            u[l] = in.fx * f * xn + in.cx;
            v[l] = in.fy * f * yn + in.cy;
            z[l] = Z;
        }
        for (int32_t l = 0; l < kLanes; ++l) {
            const int32_t p = i + l;
            // Each comparison is false for NaN, so a NaN coordinate makes the point invalid. The
            // margin also keeps the bilinear neighbours inside the image: with W = 640, u is at
            // most 638, the left column at most 637 and the right one at most 638.
            const bool valid = u[l] >= C::kImageMargin && v[l] >= C::kImageMargin &&
                               u[l] <= float(W) - C::kImageMargin && v[l] <= float(H) - C::kImageMargin &&
                               z[l] >= C::kMinProjectedDepth && rho[l] <= radiusLimit;
            if (!valid) {
                weights[p] = 0.0f;
                residuals[p] = 0.0f;
                continue;
            }
            // Shifts from pixel-edge to pixel-centre coordinates. For u = 10.75, x is 10.25, so
            // column 10 gets a weight of 0.75 and column 11 a weight of 0.25.
            const float x = u[l] - 0.5f, y = v[l] - 0.5f;
            const int32_t c = int32_t(x), r = int32_t(y);
            const float a = x - float(c), b = y - float(r);
            const uint8_t* q = pixels + r * stride + c;
            const float I = (1 - a) * (1 - b) * float(q[0]) + a * (1 - b) * float(q[1]) +
                            (1 - a) * b * float(q[stride]) + a * b * float(q[stride + 1]);
            depthSum += z[l];
            ++validCount;
            const float residual = I - ai[p];
            residuals[p] = residual;
            weights[p] = 1.0f;
            histogram.add(residual);
            if (debugImage) {
                // Halving maps intensity to depth pixels when the intensity image is twice the
                // size of the depth image; the bounds test drops anything that falls outside.
                const int32_t dx = int32_t(u[l] * 0.5f), dy = int32_t(v[l] * 0.5f);
                if (dx >= 0 && dy >= 0 && dx < debugImage->width && dy < debugImage->height) {
                    // A residual of 8 gives 127, and the grey saturates from a residual of 16
                    // upwards.
                    const float grey = std::min(255.0f, std::fabs(residual) * C::kResidualGreyScale * 255.0f);
                    uint8_t* out = debugImage->pixels.data() + dy * debugImage->stride + dx * 4;
                    out[0] = out[1] = out[2] = uint8_t(grey);
                    out[3] = 255;
                }
            }
        }
    }
    stats.validCount = validCount;
    stats.validFraction = float(validCount) / float(N);
    stats.meanDepth = validCount > 0 ? depthSum / validCount : 0.0;
    // Without usable statistics, sigma and inlierFraction keep their zero defaults while the
    // counts above remain valid.
    if (histogram.computeStatistics()) {
        stats.sigma = histogram.spread;
        // The residuals within kInlierResidual of the median (a change of exposure shifts them
        // all); the end bins hold every residual beyond the range and never count.
        double inliers = 0;
        for (std::size_t b = 1; b + 1 < histogram.histogram.size(); ++b)
            if (std::fabs(histogram.binCentre(b) - histogram.median) <= double(C::kInlierResidual))
                inliers += histogram.histogram[b];
        stats.inlierFraction = histogram.totalWeight > 0 ? float(inliers / histogram.totalWeight) : 0.0f;
    }
    return stats;
}

// E maps reference to live, so the live orientation is the reference orientation times the inverse
// of E. The angle between it and predictedOrientation is twice the arc cosine of the quaternion
// dot product: a dot of 0.9962 means 10 degrees.
double PhotometricAligner::rotationPriorAngle(const float qEf[4]) const
{
    double qRef[4], qE[4], qEInv[4], qLive[4];
    quaternionOf(referencePose, qRef);
    for (int i = 0; i < 4; ++i)
        qE[i] = qEf[i];
    quaternionInverse3d(qE, qEInv);
    quaternionProduct3d(qRef, qEInv, qLive);
    double dot = 0;
    for (int i = 0; i < 4; ++i)
        dot += qLive[i] * double(predictedOrientation[i]);
    // q and -q are the same rotation, so the sign of the dot product is dropped. Rounding can push
    // it just above 1, where acos would return NaN.
    dot = std::fabs(dot);
    return dot >= 1.0 ? 0.0 : 2.0 * std::acos(dot) * kRadiansToDegrees;
}

// Turns stateDirection from the frame of statePose into the live frame implied by E and measures
// its angle to predictedDirection. Both must be unit vectors for the dot product to be a cosine. A
// turn about the direction itself leaves the angle unchanged, so this term cannot constrain it.
double PhotometricAligner::directionAngle(const float qEf[4]) const
{
    double qRef[4], qE[4], qEInv[4], qLive[4], qLiveInv[4], qState[4], q[4];
    quaternionOf(referencePose, qRef);
    for (int i = 0; i < 4; ++i)
        qE[i] = qEf[i];
    quaternionInverse3d(qE, qEInv);
    quaternionProduct3d(qRef, qEInv, qLive);
    quaternionInverse3d(qLive, qLiveInv);
    quaternionOf(statePose, qState);
    quaternionProduct3d(qLiveInv, qState, q);
    const double d[3] = {stateDirection[0], stateDirection[1], stateDirection[2]};
    double turned[3];
    rotateByQuaternion3d(q, d, turned);
    const double dot = predictedDirection[0] * turned[0] + predictedDirection[1] * turned[1] +
                       predictedDirection[2] * turned[2];
    return dot >= 1.0 ? 0.0 : std::acos(dot) * kRadiansToDegrees;
}

// Only the three rotation entries of J are filled, so the term leaves translation untouched. The
// angle is in degrees and the step in radians, which makes J degrees per radian and the weight one
// per squared degree.
template <typename AngleOf>
void PhotometricAligner::priorTerm(const Pose3f& E, double weight, const AngleOf& angleOf,
                                   double H[36], double g[6]) const
{
    std::fill(H, H + 36, 0.0);
    std::fill(g, g + 6, 0.0);
    double qd[4];
    quaternionOf(E, qd);
    const float qE[4] = {float(qd[0]), float(qd[1]), float(qd[2]), float(qd[3])};
    const double theta = angleOf(qE);
    double J[6] = {0, 0, 0, 0, 0, 0};
    const double half = 0.5 * C::kPriorStep;
    for (int a = 0; a < 3; ++a) {
        // q(E) ⊗ δa⁻¹, δa the turn of kPriorStep about axis a.
        double deltaInv[4] = {0, 0, 0, std::cos(half)};
        // The negated sine makes this the inverse turn, matching the way align applies an
        // increment.
        deltaInv[a] = -std::sin(half);
        double moved[4];
        quaternionProduct3d(qd, deltaInv, moved);
        const float qm[4] = {float(moved[0]), float(moved[1]), float(moved[2]), float(moved[3])};
        // J is the decrease of the angle per radian of step, so that H·x = g yields a step that
        // reduces it. If theta is 2 and the moved pose gives 1.427, J is 57.3 and the term alone
        // asks for 2 / 57.3 = 0.035 radians, which is 2 degrees.
        J[a] = (theta - angleOf(qm)) / C::kPriorStep;
    }
    for (int r = 0; r < 6; ++r) {
        g[r] = weight * theta * J[r];
        for (int c = 0; c < 6; ++c)
            H[r * 6 + c] = weight * J[r] * J[c];
    }
}

// The result has ok false for a level out of range, too little overlap or a near-singular system.
// In the last two cases the residual statistics are still filled in.
AlignmentResult PhotometricAligner::step(RgbdTrackingFrame& reference, const RgbdTrackingFrame& live,
                                         const Pose3f& E, const AlignmentIteration& iteration)
{
    AlignmentResult result;
    const int32_t levelIndex = iteration.level;
    if (levelIndex < 0 || levelIndex >= int32_t(reference.levels.size()))
        return result;
    RgbdPyramidLevel& level = reference.levels[size_t(levelIndex)];
    VisualLogger& logger = VisualLogger::instance();
    const bool showResiduals = iteration.lastIteration && iteration.finestLevel &&
                               logger.verbosity() >= C::kResidualViewVerbosity;
    const ResidualStatistics stats =
        photometricResiduals(level, live, levelIndex, E, showResiduals ? &m_residualImage : nullptr);
    if (showResiduals) {
        VisualImage view;
        view.pixels = m_residualImage.pixels.data();
        view.width = m_residualImage.width;
        view.height = m_residualImage.height;
        view.stride = m_residualImage.stride;
        logger.showRgbaImage(view, "Frame to Frame Intensity Residuals");
    }
    result.sigma = stats.sigma;
    result.meanDepth = stats.meanDepth;
    result.validCount = stats.validCount;
    result.validFraction = stats.validFraction;
    result.inlierFraction = stats.inlierFraction;
    // Only the closing iteration at level 0 is held to minOverlapFinal. A fraction equal to the
    // threshold passes.
    const float threshold = iteration.lastIteration && iteration.finestLevel ? m_config->minOverlapFinal
                                                                             : m_config->minOverlap;
    if (threshold > stats.validFraction) {
        result.lowOverlap = true;
        return result;
    }
    const float* jacobians[6];
    for (int32_t j = 0; j < 6; ++j)
        jacobians[j] = level.array(kPointJ0 + j);
    accumulateHuberNormalEquations(jacobians, level.array(kPointResidual), level.array(kPointWeight),
                                   std::min(level.pointCount, level.allocatedPoints), stats.sigma,
                                   result.gPhoto, result.HPhoto, result.logLikelihood, result.count,
                                   PhotometricLanes::Sse2);
    if (m_config->useRotationPrior)
        priorTerm(E, C::kRotationPriorWeight,
                  [this](const float q[4]) { return rotationPriorAngle(q); }, result.HRotation,
                  result.gRotation);
    // Without the motion model's directions the term has nothing to pull towards.
    if (m_config->useImuDirectionTerm && !hasNaN3(stateDirection) && !hasNaN3(predictedDirection)) {
        // The weight is the inverse variance: a sigma of 2 degrees gives 0.25. The configured
        // value must not be zero.
        const double sigma = m_config->imuDirectionSigmaDeg;
        priorTerm(E, 1.0 / (sigma * sigma), [this](const float q[4]) { return directionAngle(q); },
                  result.HImu, result.gImu);
    }
    // A term that is switched off still holds the zeros from AlignmentResult, so the sum needs no
    // case distinction.
    for (int i = 0; i < 36; ++i)
        result.H[i] = result.HPhoto[i] + result.HRotation[i] + result.HImu[i];
    for (int i = 0; i < 6; ++i)
        result.g[i] = result.gPhoto[i] + result.gRotation[i] + result.gImu[i];
    const double det = determinant6(result.H);
    // NaN fails every ordered comparison, so it needs its own test to be caught here.
    if (std::isnan(det) || det < C::kMinDeterminant) {
        result.increment = Pose3f::identity();
        return result;
    }
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> H(result.H);
    const Eigen::Map<const Eigen::Matrix<double, 6, 1>> g(result.g);
    const Eigen::Matrix<double, 6, 1> x = H.partialPivLu().solve(g);
    float twist[6];
    // Starting above zero means that a stop or convergence threshold of 0 is never met, even by a
    // zero step. The maximum spans rotation and translation components alike.
    double largest = DBL_MIN;
    for (int i = 0; i < 6; ++i) {
        twist[i] = float(x[i]);
        largest = std::max(largest, std::fabs(x[i]));
    }
    result.increment = poseFromTwist(twist);
    result.maxUpdate = largest;
    result.ok = true;
    return result;
}

AlignmentResult PhotometricAligner::align(RgbdTrackingFrame& reference, const RgbdTrackingFrame& live,
                                          const Pose3f& initialEstimate, Pose3f& estimate)
{
    Pose3f E = initialEstimate;
    estimate = E;
    AlignmentResult last;
    bool done = false;
    const int32_t L = reference.levelCount;
    const std::vector<int32_t>& budget = m_config->iterationsPerLevel;
    for (int32_t i = L - 1; i >= 0; --i) {
        // A level without a budget entry is skipped. If no level iterates at all, ran is still
        // set, ok and converged are false, and estimate equals initialEstimate.
        const int32_t iterations = i < int32_t(budget.size()) ? budget[size_t(i)] : 0;
        // Likelihoods of different levels are not comparable, so each level starts afresh, and its
        // first iteration can never count as a decrease.
        double previous = -DBL_MAX;
        bool lastSet = false;
        for (int32_t j = 0; j < iterations; ++j) {
            AlignmentIteration it;
            it.lastIteration = lastSet || j == iterations - 1;
            it.firstIteration = j == 0;
            it.finestLevel = i == 0;
            it.coarsestLevel = i == L - 1;
            it.level = i;
            it.iteration = j;
            last = step(reference, live, E, it);
            if (!last.ok) {
                last.ran = false;
                last.converged = false;
                return last;
            }
            E = E * last.increment.inversed();
            estimate = E;
            const bool small = double(m_config->stopUpdate) > last.maxUpdate;
            // Overwritten on each pass, so converged describes the last step taken.
            done = double(m_config->convergedUpdate) > last.maxUpdate;
            if (lastSet)
                break;
            // The likelihood was measured before this step's increment was applied, so a drop
            // reflects the previous update. Neither increment is undone.
            const bool decreased = previous > last.logLikelihood;
            previous = last.logLikelihood;
            if (decreased || small) {
                // Coarser levels hand over at once. Level 0 runs one more iteration flagged as
                // last, so that the final overlap limit and the residual view apply: a small
                // update at j = 3 makes j = 4 the closing one.
                if (i != 0)
                    break;
                lastSet = true;
            }
        }
    }
    last.ran = true;
    last.converged = done;
    return last;
}

} // namespace bv
