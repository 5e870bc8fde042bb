#pragma once

#include "evaluation/EvaluationResults.h"

#include <json/Json.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

// Measurements an evaluation adds beside the alignment: the jitter of the tracker trajectory, the
// relative errors over short windows (with an image-flow error while the device is held still),
// and the detection of the intervals in which a trajectory stands still. The flow measures look
// at five points 0.5 m in front of a virtual pinhole camera of focal length 275 px: (0, 0, 0.5),
// (±0.1, 0, 0.5) and (0, ±0.1, 0.5), metres.

namespace bv {

// The jitter of the alignment's compared trajectories: the tracker's position error against the
// aligned reference minus its Gaussian-smoothed version (kernel width sigma, s), as norms over
// the whole run and the largest median and mean over sub-sequences of `window` seconds; samples
// are `resamplePeriod` apart. All NaN without a positive period, sigma and window or without a
// compared run. Logs the figures ("Jitter Norm: …; Jitter Sub Sequence Norms: …").
JitterNorms computeJitter(const TrajectoryAlignmentResult& alignment, double resamplePeriod,
                          double sigma, double window);

// The intervals in which the image of the centre point moves slowly: entered below 75 px/s
// unless 150 px/s follows within 0.3 s, left at 150 px/s or more unless 75 px/s follows within
// 0.05 s. Samples closer than 0.01 s to the previous one are passed over.
void detectStationaryIntervals(const PoseTrajectory& trajectory, StationaryIntervals& out);
// The reference configuration's rebuild of its motion segments from its aligned poses: the
// stationary intervals of the trajectory, into a list allocated when there is none.
void rebuildMotionSegments(std::shared_ptr<MotionSegmentList>& segments,
                           const PoseTrajectory& alignedTrajectory);

// The mean over the five points of |projection through b − projection through a|, pixels.
float meanFlowDifference(const Pose3f& a, const Pose3f& b);
// The centre point's projection through the pose, negated.
std::pair<float, float> centerPointFlow(const Pose3f& pose);
// min(cap, meanFlowDifference(a, b) / window); `centre` receives the centre point's projection
// through b minus that through a.
float flowErrorRate(const Pose3f& a, const Pose3f& b, double window,
                    std::pair<float, float>& centre, float cap);
// Σ (v[i−1] + v[i])/2·(t[i] − t[i−1]) over the consecutive pairs whose values are both non-zero,
// divided by the time they cover; NaN when nothing qualifies.
double timeWeightedMean(const std::vector<double>& times, const std::vector<double>& values);

// For each window length, the error of the tracker's motion over the window ending at each of its
// samples inside [first interval start, last interval end] against the reference's (mapped by the
// alignment), and the flow error while stationary; the time-weighted mean of the latter per window
// and their weighted aggregate (0.3 for 0.033 s, 0.3 for 0.066 s, 0.4 for 0.333 s). Without an
// interval list (null) every area and the aggregate are NaN.
StationaryErrors computeStationaryErrors(const PoseTrajectory& estimated,
                                         const PoseTrajectory& reference,
                                         const StationaryIntervals* intervals,
                                         const TrajectoryAlignmentResult& alignment,
                                         const std::vector<double>& windows);

// Writes the stationary translation, rotation and flow series of every window as CSV files
// directory/prefix"float.<name>_<w>sec.csv" and returns the "floatMetrics" object naming them
// (relative to directory) with the areas and the aggregate.
kvjson::Json writeStationaryOutputs(const StationaryErrors& errors, const std::string& directory,
                                    const std::string& prefix);

// Merges {key: fileName} into json, then writes "x,y" lines (six decimals, no header) into
// folder + fileName. False, with no file, when it cannot be created.
bool writeSeriesCsv(kvjson::Json& json, const std::string& key, const std::string& folder,
                    const std::string& fileName, const std::vector<double>& x,
                    const std::vector<double>& y);

} // namespace bv
