/*
 * Replaces the pose of a frame or camera record with the one the World's history gives for its
 * image time, then triangulates its stereo keypoints. Both overloads look the pose up through
 * historyPoseAt, and triangulation follows whether or not a pose was found, so the result reports
 * only the lookup.
 */
#include "slam/world/FramePoseFromHistory.h"

#include "slam/records/Frame.h"
#include "slam/records/ImuChainMotion.h"
#include "slam/world/StereoKeypointDepths.h"
#include "slam/world/World.h"

#include "frames/color/ColorFrameTiming.h"
#include "tracking/history/PoseHistory.h"

#include <cmath>

namespace bv {
namespace slam {

namespace frame_pose_from_history {

// The history's camera pose at time; false when it has none there.
bool historyPoseAt(const World& world, double time, Pose3d& pose)
{
    if (!world.poseHistory || std::isnan(time))
        return false;
    PoseQueryStatus status;
    const PoseSample sample = world.poseHistory->fullSampleAt(
        time, kHistoryRotationMode, kHistoryTranslationMode, 0, &status);
    // Rotation and translation must both have a nonzero quality: a sample with only one of them
    // usable counts as no pose. The output is written only after this test.
    if (status.rotationQuality == 0 || status.translationQuality == 0 || sample.pose.hasNaN())
        return false;
    pose = sample.pose;
    return true;
}

} // namespace frame_pose_from_history

bool predictFramePoseFromHistory(const SparseConfig& config, World& world, Frame& frame)
{
    Pose3d pose;
    const bool found = frame_pose_from_history::historyPoseAt(world, frameTimestamp(frame), pose);
    if (found)
        frame.setPose(pose);
    triangulateStereoFrame(config, frame);
    return found;
}

bool predictFramePoseFromHistory(const SparseConfig& config, World& world,
                                 FrameImageData& record)
{
    Pose3d pose;
    const bool found = frame_pose_from_history::historyPoseAt(
        world, computeColorFrameTiming(record.primaryMetadata).midExposure, pose);
    // Both directions are set together so that the inverse always matches the new camera pose.
    if (found) {
        record.cameraPose = pose;
        record.inverseCameraPose = pose.inversed();
    }
    triangulateStereoFrame(config, record);
    return found;
}

} // namespace slam
} // namespace bv
