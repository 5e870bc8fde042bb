#pragma once

// The stages the per-frame steps and the per-frame tasks call: tracking, keyframe decision,
// relocalisation, window refinement, the back end's per-frame stages and the retirement of one
// frame. The steps fix their order and the decisions between them; the stages themselves belong
// to the mapping back end and the window optimisation. A World runs the default table unless it
// holds one of its own (World::frameStages, for special set-ups and tests).
//
// Default stages without work of their own do nothing (defaultFrameStages lists which).

#include "slam/records/FrameId.h"

#include "base/geometry/Pose3.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {

struct SparseConfig;

namespace slam {

class Frame;
class World;
struct LiveFrameSlot;

struct FrameStages {
    using Step = std::function<void(const SparseConfig&, World&)>;
    using Test = std::function<bool(const SparseConfig&, World&)>;
    // Keyframes per camera that a relocalisation found, best first.
    using CandidateTable = std::unordered_map<int32_t, std::vector<FrameId>>;

    // Member-wise, defined in FrameStages.cpp: a table of so many functions would otherwise
    // compile its copies and destructor again in every file that copies or drops one.
    FrameStages();
    FrameStages(const FrameStages&);
    FrameStages(FrameStages&&) noexcept;
    FrameStages& operator=(const FrameStages&);
    FrameStages& operator=(FrameStages&&) noexcept;
    ~FrameStages();

    // The live slot becomes the previous slot; the live slot is empty afterwards.
    Step rotateSlots;
    // Tracking by the live slot's frame state: 1 solves the pose from the previous frame's
    // matches, 3 matches the frame against its tracking reference (the pose as predicted);
    // camera set-up 3 tracks camera by camera.
    Step solveLivePose;
    Step matchLiveFrame;
    Step trackCameraByCamera;
    // The window-refinement step's three tracking stages: frame state 1, frame state 3 (the
    // matches against the tracking reference, then the pose solved from them), camera set-up 3.
    Step refinementPoseStage;
    Step refinementMapStage;
    Step refinementCameraStage;
    Test needNewKeyframe;
    // Prepares the live frame's features again; false when that fails.
    Test prepareFeatures;
    std::function<void(const SparseConfig&, World&, bool prepared)> updateKeyframeDecision;
    // The dense consistency check a frame must pass to return to frame tracking.
    Test denseConsistencyCheck;

    // The keyframe nearest to a pose (unset id when none).
    std::function<FrameId(const SparseConfig&, World&, const Pose3d&)> nearestKeyframe;
    // The motion of the body from t0 to t1 (seconds) integrated from the IMU; false when the
    // samples do not give it.
    std::function<bool(const SparseConfig&, World&, double t0, double t1, Pose3d& motion)>
        imuMotionBetween;
    // Whether the back end allows the live pose to restart from the newest window keyframe.
    Test restartFromWindowAllowed;
    // Relocalisation from a rotation guess: the result pose and the candidate keyframes per
    // camera; false when it fails.
    std::function<bool(const SparseConfig&, World&, const Pose3d& guess, Pose3d& result,
                       CandidateTable& candidates)>
        relocaliseWithRotationGuess;
    // The sliding-window refinement of the live frame; its success.
    Test windowRefinement;

    // The back end's per-frame task bodies.
    Step loopClosureTrigger;
    Step lineMatchOptimisation;
    Step lineMatchBackEndStage;
    Step keyframeInsertion;
    Step pointFeatureStage;
    Step lineFeatureStage;
    // Judges the live frame against a slot made by the recovery policy or the configuration's
    // live-slot factory: 1 keeps it, 3 hands the verdict to the live slot's frame state, other
    // results leave the verdict as it was.
    std::function<int32_t(const SparseConfig&, World&, const std::shared_ptr<LiveFrameSlot>&)>
        judgeLiveFrame;

    // Retires one frame of the map into retired (handle emptied); false when the map's
    // maintenance refuses it (handle untouched).
    std::function<bool(const SparseConfig&, World&, std::shared_ptr<Frame>& frame,
                       std::vector<std::shared_ptr<Frame>>& retired)>
        retireFrame;
    // Hands a pass's retired frames to the World's release queue.
    std::function<void(const SparseConfig&, World&,
                       const std::shared_ptr<std::vector<std::shared_ptr<Frame>>>&)>
        releaseRetiredFrames;
};

// The library's stages. Tracking calls the live-tracking steps (frame state 1: the search and pose
// solve, trackAndSolveLiveFrame; frame state 3: the matches against the tracking reference,
// trackLiveFrameAgainstReference in the plain step and trackAndSolveAgainstReference, which also
// solves the pose, in the window step; camera by camera: the matching family
// trackLiveCamerasAgainstMap in the plain step, the pose-solving family trackAndSolveLiveCameras in
// the window step), feature preparation prepareFrameFeatures, the slot rotation advanceFrameSlots,
// the keyframe decision needNewKeyframe and updateKeyframeDecision, keyframe insertion
// keyframeInsertionStage, the nearest keyframe findNearestKeyframe, the small-window refiner
// (SmallWindowRefiner::refine), the judge the initialisation-candidate gate processInitCandidate
// (the World's candidate processing with initCandidateMode 0), retirement retireFrame and
// dispatchRetiredFrames, and the loop-closure trigger loopClosureStage, relocalisation
// relocaliseWithRotationGuess with its restart permission relocalisationAllowed, and the
// point-feature stage runCloseLandmarkStage (landmarks of a live frame that is no keyframe from its
// close free features, lines too with trackLines). The IMU motion is the camera's gyroscope
// rotation between the two times (World::integrateGyroRotation, no translation; false without the
// live session's chain or samples covering the times); the line-match optimisation is
// refineLiveLineMatches on the live frame, or on each of its camera records, followed by the line
// viewpoint recording (recordLineViewpoints, with lineRefinementEnabled and
// lineViewpointRecording). Doing nothing: the line-match back-end stage and the line-feature stage,
// which have no work of their own. The dense consistency check passes.
const FrameStages& defaultFrameStages();

// The World's own table when it holds one, else the default table.
const FrameStages& frameStagesOf(const World& world);

} // namespace slam
} // namespace bv
