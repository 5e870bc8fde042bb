#include "slam/world/FeatureJobConsumer.h"

#include "slam/backend/LiveMatchGate.h"
#include "slam/matching/LocalMapAssociation.h"
#include "slam/records/Frame.h"
#include "slam/world/FramePreparation.h"
#include "slam/world/LiveFeaturePreparation.h"
#include "slam/world/PatchTracking.h"
#include "slam/world/StereoKeypointDepths.h"
#include "slam/world/World.h"

#include "base/Log.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

namespace bv {
namespace slam {

namespace feature_job_consumer {

constexpr int32_t kStereoPairKind = 2;

// Puts the World's reference keyframe and local keyframes back on every path when the consumer
// completes a frame that is no longer the live one.
class LiveMatchingRestore
{
public:
    LiveMatchingRestore(World& world, bool commit)
        : m_world(world), m_commit(commit), m_reference(world.referenceKeyframeId),
          m_local(world.localKeyframeIds)
    {
    }
    ~LiveMatchingRestore()
    {
        if (m_commit)
            return;
        m_world.referenceKeyframeId = m_reference;
        m_world.localKeyframeIds = std::move(m_local);
    }
    LiveMatchingRestore(const LiveMatchingRestore&) = delete;
    LiveMatchingRestore& operator=(const LiveMatchingRestore&) = delete;

private:
    World& m_world;
    bool m_commit;
    FrameId m_reference;
    std::vector<FrameId> m_local;
};

void recordTrackingTime(const SparseConfig& config, World& world)
{
    if (!config.hasFlag(kFeatureTrackingTimeFlag) || !world.liveFrameSlot ||
        !world.liveFrameSlot->frame)
        return;
    world.metrics.doubleSeries(kFeatureTrackingTimeFlag)
        .push_back(world.liveFrameSlot->frame->primaryMetadata.timestamp);
}

// Completes one job record and copies its matches into the waiting frame's record of its camera.
void completeRecord(const SparseConfig& config, World& world, FrameImageData& record,
                    Frame& pending, LiveFrameSlot& slot)
{
    if (record.cameraKind == kStereoPairKind && !config.predictPoseFromHistory)
        triangulateStereoFrame(config, record);
    // (The pose prediction from the pose history has no record form in this build: with
    // predictPoseFromHistory set the record keeps the pose it was made with.)
    if (record.cameraPose.hasNaN())
        return;
    FrameImageData& target = pending.cameras.at(static_cast<size_t>(record.cameraIndex));
    // The frame-to-frame matching against the previous frame belongs to the live matching, which
    // has no per-record form in this build: the record starts from the matches it holds.
    gatePointMatches(config, world, record, record.matchListA, record.matchListB);
    const int32_t afterPreviousFrame = int32_t(record.matchListA.size());
    target.matchCountersAB[0] = afterPreviousFrame;
    const std::shared_ptr<TrackingReference>& reference = world.trackingReference;
    const Frame& referenceFrame =
        reference && reference->slot && reference->slot->frame ? *reference->slot->frame : pending;
    matchImageToMapPoints(config, world, world.localKeyframeIds, referenceFrame, record, true,
                          config.trackingJobFlag);
    gatePointMatches(config, world, record, record.matchListA, record.matchListB);
    target.matchListA = record.matchListA;
    target.matchListB = record.matchListB;
    target.matchCountersAB[0] = int32_t(record.matchListA.size());
    slot.countA = afterPreviousFrame;
    slot.countB = int32_t(record.matchListA.size());
}

} // namespace feature_job_consumer

void produceFeatureJob(FeatureJobState& state)
{
    try {
        for (size_t i = 0; i < state.records.size(); ++i)
            detectAndGridImageRecord(state.config, state.detectorCallbacks.at(i),
                                     state.records[i], state.workerPool);
    } catch (const std::exception& error) {
        BV_LOG_ERROR("feature job failed: %s", error.what());
        state.producerFailed = true;
    }
}

void finishFeatureJob(const SparseConfig& config, World& world,
                      std::shared_ptr<FeatureJobState> job)
{
    using namespace feature_job_consumer;
    const std::shared_ptr<FeatureJobState> state = std::move(job);
    const LiveMatchingRestore restore(world, config.featureJobMode == 1);
    const std::shared_ptr<LiveFrameSlot> pending = world.pendingFeatureSlot;
    // A job whose frame no longer waits (the World was reset since) has nothing to complete.
    if (!state || !pending || !pending->frame || pending->frame->id != state->frameId)
        return;
    const std::shared_ptr<TrackingReference>& reference = world.trackingReference;
    const bool referenceFrame = reference && reference->slot && reference->slot->frame;
    if (state->producerFailed ||
        (referenceFrame && !(reference->slot->frame->id < state->frameId))) {
        world.pendingFeatureSlot.reset();
        return;
    }
    Frame& frame = *pending->frame;
    for (FrameImageData& record : state->records)
        completeRecord(config, world, record, frame, *pending);

    const size_t tracked =
        state->records.empty()
            ? pending->matchesA.size()
            : frame.cameras.at(static_cast<size_t>(state->records.front().cameraIndex))
                  .matchListA.size();
    if (tracked < static_cast<size_t>(std::max(0, config.minTrackedForJob()))) {
        world.trackingReference.reset();
    } else {
        for (const FrameImageData& record : state->records)
            frame.cameras.at(static_cast<size_t>(record.cameraIndex)) = record;
        frame.adoptCameraRecords();
        if (!state->records.empty()) {
            const FrameImageData& first =
                frame.cameras.at(static_cast<size_t>(state->records.front().cameraIndex));
            pending->matchesA = first.matchListA;
            pending->matchesB = first.matchListB;
        }
        pending->isTrackingReference = true;
        installTrackingReference(config, world, pending);
    }
    world.pendingFeatureSlot.reset();
    recordTrackingTime(config, world);
}

} // namespace slam
} // namespace bv
