#pragma once

// The per-frame feature preparation of the World: keypoints and descriptors of a new frame's (or
// camera record's) images, their undistorted positions beside the raw copy, the feature grid, and
// depths from the depth frame or from the stereo pair. Runs on the thread that owns the frame for
// the stage; the extractor and the metrics registry are the World's.

#include "slam/records/KeypointDetection.h"

#include <vector>

namespace bv {

class ThreadPool;
struct SparseConfig;

namespace slam {

class Frame;
class World;
struct FrameImageData;

// The configuration flags that ask for the extractor's timings, and the metrics series the two
// times go to (detection, description; milliseconds).
extern const char* const kKeypointDetectionTimeFlag;
extern const char* const kKeypointDescriptionTimeFlag;
extern const char* const kSecondCameraTimeFlag;
extern const char* const kFeaturePreparationTimeFlag;

// Detects keypoints on the camera's image(s) (detectFrameKeypoints), keeps the raw copy and
// undistorts (gatherGridKeypoints), builds the grid over the undistorted rectangle with the
// configured cell size, then the depths: a frame of camera kind 1 or 3 (a record of kind 1 or 3)
// samples its depth frame when it has one; a stereo pair (kind 2) whose raw camera-1 intrinsics
// are valid and free of distortion is matched and gets stereo depths (or mesh depths, when so
// configured). A frame or record of another camera kind is refused (false) before anything is
// cleared.
bool prepareFrameFeatures(const SparseConfig& config, World& world, Frame& frame);
bool prepareFrameFeatures(const SparseConfig& config, World& world, FrameImageData& record);

// The World's extractor on camera 1's image, and on camera 2's when the camera kind is 2 and the
// configuration detects there (gravity rotated into camera 2), into detectedKeypoints. Camera 1's
// call gets the prior of the tracking reference's map points (predictReferenceKeypoints) when the
// live frame asks for it (wantsReferenceHints), else an empty one; camera 2's always an empty one,
// as the predicted positions are camera 1's pixels. When any of
// the four timing flags is set the two times go to the metrics series named by the first two.
// Throws std::logic_error when the World has no extractor or the camera has no image.
void detectFrameKeypoints(const SparseConfig& config, World& world, Frame& frame);
void detectFrameKeypoints(const SparseConfig& config, World& world, FrameImageData& record);

// The extractor calls of one record (both cameras as above) with the given prior for camera 1.
void runKeypointExtractor(const SparseConfig& config, const KeypointDetector& extractor,
                          FrameImageData& record, const KeypointPrior& prior,
                          DetectionTiming* timing);

// The complete preparation of one record of a multi-camera frame: nothing unless its frame id is
// set, its raw camera-1 intrinsics are valid and it has an image; then detection (no prediction,
// no timing), the raw copy and undistortion, the grid, and for a stereo pair the stereo matching.
void detectAndGridImageRecord(const SparseConfig& config, const KeypointDetector& extractor,
                              FrameImageData& record, ThreadPool* pool);

} // namespace slam
} // namespace bv
