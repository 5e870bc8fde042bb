#pragma once

// What a client hands to a capture session when it starts monitoring: the source to use, the
// live sensor's and the playback's settings and a few switches. A subset persists in
// "CaptureSessionSettings.json" in the documents folder.

#include <KV/Export.h>

#include <cstdint>

namespace KV {

enum KelvoraCoreDepthRangeMode : int {
    KelvoraCoreDepthRangeModeVeryShort = 0,
    KelvoraCoreDepthRangeModeShort = 1,
    KelvoraCoreDepthRangeModeMedium = 2,
    KelvoraCoreDepthRangeModeLong = 3,
    KelvoraCoreDepthRangeModeVeryLong = 4,
    KelvoraCoreDepthRangeModeHybrid = 5,
    KelvoraCoreDepthRangeModeBodyScanning = 6,
    KelvoraCoreDepthRangeModeDefault = 7,
};

struct KV_EXPORT CaptureSessionSettings {
    struct KelvoraCoreSettings {
        bool depthEnabled = true;
        bool infraredEnabled = false;
        bool visibleEnabled = false;
        bool accelerometerEnabled = false;
        bool gyroscopeEnabled = false;
        int depthResolution = 1;
        int depthRangeMode = KelvoraCoreDepthRangeModeDefault;
        int infraredResolution = 0;
        int visibleResolution = 0;
        int visibleFormat = 2;
        bool visibleGammaCorrection = true;
        bool infraredAutoExposure = false;
        // 0 left camera, 1 right, 2 both.
        int infraredCameraMode = 2;
        // 0 100 Hz, 1 200 Hz, 2 400 Hz, 3 1000 Hz.
        int imuRate = 2;
        int bootMode = 0;
        uint64_t bootImage = 0;
        // Not owned.
        const char* firmwareBootPath = nullptr;
        int initializationTimeout = 15000; // milliseconds
        float infraredFrameRate = 30.0f;   // frames per second
        float depthFrameRate = 30.0f;
        float visibleFrameRate = 30.0f;
        float visibleExposure = 0.016f; // seconds
        float visibleGain = 2.0f;
        float infraredExposure = 0.0146f; // seconds
        int infraredGain = 3;
        bool ibOff = true;
        bool dropLateFrames = true;
        bool laserEnabled = true;
        int twistCompensationMode = 0;
        int plugFileDescriptor = -1;
    };

    struct BVRPlaybackSettings {
        // The recording to play; not owned.
        const char* path = nullptr;
        bool pairingOption = false;
        // Starts the recording again at its end. A client that needs every set once, in order,
        // turns this off and plays non-dropping (mode 1, with kelvoraCore.dropLateFrames off).
        bool loop = true;
        // 0 rate-limited, 1 non-dropping, 2 real-time.
        int mode = 2;
        float rate = 30.0f; // windows per second of the rate-limited mode
    };

    // 0 recording playback, 1 live sensor, -1 none.
    int source = -1;
    bool frameSync = true;
    bool reportLatency = false;
    bool collectRealtimeMetrics = false;
    bool showRealtimeMetrics = false;
    bool expensiveCorrection = false;
    KelvoraCoreSettings kelvoraCore;
    BVRPlaybackSettings bvrPlayback;
    // 1 a background dispatcher thread; 0 (a platform looper) is not available.
    int dispatchMethod = 1;
    void* userPointer = nullptr;

    // Loads the settings file into this record. False, with the record unchanged, when the file
    // cannot be opened or parsed or holds a value of the wrong kind.
    bool readSavedSettings();
    // Writes this record's persistent members into the settings file; other keys stay.
    void persistCaptureSettings() const;
    // The depth range of a mode, millimetres.
    static void minMaxDepthInMmOfDepthRangeMode(KelvoraCoreDepthRangeMode mode, float& min,
                                                float& max);
};

} // namespace KV
