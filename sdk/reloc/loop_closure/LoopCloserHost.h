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

struct RecordedKeyframe;
struct LoopClosureKeyframe;
class PoseGraph;
struct SharedMapMesh;

namespace bv {
class BigMesh;
class DoubleBufferedGLMesh;
class MeshRendererVboGLES2;
class OpenGLContextWrapper;
class Tracker;
} // namespace bv

// The engine core's rendering context as the back end hands it to the loop closer's set-up.
struct LoopCloserEngineContext {
    // The engine's renderer; the loop closer's model renderer shares its GL objects and GPU mesh.
    bv::MeshRendererVboGLES2* renderer = nullptr;
    bv::OpenGLContextWrapper* context = nullptr;
    // The GPU mesh the final pass uploads the final global mesh into.
    std::shared_ptr<bv::DoubleBufferedGLMesh> finalMesh;
};

// A tracker of the back end's set with its priority (higher first).
struct LoopCloserTrackerEntry {
    bv::Tracker* tracker = nullptr;
    int32_t priority = 0;
};

// The settings of a keyframe pool: grid cells and the capacity (also the per-cell limit).
struct LoopCloserPoolSettings {
    float translationCell = 0.1f; // metres
    float rotationCellDegrees = 15.0f;
    int32_t capacity = 50;
};

// A keyframe pool as the loop closer rebuilds it. Each call takes the pool's lock: the setters
// and add its write lock, holdsRecordAt its read lock.
class LoopCloserKeyframePool
{
public:
    virtual ~LoopCloserKeyframePool() = default;
    virtual void setCellSizes(float translationCell, float rotationCellDegrees) = 0;
    virtual void setLimits(int32_t count) = 0;
    // Whether the pool holds a record whose time, in whole milliseconds, is milliseconds.
    virtual bool holdsRecordAt(int64_t milliseconds) const = 0;
    virtual void add(const RecordedKeyframe& record) = 0;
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
    // The tracker set's trackers with their priorities, in set order; empty without a set.
    virtual std::vector<LoopCloserTrackerEntry> trackerEntries() { return {}; }
    // The tracker set's active tracker; null when there is none.
    virtual bv::Tracker* activeTracker() { return nullptr; }
    // The tracker set's first flag.
    virtual bool trackerSetFirstFlag() const { return false; }
    // The pool of the slot (null when the back end keeps none), the slot's settings, a new empty
    // pool, and the slot taking a new pool (the old one is destroyed).
    virtual LoopCloserKeyframePool* keyframePool(KeyframePoolSlot slot)
    {
        (void)slot;
        return nullptr;
    }
    virtual LoopCloserPoolSettings keyframePoolSettings(KeyframePoolSlot slot) const
    {
        (void)slot;
        return LoopCloserPoolSettings();
    }
    virtual std::unique_ptr<LoopCloserKeyframePool> createKeyframePool() { return nullptr; }
    virtual void replaceKeyframePool(KeyframePoolSlot slot, std::unique_ptr<LoopCloserKeyframePool> pool)
    {
        (void)slot;
        (void)pool;
    }
    // Told after the slot's pool was rebuilt from the keyframes' records.
    virtual void rebuildKeyframePool(KeyframePoolSlot slot) = 0;

    // The back end's callbacks; each does nothing while the back end has not set it.
    virtual void onLoopCloserRecord(LoopClosureKeyframe& keyframe) = 0;
    virtual void onLoopCloserStatus(int32_t status) = 0;
    virtual void onPoseGraphUpdated(const PoseGraph& graph) = 0;
};
