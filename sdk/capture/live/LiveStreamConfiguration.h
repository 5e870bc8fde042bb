#pragma once

// How the live sensor source turns its settings into the driver's two stream records: the IMU
// entries and the frame streaming configuration with the depth range presets, the visible format
// the sensor supports and the infrared auto-exposure set-up. Pure functions, so that the rules can
// be checked without a sensor.

#include "driver/api/FrameStream.h"
#include "driver/api/ImuStream.h"
#include "driver/control/ControlRequests.h"

#include <cstdint>
#include <string>
#include <vector>

namespace KV {

// The rate a stream runs at when the settings give NaN, frames per second.
constexpr float kLiveFallbackFrameRate = 45.0f;

// One depth range preset: infrared exposure (s) and analog gain, disparity range and matching
// window of the depth engine (absent when `hasDisparityRange` / `hasMatchingWindow` is false),
// and the device switches it sets.
struct DepthRangePreset {
    const char* name;
    float infraredExposure;
    float infraredAnalogGain;
    bool hasDisparityRange;
    float disparityRange[2];
    bool hasMatchingWindow;
    float matchingWindow[2];
    uint8_t noIb;
    uint8_t hybrid;
};

// Presets of the depth range modes 0 to 7 (7 the default, which does not count as applied);
// null for other modes.
const DepthRangePreset* depthRangePreset(int mode);

// What the frame configuration is built from.
struct LiveStreamRequest {
    bool depth = false;
    bool infrared = false;
    bool visible = false;
    bool stereoVisibleModel = false;
    bool infraredLeft = true;
    bool infraredRight = true;
    int depthResolution = -1;
    int depthRangeMode = -1;
    int infraredResolution = -1;
    int visibleResolution = -1;
    float depthFrameRate = 30;
    float infraredFrameRate = 30;
    float visibleFrameRate = 30;
    bool ibOff = true;
    // The formats the sensor lists for stream source 0, in its order.
    std::vector<uint32_t> visibleFormats;
};

struct LiveStreamPlan {
    // False: a configuration error; `error` holds the line to log (empty when none is logged).
    bool ok = false;
    std::string error;
    // A preset of modes 0 to 6 was used: the settings' infrared exposure and gain are not applied.
    bool presetApplied = false;
    // The preset's log name when one was applied.
    const char* presetName = nullptr;
    // False when the visible format list held neither 6 nor 8 (logged by the caller).
    bool visibleFormatKnown = true;
    // Callbacks and contexts are left null for the caller.
    KCFrameStreamingConfig config{};
};

// NaN becomes kLiveFallbackFrameRate.
float liveFrameRate(float rate);
// 1 left only, 2 right only, 3 both (also when infrared is off).
int32_t infraredCameraSelection(bool infraredOn, bool left, bool right);
// The last 6 or 8 of the list; 0 (and false) when it holds neither.
uint32_t chooseVisibleFormat(const std::vector<uint32_t>& formats, bool* known = nullptr);
LiveStreamPlan planFrameStreams(const LiveStreamRequest& request);
// Accelerometer entry first (sensor 0, scale 1), then gyroscope (sensor 1, scale 3); returns
// the count.
uint32_t buildImuEntries(bool accelerometer, bool gyroscope, float accelerometerRate,
                         float gyroscopeRate, KCImuStreamEntry entries[2]);
// The infrared auto-exposure the source sends: continuous over the middle of the image, target
// 0.45 with no-IB set, else 0.25.
KCAutoExposureConfig infraredAutoExposureConfig(bool noIb);

} // namespace KV
