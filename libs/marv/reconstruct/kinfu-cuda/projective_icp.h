#pragma once

// The camera tracker of the GPU fusion: projective point-to-plane ICP, coarse to fine over at most
// four pyramid levels. The per-pixel pairing and the sums of the 6x6 normal equations run on the
// device (cuda/icp_ops.h); this class drives levels and iterations, solves each system on the host,
// composes the increments and decides when tracking has failed.

#include <marv/reconstruct/kinfu-cuda/camera_intrinsics.h>
#include <marv/reconstruct/kinfu-cuda/cuda/icp_ops.h>
#include <marv/reconstruct/kinfu-cuda/device_memory.h>

#include <opencv2/core/affine.hpp>

#include <memory>
#include <vector>

namespace kfusion {
namespace device {

// 27 float32 of page-locked host memory that receive the totals of a reduction.
class PinnedReductionBuffer
{
public:
    PinnedReductionBuffer();
    ~PinnedReductionBuffer();
    PinnedReductionBuffer(const PinnedReductionBuffer&) = delete;
    PinnedReductionBuffer& operator=(const PinnedReductionBuffer&) = delete;

    float* data() const { return m_data; }

private:
    float* m_data = nullptr;
};

} // namespace device

namespace cuda {

struct FramePyramids;

class ProjectiveICP
{
public:
    // Images of one pyramid, level i at index i: points and normals hold four floats per pixel,
    // depth one uint16 (millimetres) per pixel.
    using PointPyramid = std::vector<DeviceBuffer2D>;
    using NormalPyramid = std::vector<DeviceBuffer2D>;
    using DepthPyramid = std::vector<DeviceBuffer2D>;

    static constexpr int kMaxLevels = 4;
    // Alignment results.
    static constexpr int kSuccess = 0;
    static constexpr int kFailure = 1;
    // A system whose determinant is below this in magnitude, or NaN, is singular.
    static constexpr double kMinDeterminant = 1e-15;

    // Defaults: iterations 0, 0, 0, 0; angle 20 degrees; distance 0.1 m; conditioning thresholds
    // 0.001 (rotation) and 0.01 (translation). Allocates the reduction buffer (28 x 1200 floats),
    // the page-locked sums and the stream; raises ntk::exception on a device failure.
    ProjectiveICP();
    virtual ~ProjectiveICP();
    ProjectiveICP(const ProjectiveICP&) = delete;
    ProjectiveICP& operator=(const ProjectiveICP&) = delete;

    // Largest distance (metres) and normal angle (radians) of a correspondence.
    void setMaxNeighborDistance(float distance) { m_maxNeighborDistance = distance; }
    void setMaxNeighborAngle(float angle) { m_maxNeighborAngle = angle; }
    float maxNeighborDistance() const { return m_maxNeighborDistance; }
    float maxNeighborAngle() const { return m_maxNeighborAngle; }

    // Iterations per level, finest first. Four or more entries: the first four are taken; fewer:
    // the given ones followed by zeros (10, 5 gives 10, 5, 0, 0).
    void setIterations(const std::vector<int>& iterations);
    const std::vector<int>& iterations() const { return m_iterations; }
    // One more than the index of the last non-zero count; 0 when all are zero.
    int usedLevels() const;

    // Thresholds of the conditioning test on the smallest / largest eigenvalue of the rotation
    // and translation blocks of the final system; 0 and 0 switch the test off in effect.
    void setMinEigenRatios(double rotation, double translation);
    float minEigenRatioRotation() const { return m_minEigenRatioRotation; }
    float minEigenRatioTranslation() const { return m_minEigenRatioTranslation; }

    // Estimates the motion of the current frame relative to the previous one: `motion` maps
    // current camera-frame points into the previous camera frame (the new camera pose is the
    // previous pose · motion). `intrinsics` are those of level 0. Returns kSuccess, or kFailure when
    // a system is singular or the final one is ill-conditioned; `motion` then holds the increments
    // applied so far. The previous pyramids are taken by value: copies share device memory.
    // Device failures raise ntk::exception. The caller waits for the device before calling.
    virtual int alignPoints(cv::Affine3f& motion, const CameraIntrinsics& intrinsics,
                            const PointPyramid& currPoints, const NormalPyramid& currNormals,
                            PointPyramid prevPoints, NormalPyramid prevNormals);
    // Same with depth images in place of the point images.
    virtual int alignDepth(cv::Affine3f& motion, const CameraIntrinsics& intrinsics, const DepthPyramid& currDepth,
                           const NormalPyramid& currNormals, DepthPyramid prevDepth, NormalPyramid prevNormals);
    // Not supported: always raises OpenCV's assertion error.
    virtual int alignFrames(cv::Affine3f& motion, const CameraIntrinsics& intrinsics, const FramePyramids& curr,
                            const FramePyramids& prev);

    // One Gauss-Newton step from the 27 sums of a reduction: kFailure for a singular system
    // (printing "qnan" for a NaN determinant) and, when `finalStep`, for an ill-conditioned one;
    // otherwise kSuccess with the increment (rotation vector, then translation) solved by SVD.
    int solveStep(const float sums[device::kIcpSums], bool finalStep, cv::Affine3f& increment) const;
    // Conditioning test of a system A: false when the eigenvalue ratio of the rotation block (rows
    // and columns 0-2) is below its threshold, or else that of the translation block (3-5) is.
    // A ratio that is not a number passes.
    bool isWellConditioned(const cv::Matx66f& A) const;

private:
    struct ReductionStream;

    int align(cv::Affine3f& motion, const CameraIntrinsics& intrinsics, const std::vector<DeviceBuffer2D>& currSurface,
              const NormalPyramid& currNormals, const std::vector<DeviceBuffer2D>& prevSurface,
              const NormalPyramid& prevNormals, bool depthForm);

    std::vector<int> m_iterations;
    float m_maxNeighborAngle;
    float m_maxNeighborDistance;
    DeviceBuffer2D m_reductionBuffer;
    float m_minEigenRatioRotation;
    float m_minEigenRatioTranslation;
    std::shared_ptr<ReductionStream> m_stream;
};

} // namespace cuda
} // namespace kfusion
