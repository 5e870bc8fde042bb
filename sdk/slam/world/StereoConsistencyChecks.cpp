// The stereo consistency monitor's driver: the gathering schedule, the residual map with its
// colour view, and the Ceres fit of the rotation correction.

#include "slam/world/StereoEpipolarResiduals.h"

#include "base/geometry/Rotations.h"
#include "debug/colormap/ColorMapper.h"
#include "debug/colormap/ColorMaps.h"
#include "frames/images/CameraImage.h"
#include "slam/geometry/TwoViewMatrices.h"
#include "slam/records/Frame.h"

#include <ceres/problem.h>
#include <ceres/solver.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace bv {
namespace slam {

namespace {

constexpr double kRadiansToDegrees = 57.29577951308232;
constexpr float kResidualColourMin = -2.5f;  // pixels
constexpr float kResidualColourMax = 2.5f;
// Middle entry of the 513-entry table, (513 − 1) / 2. It depends on the table size and on limits
// symmetric about 0; change either and unsampled pixels would no longer show the colour of 0.
constexpr int kResidualColourMiddle = 256;   // the colour of 0
constexpr int kResidualWindowRadius = 5;     // the 11 x 11 pixels around a point
constexpr float kResidualBlend = 0.01f;      // weight of a later sample in the running mean
constexpr int kColourBytes = 4;
constexpr int kIntrinsicsCorrectionValues = 4;
constexpr int kRotationCorrectionValues = 3;
constexpr int kMaxIterations = 10;
constexpr double kSolverTolerance = 1e-11;

// Maps −2.5 to 2.5 pixels linearly onto entries 0 to 512: a mean of 1 gives 3.5 · 0.2 · 512 =
// 358.4, so entry 358.
int colourIndexOf(float mean)
{
    const float position = (mean - kResidualColourMin) * (1.0f / (kResidualColourMax - kResidualColourMin)) *
                           float(StereoConsistencyMonitor::kColourTableSize - 1);
    // The negated comparison sends NaN to entry 0 as well, so it never reaches the conversion to
    // int.
    if (!(position > 0))
        return 0;
    return std::min(int(position), StereoConsistencyMonitor::kColourTableSize - 1);
}

// The Pearson correlation from sums over n samples (population spreads); NaN when there is no
// sample or either spread is 0, where rounding would otherwise turn 0/0 into an infinity.
double correlationOf(double n, double sumA, double sumB, double sumAA, double sumBB, double sumAB)
{
    // With n = 0 the means are NaN, and so is a root whose argument rounding has pushed below 0;
    // both fail the test on the spreads.
    const double meanA = sumA / n, meanB = sumB / n;
    const double sdA = std::sqrt(sumAA / n - meanA * meanA);
    const double sdB = std::sqrt(sumBB / n - meanB * meanB);
    if (!(sdA > 0 && sdB > 0))
        return std::numeric_limits<double>::quiet_NaN();
    return (sumAB / n - meanA * meanB) / (sdA * sdB);
}

} // namespace

void StereoConsistencyMonitor::update(Frame& frame)
{
    // Tested before the increment at the end, so the first gathering falls on call 6 and later
    // ones 5 calls apart. A gathering without matches leaves the counter running, and the next
    // call tries again.
    if (callsSinceGather >= kGatherPeriod) {
        int32_t added = 0;
        if (frame.cameras.empty())
            added = addStereoCorrespondences(frame, *this);
        else
            for (FrameImageData& record : frame.cameras)
                added += addStereoCorrespondences(record, *this);
        if (added > 0) {
            // Only the last appended record enters the map, even when several cameras added one.
            // The map keeps the samples of records that are trimmed later.
            updateResidualMap(pairRecords.back());
            // The newest record always stays, however many correspondences it holds.
            while (residualCount > kMaxResiduals && pairRecords.size() > 1) {
                // Takes back exactly what addStereoCorrespondences counted for this record. The
                // reference dies with pop_front, so both totals are adjusted first.
                const StereoPairRecord& oldest = pairRecords.front();
                residualCount -= int32_t(oldest.correspondences.size());
                keypointTotal -= int32_t(oldest.keypointCount);
                pairRecords.pop_front();
            }
            callsSinceGather = 0;
            hasNewPairs = true;
        }
    }
    int32_t sinceEstimate = callsSinceEstimate;
    // When 30 calls pass without new pairs the counter runs on, and the first gathering that finds
    // some triggers the estimate within the same call.
    if (sinceEstimate >= kEstimatePeriod && hasNewPairs) {
        estimate();
        hasNewPairs = false;
        sinceEstimate = 0;
    }
    ++callsSinceGather;
    callsSinceEstimate = sinceEstimate + 1;
}

void StereoConsistencyMonitor::updateResidualMap(const StereoPairRecord& record)
{
    const int32_t width = record.intrinsicsSecond.width;
    const int32_t height = record.intrinsicsSecond.height;
    // A record with unset intrinsics has size 0 and must not replace an existing map.
    if (width <= 0 || height <= 0)
        return;
    // A change of image size discards all samples so far. Counts, means and colours are rebuilt
    // together because they describe the same pixel grid.
    if (width != mapWidth || height != mapHeight || residualMap.empty()) {
        mapWidth = width;
        mapHeight = height;
        const size_t pixels = size_t(width) * size_t(height);
        sampleCountMap.assign(pixels, 0);
        residualMap.assign(pixels, 0.0f);
        const ColorMapper mapper(kResidualColourMin, kResidualColourMax, colormap::COLORMAP_JET);
        for (int i = 0; i < kColourTableSize; ++i) {
            const float value = float(i) * (1.0f / float(kColourTableSize - 1)) *
                                    (kResidualColourMax - kResidualColourMin) + kResidualColourMin;
            const BVVector4<uint8_t> bgra = mapper.mapValue(value);
            // The mapper's value has blue first; the table stores red first, as the image does.
            residualColourTable[size_t(i)] = {bgra.z, bgra.y, bgra.x, 255};
        }
        // A new object instead of a resize: holders of the previous pointer keep that image
        // untouched. Between size changes the shared pixels are overwritten in place.
        residualColourImage = std::make_shared<CameraImage>();
        residualColourImage->allocate(width, height, kColourBytes);
        uint8_t* pixelsOut = residualColourImage->pixels.data();
        for (size_t p = 0; p < pixels; ++p)
            std::memcpy(pixelsOut + p * kColourBytes, residualColourTable[kResidualColourMiddle].data(), kColourBytes);
    }

    Eigen::Matrix3d f;
    // With the first camera as the world, the inverse of stereoPose is the second camera's pose.
    // The stored extrinsics go in without the fitted correction, so the map shows the rig as it
    // was recorded.
    fundamentalFromPoses(Pose3d::identity(), record.stereoPose.inversed(), record.intrinsicsFirst,
                         record.intrinsicsSecond, f);
    uint8_t* colours = residualColourImage->pixels.data();
    const int64_t colourStride = residualColourImage->stride;
    for (const std::array<float, 4>& pair : record.correspondences) {
        // The epipolar line (a, b, c) of the first point in the second image. Dividing by the
        // length of (a, b) gives signed pixels: line (0, 2, −100) and point (40, 53) give (106 −
        // 100) / 2 = 3.
        const Eigen::Vector3d line = f * Eigen::Vector3d(pair[0], pair[1], 1.0);
        const float residual = float((line[0] * pair[2] + line[1] * pair[3] + line[2]) /
                                     std::sqrt(line[0] * line[0] + line[1] * line[1]));
        // A degenerate line, or a point far off the map, adds nothing.
        if (!std::isfinite(residual) || !(pair[2] > -kResidualWindowRadius - 1) ||
            !(pair[3] > -kResidualWindowRadius - 1) || !(pair[2] < float(width + kResidualWindowRadius + 1)) ||
            !(pair[3] < float(height + kResidualWindowRadius + 1)))
            continue;
        // Points slightly outside the image still reach its border: cx = −3 covers columns 0 to 2.
        const int cx = int(pair[2]), cy = int(pair[3]);
        for (int py = std::max(cy - kResidualWindowRadius, 0); py <= std::min(cy + kResidualWindowRadius, height - 1); ++py)
            for (int px = std::max(cx - kResidualWindowRadius, 0); px <= std::min(cx + kResidualWindowRadius, width - 1); ++px) {
                const size_t at = size_t(py) * size_t(width) + size_t(px);
                float& mean = residualMap[at];
                // The fixed weight lets old samples fade instead of averaging all equally: a mean
                // of 1 followed by a residual of 2 becomes 1.01.
                mean = sampleCountMap[at] == 0 ? residual : (1.0f - kResidualBlend) * mean + kResidualBlend * residual;
                ++sampleCountMap[at];
                std::memcpy(colours + py * colourStride + px * kColourBytes,
                            residualColourTable[size_t(colourIndexOf(mean))].data(), kColourBytes);
            }
    }
}

void StereoConsistencyMonitor::estimate()
{
    // Also keeps the divisors below above zero, since each held correspondence comes from a
    // counted keypoint.
    if (pairRecords.empty() || residualCount <= 0)
        return;
    double intrinsicsFirst[kIntrinsicsCorrectionValues] = {0, 0, 0, 0};
    double intrinsicsSecond[kIntrinsicsCorrectionValues] = {0, 0, 0, 0};
    double rotation[kRotationCorrectionValues] = {0, 0, 0};

    ceres::Problem problem;
    // The problem owns the cost function, which points back at this monitor. The null loss means
    // plain least squares, so an outlier counts with its full square.
    problem.AddResidualBlock(makeEpipolarCostFunction(*this, false), nullptr, intrinsicsFirst, intrinsicsSecond,
                             rotation);
    // A block can be fixed only once AddResidualBlock has registered it. Both stay at zero, which
    // leaves the three rotation values as the unknowns.
    problem.SetParameterBlockConstant(intrinsicsFirst);
    problem.SetParameterBlockConstant(intrinsicsSecond);
    ceres::Solver::Options options;
    // With three free parameters the normal equations stay a 3 x 3 system, however many residuals
    // there are.
    options.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
    options.max_num_iterations = kMaxIterations;
    options.function_tolerance = kSolverTolerance;
    options.gradient_tolerance = kSolverTolerance;
    options.logging_type = ceres::SILENT;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);

    const double n = double(residualCount);
    // Ceres reports half the sum of squares, hence the factor 2: residuals 3 and 4 cost 12.5 and
    // give sqrt(25 / 2) = 3.54. Dividing by residualCount fits the non-symmetric form, with one
    // residual per correspondence.
    initialRms = std::sqrt(2.0 * summary.initial_cost / n);
    finalRms = std::sqrt(2.0 * summary.final_cost / n);
    const BVVector4<double> q = quaternionFromRotationVector3d({rotation[0], rotation[1], rotation[2]});
    const BVVector3<double> euler = eulerAnglesFromQuaternion(q);
    eulerAnglesDeg = {euler.x * kRadiansToDegrees, euler.y * kRadiansToDegrees, euler.z * kRadiansToDegrees};
    // atan2 of the vector part's length and w stays accurate for the tiny angles expected near
    // zero, where an arccosine of w would lose digits.
    rotationAngleDeg = 2.0 * std::atan2(std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z), q.w) * kRadiansToDegrees;
    pairFraction = double(residualCount) / double(keypointTotal);

    if (!residualMap.empty()) {
        double count = 0, sx = 0, sy = 0, sv = 0, sxx = 0, syy = 0, svv = 0, svx = 0, svy = 0;
        for (int i = 0; i < mapHeight; ++i)
            for (int j = 0; j < mapWidth; ++j) {
                const size_t at = size_t(i) * size_t(mapWidth) + size_t(j);
                // Unsampled pixels hold a 0 that was never measured and would pull the
                // correlation.
                if (sampleCountMap[at] == 0)
                    continue;
                const double xn = double(j) / mapWidth - 0.5, yn = double(i) / mapHeight - 0.5;
                const double v = residualMap[at];
                count += 1;
                sx += xn;
                sy += yn;
                sv += v;
                sxx += xn * xn;
                syy += yn * yn;
                svv += v * v;
                svx += v * xn;
                svy += v * yn;
            }
        residualXCorrelation = correlationOf(count, sv, sx, svv, sxx, svx);
        residualYCorrelation = correlationOf(count, sv, sy, svv, syy, svy);
    }

    // Rebuilds the correction as the functor applies it, on the left of the stored pose, so the
    // stored translation is rotated too (R = Rc·Rb, t = Rc·tb).
    Eigen::Quaterniond correction;
    quaternionExpMap(correction, Eigen::Vector3d(rotation[0], rotation[1], rotation[2]));
    correction.normalize();
    Se3Pose<double> rotationOnly;
    const double values[7] = {correction.x(), correction.y(), correction.z(), correction.w(), 0, 0, 0};
    std::copy(values, values + 7, rotationOnly.values);
    correctedStereoPose = poseFromRotation(rotationOnly) * pairRecords.front().stereoPose;
}

} // namespace slam
} // namespace bv
