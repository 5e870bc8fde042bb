#pragma once

// A capture source driven by a test: the test posts frames and IMU samples (on any thread) and
// the source carries them the way the live sensor does: nine channels on the session's frame
// and IMU dispatchers, visible frames delivered early as they are posted, depth, infrared and
// visible frames paired into synchronized sets when frame synchronisation is on, "Streaming"
// with the first delivery of a run and "Ready" when streaming stops. It counts its deliveries so
// a test can wait for each one instead of trusting timing.

#include "capture/CaptureChannelQueues.h"
#include "capture/CaptureSessionThat.h"
#include "capture/FrameSynchronizer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kvtest {

class ScriptedCaptureSource : public KV::CaptureSource, private KV::FramePairingCallbacks {
public:
    ScriptedCaptureSource(KV::CaptureSession::That& session, KV::CaptureSourceClass sourceClass);
    ~ScriptedCaptureSource() override;

    // A session factory that makes scripted sources of the class the settings name; each made
    // source is also stored in *made when given.
    static KV::CaptureSession::That::SourceFactory factory(
        std::shared_ptr<ScriptedCaptureSource>* made = nullptr);

    // The test's script. Times in seconds.
    void postDepth(double timestamp, double arrival = NAN);
    void postInfrared(double timestamp, double arrival = NAN);
    void postVisible(double timestamp, double arrival = NAN, double endOfPreprocessing = NAN);
    // A one-camera multi-camera colour frame on the stereo channel (enabled by the first post);
    // never paired.
    void postMultiCamera(double timestamp, double endOfPreprocessing = NAN);
    void postAccelerometer(double timestamp, double x, double y, double z);
    void postGyroscope(double timestamp, double x, double y, double z);

    // Messages handed to the session since construction.
    uint64_t deliveries() const;
    // Waits until at least `count` deliveries were made; false after the time-out.
    bool waitForDeliveries(uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    bool synchronizing() const { return m_synchronizing; }
    // Starts the source's dispatchers ahead of streaming, so that starting it fails.
    void occupyDispatchers();

    // What the source answers.
    std::atomic<bool> startAnswer{true};
    std::atomic<int> initializations{0};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    KV::CaptureSessionSensorInfo info;

    bool startStreamingNow() override;
    void stopStreamingNow() override;
    bool initialize() override;
    bool reboot() override { return true; }
    void setVisibleExposureAndGain(float exposure, float gain) override;
    void getVisibleExposureAndGain(float* exposure, float* gain) override;
    const KV::CaptureSessionSensorInfo* sensorInformation() override { return &info; }
    int usbVersion() const override { return 3; }
    KV::CaptureSourceClass sourceClass() const override { return m_class; }
    KV::LiveSourceConfiguration* liveConfiguration() override
    {
        return m_class == KV::CaptureSourceClass::Live ? &live : nullptr;
    }
    KV::PlaybackConfiguration* playbackConfiguration() override
    {
        return m_class == KV::CaptureSourceClass::Live ? nullptr : &playback;
    }

    KV::LiveSourceConfiguration live;
    KV::PlaybackConfiguration playback;

private:
    void onPairedFrames(const KV::SynchronizedFrameSet& set) override;
    void onDroppedPartialFrames(const KV::SynchronizedFrameSet& set) override;
    void onEarlyColorFrame(const std::shared_ptr<KV::ColorFrame>& frame) override;

    void produce(int32_t channel, const KV::CaptureMessage& message);
    void consume(int32_t channel, const KV::CaptureMessage& message);
    void counted(KV::CaptureMessageType type, const KV::CaptureMessage& message);

    const KV::CaptureSourceClass m_class;
    std::unique_ptr<KV::CaptureChannelQueues> m_channels;
    KV::FrameSynchronizer m_synchronizer;
    std::atomic<bool> m_synchronizing{false};
    std::atomic<bool> m_streamingReported{false};
    std::atomic<float> m_visibleExposure{NAN};
    std::atomic<float> m_visibleGain{NAN};
    mutable std::mutex m_countMutex;
    std::condition_variable m_counted;
    uint64_t m_deliveries = 0;
};

} // namespace kvtest
