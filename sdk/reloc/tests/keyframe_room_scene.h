#pragma once

// The keyframe index's synthetic sequence: a camera at the room's orbit eye (0, 0.2, −1) panning
// about its own vertical axis from 1 rad left of the sphere to the right, 0.1 rad every 0.1 s, as
// the replay tracker's ground truth; each frame rendered from the room (fixed light, so that a
// surface looks the same from every view) as a capture frame set with a luma colour frame and a
// depth frame registered to it (camera kind 0). The replay tracker reports its depth camera as the
// colour camera (identity frame transforms), as a tracker of registered depth does.

#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/session/SynchronizedFrameSet.h"
#include "kvtest/ImuFixture.h"
#include "kvtest/RoomFrames.h"
#include "kvtest/SyntheticRecording.h"
#include "kvtrack/ReplayTracker.h"

#include <Eigen/Geometry>

#include <cmath>
#include <memory>
#include <vector>

namespace keyframetest {

constexpr double kStartTime = 100.0;    // seconds
constexpr double kFrameInterval = 0.1;  // seconds
constexpr double kPanRate = 1.0;        // rad/s: 0.1 rad a frame
constexpr double kFirstPanAngle = -1.0; // rad, about the camera's y axis
constexpr int kCollectedFrames = 20;

inline double frameTime(double index) { return kStartTime + index * kFrameInterval; }

inline const kvtest::ImuFixture& roomPanFixture()
{
    static const kvtest::ImuFixture fixture = [] {
        kvtest::ImuFixtureSettings s;
        s.startTime = kStartTime;
        s.duration = 4.0;
        const Pose3f look = kvtest::roomOrbitPose(0.0);
        Eigen::Matrix3d rotation;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                rotation(r, c) = look.r(r, c);
        const Eigen::Quaterniond start(rotation * Eigen::AngleAxisd(kFirstPanAngle, Eigen::Vector3d::UnitY()));
        s.initialOrientation[0] = start.x();
        s.initialOrientation[1] = start.y();
        s.initialOrientation[2] = start.z();
        s.initialOrientation[3] = start.w();
        s.axis[0] = 0.0;
        s.axis[1] = 1.0;
        s.axis[2] = 0.0;
        s.spinRate = kPanRate;
        for (int i = 0; i < 3; ++i)
            s.initialPosition[i] = look.m[9 + i];
        return kvtest::ImuFixture(s);
    }();
    return fixture;
}

// The replay tracker whose last frame state is its last tracked truth pose (sensor 0) with the
// colour camera at the depth camera, and which keeps the pose samples handed to it.
class RoomTracker : public kvtest::ReplayTracker
{
public:
    explicit RoomTracker(kvtest::ReplayScript script) : ReplayTracker(roomPanFixture(), std::move(script)) {}

    void lastFrameState(bv::ReferencedPose& state, double* timestamp) override
    {
        state = bv::ReferencedPose();
        if (!std::isnan(lastTrackedTime())) {
            state.pose = truthAt(lastTrackedTime());
            state.frameId = 0;
            state.frameTransform1 = Pose3f::identity();
            state.frameTransform2 = Pose3f::identity();
        }
        if (timestamp)
            *timestamp = lastTrackedTime();
    }

    void applyPoseSample(const bv::ReferencedPose& sample, double time) override
    {
        applied.push_back({sample, time});
        ReplayTracker::applyPoseSample(sample, time);
    }

    struct AppliedSample {
        bv::ReferencedPose sample;
        double time;
    };
    std::vector<AppliedSample> applied;
};

// A script: good tracking (status 4, quality 1) for the first `goodFrames` track calls, then lost
// (status 1, the frames failing) for `lostFrames`.
inline kvtest::ReplayScript goodThenLost(int goodFrames, int lostFrames)
{
    kvtest::ReplayScript script;
    script.statuses.assign(size_t(goodFrames), 4);
    script.statuses.insert(script.statuses.end(), size_t(lostFrames), 1);
    for (int i = 0; i < lostFrames; ++i)
        script.failingFrames.insert(uint64_t(goodFrames + i + 1));
    script.details.statusValue = 1.0f;
    return script;
}

struct RoomFrameSet {
    KV::SynchronizedFrameSet set;
    std::shared_ptr<ColorFrameData> colour;
    std::shared_ptr<DepthFrameData> depth;
    Pose3f truth;
    double time = 0.0;
};

inline RoomFrameSet roomFrameSetAt(double time, const Pose3f& cameraToWorld)
{
    kvtest::RoomFrameOptions options;
    options.headlight = false;
    kvtest::RoomRgbdFrame rendered;
    kvtest::renderRoomFrame(rendered, cameraToWorld, options);
    RoomFrameSet out;
    out.truth = cameraToWorld;
    out.time = time;
    const KV::Intrinsics k = kvtest::roomCameraIntrinsics();
    out.depth = kvtest::millimetreDepthPayload(k, time, rendered.depth.row(0));
    const float atColour[7] = {0, 0, 0, 0, 0, 0, 1};
    out.depth->metadata.setReference(0, atColour, true);
    out.depth->metadata.depthSource = kDepthSourcePlain;
    out.depth->metadata.recordedExposureDuration = 0.0; // exposed at its time
    out.colour = ColorFrameData::create();
    out.colour->allocatePlanes(k.width, k.height);
    CameraImage& luma = *out.colour->sharedImage();
    for (int32_t y = 0; y < k.height; ++y)
        std::memcpy(luma.pixels.data() + y * luma.stride, rendered.intensity.pixels.data() + y * rendered.intensity.stride,
                    size_t(k.width));
    ImageMetadata metadata;
    metadata.intrinsics = k;
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    metadata.timestamp = time;
    out.colour->setMetadata(metadata);
    out.set.colorFrame = std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(out.colour));
    out.set.depthFrame = std::make_shared<KV::DepthFrame>(new KV::DepthFrame::That(out.depth));
    return out;
}

// The frame of the sequence at a (possibly fractional) frame index, on the tracker's truth.
inline RoomFrameSet roomFrameSet(const kvtest::ReplayTracker& tracker, double index)
{
    const double time = frameTime(index);
    return roomFrameSetAt(time, tracker.truthAt(time));
}

inline bv::TrackerInputSample sampleOf(const RoomFrameSet& frames)
{
    bv::TrackerInputSample sample;
    sample.colourFrame = frames.colour;
    sample.depthFrame = frames.depth;
    return sample;
}

// Gravity as the back end hands it over: any direction (the room's down in the camera frame is
// not needed for the uniform keypoint angle).
inline BVVector3<float> cameraGravity() { return {0.0f, 1.0f, 0.0f}; }

// A relocalised pose this close to the truth counts as good; one reported valid this far off as
// wrong.
constexpr double kGoodTranslation = 0.05; // metres
constexpr double kGoodRotation = 5.0;     // degrees
constexpr double kWrongTranslation = 0.10;
constexpr double kWrongRotation = 10.0;

// Translation (metres) and rotation (degrees) between two poses.
inline double translationError(const Pose3f& a, const Pose3f& b)
{
    const double dx = a.m[9] - b.m[9], dy = a.m[10] - b.m[10], dz = a.m[11] - b.m[11];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

inline double rotationErrorDegrees(const Pose3f& a, const Pose3f& b)
{
    const Pose3f d = a.inversed() * b;
    const double trace = double(d.r(0, 0)) + d.r(1, 1) + d.r(2, 2);
    return std::acos(std::max(-1.0, std::min(1.0, (trace - 1.0) / 2.0))) * 180.0 / M_PI;
}

} // namespace keyframetest
