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

inline std::shared_ptr<Frame> makeFrame(const FrameId& id, double t, const Pose3d& pose)
{
    auto frame = std::make_shared<Frame>();
    frame->id = id;
    setFrameTime(*frame, t);
    frame->setPose(pose);
    return frame;
}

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
    Segment(const SegmentPlan& plan, IMUData samples)
    {
        const int lastKeyframe = (plan.keyframes - 1) * plan.framesPerKeyframe;
        const int lastFrame = lastKeyframe + plan.framesAfterLastKeyframe;
        std::vector<TimedPose> sinceKeyframe;
        int previous = -1;
        for (int f = 0; f <= lastFrame; ++f) {
            const double t = timeOf(f, plan);
            frameTimes.push_back(t);
            const FrameId id{plan.key, static_cast<uint64_t>(f)};
            const Pose3d pose = plan.trackedPose(f);
            if (f % plan.framesPerKeyframe != 0 || f > lastKeyframe) {
                sinceKeyframe.push_back(TimedPose{pose.toFloat(), t});
                if (f > lastKeyframe)
                    recent.insert(recent.begin(), makeFrame(id, t, pose));
                continue;
            }
            map.insert(makeFrame(id, t, pose));
            if (previous < 0) {
                chain.start(id);
                samples.eraseBefore(t - 0.1);
            } else {
                const double previousTime = timeOf(previous, plan);
                auto interval = std::make_shared<ImuInterval>(
                    FrameId{plan.key, static_cast<uint64_t>(previous)}, id, previousTime, t);
                interval->fillSamples(samples, chain.intervals().empty(), plan.retentionLimit);
                const Pose3f inverse = plan.trackedPose(previous).inversed().toFloat();
                std::vector<TimedPose> candidates;
                for (const TimedPose& world : sinceKeyframe)
                    candidates.push_back(TimedPose{inverse * world.pose, world.timestamp});
                interval->takePoses(candidates);
                chain.append(interval);
                samples.eraseBefore(previousTime);
            }
            sinceKeyframe.clear();
            previous = f;
        }
    }
};

} // namespace imutest
