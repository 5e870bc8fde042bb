#pragma once

// The loop closer's memory of mapped places and its loop search. Every keyframe that stops being
// current is registered: a snapshot of it (its view's depth rendered from the model mesh, its
// colour image, its gravity and a one-keyframe place-recognition index) is kept, and its graph
// neighbours and far candidates are checked densely against the model where the graph puts them.
// While the camera moves, matching relocalises the live view (the global model rendered wide)
// against the far candidates' indexes and confirms the nearest match densely. Verified loops
// wait in two lists until closing turns them into loop edges and corrects the graph.
//
// Threads: registration and matching run on the detection queue, one at a time; closing runs on
// the work queue after waiting for matching. `mutex` guards the two lists.

#include "base/geometry/Pose3.h"
#include "frames/images/DepthImage.h"
#include "reloc/loop_closure/LoopCloser.h"
#include "reloc/loop_closure/RegistrationReport.h"

#include <KV/Intrinsics.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class CameraImage;
class ColorFrameData;

class LoopDetector
{
public:
    // Depth range of the detector's model renders, metres.
    static constexpr float kRenderRange = 5.0f;
    // Gates of a check against a near keyframe: the dense step may move the view by at most this.
    static constexpr float kMaxGatedRotation = 0.017453292f; // radians (1 degree)
    static constexpr float kMaxGatedTranslation = 0.1f;      // metres
    // How long tryStartMatching waits for the previous job.
    static constexpr int64_t kMatchingWaitNanoseconds = 1000000;
    // The score of a matched candidate is this minus the relocalised camera's distance.
    static constexpr float kMatchScoreBase = 10.0f;

    // A registered keyframe's view (or, transient, the live view of a matching job).
    struct KeyframeSnapshot {
        KeyframeSnapshot();
        ~KeyframeSnapshot();
        KeyframeSnapshot(KeyframeSnapshot&&) noexcept;
        KeyframeSnapshot& operator=(KeyframeSnapshot&&) noexcept;
        // The view's camera relative to its keyframe, in the frame's pose kind.
        Pose3f cameraPose;
        // The pose under which the image went into index.
        Pose3f indexPose;
        DepthImage depth;
        std::shared_ptr<ColorFrameData> colorFrame;
        std::shared_ptr<CameraImage> colorImage;
        float gravity[3] = {NAN, NAN, NAN};
        int32_t keyframeId = 0;
        std::unique_ptr<bv::KeyframeIndex> index;
    };

    struct LoopCandidate {
        // 1 a verified loop; 0 a check that failed.
        int32_t kind = 0;
        LoopClosureKeyframe* first = nullptr;
        LoopClosureKeyframe* second = nullptr;
        // Measured pose of second in the frame of first: the loop edge.
        Pose3f relativePose;
        float score = 0.0f;
        // The dense check's step (identity for matched candidates).
        Pose3f correction;
    };

    explicit LoopDetector(LoopCloser& closer);
    ~LoopDetector();
    LoopDetector(const LoopDetector&) = delete;
    LoopDetector& operator=(const LoopDetector&) = delete;

    // ---- registration (detection queue) -----------------------------------------------------

    // A new report on registrationLogDirectory when it is set.
    void openRegistrationLog();
    // Snapshots the finished keyframe and checks its near (gated) and far candidates densely.
    void registerKeyframe(LoopClosureKeyframe& keyframe, const std::shared_ptr<LoopCloser::FinishedKeyframe>& finished);
    // Checks every keyframe of list that has a snapshot against the model drawn by renderer.
    std::vector<LoopCandidate> verifyDense(LoopClosureKeyframe& keyframe, bv::MeshRendererVboGLES2& renderer,
                                           const std::vector<LoopClosureKeyframe*>& list, bool gated);
    // Loose two-level alignment of live onto reference from initial; false when it fails.
    bool denseAlign(const DepthImage& reference, const DepthImage& live, const Pose3f& initial, Pose3f& out);
    // Keeps one entry per (first, second): an existing one stays when its score is greater than
    // the candidate's and is overwritten otherwise. The caller holds mutex.
    static void mergeCandidate(std::vector<LoopCandidate>& list, const LoopCandidate& candidate);
    // Whether a dense step stays within the gates of a near check (rotation made orthonormal).
    static bool withinCorrectionGates(const Pose3f& step);
    // Measured pose of the checked keyframe B in the frame of K: inverse(C · Δ · C⁻¹ · T_B⁻¹ · T_K).
    static Pose3f checkedRelativePose(const Pose3f& keyframePose, const Pose3f& checkedPose, const Pose3f& camera,
                                      const Pose3f& step);

    // ---- matching ---------------------------------------------------------------------------

    // Work queue: starts a matching job unless the previous one is still running after 1 ms.
    bool tryStartMatching();
    void waitForMatching();
    void startMatching();
    // Detection queue: relocalises the live view against every candidate's index, confirms the
    // nearest.
    void matchCandidates(LoopClosureKeyframe& current, const std::vector<LoopClosureKeyframe*>& candidates,
                         const std::shared_ptr<KeyframeSnapshot>& live);
    LoopCandidate verifyCandidate(LoopClosureKeyframe& current, LoopClosureKeyframe& matched,
                                  const Relocalization& result, const KeyframeSnapshot& live, int32_t poseKind);
    // The winner of a matching round among (distance, relocalised) entries in list order: the
    // first valid one at the smallest distance; -1 when none is valid.
    static int32_t nearestMatch(const std::vector<std::pair<float, bool>>& distances);

    // ---- closing (work queue) ---------------------------------------------------------------

    void closePendingLoops();
    void closeLoops(const std::vector<LoopCandidate>& list);
    void finishLoopClosure();

    // ---- state ------------------------------------------------------------------------------

    // Copies under mutex.
    std::vector<LoopCandidate> nearLoops() const;
    std::vector<LoopCandidate> loopCandidates() const;
    void addNearLoop(const LoopCandidate& candidate);
    void addLoopCandidate(const LoopCandidate& candidate);
    size_t loopCandidateCount() const;
    std::unordered_map<LoopClosureKeyframe*, KeyframeSnapshot>& snapshots() { return m_snapshots; }
    // Destroys the detector's own renderers; the detector's context is current.
    void releaseRenderers();
    // Test hook: runs before every matching job's body on the detection queue.
    void setMatchingHook(std::function<void()> hook) { m_matchingHook = std::move(hook); }

private:
    // Renders renderer's GPU mesh at pose (camera to world) for camera into out (millimetres,
    // NaN where empty; all NaN when the mesh is empty). description carries the camera.
    bool renderModel(bv::MeshRendererVboGLES2& renderer, const DepthImage& description,
                     const KV::Intrinsics& intrinsics, const Pose3f& pose, DepthImage& out);

    LoopCloser& m_closer;
    std::unique_ptr<RegistrationReport> m_registrationLog;
    std::unordered_map<LoopClosureKeyframe*, KeyframeSnapshot> m_snapshots;
    std::vector<LoopCandidate> m_nearLoops;
    std::vector<LoopCandidate> m_loopCandidates;
    mutable std::mutex m_mutex;
    // Draws the global model's GPU mesh on the detector's context (matching's confirmation).
    std::unique_ptr<bv::MeshRendererVboGLES2> m_modelOnDetector;
    std::function<void()> m_matchingHook;
};
