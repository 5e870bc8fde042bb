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

// One frame to record: its time (seconds), width × height millimetres (0: no depth) and
// width × height × 3 bytes of colour in the order blue, green, red.
struct RgbdFrame {
    double time = 0;
    std::vector<uint16_t> millimetres;
    std::vector<uint8_t> bgr;
};

// Records the frames `next` gives (it fills the frame and returns true, or false after the
// last) with the colour codec (0 H.264, 1 JPEG, 3 H.265); no frame is dropped. The number of
// frames recorded, or -1 when the writer could not start or a frame has the wrong size.
// Accelerometer readings (m/s², the sensor's axes), when given, are recorded as accelerometer
// events in time order among the frames: each before the first frame not earlier than it, those
// after the last frame at the end.
using AccelerometerLog = std::vector<TumStretch::AccelerometerSample>;
int recordRgbdFrames(const std::string& path, const KV::Intrinsics& k,
                     const std::function<bool(RgbdFrame&)>& next, int codec = 1,
                     bool depthOnly = false, const AccelerometerLog* accelerometer = nullptr);

} // namespace kvtest
