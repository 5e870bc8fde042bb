/*
 * Answers tracking calls with the fixture's true camera pose at the frame's mid-exposure time,
 * without looking at any pixels. The depth and multi-camera entry points each reduce their input
 * to a time and hand it to trackAt(), which applies the script's failures and statuses and updates
 * the tracker's state on success. The feed methods only count and remember what they were given.
 * The free functions at the end build a shared moving fixture and tiny frames to drive all this.
 */
#include "kvtrack/ReplayTracker.h"

#include "base/metrics/MetricsRegistry.h"
#include "base/threads/CriticalSection.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/history/PoseHistory.h"

#include <algorithm>

namespace kvtest {

ReplayTracker::ReplayTracker(const ImuFixture& fixture, ReplayScript script)
    : bv::Tracker(nullptr, nullptr, nullptr), m_fixture(fixture), m_script(std::move(script))
{
}

Pose3f ReplayTracker::truthAt(double time) const
{
    return m_fixture.cameraPoseAt(time, m_script.cameraToImu).toFloat();
}

bool ReplayTracker::trackAt(double time, Pose3f& pose)
{
    // Counted before use and on failing calls too, so the script numbers frames from 1 across both
    // entry points.
    const uint64_t frame = ++m_trackCalls;
    const bool ok = !std::isnan(time) && m_script.failingFrames.count(frame) == 0;
    // A failed call still overwrites the caller's pose, with a default one.
    pose = ok ? truthAt(time) : Pose3f();
    int32_t status = ok ? 4 : -1;
    // A scripted status replaces the default without changing the return value, and the last one
    // repeats once the list runs out: with two entries, frame 5 reads index min(5, 2) − 1 = 1.
    if (!m_script.statuses.empty())
        status = m_script.statuses[std::min<size_t>(frame, m_script.statuses.size()) - 1];
    m_lastStatusCode = status;
    m_lastStatusDetails = m_script.details;
    // A failed frame skips all of this, so the motion model, history and last pose keep the latest
    // success.
    if (ok) {
        bv::ReferencedPose state;
        state.pose = pose;
        state.frameId = 0;
        m_motionModel.updateWithTrackedState(state, time);
        if (m_poseHistory)
            m_poseHistory->addSampleF(state, time, 2);
        m_lastTrackedTime = time;
        // Outer before inner: code that takes both locks in the opposite order could deadlock with
        // this.
        bv::CriticalSectionLock outer(*m_outerLock);
        bv::CriticalSectionLock inner(*m_innerLock);
        m_lastPose = pose;
    }
    return ok;
}

bool ReplayTracker::trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> colourImage,
                                    Pose3f& pose)
{
    // Stays NaN when neither image supplies a time, which trackAt() turns into a failure. Depth
    // wins when both are present.
    double time = NAN;
    if (depth.metadata.intrinsics.width > 0)
        time = depth.metadata.computeExposureTiming().midExposure;
    else if (colourImage)
        time = computeColorFrameTiming(colourImage->metadata).midExposure;
    return trackAt(time, pose);
}

bool ReplayTracker::trackMultiCamera(const bv::MultiCameraColorFrame& frames, Pose3f& pose)
{
    ++m_multiCameraTracks;
    double time = NAN;
    if (frames.cameraCount() > 0)
        time = computeColorFrameTiming(frames.currentCameraImage()->metadata).midExposure;
    return trackAt(time, pose);
}

void ReplayTracker::feedFramesWithPose(const DepthFrameData*, const std::shared_ptr<ColorFrameData>&,
                                       const Pose3f& pose)
{
    ++m_frameFeeds;
    m_lastFedPose = pose;
}

void ReplayTracker::feedMultiCameraWithPose(const bv::MultiCameraColorFrame&, const Pose3f& pose)
{
    ++m_multiCameraFeeds;
    m_lastFedPose = pose;
}

// Appends the running total of track calls without resetting it: calls made after 3 and then 5
// tracks append 3 and 5. A null registry is ignored.
void ReplayTracker::clearMetrics(MetricsRegistry* registry)
{
    if (registry)
        registry->doubleSeries(m_script.name + ".frames").push_back(static_cast<double>(m_trackCalls));
}

const ImuFixture& movingFixture()
{
    // Built on first use and kept until the program ends, so the returned reference stays valid
    // for the trackers that use it.
    static const ImuFixture fixture = [] {
        ImuFixtureSettings settings;
        settings.spinRate = 0.4;
        settings.velocity[0] = 0.2;
        return ImuFixture(settings);
    }();
    return fixture;
}

// Fills in metadata only; the positive width is what makes trackDepthFrame() take its time from
// this frame.
std::unique_ptr<DepthFrameData> replayDepthFrame(double time)
{
    KV::Intrinsics intrinsics{};
    intrinsics.width = 8;
    intrinsics.height = 6;
    intrinsics.fx = intrinsics.fy = 6.0f;
    intrinsics.cx = 4.0f;
    intrinsics.cy = 3.0f;
    auto frame = std::make_unique<DepthFrameData>();
    frame->metadata = DepthImageMetadata::forIntrinsics(intrinsics, time);
    frame->metadata.recordedTimestamp = time;
    frame->metadata.recordedExposureDuration = 0.0;
    return frame;
}

std::shared_ptr<ColorFrameData> replayColourFrame(double time, int32_t width, int32_t height,
                                                  const float cameraPose[7])
{
    auto colour = ColorFrameData::create();
    ImageMetadata metadata;
    metadata.timestamp = time;
    metadata.cameraKind = 0;
    metadata.instantExposure = 1;
    metadata.intrinsics.width = width;
    metadata.intrinsics.height = height;
    // A null pose keeps the metadata's default; otherwise seven floats are read.
    if (cameraPose)
        std::copy(cameraPose, cameraPose + 7, metadata.cameraPose);
    colour->allocatePlanes(width, height);
    colour->setMetadata(metadata);
    return colour;
}

std::shared_ptr<bv::MultiCameraColorFrame> replayMultiCameraFrame(double time, int32_t cameras,
                                                                  int32_t zeroWidthCamera)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    for (int32_t i = 0; i < cameras; ++i) {
        const float pose[7] = {0.1f * static_cast<float>(i), 0, 0, 0, 0, 0, 1};
        // An index outside the range, such as -1, leaves every camera 8 wide.
        frame->addCamera(replayColourFrame(time, i == zeroWidthCamera ? 0 : 8, 6, pose));
    }
    return frame;
}

} // namespace kvtest
