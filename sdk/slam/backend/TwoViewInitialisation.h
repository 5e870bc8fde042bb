#pragma once

// The map start of a World without depth from two views: the reference keyframe (the World's
// lastKeyframeId) and the live frame. The correspondences come from tracking the reference
// keypoints (map start mode 3) or from descriptor matching (4 and 7); the relative motion and the
// initial points come from TwoViewMotion.h; the points are attached to the map, one bundle
// adjustment runs, and the map is scaled so that the median depth of the reference's points is 1
// (unless both frames carry external poses, whose scale is kept). The statistics of the attempts
// live in the World's MapInitState.
//
// Runs on the World's queue inside the per-frame step; the model searches fan out on the
// process-wide concurrent queue and are joined before the call returns.

#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/MapInitRecords.h"

#include <functional>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

class World;
struct InitialObservation;

// The map start modes (SparseConfig::mapInitMode).
constexpr int32_t kMapInitPosedReference = 2;
constexpr int32_t kMapInitTracked = 3;
constexpr int32_t kMapInitMatched = 4;
constexpr int32_t kMapInitCandidates = 5;
constexpr int32_t kMapInitGroundPlane = 6;
constexpr int32_t kMapInitLoadedRecord = 7;

// A frame needs more keypoints than this to take part in a two-view start.
constexpr size_t kMinInitKeypoints = 100;
// Ratio of the descriptor matching of the two views (best to second best).
constexpr float kInitMatchRatio = 0.5f;
// A later start is recorded only when its live frame is this much newer (seconds).
constexpr double kMapInitRecordMinGap = 0.001;
// The enabled flag, and the metrics counter of the same name, of the points a start creates.
extern const char* const kMapInitPointsCounter;

// The stages the map start hands work to. Empty members take the defaults described here.
struct MapInitServices {
    using SlotStep =
        std::function<void(const SparseConfig&, World&, const std::shared_ptr<LiveFrameSlot>&)>;
    using WorldStep = std::function<bool(const SparseConfig&, World&)>;
    using FrameStep = std::function<void(const SparseConfig&, World&, const FrameId&)>;

    // Makes the slot's frame a keyframe. Default: insertMapInitKeyframe.
    SlotStep insertKeyframe;
    // Completes the descriptors of the slot's frame. Default: builds the frame's missing
    // descriptor index (the descriptors themselves come with detection).
    SlotStep computeMissingDescriptors;
    // The bundle adjustment of the two start keyframes. Default: the local bundle adjustment with
    // request mode 2, no reference frame and SparseConfig::optimizationTimeBudget.
    WorldStep bundleAdjust;
    // Takes a candidate reference's frame out of the map. Default: retireMapInitFrame.
    FrameStep retireFrame;
    // The ground-plane and known-pose starts. Default: initializeMapOnGroundPlane and
    // initializeMapFromKnownPoses, given these services.
    WorldStep groundPlaneStart;
    WorldStep knownPoseStart;
};

// Counts a failed attempt and asks the World for a fresh reference.
void failMapInitAttempt(World& world);

// Turns the frame's rotation so that its gravity direction (gravityInCamera) becomes the world's
// +Y axis; the position stays. Nothing when the gravity holds a NaN.
void alignFrameToGravity(Frame& frame);

// The observation records of a start's new points, for the observation index and the live slot.
std::vector<FeatureMatch> observationRecordsOf(const std::vector<InitialObservation>& list);

// The bundle adjustment of the start's two keyframes, with initBundleAdjustFlag set in a copy of
// the configuration (services.bundleAdjust, or the local bundle adjustment).
bool runStartBundleAdjustment(const SparseConfig& config, World& world,
                              const MapInitServices& services);

// Multiplies the map by `scale` (normalizeMapScale) and the live frame's offset from the
// reference with it; the reference pose stays. False, with nothing changed, for a scale that is
// not a finite positive number (no median depth to scale by, or a degenerate one).
bool scaleStartToMedianDepth(World& world, Frame& reference, Frame& live, double scale);

// Records the times and the given poses of a start's two frames in the World, unless the live
// frame is within kMapInitRecordMinGap of the recorded live time.
void recordMapInitFrames(World& world, const Frame& reference, const Frame& live,
                         const Pose3d& referencePose, const Pose3d& livePose);

// The keyframe insertion core of the map start: the slot's frame enters the map and the
// observation index (with the point observations of the slot's match list), becomes the World's
// lastKeyframeId and its newest keyframe, and the slot is marked as taken.
void insertMapInitKeyframe(const SparseConfig& config, World& world,
                           const std::shared_ptr<LiveFrameSlot>& slot);
// The keyframe step of the map start through the services: the slot's frame is inserted as a
// keyframe, then its missing descriptors are completed.
void insertStartKeyframe(const SparseConfig& config, World& world,
                         const MapInitServices& services,
                         const std::shared_ptr<LiveFrameSlot>& slot);
// Takes a frame out of the observation index (its points leave the map with it) and the map.
void retireMapInitFrame(const SparseConfig& config, World& world, const FrameId& frame);

// The frame's mid-exposure time (seconds).
double frameMidExposure(const Frame& frame);

// Refills the World's correspondences for the configured mode; false when the attempt cannot go
// on (the failure count and the reset request are kept as the mode prescribes).
bool collectInitCorrespondences(const SparseConfig& config, World& world);

// Adds each observation to the observation index, then refreshes the observed point's
// descriptor and normal.
void registerInitObservations(const SparseConfig& config, World& world,
                              const std::vector<FeatureMatch>& observations);

// Finishes a new point hosted by `reference`: its detection distance range from its distance
// and its keypoint's pyramid level, its counters (the visible one, and the found one when
// `countFound`), the World's recent points and the World's point listeners (called once with the
// point). A handle that names no slot is passed over.
void finishInitialPoint(World& world, Frame& reference, const FeatureRef& point,
                        bool countFound = true);

// Multiplies the position and distance range of every point of every map frame by `scale`.
void normalizeMapScale(World& world, double scale);

// Closes the statistics window when it has lasted longer than `window` seconds at `now` (and
// opens it when it never was): the outcome becomes 1 when the second count is below the failure
// count, 2 otherwise, and both counts restart.
void updateMapInitStatsWindow(MapInitRecord& record, double now, double window);

// One two-view attempt; true when the map was started with the live frame.
bool initializeMapTwoView(const SparseConfig& config, World& world,
                          const MapInitServices& services = {});

} // namespace slam
} // namespace bv
