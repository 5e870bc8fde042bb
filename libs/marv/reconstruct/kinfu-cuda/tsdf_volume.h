#pragma once

// The host object of the GPU TSDF volume: the voxel block in device memory, the volume's geometry
// and fusion parameters, and the launches that clear, integrate, ray cast and download it.
// Voxel encoding and order are those of cuda/tsdf_ops.h (x fastest, then y, then z; the CPU
// volume's order).

#include <marv/reconstruct/kinfu-cuda/camera_intrinsics.h>
#include <marv/reconstruct/kinfu-cuda/cuda/tsdf_ops.h>
#include <marv/reconstruct/kinfu-cuda/device_memory.h>

#include <opencv2/core/affine.hpp>

#include <cstdint>
#include <vector>

namespace kfusion {
namespace cuda {

class TsdfVolume
{
public:
    // Truncation distances never fall below this many voxel edges (of the largest voxel side).
    static constexpr float kMinTruncVoxels = 2.1f;
    static constexpr float kDefaultTruncDist = 0.03f; // metres
    static constexpr int kDefaultWeightScale = 64;
    static constexpr float kDefaultSize = 3.0f;       // metres per axis
    static constexpr float kDefaultStepFactor = 0.75f;

    // Allocates dims.x · dims.y · dims.z voxels (at most 2^31 - 1) on the current device and
    // clears them. Volume 3 m per axis, truncation 0.03 m, weight scale 64, max weight 16384,
    // identity pose, both ray cast factors 0.75. Raises ntk::exception for a non-positive or too
    // large grid, and for any device failure.
    explicit TsdfVolume(const cv::Vec3i& dims);
    virtual ~TsdfVolume();

    TsdfVolume(const TsdfVolume&) = delete;
    TsdfVolume& operator=(const TsdfVolume&) = delete;

    // Requests a truncation distance (metres): the distance in force is the larger of `dist` and
    // 2.1 voxel edges; the request is remembered for later changes of the volume size.
    void setTruncDist(float dist);
    float getTruncDist() const { return m_truncDist; }
    float requestedTruncDist() const { return m_requestedTruncDist; }

    // Edge lengths (metres); re-applies the remembered truncation request to the new voxel size.
    void setVolumeSize(const cv::Vec3f& size);
    // size / dims per axis, metres.
    cv::Vec3f getVoxelSize() const;

    // Pose of the volume in the world.
    void setPose(const cv::Affine3f& pose) { m_pose = pose; }
    const cv::Affine3f& getPose() const { return m_pose; }

    // Upper limit of a voxel's weight, and the largest weight one observation adds. Neither
    // setter changes the other value.
    void setMaxWeight(int weight) { m_maxWeight = weight; }
    int getMaxWeight() const { return m_maxWeight; }
    void setWeightScale(int scale) { m_weightScale = scale; }
    int getWeightScale() const { return m_weightScale; }

    // Ray-marching step, in truncation distances; offset of the normal estimate, in voxel edges.
    void setRaycastStepFactor(float factor) { m_raycastStepFactor = factor; }
    void setGradientDeltaFactor(float factor) { m_gradientDeltaFactor = factor; }

    const DeviceBuffer& data() const { return m_voxels; }

    // Empties every voxel (distance 0, weight 0); parameters and pose stay. Does not wait.
    virtual void clear();
    // pose := affine · pose.
    virtual void premultiplyPose(const cv::Affine3f& affine);
    // Fuses one distance image (half floats, metres along each pixel's ray, 0 = no measurement)
    // seen from `cameraPose` (camera to world, camera frame y down and z forward); pixels set in
    // `depthBorder` (bytes) add the weight 1 only. Waits for the device.
    virtual void integrate(const DeviceBuffer2D& dists, const cv::Affine3f& cameraPose,
                           const CameraIntrinsics& intrinsics, const DeviceBuffer2D& depthBorder);
    // Renders the surface seen from `cameraPose` into camera-frame point and normal maps (four
    // floats per pixel, NaN where no surface is hit). The point image, created by the caller, sets
    // the size; the normal image must be at least as large. Does not wait.
    virtual void raycast(const cv::Affine3f& cameraPose, const CameraIntrinsics& intrinsics,
                         DeviceBuffer2D& points, DeviceBuffer2D& normals);
    // Same with a depth image (16-bit millimetres along the optical axis, 0 without a hit).
    virtual void raycastDepth(const cv::Affine3f& cameraPose, const CameraIntrinsics& intrinsics,
                              DeviceBuffer2D& depth, DeviceBuffer2D& normals);

    // Copies the volume to the host: per voxel, in voxel order, its distance (in truncation
    // distances, -1 to 1) and its weight (truncated to an integer). Blocks until done.
    void downloadTsdf(std::vector<float>& values, std::vector<int16_t>& weights) const;

    // The record the kernels receive.
    device::TsdfVolume deviceView() const;

private:
    device::TsdfRaycaster makeRaycaster(const cv::Affine3f& cameraPose, const CameraIntrinsics& intrinsics) const;

    DeviceBuffer m_voxels;
    float m_truncDist = kDefaultTruncDist;
    float m_requestedTruncDist = kDefaultTruncDist;
    int m_maxWeight = kDefaultWeightScale * 256;
    int m_weightScale = kDefaultWeightScale;
    cv::Vec3i m_dims;
    cv::Vec3f m_size{kDefaultSize, kDefaultSize, kDefaultSize};
    cv::Affine3f m_pose = cv::Affine3f::Identity();
    float m_gradientDeltaFactor = kDefaultStepFactor;
    float m_raycastStepFactor = kDefaultStepFactor;
};

// Converts raw voxels to distances and integer weights (the second half of downloadTsdf): in
// place, `values` holding the raw 32 bits of one voxel per element on entry.
void convertDownloadedVoxels(std::vector<float>& values, std::vector<int16_t>& weights);

} // namespace cuda
} // namespace kfusion
