#pragma once

// The feature job of a live frame: the state that prepareLiveFeatures packs (copies of the
// frame's active camera records without keypoints, one keypoint detector each) and that the job's
// producer fills away from the World (keypoints, grid, stereo matches), and the consumer that
// completes it on the World's queue: stereo depths, the frame-to-frame and map matches of each
// record, the copy into the waiting frame and the choice of the frame as the new tracking
// reference. A consumer that runs after newer frames were tracked (featureJobMode 2) leaves the
// World's reference keyframe and local keyframes as it found them.

#include "slam/records/FrameId.h"
#include "slam/records/FrameImageData.h"
#include "slam/records/KeypointDetection.h"
#include "slam/records/SparseConfig.h"

#include "base/threads/ThreadPool.h"

#include <memory>
#include <vector>

namespace bv {
namespace slam {

class World;

struct FeatureJobState {
    SparseConfig config;
    FrameId frameId;
    // One per active camera record, in the order of the active list.
    std::vector<FrameImageData> records;
    std::vector<KeypointDetector> detectorCallbacks;
    ThreadPool* workerPool = nullptr; // the World's; it drains the job slots before it goes
    // Set when the producer raised: the consumer then only frees the waiting slot.
    bool producerFailed = false;
};

// The producer's work on each record: detection with its detector, grid and, for a stereo pair,
// the stereo matching on the job's worker pool. Touches nothing but the state. A failure is
// logged and marks the state (producerFailed) so that its consumer still frees the waiting slot.
void produceFeatureJob(FeatureJobState& state);

// The consumer. The job is discarded (the waiting slot cleared, the tracking reference kept)
// when the World holds a tracking reference whose frame is not older than the job's; a job whose
// frame is no longer the waiting one changes nothing. Otherwise each record is completed and its
// matches copied into the waiting frame; with fewer than minTrackedForJob matches in the first
// record's camera (the slot's first list without records) the tracking reference is cleared,
// else the waiting frame becomes it with every job record. The waiting slot is always cleared;
// after a failed producer nothing else changes.
void finishFeatureJob(const SparseConfig& config, World& world,
                      std::shared_ptr<FeatureJobState> job);

} // namespace slam
} // namespace bv
