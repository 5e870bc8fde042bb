/*
 * Turns the events of several grabbers into vectors that hold one frame per registered sensor. The
 * block's thread waits in run(), finds the grabber behind each event with sourceOf, and lets
 * handleGrabberEvent copy, check and store its frame until the set is complete and can be
 * broadcast. One mutex guards the listened set and another the registered sensors; the gathered
 * frames and the calibration records have no lock and belong to the block's thread.
 */
#include "frame_synchronizer_block.h"

#include <marv/scan/scan_payloads.h>

#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/hub/hub_functions.h>
#include <ntk/utils/debug.h>

namespace marv {

FrameSynchronizerBlock::FrameSynchronizerBlock(const QString& name, ntk::ParameterSet* parameters)
    : ScannerBlock(name, parameters)
{
}

// The thread must end first, because it runs this class's run() and uses its members; after that
// the block can be taken off the grabbers' listeners.
FrameSynchronizerBlock::~FrameSynchronizerBlock()
{
    stopAndWait();
    listenTo(ntk::Ptr<GrabberSet>());
}

void FrameSynchronizerBlock::listenTo(const ntk::Ptr<GrabberSet>& grabbers)
{
    ntk::Ptr<GrabberSet> previous;
    {
        // The lock covers just the swap and is released before the sets are called. The new set is
        // stored before it is listened to, so its first event already finds its sender in
        // sourceOf, and `previous` keeps the old set alive until the block has been removed from
        // it.
        std::lock_guard<std::mutex> lock(m_sourceMutex);
        if (m_sources == grabbers)
            return;
        previous = m_sources;
        m_sources = grabbers;
    }
    if (previous)
        previous->removeEventListener(this);
    if (grabbers) {
        grabbers->markAnswersRead();
        grabbers->addEventListener(this);
    }
}

ntk::Ptr<GrabberSet> FrameSynchronizerBlock::listenedSet() const
{
    std::lock_guard<std::mutex> lock(m_sourceMutex);
    return m_sources;
}

// The returned pointer does not own the grabber: the caller must hold `keepAlive` for as long as
// it uses it.
ntk::RGBDGrabber* FrameSynchronizerBlock::sourceOf(const ntk::EventBroadcaster* sender,
                                                   ntk::Ptr<GrabberSet>& keepAlive) const
{
    {
        std::lock_guard<std::mutex> lock(m_sourceMutex);
        keepAlive = m_sources;
    }
    if (!keepAlive || !sender)
        return nullptr;
    // Compared as broadcasters: the sender is never dereferenced before it is found in the set.
    for (int i = 0; i < keepAlive->numSensors(); ++i) {
        ntk::RGBDGrabber* grabber = keepAlive->grabberAt(i);
        if (grabber && static_cast<const ntk::EventBroadcaster*>(grabber) == sender)
            return grabber;
    }
    return nullptr;
}

void FrameSynchronizerBlock::addSensor(const std::string& serial,
                                       const ntk::Ptr<ntk::RGBDCalibration>& calibrationOverride)
{
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    m_acceptedSerials.insert(serial);
    m_calibrationOverrides[serial] = calibrationOverride;
}

int FrameSynchronizerBlock::numSensors() const
{
    std::lock_guard<std::mutex> lock(m_sensorMutex);
    return int(m_acceptedSerials.size());
}

void FrameSynchronizerBlock::handleGrabberEvent(ntk::RGBDGrabber* grabber)
{
    m_handling = true;
    // Clears the flag on every way out, including the early returns for dropped frames.
    struct Done
    {
        std::atomic<bool>& handling;
        ~Done() { handling = false; }
    } done{m_handling};

    auto frame = ntk::makePtr<ntk::RGBDImage>();
    bool taken = false;
    grabber->takeHighResolutionImage(taken, *frame);
    if (!taken)
        grabber->copyImageTo(*frame);
    // The frame is ours now: the grabber may be asked for the next one.
    grabber->markAnswerRead();

    const std::string serial = frame->info().serial;
    size_t sensorCount = 0;
    ntk::Ptr<ntk::RGBDCalibration> calibrationOverride;
    {
        std::lock_guard<std::mutex> lock(m_sensorMutex);
        if (m_acceptedSerials.count(serial) == 0)
            return;
        sensorCount = m_acceptedSerials.size();
        const auto found = m_calibrationOverrides.find(serial);
        if (found != m_calibrationOverrides.end())
            calibrationOverride = found->second;
    }

    // Calibration objects are compared by identity: a grabber that replaces its calibration, even
    // by an equal copy, has been reconfigured.
    const ntk::Ptr<ntk::RGBDCalibration> calibration = frame->calibration();
    // While the count is zero the frame's own calibration becomes the reference, so a grabber's
    // first registered frame passes. A refused frame changes neither count nor reference, so later
    // frames with the new calibration object are refused too.
    uint64_t& count = m_acceptedCounts[grabber];
    const auto reference = m_referenceCalibrations.find(grabber);
    const ntk::RGBDCalibration* referenceCalibration = nullptr;
    if (count != 0 && reference != m_referenceCalibrations.end()) {
        referenceCalibration = reference->second.get();
    } else {
        m_referenceCalibrations[grabber] = calibration;
        referenceCalibration = calibration.get();
    }
    if (calibration.get() != referenceCalibration) {
        ntk_log_info("Calibration changed for grabber: %s, skipping frames.", grabber->grabberType().c_str());
        if (!m_changeReported) {
            ntk::hub::setError(
                "The sensor configuration changed, starting a new scan. Your changes have been saved.", false);
            ntk::hub::sendCommand("reset");
            m_changeReported = true;
        }
        return;
    }
    ++count;

    // Must follow the identity check: the override replaces the frame's calibration object, and
    // comparing that one would hide a change in the grabber.
    if (calibrationOverride)
        frame->setCalibration(calibrationOverride);
    // A newer frame replaces one still waiting: with sensors A and B, the arrivals A1, A2, B1 give
    // the vector A2, B1, and A1 is lost.
    m_latestFrames[serial] = frame;

    if (m_latestFrames.size() >= sensorCount) {
        auto vector = ntk::makePtr<FrameVector>();
        for (const auto& entry : m_latestFrames)
            vector->frames.push_back(entry.second);
        m_latestFrames.clear();
        broadcastEvent(vector);
        tick();
    }
}

void FrameSynchronizerBlock::run()
{
    setStopRequested(false);
    // Grabbers are known by address: forget those of an earlier run.
    m_latestFrames.clear();
    m_referenceCalibrations.clear();
    m_acceptedCounts.clear();
    while (!stopRequested()) {
        // The wait is bounded so that a stop request is noticed even when no grabber sends
        // anything.
        const ntk::Event event = waitForNewEvent(kEventWaitMsecs);
        if (event.isNull())
            continue;
        // Declared outside the condition so that the set, and with it the grabber, outlives the
        // handling of the event.
        ntk::Ptr<GrabberSet> keepAlive;
        if (ntk::RGBDGrabber* grabber = sourceOf(event.sender, keepAlive))
            handleGrabberEvent(grabber);
    }
}

} // namespace marv
