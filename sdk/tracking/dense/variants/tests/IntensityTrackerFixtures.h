#pragma once

// The live intensity tracker's test set-up: the textured room and its orbit from the dense depth
// tracker's fixtures, the room's recorded keyframes as the engine hands them over, reference and
// live keyframes of room frames, and the tracker made as the engine makes it.

#include "../../tests/DepthTrackerFixtures.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/dense/variants/intensity/LiveIntensityTracker.h"
#include "tracking/tracker/RelocalizationKeyframes.h"

#include <memory>
#include <vector>

namespace intensitytest {

using trackertest::kFrameInterval;
using trackertest::kStartTime;
using trackertest::TrackerFrame;

constexpr double kOrbitStepDegrees = 0.4;
constexpr int32_t kLevels = 3;

// A recorded keyframe from a frame's depth and intensity (both poses the same camera).
inline bv::RelocalizationKeyframe recordedKeyframeOf(const DepthFrameData& depth, const CameraImage& intensity,
                                                     const Pose3f& cameraToWorld)
{
    bv::RelocalizationKeyframe record;
    record.depth = std::make_shared<DepthFrameData>();
    record.depth->copyFrom(depth);
    record.colour = std::make_shared<ColorFrameData>();
    record.colour->allocatePlanes(intensity.width, intensity.height);
    record.colour->setMetadata(intensity.metadata);
    CameraImage& luma = record.colour->planes->luma;
    for (int32_t y = 0; y < intensity.height; ++y)
        std::copy(intensity.pixels.data() + size_t(y) * size_t(intensity.stride),
                  intensity.pixels.data() + size_t(y) * size_t(intensity.stride) + size_t(intensity.width),
                  luma.pixels.data() + size_t(y) * size_t(luma.stride));
    record.pose = cameraToWorld;
    record.secondPose = cameraToWorld;
    return record;
}

// A recorded keyframe of the room at cameraToWorld.
inline bv::RelocalizationKeyframe recordedKeyframe(const Pose3f& cameraToWorld, double time,
                                                   const KV::Intrinsics& camera = trackertest::smallCamera())
{
    TrackerFrame frame;
    trackertest::makeFrame(frame, cameraToWorld, time, false, camera);
    return recordedKeyframeOf(frame.depth, *frame.intensity, cameraToWorld);
}

// Keyframes of the orbit every `spacing` frames over `frames` frames, recorded before the run.
inline std::shared_ptr<bv::RelocalizationKeyframeSet> orbitKeyframes(int32_t frames, int32_t spacing)
{
    auto set = std::make_shared<bv::RelocalizationKeyframeSet>();
    for (int32_t i = 0; i < frames; i += spacing)
        set->frames.push_back(recordedKeyframe(trackertest::orbitPose(i, kOrbitStepDegrees), 1.0 + 0.1 * i));
    return set;
}

struct TrackerSetup {
    int32_t trackingMode = 1;
    bool asynchronous = true;
    bool waitForReference = true; // lock-step
    int32_t qualityMode = 0;
};

// The tracker as the engine makes it: modes, flags, no inertial input.
inline std::unique_ptr<bv::LiveIntensityTracker> makeTracker(trackertest::RoomScene& scene, const TrackerSetup& setup,
                                                             const bv::LiveIntensityTrackerConfig& config =
                                                                 bv::LiveIntensityTrackerConfig())
{
    auto tracker = std::make_unique<bv::LiveIntensityTracker>(&scene.mesh, scene.renderer.get(), config);
    tracker->configure(false, false, 0, true, false);
    tracker->setOptionModeB(setup.trackingMode);
    tracker->setOptionModeA(setup.qualityMode);
    tracker->setOptionFlagD(setup.asynchronous);
    tracker->setSynchronousImuIntake(setup.waitForReference);
    return tracker;
}

// A start pose for the next frame (kind 1: the pose itself).
inline bv::ReferencedPose poseSample(const Pose3f& pose, int32_t kind = 1)
{
    bv::ReferencedPose sample;
    sample.pose = pose;
    sample.frameId = kind;
    return sample;
}

// A keyframe of a room frame: the photometric part built with depth, and the dense tracking
// frame of the depth prepared as a reference when withDepthFrame.
inline std::shared_ptr<bv::TrackingKeyframe> roomKeyframe(const TrackerFrame& frame, bool withDepth,
                                                          bool withDepthFrame)
{
    auto keyframe = std::make_shared<bv::TrackingKeyframe>();
    const DepthImage noDepth;
    const DepthImage& depth = withDepth ? frame.depth.millimeterImage : noDepth;
    keyframe->setFrame(PhotometricKeyframeOptions(), depth, frame.intensity, kLevels, Pose3f());
    keyframe->timestamp = frame.time;
    keyframe->build();
    if (withDepthFrame) {
        keyframe->depthFrame.build(DepthImage(), frame.depth.millimeterImage, frame.depth.millimeterImage, kLevels);
        keyframe->depthFrame.prepareLevels(0.2f, 3000, true);
    }
    return keyframe;
}

// A live keyframe: the intensity pyramid alone.
inline std::shared_ptr<bv::TrackingKeyframe> liveKeyframe(const TrackerFrame& frame)
{
    auto keyframe = std::make_shared<bv::TrackingKeyframe>();
    DepthImage blank;
    blank.copyFrom(frame.depth.millimeterImage);
    for (int32_t y = 0; y < blank.height; ++y)
        std::fill(blank.row(y), blank.row(y) + blank.width, NAN);
    keyframe->setFrame(PhotometricKeyframeOptions(), blank, frame.intensity, kLevels, Pose3f());
    keyframe->timestamp = frame.time;
    keyframe->buildIntensityPyramid();
    return keyframe;
}

} // namespace intensitytest
