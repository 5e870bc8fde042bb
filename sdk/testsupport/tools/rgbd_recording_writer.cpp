// Records RGB-D frames given by a client program through the recording writer, as a capture
// session with a depth camera and a visible colour camera registered to it would record them:
// each frame as a synchronized set of a millimetre depth frame and a visible colour frame (packet
// 29, colour kind 1), for programs that use the library only through its shared library.

#include "TumFolderFrames.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

const char* const kUsage =
    "usage: kv_rgbd_recording_writer <frames file> <recording.bvr> [--codec <0 H.264 | 1 JPEG | 3 H.265>]\n"
    "                                [--depth-only] [--accelerometer <log>]\n"
    "  frames file:  int32 width and height, float32 fx, fy, cx, cy (both cameras), then per frame a\n"
    "                float64 timestamp (seconds), width x height uint16 millimetres (0: no depth) and\n"
    "                width x height x 3 bytes of colour in the order blue, green, red\n"
    "  --depth-only  records the depth frames alone\n"
    "  --accelerometer records an accelerometer log of the RGB-D benchmark's form (\"timestamp ax ay\n"
    "                az\" lines in m/s^2, '#' comments, such as a TUM folder's accelerometer.txt) as\n"
    "                accelerometer events among the frames, in time order, as a device records them:\n"
    "                turned from the Kinect's axes (gravity down the camera is (ax, ay, -az)) into\n"
    "                the device's IMU axes, in units of g\n"
    "A frame whose time is not a capture time (not finite, or negative) is left out and named.\n"
    "Prints the number of frames recorded. Exits 0 when every frame was recorded, 2 for a wrong\n"
    "command line or input, 1 when the recording failed or holds no frame (the earlier file at its\n"
    "path is then kept) or frames were left out.\n";

// Bounds both sides of the header before any buffer is sized from them, so a file of another kind
// cannot ask for an enormous frame. At the limit a frame has 4096 × 4096 = 16,777,216 pixels,
// which is 32 MiB of depth and 48 MiB of colour.
constexpr int32_t kMaxSide = 4096;

// Copies the bytes as they lie in the file, so the file must have this machine's byte order. False
// on a short read; gcount() then still tells how many bytes came, which the frame callback in
// main() relies on.
template <class T>
bool get(std::ifstream& in, T& value)
{
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof(T)));
}

} // namespace

int main(int argc, char** argv)
{
    const char* tool = "kv_rgbd_recording_writer";
    if (kvtools::asksForHelp(argc, argv)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<std::string> positional;
    int codec = 1;
    bool depthOnly = false;
    std::string accelerometerPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--codec") {
            const std::string value = i + 1 < argc ? argv[++i] : "";
            if (value != "0" && value != "1" && value != "3")
                return kvtools::usageError(tool, "--codec takes 0 (H.264), 1 (JPEG) or 3 (H.265)", kUsage);
            // The check above admits just three spellings, so atoi() cannot meet a word that is no
            // number here, and 2 is refused like any other value.
            codec = std::atoi(value.c_str());
        } else if (arg == "--depth-only") {
            depthOnly = true;
        } else if (arg == "--accelerometer") {
            if (i + 1 >= argc)
                return kvtools::usageError(tool, "--accelerometer needs a log", kUsage);
            accelerometerPath = argv[++i];
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" has size 1, so it passes this test and counts as a path.
            return kvtools::usageError(tool, "unknown option " + arg, kUsage);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2)
        return kvtools::usageError(tool, "needs a frames file and a recording", kUsage);
    const std::string& framesPath = positional[0];
    const std::string& recording = positional[1];
    // Runs once the command line is accepted but before the input is opened, so leftovers go even
    // when the frames file is then refused.
    for (const std::string& removed : kvtools::clearDeadLeftovers(recording))
        std::fprintf(stderr, "%s: removed %s, left by a run that died\n", tool, removed.c_str());
    std::ifstream in(framesPath, std::ios::binary);
    int32_t width = 0, height = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    // The fields are read in file order, 24 bytes in all, and || stops at the first that fails. A
    // file that did not open fails the first get(), so it gets the same message and exit code as
    // one with a bad header.
    if (!get(in, width) || !get(in, height) || !get(in, fx) || !get(in, fy) || !get(in, cx) ||
        !get(in, cy) || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        std::fprintf(stderr, "%s: %s: not a frames file\n", tool, framesPath.c_str());
        return 2;
    }
    // The log is read before the recording starts, so that a bad one exits 2 with the earlier
    // recording untouched.
    kvtest::AccelerometerLog accelerometer;
    if (!accelerometerPath.empty()) {
        std::string error;
        if (!kvtest::TumStretch::readAccelerometerLog(accelerometerPath, accelerometer, &error)) {
            std::fprintf(stderr, "%s: %s\n", tool, error.c_str());
            return 2;
        }
        kvtools::toDeviceAccelerometer(accelerometer);
    }
    const KV::Intrinsics k(width, height, fx, fy, cx, cy, 0, 0, 0, 0, 0);

    const size_t pixels = size_t(width) * size_t(height);
    std::vector<uint16_t> mm(pixels);
    bool cutShort = false;
    kvtest::RgbdRecordingReport report;
    // The callback pulls one frame per call from the stream and returns false to end the
    // recording. It works on this function's locals by reference; cutShort tells afterwards
    // whether the end fell between two frames or inside one.
    const int recorded = kvtest::recordRgbdFrames(
        recording, k,
        [&](kvtest::RgbdFrame& frame) {
            frame.bgr.resize(pixels * 3);
            if (!get(in, frame.time)) {
                // No byte left is the regular end of the file; 1 to 7 bytes are the start of a
                // timestamp.
                cutShort = in.gcount() > 0;
                return false;
            }
            // The colour is read with --depth-only too, since the next timestamp lies behind it.
            // For 8 × 6 frames that is 8 + 96 + 144 = 248 bytes per frame. With 12 stray bytes at
            // the end, 8 pass as a time and the depth read then gets 4 of its 96, so the cut is
            // noticed here.
            if (!in.read(reinterpret_cast<char*>(mm.data()), std::streamsize(2 * pixels)) ||
                !in.read(reinterpret_cast<char*>(frame.bgr.data()), std::streamsize(frame.bgr.size()))) {
                cutShort = true;
                return false;
            }
            frame.millimetres.assign(mm.begin(), mm.end());
            return true;
        },
        codec, depthOnly, accelerometerPath.empty() ? nullptr : &accelerometer, &report);
    for (const std::string& refusal : report.refusals)
        std::fprintf(stderr, "%s: %s\n", tool, refusal.c_str());
    // The report may name fewer frames than it refused. The number printed is the total, including
    // those named above.
    if (report.refused > int(report.refusals.size()))
        std::fprintf(stderr, "%s: %d frames left out for their times\n", tool, report.refused);
    if (cutShort)
        std::fprintf(stderr, "%s: %s: its last frame is cut short and is left out\n", tool, framesPath.c_str());
    if (recorded < 0) {
        std::fprintf(stderr, "%s: %s%s\n", tool, report.failure.c_str(), kvtools::earlierKept(recording).c_str());
        return 1;
    }
    if (recorded == 0) {
        std::fprintf(stderr, "%s: no frame to record%s\n", tool, kvtools::earlierKept(recording).c_str());
        return 1;
    }
    // The count is printed even when the exit code is 1: of six frames with three refused times,
    // this prints 3 and returns 1.
    std::printf("%d\n", recorded);
    return report.refused == 0 && !cutShort ? 0 : 1;
}
