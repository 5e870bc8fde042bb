// Writes a recorded TUM stretch of the shared data as the frames file of the RGB-D recording
// writer (kv_rgbd_recording_writer), for programs that use the library only through its shared
// library, and beside it the stretch's ground truth at each frame.
// Usage: <slow | fast> <frames file> <truth file>
//   frames file: as the RGB-D recording writer reads it (int32 width and height, float32 fx, fy,
//                cx, cy, then per frame a float64 timestamp, uint16 millimetres and blue, green,
//                red bytes); the timestamp is the depth image's
//   truth file:  one line per frame, "timestamp tx ty tz qx qy qz qw" (camera to world)
// Exits 0 on success, 3 when the stretch is not in the shared data, 1 on any other failure.

#include "base/geometry/Rotations.h"
#include "kvtest/TumStretch.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

template <class T>
void put(std::ofstream& out, const T& value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4 || (std::strcmp(argv[1], "slow") != 0 && std::strcmp(argv[1], "fast") != 0)) {
        std::fprintf(stderr, "usage: %s <slow | fast> <frames file> <truth file>\n", argv[0]);
        return 2;
    }
    kvtest::TumStretch stretch;
    const std::string directory = std::strcmp(argv[1], "slow") == 0 ? kvtest::TumStretch::slowStretchPath()
                                                                     : kvtest::TumStretch::fastStretchPath();
    std::string error;
    if (!stretch.open(directory, &error) || !stretch.hasGroundTruth()) {
        std::fprintf(stderr, "%s: %s\n", directory.c_str(), error.c_str());
        return 3;
    }
    std::ofstream frames(argv[2], std::ios::binary | std::ios::trunc);
    std::ofstream truth(argv[3], std::ios::trunc);
    if (!frames || !truth)
        return 1;
    const KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    put(frames, int32_t(k.width));
    put(frames, int32_t(k.height));
    for (float v : {k.fx, k.fy, k.cx, k.cy})
        put(frames, v);
    const size_t pixels = size_t(k.width) * size_t(k.height);
    std::vector<uint16_t> mm(pixels);
    std::vector<uint8_t> bgr(pixels * 3);
    truth.precision(17);
    size_t written = 0;
    for (size_t i = 0; i < stretch.size(); ++i) {
        DepthImage depth;
        CameraImage colour;
        Pose3f pose;
        const double time = stretch.frame(i).depthTime;
        if (!stretch.loadDepth(i, depth) || !stretch.loadColour(i, colour) ||
            !stretch.groundTruthPose(time, pose) || colour.width != k.width || colour.height != k.height)
            continue;
        for (int32_t y = 0; y < k.height; ++y) {
            const float* row = reinterpret_cast<const float*>(depth.pixels.data() + y * depth.stride);
            const uint8_t* rgb = colour.pixels.data() + y * colour.stride;
            for (int32_t x = 0; x < k.width; ++x) {
                const float v = row[x];
                mm[size_t(y) * size_t(k.width) + size_t(x)] =
                    std::isfinite(v) && v > 0.0f && v < 65535.0f ? uint16_t(std::lround(v)) : 0;
                uint8_t* out = bgr.data() + 3 * (size_t(y) * size_t(k.width) + size_t(x));
                out[0] = rgb[3 * x + 2];
                out[1] = rgb[3 * x + 1];
                out[2] = rgb[3 * x];
            }
        }
        put(frames, time);
        frames.write(reinterpret_cast<const char*>(mm.data()), std::streamsize(mm.size() * 2));
        frames.write(reinterpret_cast<const char*>(bgr.data()), std::streamsize(bgr.size()));
        const BVVector4<float> q = quaternionFromRotationMatrix3f(pose.rotation());
        truth << time << ' ' << pose.m[9] << ' ' << pose.m[10] << ' ' << pose.m[11] << ' ' << q.x << ' ' << q.y
              << ' ' << q.z << ' ' << q.w << '\n';
        ++written;
    }
    frames.flush();
    truth.flush();
    if (!frames || !truth || written == 0)
        return 1;
    std::printf("%zu\n", written);
    return 0;
}
