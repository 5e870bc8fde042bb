#pragma once

// Rolling-shutter correction of depth frames. The depth sensor reads its image out row by row
// over kRollingShutterReadout seconds; when the device turns meanwhile, each row sees the scene
// from a slightly different orientation. These functions re-project a frame's millimetre depth so
// that every row is shown as seen from the orientation of the image's middle row, with the row
// rotations taken from a pose history's gyroscope records or, without one, from the rotation rate
// of a tracker's motion model. Row i is exposed at the frame's exposure start + i × readout / rows.
//
// Each returns true when target was written; false leaves target untouched (no data, no timing,
// or a motion below thresholdPixels, in which case no correction was needed).

#include "base/geometry/Pose3.h"

#include <vector>

class DepthFrameData;

namespace bv {

class PoseHistory;
class TrackerMotionModel;

constexpr double kRollingShutterReadout = 0.033; // seconds

// One transform per row of the frame's millimetre image: the rotation of that row's camera
// relative to the middle row ((rows − 1) / 2, rounded down), translation zero.
bool rowTransformsFromHistory(DepthFrameData& frame, const PoseHistory& history,
                              std::vector<Pose3f>& transforms);
bool correctRollingShutterWithHistory(DepthFrameData& frame, const PoseHistory& history,
                                      DepthFrameData& target, float thresholdPixels);
// Rows centred on rows / 2, turning at the motion model's rate at the exposure start.
bool correctRollingShutterWithMotionModel(DepthFrameData& frame, const TrackerMotionModel& model,
                                          DepthFrameData& target, float thresholdPixels);
// The motion-model row transforms (used by the correction above).
bool rowTransformsFromMotionModel(DepthFrameData& frame, const TrackerMotionModel& model,
                                  std::vector<Pose3f>& transforms);

} // namespace bv
