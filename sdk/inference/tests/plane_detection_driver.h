#pragma once

// Drives a plane detector and a plane tracker the way the engine's plane pipeline does: on a
// frame, nothing while a request is in flight (the busy flag); otherwise both prepare() calls on
// the calling thread and, when both give a snapshot, one job on a serial queue that runs detect(),
// the tracker's update() and the listener reports (added for an id new to the known set, updated
// otherwise, removed for a known id), then clears the busy flag. reset() runs both resets on the
// queue and forgets the known ids. Without a tracker of their own the tests get the pass-through
// tracker.

#include "inference/layout/PlaneDetector.h"
#include "inference/layout/PlaneTracker.h"

#include "base/dispatch/DispatchQueue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace layouttest {

using bv::layout::DetectedPlane;
using bv::layout::PlaneDetector;
using bv::layout::PlaneKind;
using bv::layout::PlaneTracker;

// Records what the driver reports, in order, from the queue's thread.
class RecordingListener
{
public:
    enum Event { Added, Updated, Removed };
    struct Report {
        Event event;
        DetectedPlane plane;
    };

    void report(Event event, const DetectedPlane& plane)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.push_back({event, plane});
    }
    std::vector<Report> reports() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
};

class PlaneDetectionDriver
{
public:
    explicit PlaneDetectionDriver(std::unique_ptr<PlaneDetector> detector,
                                  std::unique_ptr<PlaneTracker> tracker = std::make_unique<bv::layout::PassThroughPlaneTracker>())
        : m_detector(std::move(detector)), m_tracker(std::move(tracker)),
          m_queue(cxx_dispatch_queue_create("plane detection (test)", cxx_dispatch_queue_attr_serial(), nullptr))
    {
    }
    ~PlaneDetectionDriver() { waitForQueue(); }

    // The frame hook; true when a job was queued. With wait, returns once the job has run.
    bool onFrame(bv::Tracker& tracker, const std::vector<PlaneKind>& kinds, bool wait)
    {
        if (kinds.empty() || !m_detector || !m_tracker || m_busy.load())
            return false;
        std::shared_ptr<PlaneDetector::Snapshot> snapshot = m_detector->prepare(kinds, tracker);
        if (!snapshot)
            return false;
        std::shared_ptr<PlaneTracker::Snapshot> trackerSnapshot = m_tracker->prepare(kinds, tracker, snapshot);
        if (!trackerSnapshot)
            return false;
        m_busy.exchange(1);
        ++m_queued;
        cxx_dispatch_async(m_queue, 0, [this, kinds, snapshot, trackerSnapshot] { runJob(kinds, snapshot, trackerSnapshot); });
        if (wait)
            waitForQueue();
        return true;
    }

    void reset()
    {
        cxx_dispatch_sync(m_queue, 0, [this] {
            if (m_detector)
                m_detector->reset();
            if (m_tracker)
                m_tracker->reset();
            m_knownIds.clear();
            m_busy.exchange(0);
        });
    }

    void waitForQueue() { cxx_dispatch_sync(m_queue, 0, [] {}); }

    bool busy() const { return m_busy.load() != 0; }
    int queuedJobs() const { return m_queued.load(); }
    PlaneDetector& detector() { return *m_detector; }
    PlaneTracker& tracker() { return *m_tracker; }
    RecordingListener& listener() { return m_listener; }
    // The planes of the last job, as detect() gave them.
    std::vector<DetectedPlane> lastDetected() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastDetected;
    }
    // The current and the removed planes of the last job, as the tracker gave them.
    std::vector<DetectedPlane> lastCurrent() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastCurrent;
    }
    std::vector<DetectedPlane> lastRemoved() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastRemoved;
    }

private:
    void runJob(const std::vector<PlaneKind>& kinds, const std::shared_ptr<PlaneDetector::Snapshot>& snapshot,
                const std::shared_ptr<PlaneTracker::Snapshot>& trackerSnapshot)
    {
        const std::vector<DetectedPlane> detected = m_detector->detect(kinds, snapshot);
        std::vector<DetectedPlane> current;
        std::vector<DetectedPlane> removed;
        m_tracker->update(detected, trackerSnapshot, current, removed);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastDetected = detected;
            m_lastCurrent = current;
            m_lastRemoved = removed;
        }
        for (const DetectedPlane& plane : current)
            m_listener.report(m_knownIds.insert(plane.id).second ? RecordingListener::Added
                                                                 : RecordingListener::Updated,
                              plane);
        for (const DetectedPlane& plane : removed)
            if (m_knownIds.count(plane.id))
                m_listener.report(RecordingListener::Removed, plane);
        m_busy.exchange(0);
    }

    std::unique_ptr<PlaneDetector> m_detector;
    std::unique_ptr<PlaneTracker> m_tracker;
    std::atomic<int> m_busy{0};
    std::atomic<int> m_queued{0};
    std::set<int64_t> m_knownIds; // on the queue only
    RecordingListener m_listener;
    mutable std::mutex m_mutex;
    std::vector<DetectedPlane> m_lastDetected;
    std::vector<DetectedPlane> m_lastCurrent;
    std::vector<DetectedPlane> m_lastRemoved;
    cxx_dispatch_queue_t m_queue;
};

} // namespace layouttest
