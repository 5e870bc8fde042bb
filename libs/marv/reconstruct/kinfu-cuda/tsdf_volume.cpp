/*
 * Keeps a TSDF voxel grid in device memory and prepares the work done on it: clearing, fusing
 * distance images, ray casting and copying back to the host. The kernel launches take a fresh
 * record from deviceView(), so a changed parameter counts from the next launch on and leaves
 * stored voxels alone. The truncation distance depends on the voxel size, so a new volume size
 * goes through setTruncDist() again. Poses are combined on the host, and the kernels receive only
 * the finished transforms between volume and camera.
 */
#include <marv/reconstruct/kinfu-cuda/tsdf_volume.h>

#include <marv/reconstruct/kinfu-cuda/affine_conversions.h>
#include <marv/reconstruct/kinfu-cuda/device.h>

#include <ntk/thread/physical_cores.h>
#include <ntk/utils/debug.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

namespace kfusion {
namespace cuda {

namespace {

// Voxel count of a grid; raises for grids that are empty or beyond 2^31 - 1 voxels.
size_t checkedVoxelCount(const cv::Vec3i& dims)
{
    if (dims[0] <= 0 || dims[1] <= 0 || dims[2] <= 0)
        ntk_throw_exception("TSDF volume dimensions must be positive");
    // The cast makes the product 64-bit: 2048 voxels per axis give 2^33, which an int cannot hold.
    const long long count = (long long)dims[0] * dims[1] * dims[2];
    if (count > INT_MAX)
        ntk_throw_exception("TSDF volume has more than 2^31 - 1 voxels");
    return size_t(count);
}

} // namespace

TsdfVolume::TsdfVolume(const cv::Vec3i& dims) : m_dims(dims)
{
    m_voxels.create(checkedVoxelCount(dims) * sizeof(uint32_t));
    // Set before clear(), because deviceView() copies the distance into the launch record.
    setTruncDist(kDefaultTruncDist);
    clear();
}

TsdfVolume::~TsdfVolume() = default;

cv::Vec3f TsdfVolume::getVoxelSize() const
{
    return cv::Vec3f(m_size[0] / float(m_dims[0]), m_size[1] / float(m_dims[1]), m_size[2] / float(m_dims[2]));
}

void TsdfVolume::setTruncDist(float dist)
{
    m_requestedTruncDist = dist;
    const cv::Vec3f voxel = getVoxelSize();
    const float largest = std::max(voxel[0], std::max(voxel[1], voxel[2]));
    // At 3 m and 512 voxels an edge is 5.9 mm and the floor 12.3 mm, so a request of 30 mm stands;
    // at 128 voxels the edge is 23.4 mm and the floor of 49.2 mm replaces the request.
    const float lowest = kMinTruncVoxels * largest;
    m_truncDist = lowest > dist ? lowest : dist;
}

void TsdfVolume::setVolumeSize(const cv::Vec3f& size)
{
    m_size = size;
    // Passes the request, not the distance in force: a 128-voxel grid shrunk from 3 m to 1 m
    // returns from 49.2 mm to the requested 30 mm.
    setTruncDist(m_requestedTruncDist);
}

device::TsdfVolume TsdfVolume::deviceView() const
{
    const cv::Vec3f voxel = getVoxelSize();
    device::TsdfVolume view;
    view.data = static_cast<uint32_t*>(m_voxels.data());
    view.dims = device::Vec3i{m_dims[0], m_dims[1], m_dims[2]};
    view.voxel_size = toDevice(voxel);
    view.trunc_dist = m_truncDist;
    view.max_weight = m_maxWeight;
    view.weight_scale = m_weightScale;
    return view;
}

void TsdfVolume::clear()
{
    currentDevice().clearVolume(deviceView());
}

void TsdfVolume::premultiplyPose(const cv::Affine3f& affine)
{
    m_pose = affine * m_pose;
}

void TsdfVolume::integrate(const DeviceBuffer2D& dists, const cv::Affine3f& cameraPose,
                           const CameraIntrinsics& intrinsics, const DeviceBuffer2D& depthBorder)
{
    // Read right to left: volume to world, then world to camera.
    const cv::Affine3f volumeToCamera = cameraPose.inv() * m_pose;
    device::TsdfIntegrator integrator;
    integrator.vol2cam = toDevice(volumeToCamera);
    integrator.proj = intrinsics.projector();
    const PtrStepSz<uint16_t> distView = dists.view<uint16_t>();
    integrator.dists_size = device::Vec2i{distView.cols, distView.rows};
    integrator.tranc_dist_inv = 1.0f / m_truncDist;
    currentDevice().integrate(integrator, deviceView(), distView, depthBorder.view<uint8_t>());
}

device::TsdfRaycaster TsdfVolume::makeRaycaster(const cv::Affine3f& cameraPose,
                                                const CameraIntrinsics& intrinsics) const
{
    const cv::Affine3f cameraToVolume = m_pose.inv() * cameraPose;
    const cv::Vec3f voxel = getVoxelSize();
    device::TsdfRaycaster raycaster;
    raycaster.volume = deviceView();
    raycaster.cam2vol = toDevice(cameraToVolume);
    // The opposite direction to cam2vol, rotation only, which is enough to turn directions such as
    // normals into the camera frame.
    raycaster.vol2cam_R = toDevice(cameraToVolume.rotation().inv(cv::DECOMP_SVD));
    raycaster.volume_size = device::Vec3f{voxel[0] * float(m_dims[0]), voxel[1] * float(m_dims[1]),
                                          voxel[2] * float(m_dims[2])};
    raycaster.reproj = intrinsics.reprojector();
    // With the defaults 0.75 x 30 mm = 22.5 mm. A factor above 1 would let successive samples jump
    // across a band one truncation distance deep.
    raycaster.time_step = m_raycastStepFactor * m_truncDist;
    raycaster.gradient_delta = toDevice(voxel * m_gradientDeltaFactor);
    raycaster.voxel_size_inv = device::Vec3f{1.0f / voxel[0], 1.0f / voxel[1], 1.0f / voxel[2]};
    return raycaster;
}

void TsdfVolume::raycast(const cv::Affine3f& cameraPose, const CameraIntrinsics& intrinsics,
                         DeviceBuffer2D& points, DeviceBuffer2D& normals)
{
    currentDevice().raycastPoints(makeRaycaster(cameraPose, intrinsics), points.view<device::Vec4f>(),
                                  normals.ptrStep<device::Vec4f>());
}

void TsdfVolume::raycastDepth(const cv::Affine3f& cameraPose, const CameraIntrinsics& intrinsics,
                              DeviceBuffer2D& depth, DeviceBuffer2D& normals)
{
    currentDevice().raycastDepth(makeRaycaster(cameraPose, intrinsics), depth.view<uint16_t>(),
                                 normals.ptrStep<device::Vec4f>());
}

void TsdfVolume::downloadTsdf(std::vector<float>& values, std::vector<int16_t>& weights) const
{
    const size_t count = checkedVoxelCount(m_dims);
    values.resize(count);
    weights.resize(count);
    // The value array is the staging buffer of the raw voxels.
    m_voxels.download(values.data());
    convertDownloadedVoxels(values, weights);
}

void convertDownloadedVoxels(std::vector<float>& values, std::vector<int16_t>& weights)
{
    const size_t count = values.size();
    weights.resize(count);
    const auto convert = [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            uint32_t raw;
            // The raw bits must be read before the result is stored, since both use the same
            // element; memcpy avoids accessing a float as an integer.
            std::memcpy(&raw, &values[i], sizeof(raw));
            values[i] = device::voxelTsdf(raw);
            const float weight = device::voxelWeight(raw);
            // Weights stay within 0..max weight; the test also maps a NaN to 0.
            weights[i] = weight >= 1.0f ? int16_t(std::min(weight, 32767.0f)) : int16_t(0);
        }
    };
    // Elements are independent: split them over the cores in contiguous chunks.
    constexpr size_t kMinChunk = size_t(1) << 20;
    // One thread per full 2^20 voxels, up to the allowed cores: 128^3 voxels get at most two,
    // while 100^3 voxels give 0, raised to 1, and are converted on the calling thread.
    const size_t threads =
        std::max<size_t>(1, std::min<size_t>(size_t(vortk::allowedCpuCount()), count / kMinChunk));
    if (threads <= 1) {
        convert(0, count);
        return;
    }
    std::vector<std::thread> workers;
    // Rounded up so that the chunks cover any remainder; the last one is cut at count.
    const size_t chunk = (count + threads - 1) / threads;
    for (size_t t = 0; t < threads; ++t)
        workers.emplace_back(convert, t * chunk, std::min(count, (t + 1) * chunk));
    // The workers hold references to both vectors, so they must end before this function returns.
    for (std::thread& worker : workers)
        worker.join();
}

} // namespace cuda
} // namespace kfusion
