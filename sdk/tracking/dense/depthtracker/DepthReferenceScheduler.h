#pragma once

// The scheduling half of the dense depth tracker's reference builder: the front and back
// reference slots, the pending input of the last tracked frame, the "backgroundTrack" serial
// queue (or inline builds), the decision what the frame becomes (DepthReferenceDecision.h), the
// ring of texture keyframes and the publishing of a built back slot into the front. The image
// and GL work on the back slot is a DepthReferenceWork that the owner gives; the scheduler is a
// template over the keyframe type the slots share.
//
// Threads: the tracking thread locks the front for a whole refinement (lockFront/unlockFront),
// posts frames and resets; build jobs run on the queue when asynchronous. The build job takes the
// slot lock only to publish; the pending input has its own lock; the two are never held together.

#include "base/dispatch/DispatchQueue.h"
#include "tracking/dense/depthtracker/DepthReferenceDecision.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace bv {

// The serial queue's label.
inline constexpr const char* kDepthReferenceQueueLabel = "backgroundTrack";

template <typename Keyframe>
struct DepthReferenceSlot {
    double time = -1.0;
    Pose3f framePose;
    Pose3f modelPose;
    std::shared_ptr<Keyframe> frameKeyframe = std::make_shared<Keyframe>();
    std::shared_ptr<Keyframe> modelKeyframe = std::make_shared<Keyframe>();
};

// The last tracked frame as the tracker posts it.
template <typename Keyframe>
struct DepthReferenceInput {
    Pose3f pose;
    std::shared_ptr<Keyframe> live;
    bool modelPoor = false;
    int32_t anchorCountdown = 0;
    bool frameValid = false;
    int32_t notConvergedCount = 0;
    double frameTime = -1.0;
    double frontTime = -1.0; // the front time the frame was refined against (set by post)
    // The tracker's switches at the time of the frame.
    bool modelDepthOnly = false; // the frame reference keeps only the model's depth
    bool renderWithScene = false; // model views include the scene renderer's depth
};

// What the scheduler reads of its tracker at each post.
struct DepthReferenceSettings {
    int32_t trackingMode = 0;
    bool asynchronous = false;
    bool waitForReference = false;
    float minRefreshIntervalMs = 0.0f;
};

// The image work on the back slot, run on whichever thread runs the build.
template <typename Keyframe>
class DepthReferenceWork
{
public:
    using Slot = DepthReferenceSlot<Keyframe>;
    using Input = DepthReferenceInput<Keyframe>;
    virtual ~DepthReferenceWork() = default;
    // A texture keyframe of the frame (intensity, depth copy; the scheduler sets time and pose).
    virtual std::shared_ptr<TextureKeyframe> makeTextureKeyframe(const Input& input) = 0;
    // Renders the model view into back.modelKeyframe at back.modelPose; false when nothing was
    // rendered (no scene uploaded). Called in tracking mode 1 for valid frames only.
    virtual bool renderModelView(Slot& back, const Input& input, bool stored,
                                 TextureKeyframeRing& ring, bool onQueue) = 0;
    // Fills back.frameKeyframe from the frame (completed from the model view when rendered).
    virtual void buildFrameReference(Slot& back, const Input& input, bool modelRendered) = 0;
};

template <typename Keyframe>
class DepthReferenceScheduler
{
public:
    using Slot = DepthReferenceSlot<Keyframe>;
    using Input = DepthReferenceInput<Keyframe>;
    using Work = DepthReferenceWork<Keyframe>;

    explicit DepthReferenceScheduler(Work& work)
        : m_work(work), m_front(std::make_unique<Slot>()), m_back(std::make_unique<Slot>()),
          m_queue(cxx_dispatch_queue_create(kDepthReferenceQueueLabel, nullptr, nullptr))
    {
    }
    ~DepthReferenceScheduler() { waitIdle(); }
    DepthReferenceScheduler(const DepthReferenceScheduler&) = delete;
    DepthReferenceScheduler& operator=(const DepthReferenceScheduler&) = delete;

    Slot& lockFront()
    {
        m_slotLock.lock();
        return *m_front;
    }
    void unlockFront() { m_slotLock.unlock(); }

    // Returns once every build queued before has run.
    void waitIdle()
    {
        cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [] {});
    }
    // Runs block on the queue's thread after everything queued before, and returns after it.
    void runOnQueue(const std::function<void()>& block)
    {
        cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [&block] { block(); });
    }
    // Called at the start of every build that runs on the queue (a test holds builds there).
    void setQueueBuildHook(std::function<void()> hook)
    {
        waitIdle();
        m_queueBuildHook = std::move(hook);
    }

    // Hands the tracked frame to the builder: queued when asynchronous, else built at once.
    // Must not be called with the front locked.
    void postTrackedFrame(Input input, const DepthReferenceSettings& settings)
    {
        input.frontTime = m_frontTime.load();
        {
            std::lock_guard<std::mutex> lock(m_inputLock);
            m_pending = std::move(input);
            m_pendingSettings = settings;
        }
        if (settings.asynchronous) {
            cxx_dispatch_async(m_queue, kDispatchPriorityOrdinary, [this] { buildReference(true); });
            if (settings.waitForReference)
                waitIdle();
        } else {
            buildReference(false);
        }
    }

    // A new front built from a frame with a known pose; waits for the queue first.
    void resetFromFrame(const std::function<void(Slot& back)>& fill)
    {
        waitIdle();
        fill(*m_back);
        std::lock_guard<std::mutex> lock(m_slotLock);
        std::swap(m_front, m_back);
        m_frontTime = m_front->time;
    }

    // Fresh slots and an empty ring; waits for the queue first.
    void reset()
    {
        waitIdle();
        {
            std::lock_guard<std::mutex> lock(m_slotLock);
            m_front = std::make_unique<Slot>();
            m_back = std::make_unique<Slot>();
            m_frontTime = -1.0;
        }
        m_ring.reset();
    }

    // Replaces the front by an empty slot (the caller has waited for the queue).
    void clearFront()
    {
        std::lock_guard<std::mutex> lock(m_slotLock);
        m_front = std::make_unique<Slot>();
        m_frontTime = -1.0;
    }
    // For front edits under lockFront: keeps the published time in step.
    void frontTimeChanged() { m_frontTime = m_front->time; }

    // Read only between builds (after waitIdle, or with inline builds).
    const TextureKeyframeRing& ring() const { return m_ring; }
    // Builds that were dropped as stale, run to the end, and published.
    int32_t droppedBuilds() const { return m_dropped.load(); }
    int32_t publishedBuilds() const { return m_published.load(); }

private:
    void buildReference(bool onQueue)
    {
        if (onQueue && m_queueBuildHook)
            m_queueBuildHook();
        Input input;
        DepthReferenceSettings settings;
        {
            std::lock_guard<std::mutex> lock(m_inputLock);
            input = m_pending;
            settings = m_pendingSettings;
        }
        const double frontTime = m_frontTime.load();
        if (isStaleBuildJob(input.frameTime, input.frontTime, frontTime)) {
            ++m_dropped;
            return;
        }
        ReferenceBuildInput decisionInput;
        decisionInput.trackingMode = settings.trackingMode;
        decisionInput.frameValid = input.frameValid;
        decisionInput.modelPoor = input.modelPoor;
        decisionInput.anchorCountdown = input.anchorCountdown;
        decisionInput.notConvergedCount = input.notConvergedCount;
        decisionInput.pose = input.pose;
        decisionInput.frameTime = input.frameTime;
        decisionInput.currentFrontTime = frontTime;
        decisionInput.minRefreshIntervalMs = settings.minRefreshIntervalMs;
        const ReferenceDecision decision = decideReference(decisionInput, m_ring);
        if (decision.store) {
            std::shared_ptr<TextureKeyframe> keyframe = m_work.makeTextureKeyframe(input);
            if (keyframe) {
                keyframe->time = input.frameTime;
                keyframe->pose = input.pose;
                keyframe->validCount = 0;
                m_ring.push(std::move(keyframe));
            }
        }
        if (!decision.refresh)
            return;

        Slot& back = *m_back;
        back.time = input.frameTime;
        back.modelPose = input.pose;
        const bool frameRefreshed = decision.render || decision.store;
        bool modelRendered = false;
        if (input.frameValid && settings.trackingMode == 1)
            modelRendered = m_work.renderModelView(back, input, decision.store, m_ring, onQueue);
        if (frameRefreshed) {
            back.framePose = input.pose;
            m_work.buildFrameReference(back, input, modelRendered);
        }

        std::lock_guard<std::mutex> lock(m_slotLock);
        if (!(m_front->time <= back.time))
            return;
        m_front->time = back.time;
        if (frameRefreshed) {
            std::swap(m_front->frameKeyframe, back.frameKeyframe);
            m_front->framePose = back.framePose;
        }
        if (modelRendered) {
            m_front->modelPose = back.modelPose;
            std::swap(m_front->modelKeyframe, back.modelKeyframe);
        }
        m_frontTime = m_front->time;
        ++m_published;
    }

    Work& m_work;
    std::mutex m_slotLock;
    std::unique_ptr<Slot> m_front;
    std::unique_ptr<Slot> m_back;
    std::atomic<double> m_frontTime{-1.0};
    std::mutex m_inputLock;
    Input m_pending;
    DepthReferenceSettings m_pendingSettings;
    TextureKeyframeRing m_ring;
    std::atomic<int32_t> m_dropped{0};
    std::atomic<int32_t> m_published{0};
    std::function<void()> m_queueBuildHook;
    cxx_dispatch_queue_t m_queue;
};

} // namespace bv
