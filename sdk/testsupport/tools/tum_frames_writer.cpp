// Writes a recorded TUM stretch of the shared data as the frames file of the RGB-D recording
// writer (kv_rgbd_recording_writer), for programs that use the library only through its shared
// library, and beside it the stretch's ground truth at each frame.
// Usage: <slow | fast> <frames file> <truth file> [--undistorted]
//   --undistorted: the frames as the stretch's colour camera saw them through its own calibration
//                  (focal lengths, principal point and lens distortion), resampled to a pinhole
//                  camera of that focal length and principal point, which the header then gives;
//                  the depth is resampled alike (nearest pixel), being registered to the colour
//                  image. Without it the header gives the nominal camera (525 pixels, centred)
//                  and the images are as recorded. On the distorted images taken for the nominal
//                  camera, a tracker's poses carry an error that turns with the camera (some 4 to
//                  7 cm on the slower stretch).
//   frames file: as the RGB-D recording writer reads it (int32 width and height, float32 fx, fy,
//                cx, cy, then per frame a float64 timestamp, uint16 millimetres and blue, green,
//                red bytes); the timestamp is the depth image's
//   truth file:  one line per frame, "timestamp tx ty tz qx qy qz qw" (camera to world)
// Exits 0 on success, 3 when the stretch is not in the shared data, 1 on any other failure.

#include "base/geometry/Rotations.h"
#include "kvtest/TumStretch.h"

#include <algorithm>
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

// Where an output pixel takes its values from in the recorded images: the depth pixel nearest,
// and the four colour pixels from (x0, y0) with the weights of the right and lower ones.
struct Source {
    bool inside = false;
    int32_t nearestX = 0, nearestY = 0;
    int32_t x0 = 0, y0 = 0;
    float fx = 0, fy = 0;
};

// Each output pixel's source, row by row: itself when `undistort` is false; else the pixel of the
// recorded image whose ray the distorted camera `camera` maps it to (pixel centres at half-integer
// positions). Sources outside the recorded image are not inside.
std::vector<Source> sourcePixels(const KV::Intrinsics& camera, bool undistort)
{
    std::vector<Source> sources(size_t(camera.width) * size_t(camera.height));
    for (int32_t y = 0; y < camera.height; ++y)
        for (int32_t x = 0; x < camera.width; ++x) {
            double u = x, v = y;
            if (undistort) {
                const double xn = (x + 0.5 - camera.cx) / camera.fx, yn = (y + 0.5 - camera.cy) / camera.fy;
                const double r2 = xn * xn + yn * yn;
                const double radial = 1 + camera.k1 * r2 + camera.k2 * r2 * r2 + camera.k3 * r2 * r2 * r2;
                const double xd = xn * radial + 2 * camera.p1 * xn * yn + camera.p2 * (r2 + 2 * xn * xn);
                const double yd = yn * radial + camera.p1 * (r2 + 2 * yn * yn) + 2 * camera.p2 * xn * yn;
                u = camera.fx * xd + camera.cx - 0.5;
                v = camera.fy * yd + camera.cy - 0.5;
            }
            Source& s = sources[size_t(y) * size_t(camera.width) + size_t(x)];
            s.nearestX = int32_t(std::lround(u));
            s.nearestY = int32_t(std::lround(v));
            s.inside = s.nearestX >= 0 && s.nearestY >= 0 && s.nearestX < camera.width && s.nearestY < camera.height;
            s.x0 = std::clamp(int32_t(std::floor(u)), 0, camera.width - 2);
            s.y0 = std::clamp(int32_t(std::floor(v)), 0, camera.height - 2);
            s.fx = float(std::clamp(u - s.x0, 0.0, 1.0));
            s.fy = float(std::clamp(v - s.y0, 0.0, 1.0));
        }
    return sources;
}

} // namespace

int main(int argc, char** argv)
{
    const bool undistorted = argc == 5 && std::strcmp(argv[4], "--undistorted") == 0;
    if ((argc != 4 && !undistorted) || (std::strcmp(argv[1], "slow") != 0 && std::strcmp(argv[1], "fast") != 0)) {
        std::fprintf(stderr, "usage: %s <slow | fast> <frames file> <truth file> [--undistorted]\n", argv[0]);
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
    KV::Intrinsics k = kvtest::TumStretch::intrinsics();
    if (undistorted) {
        k = kvtest::TumStretch::colourCamera();
        k.setZeroDistortion();
    }
    const std::vector<Source> sources = sourcePixels(kvtest::TumStretch::colourCamera(), undistorted);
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
        for (size_t at = 0; at < pixels; ++at) {
            const Source& from = sources[at];
            uint8_t* out = bgr.data() + 3 * at;
            mm[at] = 0;
            out[0] = out[1] = out[2] = 0;
            if (!from.inside)
                continue;
            const float v = reinterpret_cast<const float*>(depth.pixels.data() + from.nearestY * depth.stride)[from.nearestX];
            mm[at] = std::isfinite(v) && v > 0.0f && v < 65535.0f ? uint16_t(std::lround(v)) : 0;
            const uint8_t* top = colour.pixels.data() + from.y0 * colour.stride + 3 * from.x0;
            const uint8_t* bottom = top + colour.stride;
            for (int c = 0; c < 3; ++c) {
                const float upper = (1 - from.fx) * top[c] + from.fx * top[3 + c];
                const float lower = (1 - from.fx) * bottom[c] + from.fx * bottom[3 + c];
                out[2 - c] = uint8_t(std::lround((1 - from.fy) * upper + from.fy * lower)); // RGB to BGR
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
