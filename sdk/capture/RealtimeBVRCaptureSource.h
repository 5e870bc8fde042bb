#pragma once

// Plays a recording at the pace it was recorded, so an application sees the timing of a live
// sensor. The real-time player reads the file on two threads of its own and calls this source
// when each packet's time has come; the source posts each packet to one of 13 channels
// (RealtimeBVRChannelId), where a newer message replaces one not yet delivered. IMU channels are
// served by an IMU dispatcher, frame channels by the session's frame dispatcher. With frame_sync
// on, depth, infrared and visible frames reach the application only in synchronized sets
// (channel "PairedFrames"); visible frames are also delivered early as they are posted.
// The source reports the offset between recording time and the library clock.

#include "capture/BVRCaptureSource.h"
#include "capture/CaptureChannelQueues.h"
#include "capture/FrameSynchronizer.h"
#include "recording/BVRFilePlayer.h"
#include "recording/SynchronizedFrameSetRelay.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace KV {

class RealtimeBVRCaptureSource : public BVRCaptureSource,
                                 private BVRPlaybackDelegate,
                                 private FramePairingCallbacks {
public:
    explicit RealtimeBVRCaptureSource(CaptureSession::That& session);
    ~RealtimeBVRCaptureSource() override;
    CaptureSourceClass sourceClass() const override { return CaptureSourceClass::RealtimePlayback; }

    // Fails without a frame dispatcher or when the recording does not open. Configures and
    // starts the frame pairing, then the player.
    bool startStreamingNow() override;
    // Stops the player and waits for its threads.
    void stopStreamingNow() override;
    // Recording time minus library clock time (seconds): NaN before the first start, 0 until the
    // first packet is released, then the run's offset (recording time = clock time + offset).
    double recordingToSystemTimeOffset() const override;

    // The player's deliveries (player threads). Public for tests that drive the source without
    // a file.
    void didReadDeviceMotion(const DeviceMotionPayload& motion) override;
    void didReadDepthFrame(const std::shared_ptr<DepthFrameData>& frame) override;
    void didReadInfraredFrame(const std::shared_ptr<InfraredFrameData>& frame) override;
    void didReadVisibleFrame(const std::shared_ptr<ColorFrameData>& frame) override;
    void didReadIOSColorFrame(const std::shared_ptr<ColorFrameData>& frame) override;
    void didReadCameraPose(const CameraPoseRecord&) override {}
    // A frame older than the newest one seen since the start is ignored; an equal time passes.
    void didReadMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame) override;
    void didReadAccelerometerEvent(const ImuEventValues& event) override;
    void didReadGyroscopeEvent(const ImuEventValues& event) override;
    void didReadJsonEntry(const BVRJsonEntry&) override {}
    // Sends "End of File" once per run (the player repeats its end call until stopped).
    void didReachEndOfStream() override;
    // A recording that stops before its end: the error event instead of the end-of-file one.
    void didFailReading(const std::string& message) override;

private:
    // What the frame pairing hands on (through the relay for complete sets).
    void onPairedFrames(const SynchronizedFrameSet& set) override;
    void onDroppedPartialFrames(const SynchronizedFrameSet& set) override;
    void onEarlyColorFrame(const std::shared_ptr<ColorFrame>& colorFrame) override;

    void postColorFrame(int32_t channel, const std::shared_ptr<ColorFrameData>& frame);
    void produce(int32_t channel, const CaptureMessage& message);
    void consume(int32_t channel, const CaptureMessage& message);
    bool pairsFrames(int32_t channel) const;

    std::shared_ptr<Dispatcher> m_imuDispatcher;
    FrameSynchronizer m_synchronizer;
    SyncSetForwarder m_relay;
    cxx_dispatch_queue_t m_callbackQueue;
    std::unique_ptr<CaptureChannelQueues> m_channels;

    mutable std::mutex m_playerMutex;
    std::unique_ptr<BVRRealtimePlayer> m_player;
    std::atomic<bool> m_endReported{false};
    std::mutex m_multiCameraMutex;
    double m_newestMultiCameraTime = 0.0; // under m_multiCameraMutex; reset at each start
};

} // namespace KV
