/*
 * Runs one depth frame through filtering, tracking, fusion and ray casting, keeping a growing pose
 * history and one volume. The current frame's pyramids are aligned with the previous surface, and
 * the resulting motion extends the last pose. The volume is then ray cast from the new pose to
 * become the previous surface for the next frame. A rejected frame returns before the history, the
 * volume or that surface changes, so tracking can resume from the last good state. reset() must
 * have put the initial pose in the history before a frame is processed, which the constructor
 * ensures.
 */
#include <marv/reconstruct/kinfu-cuda/kinfu.h>

#include <marv/reconstruct/kinfu-cuda/imgproc.h>

#include <ntk/utils/debug.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <limits>

namespace kfusion {

namespace {

constexpr float kDegree = float(CV_PI / 180.0);

} // namespace

KinFuParams KinFuParams::defaultParams()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    KinFuParams p;
    p.depth_cols = 640;
    p.depth_rows = 480;
    p.intrinsics = CameraIntrinsics();
    p.volume_dims = cv::Vec3i(512, 512, 512);
    p.volume_size_in_meters = cv::Vec3f(3.0f, 3.0f, 3.0f);
    // The x and y offsets derive from the volume size, so that field must be set first: 3 m gives
    // -1.5 on both axes.
    p.volume_pose = cv::Affine3f().translate(
        cv::Vec3f(-p.volume_size_in_meters[0] / 2.0f, -p.volume_size_in_meters[1] / 2.0f, 0.5f));
    p.initial_camera_pose = cv::Affine3f::Identity();
    p.bilateral_depth_sigma = nan;
    p.bilateral_spatial_sigma = nan;
    p.bilateral_window_size = -1;
    p.icp_max_depth = 0.0f;
    p.icp_max_neighbor_distance = 0.1f;
    p.icp_max_neighbor_angle = 30.0f * kDegree;
    // The trailing 0 leaves the coarsest level unused: usedLevels() gives 3, and processFrame then
    // fills only levels 0 to 2.
    p.icp_iterations = {10, 5, 4, 0};
    p.max_rotation_per_frame = 30.0f * kDegree;
    p.max_translation_per_frame = 0.2f;
    p.min_camera_movement = 0.0f;
    p.tsdf_trunc_dist = nan;
    p.max_tsdf_weight = 16384;
    p.max_tsdf_weight_increment = 64;
    p.raycast_step_ratio = 0.75f;
    p.gradient_step_ratio = 0.5f;
    p.light_position = cv::Vec3f(0.0f, 0.0f, 0.0f);
    return p;
}

MotionCheck checkMotion(const cv::Affine3f& motion, float maxRotation, float maxTranslation)
{
    MotionCheck check;
    // rvec() goes through Rodrigues, which first takes the nearest orthonormal rotation.
    check.angle = float(cv::norm(motion.rvec()));
    check.shift = float(cv::norm(motion.translation()));
    // Rotation is tested first and wins when both limits are exceeded: 40 degrees and 0.5 m
    // against 30 degrees and 0.2 m gives kRotationTooLarge. A motion exactly at a limit passes.
    if (check.angle > maxRotation)
        check.status = KinFu::kRotationTooLarge;
    else if (check.shift > maxTranslation)
        check.status = KinFu::kTranslationTooLarge;
    return check;
}

bool shouldFuse(const MotionCheck& motion, float minCameraMovement)
{
    // Radians and metres are averaged as plain numbers: 0.01 rad and 0.02 m give 0.015, which a
    // minimum of 0.02 leaves unfused. The negated comparison makes a NaN on either side count as
    // fuse, and a minimum of 0 fuses every tracked frame.
    return !((motion.shift + motion.angle) * 0.5f < minCameraMovement);
}

KinFu::KinFu(const KinFuParams& params) : m_params(params)
{
    // Checked before anything is allocated, so a bad size costs no device memory.
    CV_Assert(params.volume_dims[0] % 32 == 0);

    m_volume = std::make_shared<cuda::TsdfVolume>(m_params.volume_dims);
    m_volume->setMaxWeight(m_params.max_tsdf_weight);
    m_volume->setWeightScale(m_params.max_tsdf_weight_increment);
    m_volume->setVolumeSize(m_params.volume_size_in_meters);
    m_volume->setPose(m_params.volume_pose);
    m_volume->setRaycastStepFactor(m_params.raycast_step_ratio);
    m_volume->setGradientDeltaFactor(m_params.gradient_step_ratio);
    m_volume->setTruncDist(m_params.tsdf_trunc_dist);

    m_icp = std::make_shared<cuda::ProjectiveICP>();
    m_icp->setMaxNeighborDistance(m_params.icp_max_neighbor_distance);
    m_icp->setMaxNeighborAngle(m_params.icp_max_neighbor_angle);
    m_icp->setIterations(m_params.icp_iterations);

    allocateBuffers();
    // Needs the volume to exist, since it clears it, and puts the first pose into the history.
    reset();
}

KinFu::~KinFu() = default;

// Creates the images whose size follows from the parameters. The two border masks are not among
// them: computeDepthBorder creates them when a frame is processed.
void KinFu::allocateBuffers()
{
    const int rows = m_params.depth_rows, cols = m_params.depth_cols;
    const int pointBytes = int(sizeof(device::Vec4f));
    m_dists.create(rows, cols * int(sizeof(uint16_t)));

    for (cuda::FramePyramids* frame : {&m_curr, &m_prev}) {
        frame->depth_pyr.resize(kPyramidLevels);
        frame->points_pyr.resize(kPyramidLevels);
        frame->normals_pyr.resize(kPyramidLevels);
        for (int level = 0; level < kPyramidLevels; ++level) {
            // The shift gives the same sizes as halving level by level with rounding down: 480
            // rows become 240, 120 and 60.
            const int levelRows = rows >> level, levelCols = cols >> level;
            frame->depth_pyr[size_t(level)].create(levelRows, levelCols * int(sizeof(uint16_t)));
            frame->points_pyr[size_t(level)].create(levelRows, levelCols * pointBytes);
            frame->normals_pyr[size_t(level)].create(levelRows, levelCols * pointBytes);
        }
    }
    m_points.create(rows, cols * pointBytes);
    m_normals.create(rows, cols * pointBytes);
}

void KinFu::reset()
{
    // The counter is still 0 when the constructor calls this, so building the object prints
    // nothing.
    if (m_frameCounter != 0) {
        std::printf("Reset\n");
        std::fflush(stdout);
    }
    m_frameCounter = 0;
    m_poses.clear();
    m_poses.reserve(kReservedPoses);
    // The history must never be left empty: getCameraPose and processFrame call back() without a
    // check.
    m_poses.push_back(m_params.initial_camera_pose);
    m_volume->clear();
    m_trackingStatus = kTracked;
}

cv::Affine3f KinFu::getCameraPose(int index) const
{
    if (index < 0 || size_t(index) >= m_poses.size())
        return m_poses.back();
    return m_poses[size_t(index)];
}

bool KinFu::processFrame(const cuda::DeviceBuffer2D& depth, const cv::Affine3f& pose, bool useGivenPose)
{
    const KinFuParams& p = m_params;
    if (depth.rows() != p.depth_rows || depth.cols<uint16_t>() != p.depth_cols)
        ntk_throw_exception("the depth image is not of the pipeline's size");
    // At least level 0 is built even when ICP has no iterations, because fusion by given poses and
    // rendering still need its points and normals.
    const int levels = std::max(1, m_icp->usedLevels());

    // Distances come from the unfiltered depth: the volume fuses the raw measurement, while
    // tracking uses the smoothed copy in m_curr.
    cuda::computeDists(depth, p.intrinsics, m_dists);
    cuda::bilateralFilter(depth, m_curr.depth_pyr[0], p.bilateral_window_size, p.bilateral_spatial_sigma,
                          p.bilateral_depth_sigma);
    cuda::computeDepthBorder(depth, m_depthBorder, m_dilatedDepthBorder);
    // Only the tracking copy is cut, so far depths still reach the volume through m_dists. Cutting
    // before the pyramid is built carries the limit to the coarser levels.
    if (p.icp_max_depth > 0.0f)
        cuda::truncateDepth(m_curr.depth_pyr[0], p.icp_max_depth);
    for (int level = 1; level < levels; ++level)
        cuda::buildDepthPyramidLevel(m_curr.depth_pyr[size_t(level) - 1], m_curr.depth_pyr[size_t(level)],
                                     p.bilateral_depth_sigma);
    for (int level = 0; level < levels; ++level)
        cuda::computePointNormals(p.intrinsics.atLevel(level), m_curr.depth_pyr[size_t(level)],
                                  m_curr.points_pyr[size_t(level)], m_curr.normals_pyr[size_t(level)]);
    cuda::waitForDevice();

    // With no earlier surface to align to, the first frame is fused at the initial pose and its
    // own points become the previous surface. Swapping exchanges the image lists without copying
    // pixels, and both sets have equal sizes.
    if (m_frameCounter == 0) {
        m_volume->integrate(m_dists, m_poses.back(), p.intrinsics, m_dilatedDepthBorder);
        m_curr.points_pyr.swap(m_prev.points_pyr);
        m_curr.normals_pyr.swap(m_prev.normals_pyr);
        ++m_frameCounter;
        return true;
    }

    cv::Affine3f motion = cv::Affine3f::Identity();
    if (useGivenPose) {
        // Expresses the given pose relative to the last one, so it passes the same motion limits
        // as a tracked frame. Multiplying the last pose by this motion below gives `pose` back.
        motion = m_poses.back().inv() * pose;
        m_trackingStatus = kTracked;
    } else {
        const int result = m_icp->alignPoints(motion, p.intrinsics, m_curr.points_pyr, m_curr.normals_pyr,
                                              m_prev.points_pyr, m_prev.normals_pyr);
        m_trackingStatus = unsigned(result);
        if (result != cuda::ProjectiveICP::kSuccess)
            return false;
    }

    const MotionCheck check = checkMotion(motion, p.max_rotation_per_frame, p.max_translation_per_frame);
    if (check.status != kTracked) {
        m_trackingStatus = check.status;
        return false;
    }

    // Appended before fusion because the calls below read the new pose through back(). The pose is
    // kept even when the movement is too small to fuse.
    m_poses.push_back(m_poses.back() * motion);
    if (shouldFuse(check, p.min_camera_movement))
        m_volume->integrate(m_dists, m_poses.back(), p.intrinsics, m_dilatedDepthBorder);

    // Ray casting after fusion lets the reference surface include this frame. Tracking against the
    // accumulated volume rather than the last raw frame limits the build-up of drift.
    m_volume->raycast(m_poses.back(), p.intrinsics, m_prev.points_pyr[0], m_prev.normals_pyr[0]);
    // Coarser levels are reduced from the level above, so the loop must run from fine to coarse
    // and needs only one ray cast.
    for (int level = 1; level < levels; ++level)
        cuda::resizePointsNormals(m_prev.points_pyr[size_t(level) - 1], m_prev.normals_pyr[size_t(level) - 1],
                                  m_prev.points_pyr[size_t(level)], m_prev.normals_pyr[size_t(level)]);
    cuda::waitForDevice();
    m_trackingStatus = kTracked;
    ++m_frameCounter;
    return true;
}

void KinFu::renderFrom(const cuda::DeviceBuffer2D& points, const cuda::DeviceBuffer2D& normals,
                       cuda::DeviceBuffer2D& image, int mode)
{
    const KinFuParams& p = m_params;
    if (mode == 2) {
        cuda::renderTangentColors(normals, image);
        return;
    }
    if (mode == 3) {
        // Byte width of one rendered half: 640 points give 640 * 4 = 2560 bytes, so the whole
        // image is 5120 bytes wide.
        const int halfBytes = points.colsBytes() / int(sizeof(device::Vec4f)) * int(sizeof(uint32_t));
        image.create(points.rows(), 2 * halfBytes);
        // Both halves are views into the memory of `image` and share its row step. Each has
        // exactly the size its renderer requests from create(), and `image` must outlive them.
        cuda::DeviceBuffer2D left(image.rows(), halfBytes, image.data(), image.step());
        cuda::DeviceBuffer2D right(image.rows(), halfBytes, static_cast<char*>(image.data()) + halfBytes,
                                   image.step());
        cuda::renderImage(points, normals, p.intrinsics, p.light_position, left);
        cuda::renderTangentColors(normals, right);
        return;
    }
    cuda::renderImage(points, normals, p.intrinsics, p.light_position, image);
}

void KinFu::renderImage(cuda::DeviceBuffer2D& image, int mode)
{
    renderFrom(m_prev.points_pyr[0], m_prev.normals_pyr[0], image, mode);
}

void KinFu::renderImage(cuda::DeviceBuffer2D& image, const cv::Affine3f& pose, int mode)
{
    // Uses separate maps, so a view from any pose leaves the surface in m_prev, which the next
    // frame is tracked against, untouched.
    m_volume->raycast(pose, m_params.intrinsics, m_points, m_normals);
    renderFrom(m_points, m_normals, image, mode);
}

} // namespace kfusion
