#pragma once

// Test helpers of the GPU fusion tests: synthetic depth frames as the pipeline takes them and
// conversions between the synthetic cameras (toolkit convention: y up, looking along -z) and the
// pipeline's camera frame (y down, z forward).

#include <marv/reconstruct/kinfu-cuda/camera_intrinsics.h>
#include <marv/reconstruct/kinfu-cuda/device_memory.h>

#include <testsupport/SyntheticCamera.h>

#include <opencv2/core/affine.hpp>
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

namespace kinfutest {

// Camera-to-volume pose in the pipeline's camera frame of a synthetic camera whose world frame
// is the volume frame shifted by `volumeOrigin` (the volume's corner in world coordinates).
cv::Affine3f pipelinePose(const testsupport::SyntheticCamera& camera,
                          const Eigen::Vector3d& volumeOrigin = Eigen::Vector3d::Zero());

kfusion::CameraIntrinsics pipelineIntrinsics(const testsupport::CameraIntrinsics& intrinsics);

// 16-bit millimetre depth of a depth image in metres (CV_32FC1), rows packed.
std::vector<uint16_t> toMillimetres(const cv::Mat& depthMetres);

// Uploads a depth image in metres as millimetres to the current device.
kfusion::cuda::DeviceBuffer2D uploadDepth(const cv::Mat& depthMetres);

// Depth, point and normal pyramids of one depth frame, built on the current device as the
// pipeline builds them (depth sigma 3 cm).
struct DevicePyramids
{
    std::vector<kfusion::cuda::DeviceBuffer2D> depth, points, normals;
};
DevicePyramids buildPyramids(const cv::Mat& depthMetres, const kfusion::CameraIntrinsics& intrinsics, int levels);

// Downloads a device image of element T as a packed host vector.
template <class T>
std::vector<T> download(const kfusion::cuda::DeviceBuffer2D& image)
{
    std::vector<T> pixels(size_t(image.rows()) * size_t(image.cols<T>()));
    image.download(pixels.data(), size_t(image.cols<T>()) * sizeof(T));
    return pixels;
}

// Translation distance (metres) and rotation angle (radians) between two rigid transforms.
double translationError(const cv::Affine3f& a, const cv::Affine3f& b);
double rotationError(const cv::Affine3f& a, const cv::Affine3f& b);

} // namespace kinfutest
