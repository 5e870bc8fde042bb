#pragma once

// The base of the capture sources that play a BVR recording through a capture session as if a
// sensor were attached (rate-limited, non-dropping and real-time). It reads the recording's
// sensor information, checks that a recording opens, and runs one pass over a file, turning its
// packets into capture messages: every packet on its own, or with depth, infrared, visible and
// phone colour frames paired into synchronized sets through a frame synchronizer. A pass
// publishes the recorded IMU calibration when the registry has none for its slot.

#include "capture/CaptureSessionThat.h"
#include "capture/CaptureSource.h"
#include "capture/ColorFrameHooks.h"
#include "capture/SourceConfiguration.h"
#include "recording/BVRFileReader.h"

#include <functional>
#include <memory>
#include <string>

namespace KV {

class BVRCaptureSource : public CaptureSource {
public:
    // (delivery kind, message) → whether to go on reading.
    using MessageCallback = std::function<bool(CaptureMessageType, const CaptureMessage&)>;

    explicit BVRCaptureSource(CaptureSession::That& session);
    ~BVRCaptureSource() override;

    // There is no device to wait for.
    bool initialize() override { return true; }
    bool reboot() override { return true; }
    // The recorded sensor's serial (other numbers 0); null when the recording does not open.
    const CaptureSessionSensorInfo* sensorInformation() override;
    PlaybackConfiguration* playbackConfiguration() override { return &m_playback; }

    // One pass over the file: "Ready", the messages, then "End of File" (one per pass), unless
    // the message callback ends the pass early. eventCallback may be empty. False only when the
    // file cannot be opened.
    bool playRecording(const std::string& path, bool pairFrames, bool pairingOption,
                       const MessageCallback& messageCallback, const EventCallback& eventCallback);
    static bool recordingIsReadable(const std::string& path);

    // The message a recorded packet becomes; false for packets that carry nothing to deliver
    // (barriers, camera poses, a frame without its payload).
    static bool messageFromRecordedEvent(const RecordedEvent& event, CaptureMessage& message);
    // The time a message stands for: a sample's own time; for a set the time of its depth,
    // else infrared, else visible, else further colour frame (the first that has one); 0
    // otherwise.
    static double messageTimestamp(const CaptureMessage& message);

protected:
    // The session's frame dispatcher (null for dispatch method 0: nothing can be delivered).
    std::shared_ptr<Dispatcher> m_frameDispatcher;
    std::shared_ptr<ColorFrameHookHolder> m_hooks;
    PlaybackConfiguration m_playback;

private:
    void publishRecordedCalibration(const ::BVRMetadata& metadata) const;
    // The pass's last event: the end of the file, or, when reading stopped inside the packet at
    // byte `cutAt` (-1: it did not stop early), the error event with a message naming the byte.
    static void reportEnd(const std::string& path, int64_t cutAt, const EventCallback& eventCallback);
    bool playPaired(const std::string& path, ::BVRFileReader& reader, bool pairingOption, const MessageCallback& messageCallback,
                    const EventCallback& eventCallback);

    CaptureSessionSensorInfo m_sensorInfo;
};

// Hands every colour frame to the session's hooks and the session's message handler the way
// the queued playback sources deliver: a visible (or multi-camera) frame goes out early between
// hook phases 1 and 2 and gets its end-of-preprocessing time; a set's visible frame passes hook
// phase 0 and is stamped; then every message goes out as output.
void deliverPlaybackMessage(CaptureSource& source, ColorFrameHookHolder* hooks, const CaptureMessage& message);
// Sets the frame's end-of-preprocessing time to the library clock's now.
void stampEndOfPreprocessing(ColorFrameData& frame);

} // namespace KV
