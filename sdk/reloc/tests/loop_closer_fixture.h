#pragma once

// The loop closer's tests' stand-in for the live back end: a LoopCloserHost that keeps what the
// loop closer writes and counts the callbacks.

#include "frames/mesh/BigMesh.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/LoopCloserHost.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "render/scene/SharedMapMesh.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kvloop {

// The pose at (x, y, z) turned by yaw radians about the camera's y axis (gravity).
inline Pose3f posed(float x, float y, float z, float yaw)
{
    return Pose3f::fromTranslationAndQuaternion({x, y, z}, {0.0f, std::sin(yaw / 2), 0.0f, std::cos(yaw / 2)});
}

// A verified loop from first to second with the identity as its measured pose.
inline LoopDetector::LoopCandidate loopCandidate(LoopClosureKeyframe* first, LoopClosureKeyframe* second, float score)
{
    LoopDetector::LoopCandidate c;
    c.kind = 1;
    c.first = first;
    c.second = second;
    c.score = score;
    c.relativePose = Pose3f::identity();
    c.correction = Pose3f::identity();
    return c;
}

class FakeLoopCloserHost : public LoopCloserHost
{
public:
    LoopCloserOptions options;
    SharedMapMesh publishedMesh;
    std::unique_ptr<LoopClosureKeyframe> anchor;
    LoopCloserEngineContext context;
    bool hasContext = false;
    std::atomic<int32_t> frames{0};
    Pose3f firstKeyframePose;
    std::atomic<int32_t> firstKeyframePoseSets{0};
    std::atomic<int32_t> resultCount{-1};
    std::atomic<bool> isPaused{false};
    std::vector<ReprocessedPose> poses;
    bv::BigMesh finalModel;
    std::vector<KeyframePoolSlot> rebuiltPools;

    mutable std::mutex recordMutex;
    std::vector<int32_t> recordedKeyframes; // indices handed to onLoopCloserRecord
    std::vector<int32_t> statuses;
    int32_t graphUpdates = 0;
    // (first time, second time) of every loop constraint handed to the trackers.
    std::vector<std::pair<double, double>> loopConstraints;

    const LoopCloserOptions& loopCloserOptions() const override { return options; }
    SharedMapMesh* meshStatus() override { return &publishedMesh; }
    std::unique_ptr<LoopClosureKeyframe>& anchorKeyframe() override { return anchor; }
    const LoopCloserEngineContext* engineContext() const override { return hasContext ? &context : nullptr; }
    int32_t frameCount() const override { return frames.load(); }
    void setFirstKeyframePose(const Pose3f& pose) override
    {
        firstKeyframePose = pose;
        ++firstKeyframePoseSets;
    }
    void setResultCount(int32_t count) override { resultCount = count; }
    bool paused() const override { return isPaused.load(); }
    std::vector<ReprocessedPose>& reprocessedPoses() override { return poses; }
    bv::BigMesh& finalMesh() override { return finalModel; }
    void addLoopConstraint(double firstTime, double secondTime, const TrackedPose&) override
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        loopConstraints.emplace_back(firstTime, secondTime);
    }
    void rebuildKeyframePool(KeyframePoolSlot slot) override { rebuiltPools.push_back(slot); }
    void onLoopCloserRecord(LoopClosureKeyframe& keyframe) override
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        recordedKeyframes.push_back(keyframe.index);
    }
    void onLoopCloserStatus(int32_t status) override
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        statuses.push_back(status);
    }
    void onPoseGraphUpdated(const PoseGraph&) override
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        ++graphUpdates;
    }
    std::vector<int32_t> records() const
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        return recordedKeyframes;
    }
};

} // namespace kvloop
