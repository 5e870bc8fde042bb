#pragma once

// Drives a plane detector the way the engine's plane pipeline does: on a frame, nothing while a
// request is in flight (the busy flag); otherwise prepare() on the calling thread and, with a
// snapshot, one job on a serial queue that runs detect(), a second stage and the listener reports
// (added for an id new to the known set, updated otherwise, removed for a known id), then clears
// the busy flag. reset() runs the detector's reset on the queue and forgets the known ids. The
// second stage is a function of the tests; by default it passes the planes through unchanged.

#include "inference/layout/PlaneDetector.h"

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
    // Turns the detected planes into the current and the removed planes.
    using SecondStage = std::function<void(const std::vector<DetectedPlane>& detected,
                                           std::vector<DetectedPlane>& current,
                                           std::vector<DetectedPlane>& removed)>;

    explicit PlaneDetectionDriver(std::unique_ptr<PlaneDetector> detector, SecondStage stage = {})
        : m_detector(std::move(detector)), m_stage(std::move(stage)),
          m_queue(cxx_dispatch_queue_create("plane detection (test)", cxx_dispatch_queue_attr_serial(), nullptr))
    {
    }
    ~PlaneDetectionDriver() { waitForQueue(); }

    // The frame hook; true when a job was queued. With wait, returns once the job has run.
    bool onFrame(bv::Tracker& tracker, const std::vector<PlaneKind>& kinds, bool wait)
    {
        if (kinds.empty() || !m_detector || m_busy.load())
            return false;
        std::shared_ptr<PlaneDetector::Snapshot> snapshot = m_detector->prepare(kinds, tracker);
        if (!snapshot)
            return false;
        m_busy.exchange(1);
        ++m_queued;
        cxx_dispatch_async(m_queue, 0, [this, kinds, snapshot] { runJob(kinds, snapshot); });
        if (wait)
            waitForQueue();
        return true;
    }

    void reset()
    {
        cxx_dispatch_sync(m_queue, 0, [this] {
            if (m_detector)
                m_detector->reset();
            m_knownIds.clear();
            m_busy.exchange(0);
        });
    }

    void waitForQueue() { cxx_dispatch_sync(m_queue, 0, [] {}); }

    bool busy() const { return m_busy.load() != 0; }
    int queuedJobs() const { return m_queued.load(); }
    PlaneDetector& detector() { return *m_detector; }
    RecordingListener& listener() { return m_listener; }
    // The planes of the last job, as detect() gave them.
    std::vector<DetectedPlane> lastDetected() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastDetected;
    }

private:
    void runJob(const std::vector<PlaneKind>& kinds, const std::shared_ptr<PlaneDetector::Snapshot>& snapshot)
    {
        const std::vector<DetectedPlane> detected = m_detector->detect(kinds, snapshot);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastDetected = detected;
        }
        std::vector<DetectedPlane> current = detected;
        std::vector<DetectedPlane> removed;
        if (m_stage)
            m_stage(detected, current, removed);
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
    SecondStage m_stage;
    std::atomic<int> m_busy{0};
    std::atomic<int> m_queued{0};
    std::set<int64_t> m_knownIds; // on the queue only
    RecordingListener m_listener;
    mutable std::mutex m_mutex;
    std::vector<DetectedPlane> m_lastDetected;
    cxx_dispatch_queue_t m_queue;
};

} // namespace layouttest
