#pragma once

// Renders a CPU TSDF volume from a camera: surface points, normals, depth and a grey shading.

#include <marv/reconstruct/cpu_tsdf_volume.h>

#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace ntk {
class Pose3D;
}
namespace vortk {
class WorkerThreadPool;
}

namespace marv {

struct SensorDescription;

// The float that `for (n = 0; n < count; ++n) t += step;` leaves, bit for bit (round to nearest
// even), without the chain of dependent additions: a ray skipping empty space moves on by whole
// steps, landing exactly where marching step by step would.
float addRepeatedly(float t, float step, int count);

// The rotation the raycast turns its normals by into the output frame: the rotation nearest to
// the linear part of `volumeToOutput` (which may hold a scale).
Eigen::Matrix3f outputRotation(const Eigen::Matrix4d& volumeToOutput);

// Depth intrinsics (pixels) and image size of the camera a raycast renders for, at full
// resolution.
struct RaycastIntrinsics
{
    double fx = 1, fy = 1, cx = 0, cy = 0;
    int width = 0, height = 0;
};

// The output images of one raycast and the raycast itself. Each ray marches from the camera in
// steps of 0.8 truncation distances to the first crossing from positive to negative TSDF, then
// refines the crossing once by linear interpolation. Images are (height / subsampling) ×
// (width / subsampling); pixels without a surface hold NaN points and normals, depth 0 and black.
class CpuRaycaster
{
public:
    explicit CpuRaycaster(std::shared_ptr<vortk::WorkerThreadPool> threadPool = nullptr);

    // Renders `volume` seen by `camera` (intrinsics taken from `intrinsics` divided by the
    // subsampling factor, not from `camera`). `volumeToOutput` maps volume points into the frame
    // in which points and normals are delivered. Only pixels inside `region` can hit a surface.
    void raycast(const DepthRegion& region, const CpuTsdfVolume& volume,
                 const VolumeCamera& camera, const Eigen::Matrix4d& volumeToOutput,
                 const RaycastIntrinsics& intrinsics);

    // Same, from the fusion's poses and the depth camera of the sensor's calibration.
    void raycast(const DepthRegion& region, const CpuTsdfVolume& volume,
                 const ntk::Pose3D& cameraToVolume, const ntk::Pose3D& volumeToCamera,
                 const ntk::Pose3D& volumeToOutput, const SensorDescription& sensor);

    const cv::Mat& points() const { return m_points; }   // CV_32FC3, output frame
    const cv::Mat& normals() const { return m_normals; } // CV_32FC3, unit, output frame
    const cv::Mat& shade() const { return m_shade; }     // CV_8UC3, grey
    const cv::Mat& depth() const { return m_depth; }     // CV_32FC1, metres along the view

    // Exchanges the four output images with the given ones (no copy): the next raycast writes into
    // the images handed in (reallocating them only when their size or type is not the right one).
    void swapImages(cv::Mat& points, cv::Mat& normals, cv::Mat& shade, cv::Mat& depth);

    // The widest ray lanes the march may use: eight (AVX2, where the processor has it), four
    // (SSE2) or one. Every width gives the same images bit for bit; the one-ray march is kept as
    // the reference the others are compared with. Process-wide; the default is the widest.
    enum class Lanes { Widest, Four, One };
    static void setLanes(Lanes lanes);

    void setSubsampling(int factor) { m_subsampling = factor; }

private:
    cv::Mat m_points;
    cv::Mat m_normals;
    cv::Mat m_shade;
    cv::Mat m_depth;
    int m_subsampling = 1;
    // The volume's brick summary for the lanes' gathers, with bytes to spare at the end.
    std::vector<uint8_t> m_brickFlags;
    std::shared_ptr<vortk::WorkerThreadPool> m_threadPool;
};

} // namespace marv
