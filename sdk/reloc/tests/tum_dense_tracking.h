#pragma once

// The landed dense depth tracker run over a recorded TUM stretch, as the dense tracker facade
// sets it up, in lock-step: the frames it tracked with their poses and ground truths.

#include "frames/depth/DepthFrameData.h"
#include "frames/images/CameraImage.h"
#include "kvtest/TumStretch.h"
#include "tracking/dense/depthtracker/DenseDepthTracker.h"

#include <memory>
#include <vector>

namespace kvtum {

struct TrackedFrame {
    size_t index = 0;
    Pose3f tracked;
    Pose3f truth;
};

// The settings the dense tracker facade gives a fresh tracker: no motion or IMU prediction,
// synchronous intake, reset.
inline void setUpAsFacade(bv::DenseDepthTracker& tracker)
{
    tracker.setOptionFlagD(true);
    tracker.setOptionModeB(0);
    tracker.configure(false, false, 0, true, false);
    tracker.requestReset();
    tracker.setSynchronousImuIntake(true);
}

// A fresh tracker set up so.
inline std::unique_ptr<bv::DenseDepthTracker> lockStepDenseTracker()
{
    auto tracker = std::make_unique<bv::DenseDepthTracker>(nullptr, nullptr, bv::DenseDepthTrackerConfig());
    setUpAsFacade(*tracker);
    return tracker;
}

inline std::vector<TrackedFrame> trackStretch(const kvtest::TumStretch& stretch)
{
    bv::DenseDepthTracker tracker(nullptr, nullptr, bv::DenseDepthTrackerConfig());
    setUpAsFacade(tracker);
    std::vector<TrackedFrame> frames;
    for (size_t i = 0; i < stretch.size(); ++i) {
        DepthFrameData depth;
        auto intensity = std::make_shared<CameraImage>();
        TrackedFrame frame;
        frame.index = i;
        if (!stretch.loadTrackingFrame(i, depth, *intensity) ||
            !stretch.groundTruthPose(stretch.frame(i).depthTime, frame.truth))
            continue;
        if (tracker.trackDepthFrame(depth, intensity, frame.tracked))
            frames.push_back(frame);
    }
    return frames;
}

} // namespace kvtum
