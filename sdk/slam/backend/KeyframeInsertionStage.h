#pragma once

// The keyframe insertion stage of the per-frame stage list. It looks at the live frame after
// tracking and the keyframe decision, decides whether an insertion may start now, prepares the
// candidate (culling protection, keypoint budget, keypoint depths from the reference mesh when
// both meshDepthForKeyframes switches are on) and runs the keyframe job on the World's
// keyframe slot (taskSlot1) under the label "keyframeInsert": the job's producer completes the
// candidate (runKeyframeJobStep), its continuation inserts it into the map and appends the
// keyframe's fourteen tasks to the World's low-priority list. With the defaults the whole
// insertion runs inside the stage; with asyncKeyframeInsertion the continuation is handed back
// like any background job's result. On the World's queue.

#include "slam/records/FeatureMatch.h"
#include "slam/records/Frame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {
struct SparseConfig;

namespace slam {
class World;
struct LiveFrameSlot;
struct KeyframeJobState;

constexpr const char* kKeyframeInsertLabel = "keyframeInsert";
// The double series of the times of insertion requests and of inserted keyframes (recorded when
// the name is an enabled flag).
constexpr const char* kKeyframeRequestSeries = "keyframe_request_times";
constexpr const char* kInsertedKeyframeSeries = "keyframe_insert_times";
// The job's priority on its slot.
constexpr int32_t kKeyframeJobPriority = 1;

void keyframeInsertionStage(const SparseConfig& config, World& world);
// The continuation of the keyframe job: lets go of the candidate's transient images and, unless
// its pose has become unset, inserts it and queues its tasks.
void finishKeyframeInsertion(const SparseConfig& config, World& world,
                             const std::shared_ptr<KeyframeJobState>& job);
// insertKeyframe, the task hold of the keyframe (triangulationHoldMode 2 or 3), its fourteen
// tasks; with postResultsToWorldQueue the low-priority list runs at once.
void insertKeyframeAndQueueStages(const SparseConfig& config, World& world,
                                  const std::shared_ptr<LiveFrameSlot>& candidate);
// Whether the triangulation task of the keyframe is heavy: with camera records, some reference
// record (role 0) is not monocular; without, the frame is not monocular.
bool isHeavyTriangulationKeyframe(const Frame& frame);
// With a positive keypointBudget: every camera's keypoints are compacted to the budget
// (compactImageKeypoints) and the slot's point lists become the concatenation of the records'.
void trimKeyframeKeypoints(const SparseConfig& config, World& world, LiveFrameSlot& slot);
// The referenced keypoints first (once per referring match of camera `camera`, first list then
// second, each match rewritten to its new position; all kept even beyond the budget), then the
// unreferenced ones in their order while fewer than `budget` are held. Keypoints, descriptors,
// depths and stereo partners follow; the grid is rebuilt and the descriptor index too when there
// was one. A match naming a keypoint outside the set throws std::out_of_range.
void compactImageKeypoints(const SparseConfig& config, Frame::ImageData& record, int32_t camera,
                           int32_t budget, std::vector<FeatureMatch>& listA,
                           std::vector<FeatureMatch>& listB);
void compactFrameKeypoints(const SparseConfig& config, Frame& frame, int32_t budget,
                           std::vector<FeatureMatch>& listA, std::vector<FeatureMatch>& listB);

} // namespace slam
} // namespace bv
