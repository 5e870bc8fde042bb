#include "fusion_frames.h"

#include <opencv2/core.hpp>

namespace fusiontest {

marv::KinectFusion::Params boxRoomParams(const ntk::Pose3D& firstPose)
{
    marv::KinectFusion::Params params;
    params.useCpu = true;
    params.depthRows = 480;
    params.depthCols = 640;
    params.volumeSizeInMeters = {2.56f, 2.56f, 2.56f};
    params.tsdfTruncDist = 0.03f;
    params.cameraPose = firstPose;
    params.volumePose = ntk::Pose3D();
    params.volumePose.applyTransformAfter(cv::Vec3f(1.28f, 1.28f, 1.28f), cv::Vec3f(0, 0, 0));
    return params;
}

marv::KinectFusion::Params tumParams(const ntk::Pose3D& firstPose)
{
    const float size = 3.2f;
    marv::KinectFusion::Params params;
    params.useCpu = true;
    params.depthRows = 480;
    params.depthCols = 640;
    params.volumeSizeInMeters = {size, size, size};
    params.tsdfTruncDist = 0.04f;
    params.cameraPose = firstPose;
    // World to volume: into the first camera's frame, then the camera to the middle of the cube's
    // +z face (it looks along -z, into the cube).
    params.volumePose = ntk::Pose3D();
    params.volumePose.setCameraTransform(firstPose);
    params.volumePose.applyTransformBefore(cv::Vec3f(size / 2, size / 2, size), cv::Vec3f(0, 0, 0));
    return params;
}

} // namespace fusiontest
