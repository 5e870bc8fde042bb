#pragma once

// A dense depth keyframe: a run of tracked depth frames fused by a DepthFrameAccumulator into
// one depth image seen from the pose of the run's first frame, with the run's frame count, its
// mean depth, its time and a key image pyramid of the fused depth. The keyframe model pair of
// the engine keeps two of them and hands each finished one to the mapping as a keyframe.
//
// Not thread-safe by itself: every operation runs under mutex(), which the caller takes.

#include "base/geometry/Pose3.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/images/DepthImage.h"
#include "tracking/dense/accumulation/DepthFrameAccumulator.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The fused depth at successive halvings: level 0 is the fused image itself, each further level
// keeps the top-left sample of every 2×2 block (no depth is invented), intrinsics rescaled.
struct KeyImagePyramid {
    std::vector<DepthImage> levels;

    // A deep copy (depth images are not copyable).
    KeyImagePyramid copy() const;
};

// What a model holds, copied out of it.
struct DenseKeyframeData {
    DepthImage depth;      // fused depth, millimetres (NaN where nothing), canvas intrinsics
    FloatImage weights;    // per-pixel fusion weight (NaN where nothing was fused)
    FloatImage counts;     // per-pixel number of fused samples (empty when not counted)
    Pose3f pose;           // camera to world of the run's first frame, metres
    float meanDepth;       // millimetres over every fused sample; NaN when not tracked
    int32_t frameCount = 0;
    double timestamp;      // seconds: the time of the run's first frame
    bool visibleCamera = false; // the key images refer to the visible camera, not the infrared
    bool registered = false;    // the depth is registered to its reference camera

    DenseKeyframeData();
    DenseKeyframeData(DenseKeyframeData&&) = default;
    DenseKeyframeData& operator=(DenseKeyframeData&&) = default;
};

// The full keyframe record of a model's data: a depth frame payload holding a copy of the fused
// depth with its metadata, as the mapping integrates any other depth frame.
std::unique_ptr<DepthFrameData> convertToDepthFrame(const DenseKeyframeData& data);

struct DenseKeyframeModelSettings {
    DepthAccumulatorSettings accumulator;
    bool visibleCamera = false; // the key images refer to the visible camera
    int32_t pyramidLevels = 4;  // levels of the key image pyramid (at least 1)
};

class DenseKeyframeModel
{
public:
    explicit DenseKeyframeModel(const DenseKeyframeModelSettings& settings = DenseKeyframeModelSettings());

    // Starts a run from frame seen from pose (camera to world, metres). Only what lies inside
    // bounds' first box is fused (null: everything); with trackMeanDepth the model keeps the mean
    // depth of what it fuses. The model becomes active with one frame.
    void start(DepthFrameData& frame, const Pose3f& pose,
               std::shared_ptr<const DepthRoiBoxes> bounds, bool trackMeanDepth);
    // Fuses a further frame of the run (does nothing on an inactive model).
    void update(DepthFrameData& frame, const Pose3f& pose);
    // Inactive, no frames, pose and mean depth NaN.
    void reset();

    // Whether the viewing direction of framePose has turned away from modelPose's by more than
    // angleDegrees; with headingOnly the directions are compared in the horizontal plane (where
    // both are defined). distance is accepted for callers that pass one: translation plays no
    // part in the test.
    static bool motionExceeds(const Pose3f& modelPose, const Pose3f& framePose, float angleDegrees,
                              float distance, bool headingOnly);

    // A copy of what the model holds.
    DenseKeyframeData extract() const;
    // The key image pyramid of the fused depth (rebuilt when frames were fused since last asked).
    const KeyImagePyramid& keyImagePyramid();

    bool active() const { return m_active; }
    int32_t frameCount() const { return m_active ? m_accumulator.frameCount() : 0; }
    // Camera to world of the run's first frame; NaN when inactive.
    const Pose3f& pose() const { return m_pose; }
    // Millimetres; NaN when inactive or not tracked.
    float meanDepth() const;
    // Seconds: the time of the run's first frame; NaN when inactive.
    double timestamp() const;
    // Per pixel of the canvas: fused depth (millimetres) and weight; NaN where nothing.
    const DepthImage& depth() const { return m_accumulator.accumulatedDepth(); }

    std::mutex& mutex() { return m_mutex; }

private:
    DenseKeyframeModelSettings m_settings;
    DepthFrameAccumulator m_accumulator;
    Pose3f m_pose;
    bool m_active = false;
    bool m_trackMeanDepth = false;
    KeyImagePyramid m_pyramid;
    // Frames fused into m_pyramid's run; -1 when it must be rebuilt.
    int32_t m_pyramidFrames = -1;
    std::mutex m_mutex;
};
