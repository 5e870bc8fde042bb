#pragma once

// What a capture session writes into its source when it starts monitoring: the kind of source
// the settings ask for, the live sensor's stream configuration and a playback's recording.

#include <KV/CaptureSessionSettings.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace KV {

enum class CaptureSourceClass : int32_t {
    None = 0, // the settings name no source that can be made
    Live,
    RateLimitedPlayback,
    NonDroppingPlayback,
    RealtimePlayback,
    Other,
};

// The live sensor's channels, in channel-table order.
enum LiveChannel : int32_t {
    LiveChannelDepth = 0,
    LiveChannelInfrared = 1,
    LiveChannelVisible = 2,
    LiveChannelStereo = 3,
    LiveChannelAccelerometer = 4,
    LiveChannelGyroscope = 5,
    LiveChannelSynchronizedFrames = 6,
    LiveChannelEarlyColor = 7,
    LiveChannelFrameSyncDrops = 8,
    LiveChannelCount = 9,
};

// The class of source the settings select: source 1 the live sensor; source 0 with a playback
// path the playback of its mode (0 rate-limited, 1 non-dropping, 2 real-time); None otherwise.
CaptureSourceClass captureSourceClassFor(const CaptureSessionSettings& settings);

// The live sensor's stream configuration as the session sets it.
struct LiveSourceConfiguration {
    int bootMode = 0;
    std::string firmwareBootPath;
    bool channelEnabled[LiveChannelCount] = {true, false, false, false, false, false, true, false, false};
    bool infraredLeftEnabled = true;
    bool infraredRightEnabled = true;
    int depthResolution = 1;
    int depthRangeMode = KelvoraCoreDepthRangeModeDefault;
    int infraredResolution = 0;
    int infraredCameraMode = 2;
    int visibleResolution = 0;
    int visibleFormat = 2;
    float accelerometerRate = 400; // Hz
    float gyroscopeRate = 400;     // Hz
    int initializationTimeout = 15000; // milliseconds
    float depthFrameRate = 30;         // frames per second
    float infraredFrameRate = 30;
    float visibleFrameRate = 30;
    bool expensiveCorrection = false;
    bool infraredAutoExposure = false;
    bool ibOff = true;
    int plugFileDescriptor = -1;
};

// Writes the settings into the configuration in this order: boot mode and path (empty for
// none); the channel switches (early colour off); the infrared camera pair from the camera mode
// (0 left, 1 right, 2 both); the copied resolutions and formats; both IMU rates from the rate
// code (0 100 Hz, 1 200, 2 400, 3 1000); the copied time-out, rates and switches. An unknown
// camera mode or rate code ends the configuration there, the fields after it keeping their
// values. False when it ended early.
bool applyLiveSettings(const CaptureSessionSettings& settings, const char* firmwareBootPath,
                       LiveSourceConfiguration& configuration);

// A playback's recording and how it runs; the loop flag and rate may change while it plays.
struct PlaybackConfiguration {
    std::string path;
    std::atomic<bool> loop{true};
    std::atomic<float> rate{30.0f}; // windows per second of the rate-limited mode
    // Frames are paired into synchronized sets (the settings' frame_sync).
    std::atomic<bool> frameSync{true};
    // Passed to the frame pairing of a played recording.
    std::atomic<bool> pairingOption{false};
};

} // namespace KV
