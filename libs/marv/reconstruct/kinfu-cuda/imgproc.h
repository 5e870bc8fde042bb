#pragma once

// Image operations of the GPU fusion pipeline (cuda/imgproc_ops.h holds the per-pixel maths).
// Each function (re)creates its outputs at the size given and launches on the current device
// without waiting, except the two renderers and waitForDevice. Depth images are 16-bit
// millimetres, point and normal maps four floats per pixel, distances half floats, masks bytes and
// rendered images one 32-bit pixel (blue, green, red, alpha from the lowest byte).

#include <marv/reconstruct/kinfu-cuda/camera_intrinsics.h>
#include <marv/reconstruct/kinfu-cuda/device_memory.h>

#include <opencv2/core/types.hpp>

namespace kfusion {
namespace cuda {

// Distance of every depth pixel along its viewing ray (metres, half floats); `dists` gets the
// depth's size.
void computeDists(const DeviceBuffer2D& depth, const CameraIntrinsics& intrinsics, DeviceBuffer2D& dists);
// Bilateral filter with a window of `windowSize` pixels, spatial sigma in pixels and depth sigma
// in metres.
void bilateralFilter(const DeviceBuffer2D& in, DeviceBuffer2D& out, int windowSize, float sigmaSpatial,
                     float sigmaDepth);
// Depth border mask (missing depth or a jump of more than 1/8 of the depth) and its dilation by
// 3 pixels, both bytes of the depth's size.
void computeDepthBorder(const DeviceBuffer2D& depth, DeviceBuffer2D& border, DeviceBuffer2D& dilatedBorder);
// Clears, in place, depths beyond `maxDistance` metres.
void truncateDepth(DeviceBuffer2D& depth, float maxDistance);
// Half-size depth (integer halving of rows and columns), averaging the 5 x 5 neighbours within
// three depth sigmas (metres) of the centre.
void buildDepthPyramidLevel(const DeviceBuffer2D& src, DeviceBuffer2D& dst, float sigmaDepth);
// Camera-frame points and unit normals of a depth image with the intrinsics of its level.
void computePointNormals(const CameraIntrinsics& intrinsics, const DeviceBuffer2D& depth, DeviceBuffer2D& points,
                         DeviceBuffer2D& normals);
// Half-size point and normal maps.
void resizePointsNormals(const DeviceBuffer2D& points, const DeviceBuffer2D& normals, DeviceBuffer2D& pointsOut,
                         DeviceBuffer2D& normalsOut);
// Shaded grey rendering of a point and normal map lit from `lightPosition` (camera frame,
// metres); `image` gets the points' size. Waits for the device.
void renderImage(const DeviceBuffer2D& points, const DeviceBuffer2D& normals, const CameraIntrinsics& intrinsics,
                 const cv::Vec3f& lightPosition, DeviceBuffer2D& image);
// Normals as colours; waits for the device.
void renderTangentColors(const DeviceBuffer2D& normals, DeviceBuffer2D& image);
// Waits until the device has finished all work; raises ntk::exception on a device error.
void waitForDevice();

} // namespace cuda
} // namespace kfusion
