/*
 * Finds the rigid motion that carries the current frame onto the previous surface, refining it
 * from the coarsest used pyramid level to the finest. In each iteration the device pairs pixels
 * under the motion so far and reduces them to 27 sums: the 21 distinct entries of a symmetric 6x6
 * matrix and 6 of the right-hand side. The host waits for these in page-locked memory, solves for
 * a small increment and composes it with the motion. The reduction buffer and stream are shared by
 * all iterations, so one object can run only one alignment at a time.
 */
#include <marv/reconstruct/kinfu-cuda/projective_icp.h>

#include <marv/reconstruct/kinfu-cuda/affine_conversions.h>
#include <marv/reconstruct/kinfu-cuda/device.h>

#include <ntk/utils/debug.h>

#include <Eigen/Eigenvalues>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kfusion {
namespace device {

namespace {
constexpr int kReductionRows = kIcpSums + 1; // 27 rows of partial sums, then the totals
}

PinnedReductionBuffer::PinnedReductionBuffer()
{
    // Page-locked memory lets the device copy the totals asynchronously on a stream, without an
    // intermediate host copy.
    m_data = static_cast<float*>(cuda::currentDevice().allocatePinned(kIcpSums * sizeof(float)));
}

PinnedReductionBuffer::~PinnedReductionBuffer()
{
    // An exception leaving a destructor would end the program, so a device error is only logged.
    try {
        if (m_data)
            cuda::currentDevice().freePinned(m_data);
    } catch (const std::exception& e) {
        ntk_log_error("Could not free page-locked memory: %s", e.what());
    }
    m_data = nullptr;
}

void ComputeIcpHelper::allocateBuffer(cuda::DeviceBuffer2D& buffer, int partialCount)
{
    if (partialCount < 0)
        partialCount = kIcpDefaultPartialCount;
    // The last row holds the 27 totals side by side, so the buffer needs at least 27 columns even
    // for fewer blocks: 4 partial sums still get 27 * 4 = 108 bytes per row.
    partialCount = std::max(partialCount, kIcpSums);
    const int colsBytes = partialCount * int(sizeof(float));
    // The buffer only grows. Smaller levels reuse it, and its old contents need not survive
    // because each reduction writes its sums anew.
    if (buffer.rows() < kReductionRows || buffer.colsBytes() < colsBytes)
        buffer.create(kReductionRows, colsBytes);
}

} // namespace device

namespace cuda {

// The stream of the reductions and the page-locked array their totals are copied into. The
// array is allocated first; the stream is destroyed first.
struct ProjectiveICP::ReductionStream
{
    device::PinnedReductionBuffer sums;
    Stream stream = nullptr;

    // `sums` is already complete here, so if creating the stream throws, its page-locked memory is
    // still freed.
    ReductionStream() { stream = currentDevice().createStream(); }
    ~ReductionStream()
    {
        try {
            currentDevice().destroyStream(stream);
        } catch (const std::exception& e) {
            ntk_log_error("Could not destroy the ICP stream: %s", e.what());
        }
    }
    ReductionStream(const ReductionStream&) = delete;
    ReductionStream& operator=(const ReductionStream&) = delete;

    // Waits for the stream and returns the 27 totals.
    const float* wait() const
    {
        currentDevice().synchronizeStream(stream);
        return sums.data();
    }
};

// The default angle is 20 degrees in radians. All iteration counts start at zero, so until
// setIterations is called an alignment succeeds at once with the identity motion.
ProjectiveICP::ProjectiveICP()
    : m_maxNeighborAngle(0.34906584f),
      m_maxNeighborDistance(0.1f),
      m_minEigenRatioRotation(0.001f),
      m_minEigenRatioTranslation(0.01f)
{
    setIterations(std::vector<int>(kMaxLevels, 0));
    device::ComputeIcpHelper::allocateBuffer(m_reductionBuffer, device::kIcpDefaultPartialCount);
    m_stream = std::make_shared<ReductionStream>();
}

ProjectiveICP::~ProjectiveICP()
{
    m_stream.reset();
}

void ProjectiveICP::setIterations(const std::vector<int>& iterations)
{
    // Filling with zeros first switches off the levels a short list omits; entries beyond
    // kMaxLevels are ignored.
    m_iterations.assign(kMaxLevels, 0);
    std::copy_n(iterations.begin(), std::min<size_t>(iterations.size(), kMaxLevels), m_iterations.begin());
}

int ProjectiveICP::usedLevels() const
{
    // Searches from the coarsest level, so a zero between used levels still counts: {10, 0, 4, 0}
    // gives 3. Level 1 then needs valid images although it runs no iteration.
    for (int level = kMaxLevels - 1; level >= 0; --level)
        if (m_iterations[size_t(level)] != 0)
            return level + 1;
    return 0;
}

void ProjectiveICP::setMinEigenRatios(double rotation, double translation)
{
    m_minEigenRatioRotation = float(rotation);
    m_minEigenRatioTranslation = float(translation);
}

// Tests whether the geometry fixes the motion in every direction. A flat wall, for instance, lets
// the camera slide along it, which pushes the smallest eigenvalue of the translation block towards
// zero. Eigenvalues 0.5, 40 and 100 give a ratio of 0.005, which passes the default rotation limit
// of 0.001 but fails the translation limit of 0.01.
bool ProjectiveICP::isWellConditioned(const cv::Matx66f& A) const
{
    // Smallest over largest real eigenvalue part of the 3x3 block at (offset, offset).
    const auto blockRatio = [&A](int offset) {
        Eigen::Matrix3f block;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                block(r, c) = A(offset + r, offset + c);
        // The general solver returns complex eigenvalues, hence real() below; `false` skips the
        // eigenvectors, which are not needed.
        const Eigen::EigenSolver<Eigen::Matrix3f> solver(block, false);
        const Eigen::Vector3f values = solver.eigenvalues().real();
        return values.minCoeff() / values.maxCoeff();
    };
    const float rotationRatio = blockRatio(0);
    if (double(rotationRatio) < double(m_minEigenRatioRotation))
        return false;
    const float translationRatio = blockRatio(3);
    return !(double(translationRatio) < double(m_minEigenRatioTranslation));
}

// Solves A x = b for one increment, and leaves `increment` unchanged on failure.
int ProjectiveICP::solveStep(const float sums[device::kIcpSums], bool finalStep, cv::Affine3f& increment) const
{
    cv::Matx66f A;
    cv::Vec6f b;
    device::unpackIcpSums(sums, A.val, b.val);

    const double det = cv::determinant(A);
    // NaN must be caught first: it compares false with the threshold below and would pass on to
    // the solver.
    if (std::isnan(det)) {
        std::printf("qnan\n");
        std::fflush(stdout);
        return kFailure;
    }
    // Rejects a singular system, such as the all-zero one that results when no pixel finds a
    // partner.
    if (std::fabs(det) < kMinDeterminant)
        return kFailure;
    // The costlier eigenvalue test runs only for the last iteration of the finest level, whose
    // system decides the final motion.
    if (finalStep && !isWellConditioned(A))
        return kFailure;

    cv::Vec6f x;
    cv::solve(A, b, x, cv::DECOMP_SVD);
    // The unknowns are ordered rotation first: x[0..2] is a rotation vector, turned into a matrix
    // by Rodrigues' formula, and x[3..5] is the translation in metres.
    increment = cv::Affine3f(cv::Vec3f(x[0], x[1], x[2]), cv::Vec3f(x[3], x[4], x[5]));
    return kSuccess;
}

int ProjectiveICP::align(cv::Affine3f& motion, const CameraIntrinsics& intrinsics,
                         const std::vector<DeviceBuffer2D>& currSurface, const NormalPyramid& currNormals,
                         const std::vector<DeviceBuffer2D>& prevSurface, const NormalPyramid& prevNormals,
                         bool depthForm)
{
    const int levels = usedLevels();
    // The incoming value is discarded, so each alignment starts from no motion. After a failure
    // `motion` holds the partial estimate and must not be used as a result.
    motion = cv::Affine3f::Identity();
    if (levels == 0)
        return kSuccess;
    const size_t needed = size_t(levels);
    if (currSurface.size() < needed || currNormals.size() < needed || prevSurface.size() < needed ||
        prevNormals.size() < needed)
        ntk_throw_exception("ICP pyramids have fewer levels than the iteration counts use");
    // The kernels read the current images over the previous images' size: all must agree.
    const int surfaceBytes = depthForm ? int(sizeof(uint16_t)) : int(sizeof(device::Vec4f));
    for (size_t level = 0; level < needed; ++level) {
        const DeviceBuffer2D& normals = prevNormals[level];
        const int cols = normals.cols<device::Vec4f>();
        const auto fits = [&](const DeviceBuffer2D& image, int bytesPerPixel) {
            return image.rows() == normals.rows() && image.colsBytes() / bytesPerPixel == cols;
        };
        if (!fits(currNormals[level], int(sizeof(device::Vec4f))) || !fits(currSurface[level], surfaceBytes) ||
            !fits(prevSurface[level], surfaceBytes))
            ntk_throw_exception("ICP images of one level differ in size");
    }

    device::ComputeIcpHelper helper{};
    // Limits are converted once so that pixels need neither an arccosine nor a square root: 30
    // degrees become a minimum cosine of about 0.866, and 0.1 m becomes 0.01 square metres.
    helper.min_cosine = std::cos(m_maxNeighborAngle);
    helper.dist2_thres = m_maxNeighborDistance * m_maxNeighborDistance;

    Device& device = currentDevice();
    // Coarse levels come first because a large motion spans few pixels there; finer levels then
    // refine an estimate that is already close.
    for (int level = levels - 1; level >= 0; --level) {
        const int iterations = m_iterations[size_t(level)];
        const DeviceBuffer2D& prevNormal = prevNormals[size_t(level)];
        helper.rows = float(prevNormal.rows());
        helper.cols = float(prevNormal.colsBytes() / int(sizeof(device::Vec4f)));
        const CameraIntrinsics scaled = intrinsics.atLevel(level);
        helper.f = device::Vec2f{scaled.fx, scaled.fy};
        helper.c = device::Vec2f{scaled.cx, scaled.cy};
        helper.finv = device::Vec2f{1.0f / scaled.fx, 1.0f / scaled.fy};
        helper.ncurr = currNormals[size_t(level)].ptrStep<device::Vec4f>();
        if (depthForm)
            helper.dcurr = currSurface[size_t(level)].ptrStep<uint16_t>();
        else
            helper.vcurr = currSurface[size_t(level)].ptrStep<device::Vec4f>();

        device::IcpPreviousFrame previous;
        previous.depthForm = depthForm;
        previous.normals = prevNormal.view<device::Vec4f>();
        if (depthForm)
            previous.depth = prevSurface[size_t(level)].view<uint16_t>();
        else
            previous.points = prevSurface[size_t(level)].view<device::Vec4f>();

        const int cols = int(helper.cols), rows = int(helper.rows);
        // Rounds up so that partly filled blocks at the edges are counted: with blocks 32 wide,
        // 650 columns would give (650 + 31) / 32 = 21.
        const int partialCount = ((cols + device::kIcpBlockX - 1) / device::kIcpBlockX) *
                                 ((rows + device::kIcpBlockY - 1) / device::kIcpBlockY);
        // Must precede the ptrStep() call in the loop, since growing the buffer can replace its
        // memory.
        device::ComputeIcpHelper::allocateBuffer(m_reductionBuffer, partialCount);

        for (int iteration = 0; iteration < iterations; ++iteration) {
            helper.aff = toDevice(motion);
            device.icpReduce(helper, previous, m_reductionBuffer.ptrStep<float>(), partialCount,
                             m_stream->sums.data(), m_stream->stream);
            const float* sums = m_stream->wait();
            cv::Affine3f increment;
            if (solveStep(sums, level == 0 && iteration == iterations - 1, increment) != kSuccess)
                return kFailure;
            // The increment was solved for points already moved by `motion`, so it is applied
            // after it, on the left.
            motion = increment * motion;
        }
    }
    return kSuccess;
}

int ProjectiveICP::alignPoints(cv::Affine3f& motion, const CameraIntrinsics& intrinsics,
                               const PointPyramid& currPoints, const NormalPyramid& currNormals,
                               PointPyramid prevPoints, NormalPyramid prevNormals)
{
    // `false` selects point maps, four floats per pixel, for both surfaces.
    return align(motion, intrinsics, currPoints, currNormals, prevPoints, prevNormals, false);
}

int ProjectiveICP::alignDepth(cv::Affine3f& motion, const CameraIntrinsics& intrinsics, const DepthPyramid& currDepth,
                              const NormalPyramid& currNormals, DepthPyramid prevDepth, NormalPyramid prevNormals)
{
    // `true` makes align() read both surfaces as 16-bit depth, so the caller needs no point maps,
    // only normals.
    return align(motion, intrinsics, currDepth, currNormals, prevDepth, prevNormals, true);
}

int ProjectiveICP::alignFrames(cv::Affine3f&, const CameraIntrinsics&, const FramePyramids&, const FramePyramids&)
{
    CV_Assert(!"Not implemented");
    return kFailure;
}

} // namespace cuda
} // namespace kfusion
