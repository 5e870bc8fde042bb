#pragma once

// The textured box room seen by a camera that looks straight down and moves sideways 1 cm a
// frame, for the plane-height tests. The room's world has y up with the floor at y = −1.2; the
// matcher's world has y down, so a room point (x, y, z) is (x, −y, −z) there and the floor lies
// at y = 1.2.

#include "reloc/planes/PlaneHeightMatcher.h"

#include "base/visual/VisualLogger.h"

#include <scenemath/BoxRoom.h>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include "PlaneHeightFixtures.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace planetest {

using bv::planes::PlaneRecord;
using bv::planes::PlaneSink;

constexpr int32_t kWidth = 640, kHeight = 480;
constexpr float kFocal = 525.0f;
constexpr float kFloorHeight = 1.2f;
constexpr int kFrames = 60;
constexpr float kStep = 0.01f; // metres a frame
constexpr double kFramePeriod = 1.0 / 30.0;

inline KV::Intrinsics intrinsics()
{
    return KV::Intrinsics(kWidth, kHeight, kFocal, kFocal, 320.0f, 240.0f, 0, 0, 0, 0, 0);
}

// Fine texture over the room's coarse checkers: trilinear value noise on a lattice of 1.5 cm
// (about 6 pixels at the floor), so that every patch has structure and none repeats.
constexpr double kNoiseCell = 0.015;

inline double latticeValue(int64_t i, int64_t j, int64_t k)
{
    uint64_t h = uint64_t(i) * 0x9E3779B97F4A7C15ull ^ uint64_t(j) * 0xC2B2AE3D27D4EB4Full ^
                 uint64_t(k) * 0x165667B19E3779F9ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return double(h & 0xFFFF) / 65535.0;
}

inline double valueNoise(const Eigen::Vector3d& p)
{
    const Eigen::Vector3d q = p / kNoiseCell;
    const int64_t i = int64_t(std::floor(q.x())), j = int64_t(std::floor(q.y())), k = int64_t(std::floor(q.z()));
    const double a = q.x() - double(i), b = q.y() - double(j), c = q.z() - double(k);
    double sum = 0;
    for (int di = 0; di < 2; ++di)
        for (int dj = 0; dj < 2; ++dj)
            for (int dk = 0; dk < 2; ++dk)
                sum += (di ? a : 1 - a) * (dj ? b : 1 - b) * (dk ? c : 1 - c) * latticeValue(i + di, j + dj, k + dk);
    return sum;
}

// The grey view of the scene from a camera-to-world pose of the matcher's world: the surface
// colours' luma, unshaded (a surface looks the same from every view), half of it replaced by
// the fine texture.
inline CameraImage renderView(const scenemath::AnalyticScene& scene, const Pose3f& pose, double timestamp)
{
    CameraImage image;
    image.allocate8bit(kWidth, kHeight);
    image.metadata.intrinsics = intrinsics();
    image.metadata.timestamp = timestamp;
    // Matcher to room: (x, y, z) → (x, −y, −z).
    const double flip[3] = {1, -1, -1};
    const Eigen::Vector3d eye(pose.m[9], -pose.m[10], -pose.m[11]);
    for (int32_t v = 0; v < kHeight; ++v) {
        for (int32_t u = 0; u < kWidth; ++u) {
            const double ray[3] = {(u + 0.5 - 320.0) / kFocal, (v + 0.5 - 240.0) / kFocal, 1.0};
            Eigen::Vector3d d;
            for (int r = 0; r < 3; ++r)
                d[r] = flip[r] * (pose.r(r, 0) * ray[0] + pose.r(r, 1) * ray[1] + pose.r(r, 2) * ray[2]);
            int primitive = -1;
            const double t = scene.intersect(eye, d, nullptr, &primitive);
            uint8_t grey = 0;
            if (t > 0) {
                const Eigen::Vector3d hit = eye + t * d;
                const scenemath::Colour c = scene.surfaceColour(primitive, hit);
                const double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
                grey = uint8_t(std::lround(0.5 * luma + 127.0 * valueNoise(hit)));
            }
            image.pixels.data()[v * image.stride + u] = grey;
        }
    }
    return image;
}

struct RecordingSink : PlaneSink {
    std::vector<PlaneRecord> added, updated;
    std::map<uint64_t, PlaneRecord> store;
    void add(const PlaneRecord& r) override
    {
        added.push_back(r);
        store[r.id] = r;
    }
    void addOrUpdate(const PlaneRecord& r) override
    {
        updated.push_back(r);
        store[r.id] = r;
    }
    void remove(uint64_t id) override { store.erase(id); }
};

// The camera 1.2 m above the floor, 0.8 m from the room's centre towards a wall (clear of the
// sphere), moving along x.
inline Pose3f framePose(int frame)
{
    return downwardPose(-0.3f + kStep * float(frame), 0.0f, -0.8f);
}

inline double frameTime(int frame)
{
    return 10.0 + frame * kFramePeriod;
}

// The frames of the plain room, rendered once for the tests that share them.
inline const std::vector<CameraImage>& plainRoomFrames()
{
    static const std::vector<CameraImage> frames = [] {
        const scenemath::AnalyticScene scene = scenemath::texturedBoxRoomWithSphere();
        std::vector<CameraImage> out;
        for (int k = 0; k < kFrames; ++k)
            out.push_back(renderView(scene, framePose(k), frameTime(k)));
        return out;
    }();
    return frames;
}

// Records the labels and sizes of the images the visual logger forwards.
struct ViewRecorder : bv::VisualLogSink {
    std::map<std::string, std::pair<int, int>> shown; // label → (width, height)
    void showRgbaImage(const bv::VisualImage& image, const std::string& label) override
    {
        shown[label] = {image.width, image.height};
    }
};

// A test whose visual logger forwards to a recorder; verbosity 0 and no sink again afterwards.
class RecordedViews : public testing::Test
{
protected:
    void SetUp() override { bv::VisualLogger::instance().setSink(&recorder); }
    void TearDown() override
    {
        bv::VisualLogger::instance().setSink(nullptr);
        bv::VisualLogger::instance().setVerbosity(0);
    }

    ViewRecorder recorder;
};

} // namespace planetest
