#pragma once

// Writes a small BVR recording packet by packet in the order given, with chosen timestamps, for
// tests of reading order and playback: where the synthetic session of SyntheticRecording.h is a
// regular capture, a script places single events (reordered arrivals, gaps, unstamped poses,
// an empty recording, IMU extrinsics in the metadata). Frames are tiny; the event's value field
// lands in a place the reader gives back (IMU x, pose translation x, depth pixel (0, 0), colour
// luma, infrared pixel (0, 0)), so tests can tell events of equal time apart.

#include "recording/BVRFormat.h"

#include <string>
#include <vector>

namespace kvtest {

enum class ScriptedKind { Gyro, Accel, DeviceMotion, CameraPose, Depth, Infrared, Visible, IOSColor };

struct ScriptedEvent {
    ScriptedKind kind;
    double timestamp;
    int value = 0;
};

struct ScriptedRecordingOptions {
    std::string sensorName = "scripted";
    // Stored with the depth sensor; unset (slot -1) by default.
    ImuCalibrationEntry imuExtrinsics;
};

// The arrival delays the reader gives the events of a script (iOS colour frames are not
// 1280 x 720, visible frames carry no exposure).
inline constexpr double kScriptedImuArrival = 0.002;
inline constexpr double kScriptedDepthArrival = 0.03;
inline constexpr double kScriptedIOSColorArrival = 0.036;

// False when the file could not be written.
bool writeScriptedRecording(const std::string& path, const std::vector<ScriptedEvent>& events,
                            const ScriptedRecordingOptions& options = {});

} // namespace kvtest
