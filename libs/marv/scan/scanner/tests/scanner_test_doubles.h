#pragma once

// Test doubles of the scanner tests: a grabber whose frame the test sets, a listener and a
// controller that keep everything they receive, and a reconstructor that follows a script.

#include <marv/reconstruct/incremental_reconstructor.h>
#include <marv/scan/scan_payloads.h>
#include <marv/scan/scanner_controller.h>
#include <marv/sensors/grabber_set.h>

#include <ntk/grabber/rgbd_grabber.h>
#include <ntk/thread/event_listener.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace scannertest {

// A raw frame of `serial` with frame index `index`, a 4x3 depth of 1 m and a grey colour image.
ntk::RGBDImage rawFrame(const std::string& serial, int index, const ntk::Ptr<ntk::RGBDCalibration>& calibration,
                        const std::string& grabberType = "openni2");
// A 4x3 calibration (fx = fy = 2, centre (1.5, 1)).
ntk::Ptr<ntk::RGBDCalibration> tinyCalibration();

// A grabber that never runs: the test sets its current frame.
class SteppedGrabber : public ntk::RGBDGrabber
{
public:
    explicit SteppedGrabber(std::string type = "openni2") : m_type(std::move(type)) {}
    std::string grabberType() const override { return m_type; }
    void setFrame(const ntk::RGBDImage& frame);

private:
    std::string m_type;
};

// A grabber set that records its destruction.
class WatchedSet : public marv::GrabberSet
{
public:
    WatchedSet(std::vector<ntk::Ptr<ntk::RGBDGrabber>> grabbers, std::atomic<bool>* destroyed)
        : marv::GrabberSet(std::move(grabbers)), m_destroyed(destroyed)
    {
    }
    ~WatchedSet() override { m_destroyed->store(true); }

private:
    std::atomic<bool>* m_destroyed;
};

// Keeps every event it is given, from any thread.
class KeepingListener : public ntk::EventListener
{
public:
    void newEvent(ntk::EventBroadcaster* sender, const ntk::Ptr<ntk::EventData>& data) override;
    std::vector<ntk::Event> events() const;
    // Waits up to `msecs` until at least `count` events came; true when they did.
    bool waitForCount(size_t count, int msecs) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    std::vector<ntk::Event> m_events;
};

// Keeps every scan update and counts new scans.
class KeepingController : public marv::ScannerController
{
public:
    void onNewScan() override;
    void onScanUpdate(const ntk::Ptr<marv::ScanUpdate>& update) override;

    std::vector<int> changes() const;
    int newScans() const;
    // Waits up to `msecs` until an update satisfies `predicate`; true when one did.
    bool waitFor(const std::function<bool(int changes)>& predicate, int msecs) const;
    // Updates whose changes hold all of `bits`.
    int countWith(int bits) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_condition;
    std::vector<int> m_changes;
    int m_newScans = 0;
};

// Uses a frame when `useFrames` is set; each used frame gives its sensor a pose with camera
// parameters whose x translation is the frame index / 1000. The mesh changes on every second
// update (one vertex per used frame).
class ScriptedReconstructor : public marv::IncrementalReconstructor
{
public:
    ScriptedReconstructor();

    bool addNewImage(const ntk::RGBDImage& frame, const ntk::Pose3D& poseHint) override;
    bool updateCurrentMesh() override;
    void reset() override;
    bool finish() override;
    int32_t requiredProcessorFlags() const override { return requiredFlags; }

    bool useFrames = true;
    // addNewImage throws std::runtime_error instead.
    bool failsOnFrames = false;
    int32_t requiredFlags = 0;
    int framesAdded = 0;
    int finishes = 0;
    int resets = 0;

private:
    int m_updates = 0;
};

} // namespace scannertest
