#pragma once

// The keyframe feature job: the live pipeline extracts keypoints for the reference camera only,
// so once a frame has become a keyframe its other camera records get theirs here. The stage
// copies the records that have none (or, with oneCameraPerFeatureJob, one of them, alternating
// over successive keyframes) and launches the extraction on the World's keyframe feature slot;
// back on the World's thread the continuation gives the keyframe the new keypoints, grids and
// line segments, matches each camera record against the local map around it and registers the
// matches, and starts the new-point triangulation of those cameras. Only the extraction runs off
// the World's thread, on the job's own copies.

#include "slam/records/FrameId.h"
#include "slam/records/FrameImageData.h"
#include "slam/records/KeypointDetection.h"
#include "slam/records/SparseConfig.h"

#include <memory>
#include <vector>

namespace bv {
namespace slam {

class BackgroundTaskSlot;
class World;

struct KeyframeFeatureJob {
    SparseConfig config;
    FrameId keyframe;
    std::vector<FrameImageData> cameras;      // copies of the keyframe's records to prepare
    std::vector<KeypointDetector> extractors; // one per copied record
};

// Extra time (seconds) after the keyframe's mid-exposure at which a parked result is applied.
constexpr double kKeyframeFeatureJobDelay = 0.1;
// The metric series of the stage's preparation and of the continuation (milliseconds).
extern const char* const kKeyframeFeatureJobPrepareMetric;
extern const char* const kKeyframeFeatureJobMetric;

// The slot the feature job runs on and the one its continuation triangulates on (the World's
// keyframe-task slots 0 and 6); std::logic_error when the World has not made them.
BackgroundTaskSlot& keyframeFeatureSlot(World& world);
BackgroundTaskSlot& featureTriangulationSlot(World& world);

// The stage body. Nothing for a keyframe absent from the map, without camera records or with
// skipKeyframeFeatureJob. While the feature slot is busy, or when the keyframe turned faster
// than maxFeatureJobRotationRate (degrees per second), only the records' transient images are
// released. Otherwise the job is launched with the eligible records: an id, valid intrinsics,
// an image, no keypoints and a role other than the reference role, camera 0 only with
// includeCameraZeroInFeatureJob.
void startKeyframeFeatureJob(const SparseConfig& config, World* world, const FrameId& keyframe);

// The job: each copied record with an id, valid intrinsics and an image is run through its
// extractor, gathered into its grid order and given its feature grid; with
// triangulationSearchMode 2 a record with keypoints also gets its descriptor index.
std::shared_ptr<KeyframeFeatureJob> extractKeyframeFeatures(std::shared_ptr<KeyframeFeatureJob> job);

// The continuation on the World's thread (skipped when the keyframe has left the map): a record
// without keypoints takes the job's (stereo-matched when it is a pair), one without segments the
// job's segments; each record with a pose near a keyframe camera is matched against that
// keyframe and then the local map around it, its firm matches to existing landmarks enter the
// observation index and a default-role record with minTrackedPoints matches gets role 2; the
// prepared cameras are triangulated against the keyframe's neighbours; the transient images go.
// The World's reference keyframe and local keyframes are as before when it returns. A copied
// record whose camera index the keyframe lacks throws std::out_of_range.
void finishKeyframeFeatureJob(const SparseConfig& config, World* world,
                              std::shared_ptr<KeyframeFeatureJob> job);

} // namespace slam
} // namespace bv
