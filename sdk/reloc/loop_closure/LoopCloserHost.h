#pragma once

// What the loop closer reads and writes of the live back end that owns it: the back end's state
// implements this interface (the engine module, above this one), and tests put a fake behind it.
//
// Threads: the loop closer calls these from its two queues and from the back end's frame thread;
// the implementation guards what it shares with its own threads.

#include "base/geometry/Pose3.h"
#include "reloc/loop_closure/LoopCloserRecords.h"

#include <cstdint>
#include <memory>
#include <vector>

class BackendTrackerSet;
struct LoopClosureKeyframe;
class PoseGraph;
struct SharedMapMesh;

namespace bv {
class BigMesh;
class DoubleBufferedGLMesh;
class MeshRendererVboGLES2;
class OpenGLContextWrapper;
} // namespace bv

// The engine core's rendering context as the back end hands it to the loop closer's set-up.
struct LoopCloserEngineContext {
    // The engine's renderer; the loop closer's model renderer shares its GL objects and GPU mesh.
    bv::MeshRendererVboGLES2* renderer = nullptr;
    bv::OpenGLContextWrapper* context = nullptr;
    // The GPU mesh the final pass uploads the final global mesh into.
    std::shared_ptr<bv::DoubleBufferedGLMesh> finalMesh;
};

class LoopCloserHost
{
public:
    // The two keyframe pools the final pass rebuilds.
    enum class KeyframePoolSlot { Keyframes, Reprocessing };

    virtual ~LoopCloserHost() = default;

    virtual const LoopCloserOptions& loopCloserOptions() const = 0;
    // The engine's published map mesh (not owned by the loop closer); taken after the global
    // mesh's lock, never before.
    virtual SharedMapMesh* meshStatus() = 0;
    // The keyframe (index -1) that poses recorded before the first keyframe refer to; null until
    // the loop closer makes it.
    virtual std::unique_ptr<LoopClosureKeyframe>& anchorKeyframe() = 0;
    virtual const LoopCloserEngineContext* engineContext() const = 0;
    // Frames seen by the back end's per-frame path.
    virtual int32_t frameCount() const = 0;
    virtual void setFirstKeyframePose(const Pose3f& pose) = 0;
    virtual void setResultCount(int32_t count) = 0;
    virtual bool paused() const = 0;
    // The poses the loop closer stores for the pose files; written on the work queue only.
    virtual std::vector<ReprocessedPose>& reprocessedPoses() = 0;
    // The final mesh the final pass publishes.
    virtual bv::BigMesh& finalMesh() = 0;
    virtual BackendTrackerSet* trackerSet() = 0;
    // The pose kind of the active tracker's poses (0 when it says nothing else).
    virtual int32_t trackerPoseFrameKind() const { return 0; }
    // Hands a verified loop to every tracker of the set, in set order: the pose of the keyframe
    // at secondTime in the frame of the one at firstTime (seconds). Trackers that keep no map
    // ignore it.
    virtual void addLoopConstraint(double firstTime, double secondTime, const TrackedPose& relativePose)
    {
        (void)firstTime;
        (void)secondTime;
        (void)relativePose;
    }
    virtual void rebuildKeyframePool(KeyframePoolSlot slot) = 0;

    // The back end's callbacks; each does nothing while the back end has not set it.
    virtual void onLoopCloserRecord(LoopClosureKeyframe& keyframe) = 0;
    virtual void onLoopCloserStatus(int32_t status) = 0;
    virtual void onPoseGraphUpdated(const PoseGraph& graph) = 0;
};
