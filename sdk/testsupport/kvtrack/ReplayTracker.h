#pragma once

// A tracker for tests of everything built on the tracker base: it "tracks" a frame by looking up
// the camera pose an IMU fixture's ground truth gives at the frame's time (handing it to its motion
// model and, once configured for inertial input, its pose history), and follows a script of
// failures, statuses and status details. It counts what it was handed, so that composite trackers
// can be checked for who tracked and who was fed. Frames for it come from replayDepthFrame and
// replayMultiCameraFrame.

#include "kvtest/ImuFixture.h"
#include "tracking/tracker/Tracker.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class DepthFrameData;

namespace kvtest {

struct ReplayScript {
    std::string name = "replay";   // prefix of the metric it writes
    std::set<uint64_t> failingFrames; // frame numbers (from 1, over all track calls) that fail
    // The status set after frame n is statuses[n − 1] (the last entry repeats); empty: 4 after a
    // tracked frame, -1 after a failed one.
    std::vector<int32_t> statuses;
    bv::TrackerStatusDetails details; // set with every status
    bool capabilityC = false;
    Pose3d cameraToImu = Pose3d::identity();
};

class ReplayTracker : public bv::Tracker
{
public:
    ReplayTracker(const ImuFixture& fixture, ReplayScript script);

    bool trackDepthFrame(DepthFrameData& depth, std::shared_ptr<CameraImage> colourImage,
                         Pose3f& pose) override;
    bool trackMultiCamera(const bv::MultiCameraColorFrame& frames, Pose3f& pose) override;
    void feedFramesWithPose(const DepthFrameData* depthPayload,
                            const std::shared_ptr<ColorFrameData>& colourFrame,
                            const Pose3f& pose) override;
    void feedMultiCameraWithPose(const bv::MultiCameraColorFrame& frames,
                                 const Pose3f& pose) override;
    bool capabilityFlagC() override { return m_script.capabilityC; }
    // Appends its frame count to the series "<name>.frames".
    void clearMetrics(MetricsRegistry* registry) override;

    // The pose the fixture's truth gives at time.
    Pose3f truthAt(double time) const;

    uint64_t trackCalls() const { return m_trackCalls; }
    uint64_t frameFeeds() const { return m_frameFeeds; }
    uint64_t multiCameraFeeds() const { return m_multiCameraFeeds; }
    uint64_t multiCameraTracks() const { return m_multiCameraTracks; }
    const Pose3f& lastFedPose() const { return m_lastFedPose; }
    double lastTrackedTime() const { return m_lastTrackedTime; }

private:
    bool trackAt(double time, Pose3f& pose);

    const ImuFixture& m_fixture;
    ReplayScript m_script;
    uint64_t m_trackCalls = 0;
    uint64_t m_frameFeeds = 0;
    uint64_t m_multiCameraFeeds = 0;
    uint64_t m_multiCameraTracks = 0;
    Pose3f m_lastFedPose;
    double m_lastTrackedTime = NAN;
};

// A device turning at 0.4 rad/s about its z axis while moving at 0.2 m/s along x, from 100 s for
// 2 s: the trajectory the tracker tests replay.
const ImuFixture& movingFixture();

// A small depth frame (8 × 6) whose exposure is centred at time.
std::unique_ptr<DepthFrameData> replayDepthFrame(double time);
// A colour payload of width × height at time (instant exposure) with the camera's rig pose.
std::shared_ptr<ColorFrameData> replayColourFrame(double time, int32_t width, int32_t height,
                                                  const float cameraPose[7] = nullptr);
// A multi-camera frame of `cameras` cameras at time; camera i sits at x = 0.1·i in the rig.
// zeroWidthCamera (when in range) gets an empty image.
std::shared_ptr<bv::MultiCameraColorFrame> replayMultiCameraFrame(double time, int32_t cameras,
                                                                  int32_t zeroWidthCamera = -1);

} // namespace kvtest
