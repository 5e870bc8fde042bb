#pragma once

// The owner of room-layout plane detection: a plane detector and a plane tracker (built from the
// configuration on the first request), the set of plane ids reported so far, the listener that
// receives the reports, and a serial queue of its own on which detection runs.
//
// Threads: onFrame runs on the frame thread and only prepares (the two stages' prepare calls read
// the tracker into snapshots); detection, tracking and the listener's reports run on the
// pipeline's queue. At most one request is in flight: while one is queued or running, onFrame
// does nothing (the frame's request is dropped, not queued). reset and the destructor wait for
// the queue, so no job outlives the pipeline or overlaps a reset.

#include "inference/layout/PlaneDetectionListener.h"
#include "inference/layout/PlaneDetectionSettings.h"
#include "inference/layout/PlaneDetector.h"
#include "inference/layout/PlaneTracker.h"

#include "base/dispatch/DispatchQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace bv {

class Tracker;

namespace layout {

class PlaneDetectionPipeline
{
public:
    // How the pipeline builds its stages from the configured kinds (null: no stage). The
    // defaults are createPlaneDetector (the semantic floor detector with the settings' options)
    // and createPlaneTracker.
    using DetectorFactory = std::function<std::unique_ptr<PlaneDetector>(const PlaneDetectionSettings&)>;
    using TrackerFactory = std::function<std::unique_ptr<PlaneTracker>(const PlaneDetectionSettings&)>;

    static constexpr const char* kQueueLabel = "kv.layout.planeDetection";

    explicit PlaneDetectionPipeline(const PlaneDetectionSettings& settings);
    PlaneDetectionPipeline(const PlaneDetectionSettings& settings, DetectorFactory detectorFactory,
                           TrackerFactory trackerFactory);
    ~PlaneDetectionPipeline();
    PlaneDetectionPipeline(const PlaneDetectionPipeline&) = delete;
    PlaneDetectionPipeline& operator=(const PlaneDetectionPipeline&) = delete;

    // One frame's request for the due kinds: nothing for no kind or while a request is in
    // flight; otherwise the
    // missing stages are built and both prepare; only when both give a snapshot is a job queued
    // (and, with wait, run before this returns). True when a job was queued.
    bool onFrame(Tracker& tracker, const std::vector<PlaneKind>& kinds, bool wait);

    // On the queue, waiting for it: both stages reset, the known ids forgotten, the busy flag
    // cleared.
    void reset();
    // The receiver of reports (not owned; null: none). Once this returns, the previous listener
    // receives no further call, so its owner may destroy it. A listener must not call this from
    // its own reports (they run under the lock this takes).
    void setListener(PlaneDetectionListener* listener);

    const PlaneDetectionSettings& settings() const { return m_settings; }
    bool busy() const { return m_busy.load(); }
    // Waits until every job queued so far has run.
    void waitForQueue();

private:
    void runJob(const std::vector<PlaneKind>& kinds, const std::shared_ptr<const PlaneDetector::Snapshot>& detectorSnapshot,
                const std::shared_ptr<const PlaneTracker::Snapshot>& trackerSnapshot);
    void report(const std::vector<DetectedPlane>& current, const std::vector<DetectedPlane>& removed);

    const PlaneDetectionSettings m_settings;
    DetectorFactory m_detectorFactory;
    TrackerFactory m_trackerFactory;
    std::unique_ptr<PlaneDetector> m_detector;
    std::unique_ptr<PlaneTracker> m_tracker;
    std::atomic<bool> m_busy{false};
    std::unordered_set<int64_t> m_knownIds; // touched on the queue only
    std::mutex m_listenerLock;               // held while a report calls the listener
    PlaneDetectionListener* m_listener = nullptr;
    cxx_dispatch_queue_t m_queue;
};

} // namespace layout
} // namespace bv
