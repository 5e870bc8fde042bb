#pragma once

// Frames of the textured room for the model keyframe tracker's tests: a reference, a live frame
// and a model frame whose ICP part is the room's own depth with normals from its points (the
// model as the renderer would give it), on a 320 × 240 camera.

#include "RgbdFixtures.h"

#include "tracking/dense/variants/modelkeyframe/ModelRefinement.h"

#include <cmath>
#include <cstring>

namespace modeltest {

inline KV::Intrinsics smallCamera() { return rgbdtest::pinhole(320, 240, 262.5f); }

constexpr double kFrameInterval = 1.0 / 30.0;
constexpr double kStartTime = 10.0;

inline Pose3f orbitPose(int32_t i, double stepDegrees = 0.4) { return kvtest::roomOrbitPose(10.0 + stepDegrees * i); }

// Normals of a depth image (camera frame, from the cross product of neighbouring points); NaN
// where a neighbour has no depth.
inline NormalImage normalsOf(const DepthImage& mm)
{
    const KV::Intrinsics& in = mm.metadata.intrinsics;
    NormalImage n;
    n.width = mm.width;
    n.height = mm.height;
    n.values.assign(size_t(mm.width) * size_t(mm.height) * 3, NAN);
    auto point = [&](int32_t x, int32_t y, float p[3]) {
        const float z = mm.row(y)[x] * 0.001f;
        p[0] = (float(x) + 0.5f - in.cx) / in.fx * z;
        p[1] = (float(y) + 0.5f - in.cy) / in.fy * z;
        p[2] = z;
        return z == z && z > 0.0f;
    };
    for (int32_t y = 0; y + 1 < mm.height; ++y)
        for (int32_t x = 0; x + 1 < mm.width; ++x) {
            float p[3], px[3], py[3];
            if (!point(x, y, p) || !point(x + 1, y, px) || !point(x, y + 1, py))
                continue;
            const float a[3] = {px[0] - p[0], px[1] - p[1], px[2] - p[2]};
            const float b[3] = {py[0] - p[0], py[1] - p[1], py[2] - p[2]};
            float c[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
            const float l = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
            if (!(l > 0.0f))
                continue;
            float* out = n.values.data() + (size_t(y) * size_t(mm.width) + size_t(x)) * 3;
            for (int k = 0; k < 3; ++k)
                out[k] = c[k] / l;
        }
    return n;
}

// The room seen from pose as a frame: photometric part (reference: built; live: its intensity
// pyramid and the ICP live side), textureless when asked (every grey level 128).
struct RoomFrames {
    bv::ModelTrackingFrame reference;
    bv::ModelTrackingFrame live;
    bv::ModelTrackingFrame model;
};

inline void makeInput(rgbdtest::RgbdInput& input, const Pose3f& pose, double t, bool textureless)
{
    rgbdtest::roomInput(input, pose, t, false, smallCamera());
    if (textureless)
        std::memset(input.intensity->pixels.data(), 128,
                    size_t(input.intensity->stride) * size_t(input.intensity->height));
}

inline void makeFrames(RoomFrames& frames, const bv::ModelKeyframeTrackerConfig& config,
                       const Pose3f& referencePose, const Pose3f& livePose, bool textureless = false)
{
    const int32_t levels = int32_t(config.iterationsPerLevel.size());
    rgbdtest::RgbdInput ref, live;
    makeInput(ref, referencePose, kStartTime, textureless);
    makeInput(live, livePose, kStartTime + kFrameInterval, textureless);
    frames.reference.setFrame(config.keyframeOptions, ref.depth.millimeterImage, ref.intensity, levels, Pose3f());
    frames.reference.build();
    const DepthImage& mm = live.depth.millimeterImage;
    frames.live.setFrame(config.keyframeOptions, mm, live.intensity, levels, Pose3f());
    frames.live.buildIntensityPyramid();
    frames.live.icp.setFromSensorDepth(DepthImage(), mm, mm.width, mm.height, levels, nullptr);
    frames.live.icp.prepare(config.sampleFraction, config.minSamples, nullptr, false);
    const DepthImage& refMm = ref.depth.millimeterImage;
    frames.model.icp.setFromRenderedDepth(refMm, normalsOf(refMm), refMm.width, refMm.height, levels);
    frames.model.icp.prepare(config.sampleFraction, config.minSamples, nullptr, true);
}

inline double translationError(const Pose3f& a, const Pose3f& b)
{
    const double dx = a.m[9] - b.m[9], dy = a.m[10] - b.m[10], dz = a.m[11] - b.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace modeltest
