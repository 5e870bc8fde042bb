#pragma once

// Records RGB-D frames through the recording writer as a capture session with a depth camera and
// a visible colour camera registered to it would record them: each frame a synchronized set of a
// millimetre depth frame and a visible colour frame (packet 29, colour kind 1), or the depth
// frame alone, with an accelerometer log as events when one is given. The
// kv_rgbd_recording_writer tool and in-process tests share it.

#include "kvtest/TumStretch.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kvtest {

// One frame to record: its time (seconds), width × height millimetres (0 or NaN: no depth) and
// width × height × 3 bytes of colour in the order blue, green, red.
struct RgbdFrame {
    double time = 0;
    std::vector<float> millimetres;
    std::vector<uint8_t> bgr;
};

// What a recording of RGB-D frames did besides the frames it recorded.
struct RgbdRecordingReport {
    // Frames left out because their time is no capture time (not finite, or negative), and the
    // message about each of the first few (naming the frame and its time).
    int refused = 0;
    std::vector<std::string> refusals;
    // Why the recording failed (the writer could not start, a frame has the wrong size, a write
    // to the file failed); empty when it did not.
    std::string failure;
};

// Asked once the last frame is recorded, before the recording takes its target's place: false,
// with `why` set, abandons the recording (for a caller whose own files beside it failed).
using RecordingCheck = std::function<bool(std::string& why)>;

// Records the frames `next` gives (it fills the frame and returns true, or false after the
// last) with the colour codec (0 H.264, 1 JPEG, 3 H.265); no frame is dropped, but a frame whose
// time is no capture time is left out (and reported). The recording is written beside its target
// and takes its place only when it holds a frame, was written whole and `check` (when given)
// agrees; else the target keeps what it held. The number of frames recorded (0: none, the target
// kept), or -1 when the recording failed (the report says why).
// Accelerometer readings (the device's axes, in g), when given, are recorded as accelerometer
// events in time order among the frames: each before the first frame not earlier than it, those
// after the last frame at the end.
using AccelerometerLog = std::vector<TumStretch::AccelerometerSample>;
int recordRgbdFrames(const std::string& path, const KV::Intrinsics& k,
                     const std::function<bool(RgbdFrame&)>& next, int codec = 1,
                     bool depthOnly = false, const AccelerometerLog* accelerometer = nullptr,
                     RgbdRecordingReport* report = nullptr, const RecordingCheck& check = RecordingCheck());

} // namespace kvtest
