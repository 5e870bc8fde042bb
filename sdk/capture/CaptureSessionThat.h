#pragma once

// The private state of KV::CaptureSession and the operations its sources use: the settings
// copy, the dispatcher factories and the serial control queue "CapSrcCtrlQueue" on which the
// source's initialisation, start and stop blocks run.

#include "capture/CaptureSource.h"
#include "capture/ColorFrameHooks.h"
#include "capture/LateSampleMonitor.h"

#include "base/dispatch/DispatchQueue.h"

#include <KV/BVDispatchDependentObject.h>
#include <KV/CaptureSession.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace KelvoraCore {
class Device;
}

struct KV::CaptureSession::That : KV::BVDispatchDependentObject {
    // Makes the source the settings name; null (after an error line) when it cannot.
    using SourceFactory =
        std::function<std::shared_ptr<CaptureSource>(That& session, const CaptureSessionSettings&)>;

    static constexpr const char* kControlQueueLabel = "CapSrcCtrlQueue";

    explicit That(CaptureSession* owner);
    ~That() override;

    // The settings of the last startMonitoring; their texts belong to the session.
    const CaptureSessionSettings& settingsRecord() const { return settings; }
    // By the settings' dispatch method: 1 a background dispatcher; 0 (a platform looper, not
    // available here) and other values none, 0 with an error line.
    std::shared_ptr<Dispatcher> makeFrameDispatcher() const;
    std::shared_ptr<Dispatcher> makeImuDispatcher() const;
    // Posts a block on the control queue (dropped once the session is going).
    CaptureSource::ControlQueue controlQueuePoster() const;
    // Replaces how sources are made (tests put scripted sources behind a real session).
    void setSourceFactory(SourceFactory factory) { sourceFactory = std::move(factory); }

    // The source under its own small lock (never held across a call into the source).
    std::shared_ptr<CaptureSource> currentSource() const;
    void setSource(std::shared_ptr<CaptureSource> next);
    // Writes the settings into the source as its kind takes them.
    void configureSource(CaptureSource& target);

    // Builds the colour-frame hooks (ColorFrameHookHolder::setHooks), then tells the source its
    // calibration consumers changed. True when the visible-frame hook exists.
    bool setColorFrameHooks(const ColorFrameHookHolder::VisibleFactory& visible,
                            const ColorFrameHookHolder::MultiCameraFactory& multiCamera);

    void handleMessage(CaptureMessageType type, const CaptureMessage& message);
    void handleEvent(CaptureSessionEventId event);
    // Latest delivered times, seconds (NaN before the first of each).
    double latestFrameTime() const { return latestFrame; }
    double latestGyroscopeTime() const { return latestGyroscope; }

    CaptureSession* const owner;
    mutable std::mutex sourceMutex;
    std::shared_ptr<CaptureSource> source;
    std::atomic<CaptureSessionDelegate*> delegate{nullptr};
    // Guards the delegate's setting and the whole of startMonitoring.
    std::mutex sessionMutex;
    LateSampleMonitor lateSamples;
    // The late rule's settings, taken when the source is configured.
    std::atomic<bool> dropLateFrames{true};
    std::atomic<float> lateSampleRate{30.0f};
    std::atomic<double> latestFrame{NAN};
    std::atomic<double> latestAccelerometer{NAN};
    std::atomic<double> latestGyroscope{NAN};
    cxx_dispatch_queue_t controlQueue;
    bool numericalProperty = false;
    CaptureSessionSettings settings;
    std::string bootPath;
    std::string playbackPath;
    CaptureSessionSensorInfo sensorInfoCache;
    SourceFactory sourceFactory;
    // The colour-frame hooks the playback sources call; empty until hooks are set.
    std::shared_ptr<ColorFrameHookHolder> colorFrameHooks = std::make_shared<ColorFrameHookHolder>();
    // The sensor the device manager gave this session; its live source boots exactly that one.
    std::shared_ptr<const KelvoraCore::Device> assignedDevice;
};

namespace KV {

// The sources this library can make: the live sensor; playback sources not built here are
// refused with an error line naming what is missing.
std::shared_ptr<CaptureSource> createCaptureSource(CaptureSession::That& session,
                                                   const CaptureSessionSettings& settings);

} // namespace KV
