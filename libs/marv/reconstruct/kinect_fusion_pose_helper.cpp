/*
 * Converts poses between the world and volume conventions by multiplying fixed transforms.
 * update() derives these from initialCameraPose and volumePose, so it has to run again after
 * either changes. In the products, applyPoseBefore puts its argument on the left and
 * applyPoseAfter on the right.
 */
#include "kinect_fusion_pose_helper.h"

namespace marv {

KinectFusionPoseHelper::KinectFusionPoseHelper()
{
    update();
}

void KinectFusionPoseHelper::update()
{
    flip = ntk::Pose3D();
    flip.preRotateHalfTurnAroundX();
    flipInverse = flip.inverted();

    ntk::Pose3D start;
    start.applyPoseBefore(flipInverse);
    start.applyPoseBefore(initialCameraPose.inverted());
    start.applyPoseBefore(volumePose);
    trackerStartMatrix = start.cameraTransformMatFloat();

    // Inverts the stored float matrix and not start itself, so that it matches the rounded values
    // in trackerStartMatrix.
    trackerStartInverse = ntk::Pose3D();
    trackerStartInverse.setCameraTransformFromMat(trackerStartMatrix);
    trackerStartInverse.invert();
}

ntk::Pose3D KinectFusionPoseHelper::toVolumePose(const ntk::Pose3D& worldPose) const
{
    // Builds H⁻¹·P·C⁻¹·H·(V·C⁻¹·H)⁻¹. C cancels, leaving H⁻¹·P·V⁻¹, whose inverse is V·P⁻¹·H. With
    // P, V and C all identity the result is H.
    ntk::Pose3D q;
    q.applyPoseAfter(flipInverse);
    q.applyPoseAfter(worldPose);
    q.applyPoseAfter(initialCameraPose.inverted());
    q.applyPoseAfter(flip);
    q.applyPoseAfter(trackerStartInverse);
    q.invert();

    cv::Mat transform = q.cameraTransformMatFloat();
    // Restores the exact bottom row 0 0 0 1, which rounding in the inversions may have disturbed.
    transform.at<float>(3, 0) = 0;
    transform.at<float>(3, 1) = 0;
    transform.at<float>(3, 2) = 0;
    transform.at<float>(3, 3) = 1;
    ntk::Pose3D result;
    result.setCameraTransformFromMat(transform);
    result.setCameraParameters(worldPose.focalX(), worldPose.focalY(), worldPose.imageCenterX(),
                               worldPose.imageCenterY(), false);
    return result;
}

ntk::Pose3D KinectFusionPoseHelper::toWorldPose(const ntk::Pose3D& trackerPose) const
{
    ntk::Pose3D x;
    x.setCameraTransform(trackerPose);
    x.invert();
    // With S the tracker's start, H·Q⁻¹·S·H⁻¹·C reduces to H·Q⁻¹·V, as C cancels again.
    ntk::Pose3D result;
    result.applyPoseAfter(flip);
    result.applyPoseAfter(x);
    result.applyPoseAfter(trackerStartInverse.inverted());
    result.applyPoseAfter(flipInverse);
    result.applyPoseAfter(initialCameraPose);
    return result;
}

ntk::Pose3D KinectFusionPoseHelper::cameraToVolume(const ntk::Pose3D& worldPose) const
{
    ntk::Pose3D pose = toVolumePose(worldPose);
    // Two half turns make the identity, so this removes the trailing H of toVolumePose.
    pose.postRotateHalfTurnAroundX();
    return pose;
}

ntk::Pose3D KinectFusionPoseHelper::volumeToCamera(const ntk::Pose3D& worldPose) const
{
    return cameraToVolume(worldPose).inverted();
}

ntk::Pose3D KinectFusionPoseHelper::volumeToWorld(const ntk::Pose3D& worldPose) const
{
    ntk::Pose3D pose = volumeToCamera(worldPose);
    // P⁻¹·(P·V⁻¹) leaves V⁻¹, whatever the pose P.
    pose.applyPoseBefore(worldPose.inverted());
    return pose;
}

ntk::Pose3D KinectFusionPoseHelper::meshToWorld() const
{
    ntk::Pose3D t;
    t.applyPoseAfter(initialCameraPose.inverted());
    t.applyPoseAfter(flip);
    t.applyPoseAfter(trackerStartInverse);
    return t;
}

} // namespace marv
