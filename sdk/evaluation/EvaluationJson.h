#pragma once

#include "evaluation/EvaluationResults.h"

#include <json/Json.h>

#include <string>

// The JSON form of an evaluation's results: one object per evaluated list with the groups
// "trackerFrameQualityMetrics", "trajectoryAlignmentMetrics", "jitterMetrics",
// "relativeFirstLastPoseMetrics" and "floatMetrics". Unset numbers print as "NAN" (the library's
// JSON text form); poses as [roll, pitch, yaw in degrees, tx, ty, tz].

namespace bv {

// [rx, ry, rz, tx, ty, tz]: the angles of R = Rz(yaw)·Ry(pitch)·Rx(roll) in degrees, then the
// translation; six NaN for an unset pose.
kvjson::Json poseToJsonArray(const Pose3f& pose);
// Three numbers (x, y, z).
kvjson::Json vector3ToJsonArray(const double values[3]);

kvjson::Json frameQualityToJson(const FrameQuality& quality);
// The alignment's poses, solve outputs, intervals and error figures (not its per-sample lists,
// histograms, per-window errors or compared trajectories).
kvjson::Json alignmentMetricsToJson(const TrajectoryAlignmentResult& alignment);
kvjson::Json jitterToJson(const JitterNorms& jitter);
kvjson::Json relativeFirstLastPoseToJson(const RelativeFirstLastPose& pose);
// The member that stands for the stationary figures when no CSV files were asked for.
kvjson::Json notPopulatedFloatMetrics();

// The list object: the four groups above and `floatMetrics` (the stationary figures' object, or
// notPopulatedFloatMetrics()).
kvjson::Json evaluationResultsToJson(const TrajectoryEvaluationResults& results,
                                     const kvjson::Json& floatMetrics);

} // namespace bv
