#pragma once

// marv::FrameSynchronizerBlock: the first stage of the live scanning pipeline, the only one that
// listens to the grabbers. It gathers the newest frame of every registered sensor into one
// marv::FrameVector.

#include <marv/scan/scanner/scanner_block.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/camera/rgbd_calibration.h>
#include <ntk/camera/rgbd_image.h>
#include <ntk/thread/ptr.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace ntk {
class RGBDGrabber;
}

namespace marv {

// The block listens to the grabbers of one grabber set (listenTo), which it keeps alive while it
// listens: an event still queued from a grabber of an earlier set is dropped without touching
// that grabber. For each grabber event the block copies that grabber's frame (a waiting requested colour frame
// first), drops it when its serial is not registered or its calibration object is not the one
// the grabber used first, and keeps it as its sensor's newest frame. Once every registered sensor
// has a frame, the frames are broadcast as one vector ordered by serial and the gathering starts
// over. A calibration change is reported once per block: the hub error "The sensor configuration
// changed, starting a new scan. Your changes have been saved." and the hub command "reset".
class FrameSynchronizerBlock : public ScannerBlock
{
public:
    FrameSynchronizerBlock(const QString& name, ntk::ParameterSet* parameters);
    ~FrameSynchronizerBlock() override;

    // Registers a sensor before the thread starts. A non-null `calibrationOverride` replaces the
    // calibration of every frame of that serial.
    void addSensor(const std::string& serial, const ntk::Ptr<ntk::RGBDCalibration>& calibrationOverride);
    int numSensors() const;

    // Stops listening to the set it listened to, then listens to the grabbers of `grabbers` (null:
    // to none) and keeps the set until the next call. Any thread.
    void listenTo(const ntk::Ptr<GrabberSet>& grabbers);
    ntk::Ptr<GrabberSet> listenedSet() const;

    // The handling of one grabber event, as the thread does it (exposed for tests).
    void handleGrabberEvent(ntk::RGBDGrabber* grabber);
    // True while the block handles a grabber event: from before it reads the grabber's frame
    // until it has broadcast the vector that frame completes (or dropped the frame). With the
    // grabbers' unread answers and the listeners' queues, a frame on its way is always seen.
    bool isHandlingFrame() const { return m_handling.load(); }

protected:
    void run() override;

private:
    // The grabber of the listened set that sent `sender`, with the set that keeps it alive; a null
    // grabber for any other sender.
    ntk::RGBDGrabber* sourceOf(const ntk::EventBroadcaster* sender, ntk::Ptr<GrabberSet>& keepAlive) const;

    mutable std::mutex m_sourceMutex;
    ntk::Ptr<GrabberSet> m_sources; // m_sourceMutex

    mutable std::mutex m_sensorMutex;
    std::set<std::string> m_acceptedSerials;                                   // m_sensorMutex
    std::map<std::string, ntk::Ptr<ntk::RGBDCalibration>> m_calibrationOverrides; // m_sensorMutex

    // Used by the block thread only.
    std::map<std::string, ntk::Ptr<ntk::RGBDImage>> m_latestFrames;
    std::map<const ntk::RGBDGrabber*, ntk::Ptr<ntk::RGBDCalibration>> m_referenceCalibrations;
    std::map<const ntk::RGBDGrabber*, uint64_t> m_acceptedCounts;
    bool m_changeReported = false;
    std::atomic<bool> m_handling{false};
};

} // namespace marv
