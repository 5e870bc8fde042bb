#pragma once

// The volumetric model of the CPU fusion: a dense truncated signed distance field on a regular
// grid in main memory, the integration of depth frames into it and trilinear sampling.

#include <marv/reconstruct/volume_camera.h>

#include <opencv2/core/mat.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace ntk {
class Pose3D;
class RGBDImage;
}
namespace vortk {
class WorkerThreadPool;
}

namespace marv {

// One voxel, 4 bytes.
struct TsdfVoxel
{
    // Truncated signed distance divided by the truncation distance, scaled by kTsdfScale and
    // clamped to [-kTsdfScale, kTsdfScale]. Positive in front of the surface (free space),
    // negative behind it.
    int16_t tsdf;
    // Accumulated integration weight: 0 for a voxel never observed, at most kMaxVoxelWeight.
    int16_t weight;
};
static_assert(sizeof(TsdfVoxel) == 4, "voxels are packed in 4 bytes");

// Storage for large arrays walked all over at random, such as a voxel grid: blocks of 2 MiB and
// more are aligned to 2 MiB and asked to be backed by huge pages where the system offers them,
// which spares the address translations a page of 4 KiB would cost on nearly every row of voxels.
void* allocateLargeArray(size_t bytes);
void freeLargeArray(void* p, size_t bytes);

template <typename T>
struct LargeArrayAllocator
{
    using value_type = T;
    LargeArrayAllocator() = default;
    template <typename U>
    LargeArrayAllocator(const LargeArrayAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n) { return static_cast<T*>(allocateLargeArray(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { freeLargeArray(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const LargeArrayAllocator<U>&) const noexcept
    {
        return true;
    }
    template <typename U>
    bool operator!=(const LargeArrayAllocator<U>&) const noexcept
    {
        return false;
    }
};

// The voxels of a grid, voxel (i, j, k) at i + resX·(j + resY·k).
using VoxelArray = std::vector<TsdfVoxel, LargeArrayAllocator<TsdfVoxel>>;

constexpr int kTsdfScale = 32767;
constexpr int kMaxVoxelWeight = 16384;

// Part of a depth frame holding valid depth: the image window in full-resolution pixels (with a
// margin of 2 % of the image size on each side) and the depth range in metres, used to cull work.
struct DepthRegion
{
    float x = 0;          // left column, may be negative
    float y = 0;          // top row, may be negative
    float nearDepth = 0;  // 0.8 × the smallest valid depth
    float width = 0;      // columns
    float height = 0;     // rows
    float depthRange = 0; // 1.2 × the largest valid depth − nearDepth
};

// Region of the pixels whose mask is non-zero and whose depth (metres, CV_32FC1) is at least
// 1e-5. An empty mask (no pixels) means every pixel. A frame without such pixels yields the
// initial extremes: x = 0.98·W, y = 0.98·H, nearDepth 8e9 and negative sizes.
DepthRegion computeDepthRegion(const cv::Mat& depth, const cv::Mat& mask);
// Same, from the frame's depth plane and depth mask.
DepthRegion computeDepthRegion(const ntk::RGBDImage& frame);

// A plane a·x + b·y + c·z + d = 0 of the view frustum in volume coordinates.
using FrustumPlane = std::array<double, 4>;

class CpuTsdfVolume
{
public:
    // Integration weight of a reliable pixel at depth d is max(1, int(kWeightDepth / d ×
    // weightScale)); pixels near depth edges weigh 1.
    static constexpr float kWeightScale = 64.0f;
    static constexpr float kWeightDepth = 0.4f;

    // `threadPool` splits integration over its workers; it may be null (the work then runs on the
    // calling thread), e.g. for a volume that is only meshed.
    explicit CpuTsdfVolume(std::shared_ptr<vortk::WorkerThreadPool> threadPool = nullptr);

    // Voxels per axis and the edge lengths of the grid in metres (voxel size = size / resolution).
    // Resizes the voxel array: voxels that exist keep their values, new ones are empty.
    void setResolution(const std::array<int, 3>& resolution, const std::array<float, 3>& size);

    // Fills the grid from arrays in voxel order: tsdf values in [-1, 1] and weights, each holding
    // at least resX·resY·resZ entries.
    void setFromArrays(const std::array<int, 3>& resolution, const std::array<float, 3>& size,
                       const float* tsdf, const int16_t* weights);

    // Truncation distance in metres. Values below 2.1 voxels are raised to 2.1 voxels (of the
    // largest voxel side) with a warning. Call after setResolution.
    void setTruncationDistance(float metres);

    // The widest voxel lanes integration may use: eight (AVX2, where the processor has it), four
    // (SSE2) or one. Every width gives the same voxels bit for bit; the narrower ones are kept as
    // the references the wider ones are compared with. Process-wide; the default is the widest.
    enum class Lanes { Widest, Four, One };
    static void setIntegrationLanes(Lanes lanes);

    // Fuses a depth image (CV_32FC1, metres, 0 = no measurement) seen by `camera`.
    void integrate(const cv::Mat& depth, const DepthRegion& region, const VolumeCamera& camera);
    // Fuses the frame's depth plane; `cameraToVolume` maps camera to volume coordinates and carries
    // the depth intrinsics, `volumeToCamera` is its inverse.
    void integrate(const ntk::RGBDImage& frame, const DepthRegion& region,
                   const ntk::Pose3D& cameraToVolume, const ntk::Pose3D& volumeToCamera);

    // Trilinear sample of the normalised TSDF (tsdf / kTsdfScale) at a point in volume coordinates
    // (metres). NaN in the first or last voxel layer of any axis and outside the grid.
    float interpolate(float x, float y, float z) const;

    // Central differences of the trilinear samples one voxel apart along each axis:
    // out[a] = interpolate(p + size_a·e_a) − interpolate(p − size_a·e_a), NaN where one of the
    // two samples is. The six samples share their fractions, so they are blended in one pass.
    void centralDifferences(float x, float y, float z, float out[3]) const;

    // Voxel (i, j, k) is at index i + resX·(j + resY·k).
    const VoxelArray& voxels() const { return m_voxels; }
    // Writable access; the brick summary below is recomputed before its next use.
    VoxelArray& voxels()
    {
        m_bricksStale = true;
        return m_voxels;
    }
    size_t voxelIndex(int i, int j, int k) const
    {
        return size_t(i) + size_t(m_resX) * (size_t(j) + size_t(m_resY) * size_t(k));
    }
    int resX() const { return m_resX; }
    int resY() const { return m_resY; }
    int resZ() const { return m_resZ; }
    float voxelSizeX() const { return m_voxelSizeX; }
    float voxelSizeY() const { return m_voxelSizeY; }
    float voxelSizeZ() const { return m_voxelSizeZ; }
    float truncationDistance() const { return m_truncationDistance; }

    // The view frustum of `region` seen by `camera` (first step of integrate).
    void computeViewFrustum(const DepthRegion& region, const VolumeCamera& camera);
    // Half-open ranges of voxels that the current frustum may touch: slices along z, rows of
    // slice k along y, voxels of row j of slice k along x.
    void sliceRange(int& begin, int& end) const;
    void rowRange(int k, int& begin, int& end) const;
    void voxelRange(int j, int k, int& begin, int& end) const;

    const std::shared_ptr<vortk::WorkerThreadPool>& threadPool() const { return m_threadPool; }

    // Summary of bricks of kBrickSize³ voxels for skipping empty space: false when no voxel of the
    // brick holding voxel (i, j, k) is negative. Integration keeps a count of the negative voxels
    // of every brick, so a brick whose negative voxels have all turned positive again reads false.
    static constexpr int kBrickShift = 3;
    static constexpr int kBrickSize = 1 << kBrickShift;
    bool brickMayHoldNegative(int i, int j, int k) const
    {
        return m_bricks[(size_t(i >> kBrickShift)) +
                        m_bricksX * (size_t(j >> kBrickShift) +
                                     m_bricksY * size_t(k >> kBrickShift))] != 0;
    }
    // The summary itself: one flag per brick, brick (bx, by, bz) at bx + bricksX·(by + bricksY·bz),
    // and the brick grid's size.
    const uint8_t* brickFlags() const { return m_bricks.data(); }
    int bricksX() const { return int(m_bricksX); }
    int bricksY() const { return int(m_bricksY); }
    int bricksZ() const { return int(m_bricksZ); }
    // Recomputes the summary after the voxels were written from outside; call before reading it
    // from several threads.
    void refreshBricks() const;

private:
    VoxelArray m_voxels;
    int m_resX = 256, m_resY = 256, m_resZ = 256;
    float m_voxelSizeX = 1.0f / 256, m_voxelSizeY = 1.0f / 256, m_voxelSizeZ = 1.0f / 256;
    std::array<float, 3> m_invVoxelSize{256.0f, 256.0f, 256.0f};
    std::array<FrustumPlane, 6> m_frustumPlanes{};
    int m_xPlanePair = 0, m_yPlanePair = 0, m_zPlanePair = 0;
    float m_frustumMinZ = 0, m_frustumMaxZ = 0;
    std::shared_ptr<vortk::WorkerThreadPool> m_threadPool;
    float m_truncationDistance = 0.02f;
    float m_weightScale = kWeightScale;
    float m_maxWeight = float(kMaxVoxelWeight);

    // Per-pixel data of the frame being integrated, reused between frames: λ·d, the distance from
    // the camera centre to the measured point, and the integration weight of the pixel.
    std::vector<float> m_rays;
    std::vector<float> m_weights;
    cv::Mat m_reliability;

    mutable std::vector<uint8_t> m_bricks;
    // Negative voxels per brick (at most kBrickSize³), laid out as m_bricks.
    mutable std::vector<int16_t> m_negativeCounts;
    mutable bool m_bricksStale = true;
    size_t m_bricksX = 0, m_bricksY = 0, m_bricksZ = 0;

    // Voxel (i, j, k) turned negative (delta 1) or stopped being negative (delta -1).
    void countNegative(int i, int j, int k, int delta)
    {
        int16_t* count = &m_negativeCounts[(size_t(i >> kBrickShift)) +
                                           m_bricksX * (size_t(j >> kBrickShift) +
                                                        m_bricksY * size_t(k >> kBrickShift))];
        // Work items of neighbouring slices may share a brick; sign changes are rare, so the
        // atomic additions cost little.
        __atomic_fetch_add(count, int16_t(delta), __ATOMIC_RELAXED);
    }
    // The flags from the counts.
    void updateBrickSummary() const;

    // Trilinear blend of the normalised values of the 2 × 2 × 2 voxels from (gx, gy, gz).
    float blend(int gx, int gy, int gz, const float f[3]) const
    {
        const TsdfVoxel* v = m_voxels.data() + voxelIndex(gx, gy, gz);
        const size_t dy = size_t(m_resX), dz = size_t(m_resX) * size_t(m_resY);
        const float c00 = float(v[0].tsdf) + (float(v[1].tsdf) - float(v[0].tsdf)) * f[0];
        const float c10 = float(v[dy].tsdf) + (float(v[dy + 1].tsdf) - float(v[dy].tsdf)) * f[0];
        const float c01 = float(v[dz].tsdf) + (float(v[dz + 1].tsdf) - float(v[dz].tsdf)) * f[0];
        const float c11 =
            float(v[dz + dy].tsdf) + (float(v[dz + dy + 1].tsdf) - float(v[dz + dy].tsdf)) * f[0];
        const float c0 = c00 + (c10 - c00) * f[1];
        const float c1 = c01 + (c11 - c01) * f[1];
        return (c0 + (c1 - c0) * f[2]) * (1.0f / float(kTsdfScale));
    }

    // The voxel and fractions of a sample `margin` voxels or more inside the grid (SSE builds).
    bool cellAround(float x, float y, float z, int margin, int g[4], float f[4]) const;
    // centralDifferences at least two voxels from the grid's faces on every axis: g and f as
    // interpolate() finds them.
    void centralDifferencesInside(const int g[3], const float f[3], float out[3]) const;
    void prepareSamples(const cv::Mat& depth, const VolumeCamera& camera);
    // Work items of integration: this many neighbouring slices, walked in bands of this many rows.
    static constexpr int kSlicesPerItem = 4;
    static constexpr int kRowsPerBand = 8;
    void integrateSliceRows(int k, int jBegin, int jEnd, const VolumeCamera& camera, int width,
                            int height);
};

} // namespace marv
