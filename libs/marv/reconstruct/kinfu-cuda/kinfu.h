#pragma once

// The per-frame engine of the GPU fusion: filters each depth frame, builds depth, point and
// normal pyramids, tracks the camera against the surface ray cast after the previous frame,
// rejects implausible motions, fuses the frame into the TSDF volume and ray casts the volume from
// the new pose for the next frame.
//
// Poses are camera-to-volume transforms in the pipeline's camera frame (x right, y down, z
// forward).

#include <marv/reconstruct/kinfu-cuda/camera_intrinsics.h>
#include <marv/reconstruct/kinfu-cuda/device_memory.h>
#include <marv/reconstruct/kinfu-cuda/projective_icp.h>
#include <marv/reconstruct/kinfu-cuda/tsdf_volume.h>

#include <opencv2/core/affine.hpp>

#include <memory>
#include <vector>

namespace kfusion {

struct KinFuParams
{
    int depth_cols = 0;                 // depth image size, pixels
    int depth_rows = 0;
    CameraIntrinsics intrinsics;        // of the depth image; NaN until set
    cv::Vec3i volume_dims{0, 0, 0};     // voxels per axis; x a multiple of 32
    cv::Vec3f volume_size_in_meters{0.0f, 0.0f, 0.0f};
    cv::Affine3f volume_pose = cv::Affine3f::Identity();
    cv::Affine3f initial_camera_pose = cv::Affine3f::Identity(); // first pose after a reset
    float bilateral_depth_sigma = 0.0f;  // metres, also the range of the depth pyramid
    float bilateral_spatial_sigma = 0.0f; // pixels
    int bilateral_window_size = 0;       // pixels
    float icp_max_depth = 0.0f;          // metres; depth beyond it is cut before tracking; <= 0 keeps all
    float icp_max_neighbor_distance = 0.0f; // metres
    float icp_max_neighbor_angle = 0.0f;    // radians
    std::vector<int> icp_iterations;        // per pyramid level, finest first
    float max_rotation_per_frame = 0.0f;    // radians
    float max_translation_per_frame = 0.0f; // metres
    float min_camera_movement = 0.0f;       // (radians + metres) / 2 below which a frame is not fused
    float tsdf_trunc_dist = 0.0f;           // requested truncation distance, metres
    int max_tsdf_weight = 0;
    int max_tsdf_weight_increment = 0;      // largest weight one observation adds
    float raycast_step_ratio = 0.0f;        // in truncation distances
    float gradient_step_ratio = 0.0f;       // in voxel edges
    cv::Vec3f light_position{0.0f, 0.0f, 0.0f}; // camera frame, metres

    // 640 x 480, NaN intrinsics, 512 voxels and 3 m per axis, volume pose shifted by
    // (-1.5, -1.5, 0.5), filter sigmas NaN and window -1, no depth cut, ICP 0.1 m, 30 degrees and
    // 10, 5, 4, 0 iterations, motion limits 30 degrees and 0.2 m, truncation NaN, weights 16384
    // and 64, ray cast step 0.75 and gradient step 0.5, light at the camera.
    static KinFuParams defaultParams();
};

namespace cuda {

// The depth, point and normal pyramids of one frame (level 0 full size, each further level half
// the rows and columns of the one before).
struct FramePyramids
{
    std::vector<DeviceBuffer2D> depth_pyr;  // uint16 millimetres
    std::vector<DeviceBuffer2D> points_pyr; // four floats per pixel
    std::vector<DeviceBuffer2D> normals_pyr;
};

} // namespace cuda

class KinFu
{
public:
    // Results of the last processFrame.
    enum TrackingStatus : unsigned
    {
        kTracked = 0,
        kIcpFailed = 1,
        kRotationTooLarge = 2,
        kTranslationTooLarge = 3,
    };
    static constexpr int kPyramidLevels = 4;
    static constexpr size_t kReservedPoses = 30000;

    // Builds the volume, the ICP and the device images. Raises OpenCV's assertion error
    // ("params.volume_dims[0] % 32 == 0") when the volume's x size is not a multiple of 32, and
    // ntk::exception on any device failure.
    explicit KinFu(const KinFuParams& params);
    ~KinFu();
    KinFu(const KinFu&) = delete;
    KinFu& operator=(const KinFu&) = delete;

    // The pipeline's own parameters; intrinsics and motion limits may change between frames.
    KinFuParams& params() { return m_params; }

    cuda::TsdfVolume& tsdf() { return *m_volume; }
    cuda::ProjectiveICP& icp() { return *m_icp; }

    // History back to the initial pose, the volume cleared, status 0; prints "Reset" when frames
    // had been processed since the last reset.
    void reset();

    // Processes one depth frame (uint16 millimetres, depth_rows x depth_cols; another size raises
    // ntk::exception). The first frame after a reset is fused at the initial pose. Later frames are tracked by ICP, or with
    // `useGivenPose` placed at `pose` (camera to volume); true when a pose was appended, false when
    // tracking failed (status() tells why), leaving the history and the volume unchanged.
    bool processFrame(const cuda::DeviceBuffer2D& depth, const cv::Affine3f& pose = cv::Affine3f::Identity(),
                      bool useGivenPose = false);

    // Pose `index` of the history; the last one for a negative or too large index.
    cv::Affine3f getCameraPose(int index = -1) const;
    size_t poseCount() const { return m_poses.size(); }
    unsigned status() const { return m_trackingStatus; }
    int frameCounter() const { return m_frameCounter; }

    // Renders the surface of the last ray cast into an image of 32-bit pixels: mode 2 the normal
    // colours, mode 3 the shaded image and the normal colours side by side (twice as wide), every
    // other mode the shaded image.
    void renderImage(cuda::DeviceBuffer2D& image, int mode = 0);
    // The same after ray casting the volume from `pose`.
    void renderImage(cuda::DeviceBuffer2D& image, const cv::Affine3f& pose, int mode = 0);

private:
    void allocateBuffers();
    void renderFrom(const cuda::DeviceBuffer2D& points, const cuda::DeviceBuffer2D& normals, cuda::DeviceBuffer2D& image,
                    int mode);

    int m_frameCounter = 0;
    KinFuParams m_params;
    std::vector<cv::Affine3f> m_poses;
    cuda::DeviceBuffer2D m_dists;
    cuda::FramePyramids m_curr;
    cuda::FramePyramids m_prev;
    cuda::DeviceBuffer2D m_points;
    cuda::DeviceBuffer2D m_normals;
    cuda::DeviceBuffer2D m_depthBorder;
    cuda::DeviceBuffer2D m_dilatedDepthBorder;
    std::shared_ptr<cuda::TsdfVolume> m_volume;
    std::shared_ptr<cuda::ProjectiveICP> m_icp;
    unsigned m_trackingStatus = kTracked;
};

// Rotation angle (radians, of the orthonormalised rotation) and translation length (metres) of a
// frame-to-frame motion, and the status the limits give it: kTracked, kRotationTooLarge or
// kTranslationTooLarge.
struct MotionCheck
{
    float angle = 0.0f;
    float shift = 0.0f;
    unsigned status = KinFu::kTracked;
};
MotionCheck checkMotion(const cv::Affine3f& motion, float maxRotation, float maxTranslation);

// Whether a tracked frame is fused: its mean of rotation angle and translation reaches the
// minimum camera movement.
bool shouldFuse(const MotionCheck& motion, float minCameraMovement);

} // namespace kfusion
