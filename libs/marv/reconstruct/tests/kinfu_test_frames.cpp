/*
 * Turns rendered cameras and metre depth images into the poses, intrinsics and millimetre buffers
 * the GPU pipeline takes. Depth passes from toMillimetres through uploadDepth into buildPyramids,
 * which derives the coarser levels and then points and normals. Uploading and building need a
 * current device, so tests open a device scope first. The two error functions measure how far
 * apart two poses are.
 */
#include "kinfu_test_frames.h"

#include <marv/reconstruct/kinfu-cuda/cuda/imgproc_ops.h>
#include <marv/reconstruct/kinfu-cuda/imgproc.h>

#include <opencv2/core.hpp>

namespace kinfutest {

cv::Affine3f pipelinePose(const testsupport::SyntheticCamera& camera, const Eigen::Vector3d& volumeOrigin)
{
    Eigen::Matrix4d cameraToWorld = camera.cameraToWorld().matrix();
    // Subtracting on the world side changes the translation alone: a camera at x = 0.45 with the
    // corner at x = 0.5 gets x = -0.05.
    cameraToWorld.block<3, 1>(0, 3) -= volumeOrigin;
    const Eigen::Matrix4d flip = Eigen::Vector4d(1.0, -1.0, -1.0, 1.0).asDiagonal();
    // The flip stands on the right, so it acts on camera coordinates before the pose does: the
    // pipeline's forward (0, 0, 1) becomes the toolkit's (0, 0, -1). It is a half turn about x, so
    // the pose stays rigid.
    const Eigen::Matrix4d pose = cameraToWorld * flip;
    cv::Matx44f m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m(r, c) = float(pose(r, c));
    return cv::Affine3f(m);
}

kfusion::CameraIntrinsics pipelineIntrinsics(const testsupport::CameraIntrinsics& k)
{
    return kfusion::CameraIntrinsics(float(k.fx), float(k.fy), float(k.cx), float(k.cy));
}

std::vector<uint16_t> toMillimetres(const cv::Mat& depthMetres)
{
    std::vector<uint16_t> mm(size_t(depthMetres.rows) * size_t(depthMetres.cols));
    for (int r = 0; r < depthMetres.rows; ++r)
        for (int c = 0; c < depthMetres.cols; ++c)
            mm[size_t(r) * size_t(depthMetres.cols) + size_t(c)] =
                kfusion::device::metresToMillimetres(depthMetres.at<float>(r, c));
    return mm;
}

kfusion::cuda::DeviceBuffer2D uploadDepth(const cv::Mat& depthMetres)
{
    const std::vector<uint16_t> mm = toMillimetres(depthMetres);
    kfusion::cuda::DeviceBuffer2D depth;
    const int rowBytes = depthMetres.cols * int(sizeof(uint16_t));
    depth.upload(mm.data(), size_t(rowBytes), depthMetres.rows, rowBytes);
    return depth;
}

// Needs at least one level, since level 0 is filled unconditionally. Levels are built in ascending
// order, each from the one before.
DevicePyramids buildPyramids(const cv::Mat& depthMetres, const kfusion::CameraIntrinsics& intrinsics, int levels)
{
    DevicePyramids p;
    p.depth.resize(size_t(levels));
    p.points.resize(size_t(levels));
    p.normals.resize(size_t(levels));
    p.depth[0] = uploadDepth(depthMetres);
    for (size_t level = 1; level < size_t(levels); ++level)
        kfusion::cuda::buildDepthPyramidLevel(p.depth[level - 1], p.depth[level], 0.03f);
    for (size_t level = 0; level < size_t(levels); ++level)
        kfusion::cuda::computePointNormals(intrinsics.atLevel(int(level)), p.depth[level], p.points[level],
                                           p.normals[level]);
    return p;
}

double translationError(const cv::Affine3f& a, const cv::Affine3f& b)
{
    return cv::norm(a.translation() - b.translation());
}

double rotationError(const cv::Affine3f& a, const cv::Affine3f& b)
{
    // The relative rotation's vector has the angle as its length.
    return cv::norm((a.inv() * b).rvec());
}

} // namespace kinfutest
