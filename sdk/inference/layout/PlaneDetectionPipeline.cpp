/*
 * Carries a frame's plane request from the frame thread to a serial queue and its results on to
 * the listener. onFrame() builds the stages when first needed, lets both take snapshots and queues
 * runJob(), which detects, tracks and hands the outcome to report(). The busy flag links the two
 * threads: onFrame() raises it before queueing and the job's end lowers it. The known ids decide
 * whether a plane is announced as added or updated, and reset() clears them on the same queue.
 */
#include "inference/layout/PlaneDetectionPipeline.h"

#include "inference/layout/SemanticFloorDetector.h"

#include "base/Log.h"

#include <exception>
#include <utility>

namespace bv {
namespace layout {

namespace {

constexpr int32_t kSemanticFloorDetectorKind = 2;

// The semantic floor detector is built here because it needs its own options, which
// createPlaneDetector() does not receive; every other kind goes there.
std::unique_ptr<PlaneDetector> defaultDetector(const PlaneDetectionSettings& settings)
{
    if (settings.detectorKind == kSemanticFloorDetectorKind) {
        SemanticFloorDetector::Settings floor;
        SemanticFloorDetector::Settings::fromOptions(settings.semanticFloorOptions, floor);
        return std::make_unique<SemanticFloorDetector>(floor);
    }
    return createPlaneDetector(settings.detectorKind);
}

std::unique_ptr<PlaneTracker> defaultTracker(const PlaneDetectionSettings& settings)
{
    return createPlaneTracker(settings.trackerKind);
}

// Clears the busy flag when the job ends, however it ends.
class BusyRelease
{
public:
    explicit BusyRelease(std::atomic<bool>& busy) : m_busy(busy) {}
    ~BusyRelease() { m_busy.exchange(false); }
    BusyRelease(const BusyRelease&) = delete;
    BusyRelease& operator=(const BusyRelease&) = delete;

private:
    std::atomic<bool>& m_busy;
};

} // namespace

PlaneDetectionPipeline::PlaneDetectionPipeline(const PlaneDetectionSettings& settings)
    : PlaneDetectionPipeline(settings, defaultDetector, defaultTracker)
{
}

PlaneDetectionPipeline::PlaneDetectionPipeline(const PlaneDetectionSettings& settings, DetectorFactory detectorFactory,
                                               TrackerFactory trackerFactory)
    : m_settings(settings), m_detectorFactory(std::move(detectorFactory)), m_trackerFactory(std::move(trackerFactory)),
      m_queue(cxx_dispatch_queue_create(kQueueLabel, cxx_dispatch_queue_attr_serial(), nullptr))
{
}

PlaneDetectionPipeline::~PlaneDetectionPipeline()
{
    // A job in flight uses the stages and the listener: let it end before they go.
    waitForQueue();
    m_queue.reset();
}

void PlaneDetectionPipeline::waitForQueue()
{
    // The queue is serial, so this empty block gets its turn only after the blocks queued before
    // it have finished.
    cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [] {});
}

bool PlaneDetectionPipeline::onFrame(Tracker& tracker, const std::vector<PlaneKind>& kinds, bool wait)
{
    // This test and the raising of the flag further down are separate steps, so onFrame() relies
    // on being called from one thread at a time.
    if (kinds.empty() || m_busy.load())
        return false;
    // A factory that returns null is asked again on the next request, and until it delivers a
    // stage no job is queued.
    if (!m_detector && m_detectorFactory)
        m_detector = m_detectorFactory(m_settings);
    if (!m_tracker && m_trackerFactory)
        m_tracker = m_trackerFactory(m_settings);
    if (!m_detector || !m_tracker)
        return false;

    // The detector goes first because the tracker's prepare() takes its snapshot as input. The
    // flag is still down here, so a stage without a snapshot leaves nothing to undo.
    std::shared_ptr<const PlaneDetector::Snapshot> detectorSnapshot = m_detector->prepare(kinds, tracker);
    if (!detectorSnapshot)
        return false;
    std::shared_ptr<const PlaneTracker::Snapshot> trackerSnapshot = m_tracker->prepare(kinds, tracker, detectorSnapshot);
    if (!trackerSnapshot)
        return false;

    // Raised before queueing: a quick job could end before the dispatch call returns, and a flag
    // raised after that would stay up with no job left to lower it.
    m_busy.exchange(true);
    const bool queued = cxx_dispatch_async(m_queue, kDispatchPriorityOrdinary,
                                           [this, kinds, detectorSnapshot, trackerSnapshot] {
                                               runJob(kinds, detectorSnapshot, trackerSnapshot);
                                           });
    if (!queued) {
        // No job exists whose end would lower the flag.
        m_busy.exchange(false);
        return false;
    }
    if (wait)
        waitForQueue();
    return true;
}

void PlaneDetectionPipeline::runJob(const std::vector<PlaneKind>& kinds,
                                    const std::shared_ptr<const PlaneDetector::Snapshot>& detectorSnapshot,
                                    const std::shared_ptr<const PlaneTracker::Snapshot>& trackerSnapshot)
{
    // A failing stage costs this request only: the queue's blocks must not throw, and a flag
    // left set would stop plane detection for good.
    BusyRelease release(m_busy);
    try {
        // If detection or tracking throws, report() is not reached and the known ids stay as they
        // were.
        const std::vector<DetectedPlane> detected = m_detector->detect(kinds, detectorSnapshot);
        std::vector<DetectedPlane> current;
        std::vector<DetectedPlane> removed;
        m_tracker->update(detected, trackerSnapshot, current, removed);
        report(current, removed);
    } catch (const std::exception& e) {
        BV_LOG_ERROR("plane detection: the request failed: %s", e.what());
    } catch (...) {
        BV_LOG_ERROR("plane detection: the request failed");
    }
}

void PlaneDetectionPipeline::report(const std::vector<DetectedPlane>& current, const std::vector<DetectedPlane>& removed)
{
    // Held over both loops, so a change of listener waits for the whole report, not for a single
    // call.
    std::lock_guard<std::mutex> lock(m_listenerLock);
    for (const DetectedPlane& plane : current) {
        // Ids are recorded even without a listener. If plane 7 was reported before a listener was
        // set, that listener's first call for it is planeUpdated.
        const bool added = m_knownIds.insert(plane.id).second;
        if (!m_listener)
            continue;
        if (added)
            m_listener->planeAdded(plane);
        else
            m_listener->planeUpdated(plane);
    }
    // A plane that the tracker drops before ever listing it as current is not announced as
    // removed.
    for (const DetectedPlane& plane : removed)
        if (m_knownIds.count(plane.id) != 0 && m_listener)
            m_listener->planeRemoved(plane);
}

void PlaneDetectionPipeline::reset()
{
    // Running on the queue lets an earlier job finish first and keeps the stages and ids from
    // changing under one. The listener is told nothing; afterwards an id seen before counts as
    // added again.
    cxx_dispatch_sync(m_queue, kDispatchPriorityOrdinary, [this] {
        if (m_detector)
            m_detector->reset();
        if (m_tracker)
            m_tracker->reset();
        m_knownIds.clear();
        m_busy.exchange(false);
    });
}

void PlaneDetectionPipeline::setListener(PlaneDetectionListener* listener)
{
    std::lock_guard<std::mutex> lock(m_listenerLock);
    m_listener = listener;
}

} // namespace layout
} // namespace bv
