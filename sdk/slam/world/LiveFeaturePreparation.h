#pragma once

// The keypoints and first map matches of every active camera record of a frame held in a
// live-frame slot, prepared at once on the World's queue or packed into a feature job that the
// World's third foreground slot (taskSlot2) runs and whose consumer (FeatureJobConsumer.h) merges
// the results. By trackingMethod a record's keypoints are detected afresh (0), the tracking
// reference's map points projected into the record and merged with a fresh detection (1),
// projected alone in front of a fresh detection (2), or the tracking reference's record copied
// (3). A camera record is active while its role word is 0.

#include "features/keypoints/KeyPoint.h"
#include "slam/records/FeatureMatch.h"
#include "slam/records/KeypointSet.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class World;
struct FrameImageData;
struct LiveFrameSlot;

// Results of prepareLiveFeatures.
enum LiveFeatureResult : int32_t {
    // A record's preparation failed, or the feature job run at once did not make this frame the
    // tracking reference.
    kLiveFeaturesFailed = 1,
    // Features prepared (or the job run at once made this frame the tracking reference).
    kLiveFeaturesPrepared = 2,
    // Nothing done: a feature job is still busy (the frame is dropped), or one was started.
    kLiveFeaturesDeferred = 3,
};

// The metrics series (and flags) of the capture times of frames whose detection started and
// whose tracking finished.
extern const char* const kFeatureDetectionTimeFlag;
extern const char* const kFeatureTrackingTimeFlag;
// The feature job's task label.
extern const char* const kFeatureJobLabel;

// Prepares the frame of `slot` by featureJobMode: 0 at once (every record's lists are emptied,
// the active ones prepared by trackingMethod, then matched and their matches gathered in the
// slot's first two lists); 1 and 2 through a feature job, refused (kLiveFeaturesDeferred) while
// taskSlot2 is busy or a job waits for its consumer. Mode 1 runs the job and its consumer inside
// this call; mode 2 runs the producer on the slot's queue and hands the consumer back to the
// World. `slot` is released before returning, on every path. The searches against the map run
// only on the records of the World's live frame. Out-of-range camera or keypoint indices raise
// std::out_of_range.
int32_t prepareLiveFeatures(const SparseConfig& config, World& world,
                            std::shared_ptr<LiveFrameSlot> slot);

// One map point of the tracking reference projected into a camera record, with the values of the
// keypoint it was matched to in the reference: the pinhole pixel (first angle 0, second unset, id
// -1), the distorted pixel the record's raw copy holds, the descriptor and the match entry.
struct ProjectedKeypoint {
    KeyPoint keypoint;
    KeyPoint raw;
    Descriptor descriptor{};
    FeatureMatch entry;
};

// The two projection methods on record `record` (camera `camera` of the slot's frame): 1 merges
// the tracking reference's projected map points with a fresh detection, 2 puts the projections in
// front of a fresh detection without matching. False when the fresh detection fails.
bool prepareRecordFromProjections(const SparseConfig& config, World& world, FrameImageData& record,
                                  int32_t camera, bool mergeWithDetection);

// Replaces the fresh detection the record holds (keypoints, raw copy, grid, matches) by its merge
// with the projections. Without mergeWithDetection every projection comes first, the fresh
// keypoints after. Otherwise the projections are walked by descending response while fewer than
// half of all keypoints (projected and fresh) have been decided: one the fresh matches lack, or
// whose fresh keypoint lies within reprojectionGateMono pixels, is kept, else the fresh keypoint
// and match stand in for it; then come the fresh matches of landmarks not decided and the fresh
// keypoints without a match. Match indices follow the new order; the grid is rebuilt over the
// fresh grid's rectangle.
void mergeProjectedKeypoints(const SparseConfig& config, FrameImageData& record, int32_t camera,
                             const std::vector<ProjectedKeypoint>& candidates,
                             bool mergeWithDetection);

} // namespace slam
} // namespace bv
