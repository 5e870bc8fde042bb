#pragma once

// A tracking segment built the World's way for the IMU chain tests: frames at a fixed rate with a
// keyframe every n frames; each keyframe is put into the map and, from the second on, closes an
// interval filled from the pending samples that takes the frames since the previous keyframe as
// relative poses. The frames after the last keyframe stay as the recent frames, newest first.

#include "slam/records/ImuChainMotion.h"
#include "slam/records/ImuInterval.h"
#include "slam/records/Map.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

namespace imutest {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::TimedPose;

// Image timing kind whose mid-exposure time is the image timestamp itself.
constexpr uint8_t kInstantTimingKind = 4;

inline void setFrameTime(Frame& frame, double t)
{
    frame.primaryMetadata.cameraKind = kInstantTimingKind;
    frame.primaryMetadata.timestamp = t;
}

std::shared_ptr<Frame> makeFrame(const FrameId& id, double t, const Pose3d& pose);

struct SegmentPlan {
    uint64_t key = 3;
    double startTime = 50.0;
    double frameRate = 30.0;
    int framesPerKeyframe = 15;
    int keyframes = 3;
    int framesAfterLastKeyframe = 0;
    double retentionLimit = std::numeric_limits<double>::quiet_NaN();
    // The pose the tracker gave frame f.
    std::function<Pose3d(int)> trackedPose;
};

struct Segment {
    bv::slam::Map map;
    ImuIntervalChain chain;
    bv::slam::RecentFrames recent; // newest first
    std::vector<double> frameTimes;

    static double timeOf(int f, const SegmentPlan& plan)
    {
        return plan.startTime + f / plan.frameRate;
    }

    // samples: every IMU sample of the segment (moved into the intervals as they close).
    Segment(const SegmentPlan& plan, IMUData samples);
};

} // namespace imutest
