#pragma once

// The records that the XR session fills and the plain-function interface copies byte for byte
// (each has a KV_ twin of the same layout in KV/PlainApi.h): poses, tracking status, session
// settings, the OpenVR tracking status and the engine's performance figures. Plain values: copies
// copy every byte.

#include <KV/Export.h>
#include <KV/Matrix4.h>

#include <cstddef>
#include <cstdint>

namespace KV {

// A tracked pose: valid once its time is set.
struct KV_EXPORT XRPose {
    uint8_t flags[2] = {0, 0};
    int32_t status = 0;
    double time;     // seconds; NaN until the pose is set
    double times[3]; // NaN
    alignas(16) Matrix4 matrix = Matrix4::nan();
    float values[12];

    XRPose();
    bool isValid() const;
};

struct KV_EXPORT XRTrackingStatus {
    uint8_t flags[2] = {0, 0};
    int32_t status = 0;
};

// Sent with startTracking; the tracking mode (0, 1 or 2) persists as "tracking_mode".
struct KV_EXPORT XRSessionSettings {
    int32_t trackingMode = 0;
    int32_t options = 0;
    alignas(16) Matrix4 matrix = Matrix4::identity();

    // Stores the tracking mode in the capture-session settings file, keeping its other keys; a
    // file that does not parse is left as it is.
    void persistXRSessionSettings() const;
    // Sets the tracking mode from the settings file (0 when the key is absent or out of range);
    // a null value throws the missing-value option error.
    void readSavedXRSessionSettings();
};

struct KV_EXPORT OpenVRTrackingStatus {
    Matrix4 matrices[4] = {Matrix4::nan(), Matrix4::nan(), Matrix4::nan(), Matrix4::nan()};
    uint8_t flags[5] = {0, 0, 0, 0, 0};
    alignas(16) Matrix4 matrix = Matrix4::nan();
    int32_t status = -1;
};

// The engine's performance figures; all 0 by default. The engine fills the first four fields;
// the rest of the 72 bytes stays 0.
struct KV_EXPORT PerformanceMetrics {
    float trackingFps = 0;   // frames per second over the recorded frame calls
    float minFrameTime = 0;  // seconds
    float meanFrameTime = 0; // seconds
    // The active tracker's accuracy level after the last frame: -1 when the tracker gives none
    // (the dense RGB-D trackers of modes 1 to 4 and 7 give none), 0 very low up to 4 high (the
    // sparse tracker).
    int32_t trackerValue = 0;
    uint32_t reserved[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
};

static_assert(sizeof(XRPose) == 160, "KV::XRPose is a 160-byte record");
static_assert(sizeof(XRTrackingStatus) == 8, "KV::XRTrackingStatus is an 8-byte record");
static_assert(sizeof(XRSessionSettings) == 80, "KV::XRSessionSettings is an 80-byte record");
static_assert(sizeof(OpenVRTrackingStatus) == 352, "KV::OpenVRTrackingStatus is a 352-byte record");
static_assert(sizeof(PerformanceMetrics) == 72, "KV::PerformanceMetrics is a 72-byte record");
static_assert(offsetof(PerformanceMetrics, trackerValue) == 12, "KV::PerformanceMetrics field offsets");

} // namespace KV
