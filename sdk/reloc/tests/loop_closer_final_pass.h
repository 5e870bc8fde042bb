#pragma once

// The final pass's fixtures: a host with a tracker set and keyframe pools, a tracker keeping a
// refined trajectory of its own, a plain keyframe pool, and the scene closer on that host.

#include "loop_closer_scene.h"

#include "recording/KeyframeRecording.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "reloc/loop_closure/RefinedTrajectory.h"
#include "tracking/tracker/Tracker.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kvloop {

// A tracker replaying a trajectory it keeps: the records it hands out whatever the times, and
// what it was asked, into a log shared by several trackers.
class TrajectoryTracker : public bv::Tracker
{
public:
    TrajectoryTracker(std::string name, std::shared_ptr<std::vector<std::string>> log) : name(std::move(name)), log(std::move(log)) {}

    std::string name;
    std::shared_ptr<std::vector<std::string>> log;
    bool keepsTrajectory = true;
    bool ready = true;
    std::vector<RefinedPose> trajectory;
    std::vector<double> askedTimes;
    float gravity[3] = {NAN, NAN, NAN};
    std::vector<Pose3f> worldTransforms;

    bool supportsTrajectoryRefinement() override { return keepsTrajectory; }
    bool refineTrajectory() override
    {
        log->push_back(name + ".refine");
        return ready;
    }
    bool refinedPosesAt(const std::vector<double>& times, bool, std::vector<RefinedPose>& out) override
    {
        log->push_back(name + ".poses");
        askedTimes = times;
        out.assign(trajectory.begin(), trajectory.end());
        return true;
    }
    bool estimatedGravity(float out[3]) override
    {
        if (std::isnan(gravity[0]))
            return false;
        for (int k = 0; k < 3; ++k)
            out[k] = gravity[k];
        return true;
    }
    bool providesWorldTransform() override { return true; }
    void worldTransform(Pose3f& transform) override { worldTransforms.push_back(transform); }
};

// Records by their whole-millisecond time.
class SimplePool : public LoopCloserKeyframePool
{
public:
    float translationCell = NAN;
    float rotationCellDegrees = NAN;
    int32_t limit = -1;
    std::vector<RecordedKeyframe> records;
    std::set<int64_t> heldTimes;

    void setCellSizes(float translation, float rotationDegrees) override
    {
        translationCell = translation;
        rotationCellDegrees = rotationDegrees;
    }
    void setLimits(int32_t count) override { limit = count; }
    bool holdsRecordAt(int64_t milliseconds) const override { return heldTimes.count(milliseconds) > 0; }
    void add(const RecordedKeyframe& record) override
    {
        records.push_back(record);
        heldTimes.insert(int64_t(record.timestamp * 1000.0));
    }
};

class FinalPassHost : public FakeLoopCloserHost
{
public:
    std::vector<LoopCloserTrackerEntry> entries;
    bv::Tracker* active = nullptr;
    bool firstFlag = false;
    std::map<KeyframePoolSlot, std::unique_ptr<LoopCloserKeyframePool>> pools;
    LoopCloserPoolSettings settings{0.2f, 30.0f, 12};

    std::vector<LoopCloserTrackerEntry> trackerEntries() override { return entries; }
    bv::Tracker* activeTracker() override { return active; }
    bool trackerSetFirstFlag() const override { return firstFlag; }
    LoopCloserKeyframePool* keyframePool(KeyframePoolSlot slot) override
    {
        auto it = pools.find(slot);
        return it == pools.end() ? nullptr : it->second.get();
    }
    LoopCloserPoolSettings keyframePoolSettings(KeyframePoolSlot) const override { return settings; }
    std::unique_ptr<LoopCloserKeyframePool> createKeyframePool() override { return std::make_unique<SimplePool>(); }
    void replaceKeyframePool(KeyframePoolSlot slot, std::unique_ptr<LoopCloserKeyframePool> pool) override
    {
        pools[slot] = std::move(pool);
    }
    SimplePool* pool(KeyframePoolSlot slot) { return static_cast<SimplePool*>(keyframePool(slot)); }
};

// Host, engine renderer and a loop closer (mode 0) set up on them.
struct FinalPassScene {
    EngineRenderer engine;
    FinalPassHost host;
    std::unique_ptr<LoopCloser> closer;
    bool ready = false;
    explicit FinalPassScene(const std::function<void(LoopCloserOptions&)>& configure = nullptr, bool withRoom = true)
        : engine(withRoom)
    {
        host.options.loopCloserMode = 0;
        if (configure)
            configure(host.options);
        closer = std::make_unique<LoopCloser>(host);
        if (engine.ready)
            ready = closer->setUp(tsdfFactory(), &engine.renderer);
    }
    ~FinalPassScene() { closer.reset(); }
    template <typename F>
    void onWorkQueue(F f)
    {
        cxx_dispatch_sync(closer->workQueue(), kDispatchPriorityOrdinary, f);
    }
};

// A keyframe (no volume) at pose and time t in the graph, joined to the previous one.
inline LoopClosureKeyframe* addPlainKeyframe(PoseGraph& graph, const Pose3f& pose, double t)
{
    LoopClosureKeyframe* k = graph.addKeyframe();
    k->pose = pose;
    k->integratedPose = pose;
    k->timestamp = t;
    graph.addNode(k->index);
    if (k->index > 0) {
        const LoopClosureKeyframe& previous = *graph.keyframes()[size_t(k->index - 1)];
        graph.addEdge(PoseGraph::kConsecutiveEdge, previous, *k, previous.pose.inversed() * pose, 0);
    }
    return k;
}

// A posed frame whose depth is centred at time t.
inline PosedDepthFrame timedFrame(double t, const Pose3f& relative = Pose3f::identity())
{
    PosedDepthFrame frame;
    frame.depthFrame = std::make_shared<DepthFrameData>();
    frame.depthFrame->metadata = DepthImageMetadata::forIntrinsics(smallRoomCamera(), t);
    frame.depthFrame->metadata.exposureDuration = frame.depthFrame->metadata.recordedExposureDuration = 0.0;
    frame.relativePose = relative;
    return frame;
}

} // namespace kvloop
