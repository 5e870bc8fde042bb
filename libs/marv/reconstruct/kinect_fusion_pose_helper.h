#pragma once

// Frame conventions between the world poses of the reconstruction and the fusion volume.

#include <ntk/geometry/pose_3d.h>

#include <opencv2/core/mat.hpp>

namespace marv {

// World poses are toolkit poses (world-to-camera, the camera looks along -z, y up). The tracker's
// volume frame follows the fusion convention (y down, z forward): with V the world-to-volume
// transform, C the initial camera pose and H the half turn about x (diag(1, -1, -1)), the
// tracker starts at V·C⁻¹·H.
class KinectFusionPoseHelper
{
public:
    KinectFusionPoseHelper();
    virtual ~KinectFusionPoseHelper() = default;

    // Recomputes the flips and the tracker's start from initialCameraPose and volumePose.
    virtual void update();
    // The camera-to-volume transform of a world pose P in the fusion convention, V·P⁻¹·H, with
    // P's focal lengths and image centre.
    virtual ntk::Pose3D toVolumePose(const ntk::Pose3D& worldPose) const;
    // The inverse conversion: H·Q⁻¹·V, default intrinsics.
    virtual ntk::Pose3D toWorldPose(const ntk::Pose3D& trackerPose) const;

    // Poses the integration and the raycast take, from a world pose P with intrinsics:
    // camera coordinates (toolkit convention) to the volume, V·P⁻¹, with P's intrinsics;
    ntk::Pose3D cameraToVolume(const ntk::Pose3D& worldPose) const;
    // its inverse P·V⁻¹, keeping the intrinsics;
    ntk::Pose3D volumeToCamera(const ntk::Pose3D& worldPose) const;
    // and V⁻¹.
    ntk::Pose3D volumeToWorld(const ntk::Pose3D& worldPose) const;
    // The volume-to-world transform V⁻¹ built from the tracker's start (used for meshes).
    ntk::Pose3D meshToWorld() const;

    ntk::Pose3D currentPose;         // the back end's current world pose
    ntk::Pose3D trackerStartInverse; // inverse of trackerStartMatrix
    ntk::Pose3D initialCameraPose;   // the parameters' cameraPose
    ntk::Pose3D volumePose;          // the parameters' volumePose (world to volume)
    ntk::Pose3D flip;                // a half turn about x
    ntk::Pose3D flipInverse;
    cv::Mat trackerStartMatrix;      // 4 × 4 CV_32F
};

} // namespace marv
