/*
 * Builds a segment by walking its frames once in time order: frame 0 opens the chain, each later
 * keyframe closes an interval against the one before, and the frames in between are collected as
 * poses until then. The constructor's own samples shrink as intervals close, so the order of
 * filling, appending and erasing matters. makeFrame supplies the frames for both the map and the
 * recent list.
 */
#include "imu_segment_builder.h"

// The bodies of the fixture in imu_segment_builder.h, compiled once. Each definition names its
// namespace, so that the files sharing a unity batch with this one meet no file-level names of it.

std::shared_ptr<bv::slam::Frame> imutest::makeFrame(const FrameId& id, double t, const Pose3d& pose)
{
    auto frame = std::make_shared<Frame>();
    frame->id = id;
    setFrameTime(*frame, t);
    frame->setPose(pose);
    return frame;
}

imutest::Segment::Segment(const SegmentPlan& plan, IMUData samples)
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
        // The second test keeps trailing frames out of the map even at a multiple of the spacing:
        // by default, frame 45 after last keyframe 30 stays recent.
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
            // Must precede append: the still empty chain marks the first interval.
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

