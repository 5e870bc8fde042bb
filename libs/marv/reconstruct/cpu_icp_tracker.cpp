#include "cpu_icp_tracker.h"

#include <marv/reconstruct/parallel_work.h>

#include <ntk/utils/debug.h>

#include <opencv2/core.hpp>

#include <Eigen/LU>

#include <algorithm>
#include <limits>
#include <cmath>
#include <memory>
#include <mutex>

namespace marv {

namespace {

// Sampling: at least this many source points, otherwise this fraction of them.
constexpr int kMinSamples = 1000;
constexpr double kSampleFraction = 0.2;
// Convergence of an iteration's increment (single-precision constants widened to double).
constexpr double kConvergedCosine = double(0.99999f);
constexpr double kConvergedSquaredTranslation = double(1e-8f);
// A finest level that ends on a larger step did not converge.
constexpr double kUnconvergedCosine = double(0.999f);
constexpr double kUnconvergedSquaredTranslation = 4e-6;
constexpr double kSingularDeterminant = 1e-15;
constexpr double kDefaultMaxNormalAngle = 0.6981317007977318; // 40 degrees
constexpr double kDefaultMaxRotation = 0.5235987755982988;    // 30 degrees
// Work items of the pool: sampled points per block, image rows per band. Fixed sizes, so that the
// order in which partial sums are added never depends on the number of threads.
constexpr int kPointsPerBlock = 2048;
constexpr int kRowsPerBand = 8;

// The draws of a freshly created OpenCV generator (uniform floats in [0, 1)), shared by every
// level of every frame: equal source sizes select equal indices.
std::shared_ptr<const std::vector<float>> samplingDraws(size_t count)
{
    static std::mutex mutex;
    static std::shared_ptr<const std::vector<float>> draws =
        std::make_shared<const std::vector<float>>();
    std::lock_guard<std::mutex> lock(mutex);
    if (draws->size() < count) {
        auto grown = std::make_shared<std::vector<float>>();
        grown->reserve(std::max(count, size_t(640 * 480)));
        cv::RNG rng;
        for (size_t i = 0; i < grown->capacity(); ++i)
            grown->push_back(float(rng));
        draws = grown;
    }
    return draws;
}

Eigen::Matrix4f floatTransform(const ntk::Pose3D& pose)
{
    return Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().cameraTransform).cast<float>();
}

Eigen::Matrix4f floatProjection(const ntk::Pose3D& pose)
{
    return Eigen::Map<const Eigen::Matrix4d>(pose.matrixViews().projection).cast<float>();
}

bool hasPointAndNormal(const cv::Vec3f& p, const cv::Vec3f& n)
{
    return !std::isnan(p[0]) && !std::isnan(n[0]);
}

} // namespace

Eigen::Matrix4f estimateRigidTransformation(
    const minipcl::registration::PointToPlaneEstimator& estimator, const minipcl::PointCloud& source,
    const minipcl::PointCloud& target, const minipcl::Correspondences& correspondences)
{
    Eigen::Matrix4f transform;
    estimator.estimateRigidTransformation(source, target, correspondences, transform);
    return transform;
}

CpuIcpTracker::CpuIcpTracker(std::shared_ptr<vortk::WorkerThreadPool> threadPool)
    : cosMaxNormalAngle(float(std::cos(kDefaultMaxNormalAngle))),
      minRotationConditioning(double(0.001f)),
      minTranslationConditioning(double(0.01f)),
      cosMaxRotation(std::cos(kDefaultMaxRotation)),
      m_threadPool(std::move(threadPool))
{
    m_correspondences.reserve(1024);
}

const minipcl::Correspondences& CpuIcpTracker::correspondences() const
{
    if (!m_correspondencesJoined) {
        m_correspondences.clear();
        for (int b = 0; b < m_pairBlocks; ++b) {
            for (const PairIndices& pair : m_blocks[size_t(b)].pairs)
                m_correspondences.emplace_back(pair.source, pair.target, 1.0f);
        }
        m_correspondencesJoined = true;
    }
    return m_correspondences;
}

bool CpuIcpTracker::updateSourcePose(const IcpPyramid& reference, IcpPyramid& source)
{
    ntk_assert(int(reference.points.size()) >= levels && int(source.points.size()) >= levels,
               "Pyramids need as many levels as the tracker.");
    failureReason = NoFailure;

    m_referencePoses.assign(size_t(levels), reference.pose);
    m_sourcePoses.assign(size_t(levels), source.pose);
    m_sourcePoses[0].resetCameraTransform();
    for (int l = 1; l < levels; ++l) {
        m_referencePoses[size_t(l)] = m_referencePoses[size_t(l - 1)];
        m_referencePoses[size_t(l)].shrinkIntrinsics(2);
        m_sourcePoses[size_t(l)] = m_sourcePoses[size_t(l - 1)];
        m_sourcePoses[size_t(l)].shrinkIntrinsics(2);
    }
    m_levelCorrections = m_sourcePoses;

    for (int level = levels - 1; level >= 0; --level) {
        const int iterations = kIterations[std::min(level, 2)];
        if (!icpAtLevel(reference, source, level, iterations))
            return false;
    }

    if (trackLossChecks) {
        double cosAngle = 0, squaredTranslation = 0;
        m_correction.deviationFromIdentity(cosAngle, squaredTranslation);
        bool failed = false;
        if (cosMaxRotation > cosAngle) {
            failureReason = RotatedTooFar;
            failed = true;
        }
        // Where C moves the camera centre of the predicted pose.
        const ntk::Pose3D cameraToWorld = source.pose.inverted();
        ntk::Pose3D moved = cameraToWorld;
        moved.applyPoseBefore(m_correction);
        const cv::Vec3f centre = cameraToWorld.cameraTranslation();
        const cv::Vec3f movedCentre = moved.cameraTranslation();
        const cv::Vec3d shift = cv::Vec3d(movedCentre) - cv::Vec3d(centre);
        if (squaredTranslation > maxSquaredTranslation && shift.dot(shift) > maxSquaredTranslation) {
            failureReason = MovedTooFar;
            failed = true;
        }
        if (failed)
            return false;
    }
    source.pose.applyPoseAfter(m_correction.inverted());
    return true;
}

bool CpuIcpTracker::icpAtLevel(const IcpPyramid& reference, const IcpPyramid& source, int level,
                               int iterations)
{
    m_estimate = m_sourcePoses[size_t(level)];
    m_correction = m_levelCorrections[size_t(level)];
    m_reference = m_referencePoses[size_t(level)];
    if (level < levels - 1) {
        m_estimate.setCameraTransform(m_levelCorrections[size_t(level + 1)]);
        m_correction.setCameraTransform(m_levelCorrections[size_t(level + 1)]);
    }
    sampleSource(source, level);
    prepareTarget(reference, level);

    m_finalIteration = false;
    bool previousConverged = false;
    for (int i = 0; i < iterations; ++i) {
        if (level == 0 && (i == iterations - 1 || previousConverged))
            m_finalIteration = true;
        if (!iterate())
            return false;
        if (previousConverged && level == 0)
            break;
        double cosAngle = 0, squaredTranslation = 0;
        m_estimate.deviationFromIdentity(cosAngle, squaredTranslation);
        const bool converged =
            cosAngle > kConvergedCosine && squaredTranslation < kConvergedSquaredTranslation;
        if (converged) {
            if (level > 0)
                break;
            previousConverged = true;
            continue;
        }
        if (level == 0 && i == iterations - 1 &&
            (cosAngle < kUnconvergedCosine || squaredTranslation > kUnconvergedSquaredTranslation))
            failureReason = DidNotConverge;
    }
    m_sourcePoses[size_t(level)] = m_estimate;
    m_levelCorrections[size_t(level)] = m_correction;
    return true;
}

// The source points are the pixels with a point and a normal, in row-major order; a fixed
// sequence of draws selects about a fifth of them (at least kMinSamples, at most all). Bands of
// rows are counted, then sampled, in parallel: the draw of a point is the one of its rank among
// the valid points, wherever it is counted.
void CpuIcpTracker::sampleSource(const IcpPyramid& source, int level)
{
    const cv::Mat& points = source.points[size_t(level)];
    const cv::Mat& normals = source.normals[size_t(level)];
    const int bands = (points.rows + kRowsPerBand - 1) / kRowsPerBand;
    vortk::WorkerThreadPool* pool = m_threadPool.get();
    m_bandValid.assign(size_t(bands) + 1, 0);
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        int count = 0;
        for (int r = band * kRowsPerBand; r < std::min(points.rows, (band + 1) * kRowsPerBand); ++r) {
            const cv::Vec3f* p = points.ptr<cv::Vec3f>(r);
            const cv::Vec3f* n = normals.ptr<cv::Vec3f>(r);
            for (int c = 0; c < points.cols; ++c)
                count += hasPointAndNormal(p[c], n[c]) ? 1 : 0;
        }
        m_bandValid[size_t(band) + 1] = count;
    });
    for (int band = 0; band < bands; ++band)
        m_bandValid[size_t(band) + 1] += m_bandValid[size_t(band)];
    const int total = m_bandValid[size_t(bands)];
    m_sample.clear();
    m_samplePoints.clear();
    if (total == 0)
        return;
    const int wanted = std::min(total, int(std::max(kSampleFraction * total, double(kMinSamples))));
    const float probability = float(wanted) / float(total);
    const auto draws = samplingDraws(size_t(total));
    const float* draw = draws->data();

    // Each band keeps its sampled points with their ranks; the bands are then laid end to end.
    if (m_bandSamples.size() < size_t(bands))
        m_bandSamples.resize(size_t(bands));
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        BandSamples& out = m_bandSamples[size_t(band)];
        out.ranks.clear();
        out.points.clear();
        int s = m_bandValid[size_t(band)];
        for (int r = band * kRowsPerBand; r < std::min(points.rows, (band + 1) * kRowsPerBand); ++r) {
            const cv::Vec3f* p = points.ptr<cv::Vec3f>(r);
            const cv::Vec3f* n = normals.ptr<cv::Vec3f>(r);
            for (int c = 0; c < points.cols; ++c) {
                if (!hasPointAndNormal(p[c], n[c]))
                    continue;
                if (draw[s] < probability) {
                    out.ranks.push_back(s);
                    out.points.push_back(SamplePoint{p[c][0], p[c][1], p[c][2], n[c][0], n[c][1], n[c][2]});
                }
                ++s;
            }
        }
    });
    m_bandSampled.assign(size_t(bands) + 1, 0);
    for (int band = 0; band < bands; ++band)
        m_bandSampled[size_t(band) + 1] =
            m_bandSampled[size_t(band)] + int(m_bandSamples[size_t(band)].ranks.size());
    m_sample.resize(size_t(m_bandSampled[size_t(bands)]));
    m_samplePoints.resize(m_sample.size());
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        const BandSamples& in = m_bandSamples[size_t(band)];
        const size_t k = size_t(m_bandSampled[size_t(band)]);
        std::copy(in.ranks.begin(), in.ranks.end(), m_sample.begin() + std::ptrdiff_t(k));
        std::copy(in.points.begin(), in.points.end(), m_samplePoints.begin() + std::ptrdiff_t(k));
    });
}

void CpuIcpTracker::prepareTarget(const IcpPyramid& reference, int level)
{
    if (m_targets.size() <= size_t(level))
        m_targets.resize(size_t(level) + 1);
    TargetImage& target = m_targets[size_t(level)];
    m_target = &target;
    if (reference.revision != 0 && reference.revision == target.revision)
        return;
    const cv::Mat& points = reference.points[size_t(level)];
    const cv::Mat& normals = reference.normals[size_t(level)];
    target.width = points.cols;
    target.height = points.rows;
    target.pixels.resize(points.total());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int bands = (points.rows + kRowsPerBand - 1) / kRowsPerBand;
    parallelForEachUnlessBusy(m_threadPool.get(), 0, bands, [&](int band) {
        for (int r = band * kRowsPerBand; r < std::min(points.rows, (band + 1) * kRowsPerBand); ++r) {
            const cv::Vec3f* p = points.ptr<cv::Vec3f>(r);
            const cv::Vec3f* n = normals.ptr<cv::Vec3f>(r);
            TargetPixel* out = target.pixels.data() + size_t(r) * size_t(points.cols);
            for (int c = 0; c < points.cols; ++c) {
                if (hasPointAndNormal(p[c], n[c]))
                    out[c] = TargetPixel{p[c][0], p[c][1], p[c][2], n[c][0], n[c][1], n[c][2]};
                else
                    out[c] = TargetPixel{nan, 0, 0, nan, 0, 0};
            }
        }
    });
    target.revision = reference.revision;
}

// One iteration: move the sampled source points by the last increment, pair each with the
// reference pixel it projects to (close enough, normals within the angle), and solve the
// linearised point-to-plane problem for the next increment.
bool CpuIcpTracker::iterate()
{
    const Eigen::Matrix4f m = floatTransform(m_estimate);
    const Eigen::Matrix3f rotation = m.block<3, 3>(0, 0);
    const Eigen::Vector3f translation = m.block<3, 1>(0, 3);
    const Eigen::Matrix4f p = floatProjection(m_reference);
    const TargetImage& target = *m_target;
    const float width = float(target.width), height = float(target.height);
    const double maxSquaredDistance = double(maxPointDistance) * double(maxPointDistance);
    SamplePoint* points = m_samplePoints.data();
    const int sampled = int(m_sample.size());
    const int blocks = (sampled + kPointsPerBlock - 1) / kPointsPerBlock;
    if (m_blocks.size() < size_t(blocks))
        m_blocks.resize(size_t(blocks));

    // Each block moves its points, pairs them and accumulates the normal equations of its pairs
    // in the order the estimator would walk them.
    parallelForEachUnlessBusy(m_threadPool.get(), 0, blocks, [&](int b) {
        BlockResult& block = m_blocks[size_t(b)];
        // Summed on the stack: blocks side by side in memory are written by different workers.
        minipcl::registration::PointToPlaneSystem system;
        std::vector<PairIndices>& pairs = block.pairs;
        pairs.clear();
        const int end = std::min(sampled, (b + 1) * kPointsPerBlock);
        for (int k = b * kPointsPerBlock; k < end; ++k) {
            SamplePoint& point = points[k];
            const Eigen::Vector3f moved =
                rotation * Eigen::Vector3f(point.x, point.y, point.z) + translation;
            const Eigen::Vector3f turned =
                rotation * Eigen::Vector3f(point.normalX, point.normalY, point.normalZ);
            point.x = moved.x();
            point.y = moved.y();
            point.z = moved.z();
            point.normalX = turned.x();
            point.normalY = turned.y();
            point.normalZ = turned.z();

            const Eigen::Vector4f h(moved.x(), moved.y(), moved.z(), 1.0f);
            const float inverseDepth = 1.0f / p.row(2).dot(h);
            const float fu = p.row(0).dot(h) * inverseDepth + 0.5f;
            const float fv = p.row(1).dot(h) * inverseDepth + 0.5f;
            // int() truncates toward zero; NaN and infinities fail these tests.
            if (!(fu > -1.0f && fu < width && fv > -1.0f && fv < height))
                continue;
            const int index = int(fu) + int(fv) * target.width;
            const TargetPixel& q = target.pixels[size_t(index)];
            if (std::isnan(q.x))
                continue;
            const double dx = double(q.x) - moved.x(), dy = double(q.y) - moved.y(),
                         dz = double(q.z) - moved.z();
            if (!(dx * dx + dy * dy + dz * dz <= maxSquaredDistance))
                continue;
            const float cosine =
                q.normalX * turned.x() + q.normalY * turned.y() + q.normalZ * turned.z();
            if (!(cosine >= cosMaxNormalAngle))
                continue;
            pairs.push_back(PairIndices{m_sample[size_t(k)], index});
            if (minipcl::registration::usablePair(point, q))
                system.add(point, q);
        }
        block.system = system;
    });

    // The blocks' sums added up in block order; their pairs are joined when asked for.
    minipcl::registration::PointToPlaneSystem system;
    for (int b = 0; b < blocks; ++b) {
        const BlockResult& block = m_blocks[size_t(b)];
        for (int i = 0; i < 27; ++i)
            system.sums[i] += block.system.sums[i];
    }
    m_pairBlocks = blocks;
    m_correspondencesJoined = false;

    minipcl::registration::PointToPlaneEstimator estimator;
    if (m_finalIteration) {
        estimator.minRotationConditioning = minRotationConditioning;
        estimator.minTranslationConditioning = minTranslationConditioning;
    }
    const Eigen::Matrix4f result = estimator.solve(system);
    const double determinant = Eigen::Matrix4d(result.cast<double>()).determinant();
    if (std::abs(determinant) < kSingularDeterminant) {
        failureReason = NotFullyConstrained;
        return false;
    }
    if (std::isnan(determinant)) {
        failureReason = NotEnoughOverlap;
        return false;
    }
    cv::Mat resultMat(4, 4, CV_32F);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            resultMat.at<float>(r, c) = result(r, c);
    m_estimate.setCameraTransformFromMat(resultMat);
    m_correction.applyPoseBefore(m_estimate);
    return true;
}

} // namespace marv
