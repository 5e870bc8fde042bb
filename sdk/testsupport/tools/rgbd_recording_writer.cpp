// Records RGB-D frames given by a client program through the recording writer, as a capture
// session with a depth camera and a visible colour camera registered to it would record them:
// each frame as a synchronized set of a millimetre depth frame and a visible colour frame (packet
// 29, colour kind 1), for programs that use the library only through its shared library.
// Usage: <frames file> <path> [--codec <0 H.264 | 1 JPEG | 3 H.265>] [--depth-only]
//        [--accelerometer <log>]
//   frames file: int32 width and height, float32 fx, fy, cx, cy (both cameras), then per frame a
//                float64 timestamp (seconds), width × height uint16 millimetres (0: no depth) and
//                width × height × 3 bytes of colour in the order blue, green, red
//   --depth-only records the depth frames alone
//   --accelerometer records an accelerometer log of the RGB-D benchmark's form ("timestamp ax ay
//                az" lines in m/s², '#' comments, such as a TUM stretch's accelerometer.txt) as
//                accelerometer events among the frames, in time order, as a device records them:
//                turned from the Kinect's axes (gravity down the camera is (ax, ay, -az)) into the
//                device's IMU axes (camera axes by Tracker::kImuToCameraAxes), in units of g
// Prints the number of frames recorded and exits 0 on success.

#include "kvtest/RgbdRecording.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

constexpr int32_t kMaxSide = 4096;
// m/s² in one g.
constexpr float kStandardGravity = 9.80665f;

template <class T>
bool get(std::ifstream& in, T& value)
{
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof(T)));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s <frames file> <path> [--codec <n>] [--depth-only] [--accelerometer <log>]\n",
                     argv[0]);
        return 2;
    }
    int codec = 1;
    bool depthOnly = false;
    const char* accelerometerPath = nullptr;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--codec" && i + 1 < argc) {
            codec = std::atoi(argv[++i]);
        } else if (arg == "--depth-only") {
            depthOnly = true;
        } else if (arg == "--accelerometer" && i + 1 < argc) {
            accelerometerPath = argv[++i];
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    int32_t width = 0, height = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    if (!get(in, width) || !get(in, height) || !get(in, fx) || !get(in, fy) || !get(in, cx) ||
        !get(in, cy) || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        std::fprintf(stderr, "%s: not a frames file\n", argv[1]);
        return 2;
    }
    kvtest::AccelerometerLog accelerometer;
    if (accelerometerPath && !kvtest::TumStretch::readAccelerometerLog(accelerometerPath, accelerometer)) {
        std::fprintf(stderr, "%s: cannot read the accelerometer log\n", accelerometerPath);
        return 2;
    }
    // The Kinect's reading (ax, ay, az) reads gravity along (ax, ay, -az) in the camera's axes;
    // the device's IMU axes are the camera's turned by the fixed axes (x, y, z) -> (-y, -x, -z),
    // their own inverse.
    for (kvtest::TumStretch::AccelerometerSample& sample : accelerometer) {
        const float ax = sample.value[0], ay = sample.value[1], az = sample.value[2];
        sample.value[0] = -ay / kStandardGravity;
        sample.value[1] = -ax / kStandardGravity;
        sample.value[2] = az / kStandardGravity;
    }
    const KV::Intrinsics k(width, height, fx, fy, cx, cy, 0, 0, 0, 0, 0);

    const size_t pixels = size_t(width) * size_t(height);
    const int set = kvtest::recordRgbdFrames(
        argv[2], k,
        [&](kvtest::RgbdFrame& frame) {
            frame.millimetres.resize(pixels);
            frame.bgr.resize(pixels * 3);
            return get(in, frame.time) &&
                   in.read(reinterpret_cast<char*>(frame.millimetres.data()),
                           std::streamsize(2 * pixels)) &&
                   in.read(reinterpret_cast<char*>(frame.bgr.data()),
                           std::streamsize(frame.bgr.size()));
        },
        codec, depthOnly, accelerometerPath ? &accelerometer : nullptr);
    if (set < 0)
        return 1;
    std::printf("%d\n", set);
    return set > 0 ? 0 : 1;
}
