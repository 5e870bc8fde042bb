#pragma once

// Assembling the live frame from the World's input sample: a pooled frame is set up from the
// sample's camera images by the camera set-up, given the external pose prior, the IMU biases, the
// angular velocity, the World's frame context (its frame listeners called) and the gravity
// direction, the pyramid's level scales, keypoints, live line features, the depth registered to
// the colour camera (on the World's secondary queue, in parallel with detection and line
// extraction), the grid keypoints, stereo depths (or the stereo pose from the pose history) and
// its point grid. Runs on the World's queue inside the live-frame creation.

#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"

#include <cstdint>
#include <memory>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameInput;

// The statistic names of the assembly (metrics series): the angular speed in degrees per second;
// the keypoints with a stereo partner and those that received a stereo depth; the pair series
// (frame timestamp, stereo matching time in milliseconds).
extern const char* const kAngularSpeedStatistic;
extern const char* const kStereoPartnerCountStatistic;
extern const char* const kStereoDepthCountStatistic;
extern const char* const kStereoMeasureStatistic;

// The pose prior of an input sample for the World's poseCameraKind (0: by the input's selector;
// 1, 2, 3 and 6: the prior itself; anything else NaN). With kind 0 the selector picks P·B (0), P
// (1, 4) or P·C⁻¹·B (2), with P the prior and B, C the input's two further poses; any other
// selector gives NaN.
Pose3d posePriorOf(const FrameInput& input, uint8_t poseCameraKind);

// The pyramid's level scales: 1 followed by levels − 1 further values, each the previous one times
// scaleFactor (none for levels below 1).
std::vector<double> pyramidLevelScales(int32_t levels, float scaleFactor);

// What the assembly gave the live frame before a conversion replaces it by another frame (the
// two-camera conversion of a colour frame with depth): the tracking status, the pose (through
// setPose) and its prior flag, both velocities, the biases, the frame context, the depth frame and
// its metadata, the line segments with their depths and the source payload's handle.
void adoptLiveFrameState(const Frame& source, Frame& converted);

// Builds the live frame of `id` into frame (taken from the World's frame pool when empty) from
// input; id is taken by value, as the set-up resets the frame it may come from. frameState is the
// live slot's, initialStatus the previous frame's tracking status (0 without one). Camera set-ups (SparseConfig::cameraSetup): 0 the colour frame as a frame of
// camera kind 1 with the input's depth metadata; 1 one image (the colour frame, else camera
// multiCameraIndex of the multi-camera frame); 2 the stereo pair of the multi-camera frame's
// current camera and camera 1; 3 one camera record per camera of the multi-camera frame; any
// other value no images. The World's live slot must hold (or receive) this frame: the pose
// predictor orients gravity through it. Errors of the steps propagate: std::bad_function_call
// for an empty pose predictor when gravity needs it, std::out_of_range for a camera index
// outside the multi-camera frame or the frame's records, std::invalid_argument for a set-up
// whose images are missing.
void assembleLiveFrame(const FrameInput& input, FrameId id, int32_t frameState,
                       int32_t initialStatus, const SparseConfig& config, World& world,
                       std::shared_ptr<Frame>& frame);

} // namespace slam
} // namespace bv
