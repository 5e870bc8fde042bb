#pragma once

#include "evaluation/TrajectoryAlignmentResult.h"
#include "evaluation/ZeroPhaseFilter.h"

#include <string>
#include <vector>

// The error figures of an alignment: the two trajectories compared under the solved world1FromWorld0
// W, device0FromDevice1 D, scale s and clock offset, written into a TrajectoryAlignmentResult.
// Trajectory 0 is predicted from trajectory 1 as Â = W⁻¹·B·D⁻¹ with its translation divided by s.

namespace bv {

constexpr double kDegreesPerRadian = 57.29577951308232;
// The start of both maxima, left when there is no pair (the rotation one times kDegreesPerRadian).
constexpr double kNoPairsMaximum = -10000.0;
constexpr double kAngularSpeedBinWidth = 50.0; // degrees per second
constexpr int kAngularSpeedBinCount = 15;

// Pairs trajectory 0, looked up at each time τ of trajectory 1 minus the offset (NaN counts as
// 0; poseAtTime with maxTimeGap), with the samples of trajectory 1, both stamped τ, and runs
// computeErrorFigures on them.
void computeAlignmentErrors(const PoseTrajectory& trajectory0, const PoseTrajectory& trajectory1,
                            const Pose3f& world1FromWorld0, const Pose3f& device0FromDevice1,
                            double scale, double time1FromTime0, double maxTimeGap,
                            TrajectoryAlignmentResult& result);

// The absolute, consecutive-motion, angular-speed, drift and per-window figures of the pairs
// (a[i], b[i]); a and b are equally long and stamped alike. The drift needs four pairs and the
// per-window errors the drift.
void computeErrorFigures(const PoseTrajectory& a, const PoseTrajectory& b,
                         const Pose3f& world1FromWorld0, const Pose3f& device0FromDevice1,
                         double scale, TrajectoryAlignmentResult& result);

struct RelativePoseError {
    double squaredTranslation; // length²
    double squaredAngle;       // rad², the angle in [0, π]
    double timeSpan;           // s, of list a
};

// The error of the motion from pair `from` to pair `to`: trajectory 0's motion a[from]⁻¹·a[to]
// against trajectory 1's b[from]⁻¹·b[to] seen from device 0 (D·motion·D⁻¹, translation divided
// by the scale). Throws std::out_of_range for an index outside either list.
RelativePoseError relativePoseError(const PoseTrajectory& a, const PoseTrajectory& b,
                                    const Pose3d& device0FromDevice1, double scale,
                                    std::size_t from, std::size_t to);

struct SegmentError {
    double rmsTranslation;
    double rmsRotation; // degrees
};

// For each end of `ends` (ascending, each after `from`): the RMS of relativePoseError from `from`
// to every later index up to that end. The segments share their first motions, so one walk
// from `from` to the last end serves them all; `endpoints`, when given, receives the
// relativePoseError from `from` to each end, the last motion of its segment. Throws
// std::out_of_range for an index outside either list, std::invalid_argument for ends that do not
// ascend after `from`.
std::vector<SegmentError> segmentRelativeError(const PoseTrajectory& a, const PoseTrajectory& b,
                                               const Pose3d& device0FromDevice1, double scale,
                                               std::size_t from, const std::vector<std::size_t>& ends,
                                               std::vector<RelativePoseError>* endpoints = nullptr);

// `binCount` bins of `binWidth` (centres (i + 0.5)·width); each value (its square root when
// asked, times factor) adds 1/N to bin min(floor(x/width), count − 1). Values that are not
// finite are skipped, negative ones go to bin 0. Empty for a NaN or non-positive width or a
// count below 1.
void fillHistogram(const std::vector<double>& values, double binWidth, int binCount,
                   double factor, bool squareRoots, ErrorHistogram& out);

// sorted[trunc(n·p)] for each fraction p (the product in single precision); NaN for an empty list.
std::vector<double> percentiles(std::vector<double> values, const std::vector<float>& fractions);

// The AR/VR figures under the drift solve's world and device: the error of each pair's motion
// since the first pair, as x-y-z Euler angles and a translation, low-pass filtered (zero phase);
// means and maxima of the absolute components. The filter needs at least 25 pairs: with fewer
// the figures stay unset and the rejection is returned.
FilterResult computeArvrAlignmentErrors(const PoseTrajectory& trajectory0,
                                        const PoseTrajectory& trajectory1,
                                        TrajectoryAlignmentResult& result);

// Writes the per-window relative errors of the result to the CSV file at path (created or
// truncated): a header line, then one line a window in the order of relativeErrorWindows,
// "windowLength,segmentCount,rmsTranslation,medianTranslation,p95Translation,rmsRotation,
// medianRotation,p95Rotation" (seconds, a count, metres, degrees; "nan" for a window without a
// segment). False, with nothing written, when the file cannot be opened.
bool writeRelativeErrorWindowsCsv(const TrajectoryAlignmentResult& result, const std::string& path);

} // namespace bv
