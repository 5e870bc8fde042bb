/*
 * Converts between the application's side and the GPU pipeline's: settings and metric depth go in,
 * rendered pixels come out. The functions keep no state between calls. The subsampling factor ties
 * them together: it shrinks the tracking image, the filter and the minimum point count, so depth
 * must be sampled with that same factor.
 */
#include <marv/reconstruct/cuda_fusion_setup.h>

#include <marv/reconstruct/kinfu-cuda/cuda/imgproc_ops.h>

#include <algorithm>

namespace marv {

namespace {

// Pipeline settings the back end fixes.
constexpr float kDepthSigma = 0.03f;         // metres
constexpr float kSpatialSigma = 4.5f;         // pixels at full resolution
constexpr int kFilterWindow = 7;              // pixels at full resolution
constexpr int kMinFilterWindow = 5;
constexpr float kMaxRotation = 0.5235988f;    // 30 degrees
constexpr float kMaxTranslation = 0.2f;       // metres
constexpr int kMaxWeight = 16384;
constexpr int kWeightIncrement = 64;
constexpr float kRaycastStep = 0.75f;
constexpr float kGradientStep = 0.5f;
// ICP iterations of the finest to the coarsest level, and the row count at which halving stops.
constexpr int kIcpIterations[] = {10, 5, 4};
constexpr int kCoarsestRows = 110;

} // namespace

std::vector<int> cudaIcpIterationsForRows(int rows)
{
    int levels = 0;
    // The body runs once before the test, so even a tiny image gets one level, and the cap of
    // three keeps the range below inside kIcpIterations. With 220 rows the first halving gives
    // 110, which ends the loop with {10}.
    do {
        rows /= 2;
        ++levels;
    } while (rows > kCoarsestRows && levels < 3);
    return std::vector<int>(std::begin(kIcpIterations), std::begin(kIcpIterations) + levels);
}

kfusion::KinFuParams makeCudaPipelineParams(const KinectFusion::Params& params, const cv::Affine3f& startPose)
{
    const int f = params.subsamplingFactor();
    kfusion::KinFuParams p;
    p.depth_cols = params.depthCols / f;
    p.depth_rows = params.depthRows / f;
    p.intrinsics = kfusion::CameraIntrinsics();
    const int cells = params.volumeSizeInCells;
    p.volume_dims = cv::Vec3i(cells, cells, cells);
    p.volume_size_in_meters =
        cv::Vec3f(params.volumeSizeInMeters[0], params.volumeSizeInMeters[1], params.volumeSizeInMeters[2]);
    p.volume_pose = cv::Affine3f::Identity();
    p.initial_camera_pose = startPose;
    p.bilateral_depth_sigma = kDepthSigma;
    p.bilateral_spatial_sigma = kSpatialSigma / float(f);
    // The integer quotient drops quickly: f = 2 gives 7 / 2 = 3, raised to 5, while the spatial
    // sigma becomes 2.25.
    p.bilateral_window_size = std::max(kFilterWindow / f, kMinFilterWindow);
    p.max_rotation_per_frame = kMaxRotation;
    p.max_translation_per_frame = kMaxTranslation;
    p.icp_max_depth = params.icpMaxDepth;
    p.icp_max_neighbor_distance = params.icpMaxNeighborDistance;
    p.icp_max_neighbor_angle = params.icpMaxNeighborAngle;
    // Takes the rows after subsampling: 480 rows with f = 2 are tracked at 240 and get two levels,
    // not three.
    p.icp_iterations = cudaIcpIterationsForRows(p.depth_rows);
    p.min_camera_movement = params.minCameraMovement;
    p.tsdf_trunc_dist = params.tsdfTruncDist;
    p.max_tsdf_weight = kMaxWeight;
    p.max_tsdf_weight_increment = kWeightIncrement;
    p.raycast_step_ratio = kRaycastStep;
    p.gradient_step_ratio = kGradientStep;
    p.light_position = cv::Vec3f(0.0f, 0.0f, 0.0f);
    return p;
}

int sampleDepthMillimetres(const cv::Mat& depth, int factor, int rows, int cols, std::vector<uint16_t>& millimetres)
{
    // Zeroed up front, so a wrong depth type or samples beyond the image still leave a full-size
    // buffer without remains of the previous frame.
    millimetres.assign(size_t(std::max(rows, 0)) * size_t(std::max(cols, 0)), 0);
    if (depth.type() != CV_32FC1)
        return 0;
    int valid = 0;
    for (int r = 0; r < rows; ++r) {
        const int sourceRow = r * factor;
        if (sourceRow >= depth.rows)
            break;
        const float* source = depth.ptr<float>(sourceRow);
        uint16_t* out = millimetres.data() + size_t(r) * size_t(cols);
        for (int c = 0; c < cols && c * factor < depth.cols; ++c) {
            out[c] = kfusion::device::metresToMillimetres(source[c * factor]);
            valid += out[c] != 0;
        }
    }
    return valid;
}

int minSampledDepthPoints(const KinectFusion::Params& params)
{
    const int f = params.subsamplingFactor();
    // Sampling keeps about one pixel in f²: 1000 points with f = 3 become 1000 / 9 = 111.
    return params.minImageDepthPoints / (f * f);
}

void unpackRenderedPixels(const std::vector<int32_t>& pixels, int rows, int cols, cv::Mat& image)
{
    if (!(image.dims == 2 && image.type() == CV_8UC3 && image.rows == rows && image.cols == cols && image.data))
        image.create(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r) {
        cv::Vec3b* out = image.ptr<cv::Vec3b>(r);
        const int32_t* in = pixels.data() + size_t(r) * size_t(cols);
        for (int c = 0; c < cols; ++c) {
            // Unsigned, so the shifts bring in zeros even when the top bit is set; 0x00332211
            // becomes (0x11, 0x22, 0x33).
            const uint32_t p = uint32_t(in[c]);
            out[c] = cv::Vec3b(uint8_t(p & 0xFFu), uint8_t((p >> 8) & 0xFFu), uint8_t((p >> 16) & 0xFFu));
        }
    }
}

} // namespace marv
