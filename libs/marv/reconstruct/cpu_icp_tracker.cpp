#include "cpu_icp_tracker.h"
#include "lane_width.h"

#include <marv/reconstruct/parallel_work.h>

#include <ntk/utils/debug.h>

#include <opencv2/core.hpp>

#include <Eigen/LU>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cmath>
#include <memory>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

std::atomic<int> g_icpLanes{int(CpuIcpTracker::Lanes::Widest)};

// The lanes the pairing uses: 8, 4 or 1.
int icpLanes()
{
    return laneWidth(CpuIcpTracker::Lanes(g_icpLanes.load(std::memory_order_relaxed)));
}

// The lane loops move a point as R·p + t does on Eigen's 3-vectors: each coordinate is
// r0·x + (r1·y + r2·z), then the translation is added. A projected coordinate is
// (p0·x + p1·y) + (p2·z + p3), as the 4-vector dot product sums it.
struct MovedPoint
{
    float x, y, z;
    float normalX, normalY, normalZ;
};

inline MovedPoint movePoint(const float* r, const float* t, float x, float y, float z, float nx,
                            float ny, float nz)
{
    return MovedPoint{r[0] * x + (r[1] * y + r[2] * z) + t[0],
                      r[3] * x + (r[4] * y + r[5] * z) + t[1],
                      r[6] * x + (r[7] * y + r[8] * z) + t[2],
                      r[0] * nx + (r[1] * ny + r[2] * nz),
                      r[3] * nx + (r[4] * ny + r[5] * nz),
                      r[6] * nx + (r[7] * ny + r[8] * nz)};
}

// The reference pixel a moved point projects to, or -1 outside the image.
inline int projectedPixel(const float (*p)[4], float width, float height, int targetWidth,
                          const MovedPoint& m)
{
    const auto row = [&](int i) { return (p[i][0] * m.x + p[i][1] * m.y) + (p[i][2] * m.z + p[i][3]); };
    const float inverseDepth = 1.0f / row(2);
    const float fu = row(0) * inverseDepth + 0.5f;
    const float fv = row(1) * inverseDepth + 0.5f;
    if (!(fu > -1.0f && fu < width && fv > -1.0f && fv < height))
        return -1;
    return int(fu) + int(fv) * targetWidth;
}

// The normal-equation row of a pair in the lanes' layout: the rotation part a = s × n, the
// normal n and the value b = n·(q − s), padded with zeros; the values are those that
// PointToPlaneSystem::add computes.
template <typename Target>
inline void pairRow(const MovedPoint& s, const Target& q, double* v)
{
    const double sx = s.x, sy = s.y, sz = s.z;
    const double nx = q.normalX, ny = q.normalY, nz = q.normalZ;
    v[0] = nz * sy - ny * sz;
    v[1] = nx * sz - nz * sx;
    v[2] = ny * sx - nx * sy;
    v[3] = nx;
    v[4] = ny;
    v[5] = nz;
    v[6] = nx * (double(q.x) - sx) + ny * (double(q.y) - sy) + nz * (double(q.z) - sz);
}

// The tests of a pair after projection (target present, close enough, normals within the angle).
// Returns 0 when the point stays unpaired, 1 when it is paired, 2 when it is paired and adds to the
// sums (every coordinate finite), with its row in `v`.
template <typename Setup, typename Pairs>
__attribute__((always_inline)) inline int pairCandidate(const Setup& setup, int k, int index, const MovedPoint& m, Pairs& pairs,
                         double* v)
{
    const auto& q = setup.target[index];
    if (std::isnan(q.x))
        return 0;
    const double dx = double(q.x) - m.x, dy = double(q.y) - m.y, dz = double(q.z) - m.z;
    if (!(dx * dx + dy * dy + dz * dz <= setup.maxSquaredDistance))
        return 0;
    const float cosine = q.normalX * m.normalX + q.normalY * m.normalY + q.normalZ * m.normalZ;
    if (!(cosine >= setup.cosMaxNormalAngle))
        return 0;
    pairs.push_back({setup.sampleIndices[k], index});
    if (!minipcl::registration::usablePair(m, q))
        return 1;
    pairRow(m, q, v);
    return 2;
}

// Sampled point k moved in place and tested, one point at a time: the points the lanes leave
// over. Returns what pairCandidate returns (0 also outside the image).
template <typename Setup, typename Samples, typename Pairs>
__attribute__((always_inline)) inline int pairLeftOver(const Setup& setup, Samples& a, int k,
                                                       Pairs& pairs, double* v)
{
    const MovedPoint m = movePoint(setup.rotation, setup.translation, a.x[k], a.y[k], a.z[k],
                                   a.normalX[k], a.normalY[k], a.normalZ[k]);
    a.x[k] = m.x;
    a.y[k] = m.y;
    a.z[k] = m.z;
    a.normalX[k] = m.normalX;
    a.normalY[k] = m.normalY;
    a.normalZ[k] = m.normalZ;
    const int index = projectedPixel(setup.projection, setup.width, setup.height, setup.targetWidth, m);
    return index >= 0 ? pairCandidate(setup, k, index, m, pairs, v) : 0;
}

// A point that projects into the reference image, waiting for the tests of its pair. The lane
// loops collect the candidates of a chunk of points and prefetch their reference pixels, then test
// the previous chunk's: the reference image is several megabytes, and its pixels' cache misses
// overlap so instead of stalling one after another. Candidates are tested in point order.
struct Candidate
{
    MovedPoint m;
    int k;
    int index;
};
constexpr int kChunkPoints = 32;

template <typename Target>
inline void prefetchPixel(const Target* pixel)
{
    const char* first = reinterpret_cast<const char*>(pixel);
    __builtin_prefetch(first);
    __builtin_prefetch(first + sizeof(Target) - 1);
}

// Where row i of the normal equations (the products a_i·v_j, j ≥ i) starts in the lanes' sums:
// each row rounded up to whole lanes of two (SSE2) or four (AVX2) doubles.
constexpr int kRowStartTwo[6] = {0, 8, 14, 20, 24, 28};
constexpr int kRowStartFour[6] = {0, 8, 16, 24, 28, 32};
constexpr int kLaneSums = 36;

// The lanes' sums in the layout of PointToPlaneSystem: the upper triangle of AᵀA row by row,
// then Aᵀb.
void storeLaneSums(const double* lanes, const int* rowStart, double* sums)
{
    int n = 0;
    for (int i = 0; i < 6; ++i)
        for (int j = i; j < 6; ++j)
            sums[n++] = lanes[rowStart[i] + j - i];
    for (int i = 0; i < 6; ++i)
        sums[21 + i] = lanes[rowStart[i] + 6 - i];
}

#if defined(__SSE2__)
// Row i of a pair's normal equations added to the two-lane sums: a_i times v_i … v_6, and a zero
// product to fill the last lane of the rows of odd length.
inline void accumulateTwoLanes(__m128d* sums, const double* v)
{
    // The lanes are built from the values, not loaded from `v`: a load across values just stored
    // one by one would wait for the stores.
    const double w[8] = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], 0.0};
    int n = 0;
    for (int i = 0; i < 6; ++i) {
        const __m128d ai = _mm_set1_pd(w[i]);
        for (int j = i; j < 7; j += 2, ++n)
            sums[n] = _mm_add_pd(sums[n], _mm_mul_pd(ai, _mm_setr_pd(w[j], w[j + 1])));
    }
}

template <typename Setup, typename Pairs>
inline void testCandidatesTwoLanes(const Setup& setup, const Candidate* candidates, int count,
                                   Pairs& pairs, double* v, __m128d* sums)
{
    for (int i = 0; i < count; ++i) {
        const Candidate& c = candidates[i];
        if (pairCandidate(setup, c.k, c.index, c.m, pairs, v) == 2)
            accumulateTwoLanes(sums, v);
    }
}
#endif

#if defined(__x86_64__)
// Eight-lane forms of movePoint's and projectedPixel's sums, and of the accumulation of a pair's
// row: row i is a_i times v_i … v_(i+7), in two lanes of four for the first three rows (seven
// products and a zero), one lane for the others.
__attribute__((target("avx2"), always_inline)) inline __m256 rowTimesEight(const __m256* r, __m256 x,
                                                                          __m256 y, __m256 z)
{
    return _mm256_add_ps(_mm256_mul_ps(r[0], x),
                         _mm256_add_ps(_mm256_mul_ps(r[1], y), _mm256_mul_ps(r[2], z)));
}

__attribute__((target("avx2"), always_inline)) inline __m256 projectEight(const __m256* p, __m256 x,
                                                                         __m256 y, __m256 z)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(p[0], x), _mm256_mul_ps(p[1], y)),
                         _mm256_add_ps(_mm256_mul_ps(p[2], z), p[3]));
}

__attribute__((target("avx2"), always_inline)) inline void accumulateEightLanes(__m256d* sums,
                                                                               const double* v)
{
    // The lanes are built from the values, not loaded from `v`: a load across values just stored
    // one by one would wait for the stores.
    const double a0 = v[0], a1 = v[1], a2 = v[2], nx = v[3], ny = v[4], nz = v[5], b = v[6];
    const __m256d row[9] = {_mm256_setr_pd(a0, a1, a2, nx), _mm256_setr_pd(ny, nz, b, 0.0),
                            _mm256_setr_pd(a1, a2, nx, ny), _mm256_setr_pd(nz, b, 0.0, 0.0),
                            _mm256_setr_pd(a2, nx, ny, nz), _mm256_setr_pd(b, 0.0, 0.0, 0.0),
                            _mm256_setr_pd(nx, ny, nz, b),  _mm256_setr_pd(ny, nz, b, 0.0),
                            _mm256_setr_pd(nz, b, 0.0, 0.0)};
    const double factor[9] = {a0, a0, a1, a1, a2, a2, nx, ny, nz};
    for (int n = 0; n < 9; ++n)
        sums[n] = _mm256_add_pd(sums[n], _mm256_mul_pd(_mm256_set1_pd(factor[n]), row[n]));
}

template <typename Setup, typename Pairs>
__attribute__((target("avx2"), always_inline)) inline void testCandidatesFourLanes(
    const Setup& setup, const Candidate* candidates, int count, Pairs& pairs, double* v,
    __m256d* sums)
{
    for (int i = 0; i < count; ++i) {
        const Candidate& c = candidates[i];
        if (pairCandidate(setup, c.k, c.index, c.m, pairs, v) == 2)
            accumulateEightLanes(sums, v);
    }
}
#endif

} // namespace

void CpuIcpTracker::setLanes(Lanes lanes)
{
    g_icpLanes.store(int(lanes), std::memory_order_relaxed);
}

void CpuIcpTracker::SampleArrays::resize(size_t size)
{
    for (std::vector<float>* a : {&x, &y, &z, &normalX, &normalY, &normalZ})
        a->resize(size);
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
    m_samplePoints.resize(0);
    if (total == 0)
        return;
    const int wanted = std::min(total, int(std::max(kSampleFraction * total, double(kMinSamples))));
    const float probability = float(wanted) / float(total);
    const auto draws = samplingDraws(size_t(total));
    const float* draw = draws->data();

    // Each band keeps the ranks and pixels of its sampled points; the bands are then laid end to
    // end, their points read from the images. Every valid point is written at the band's next
    // free place, which only a selected point keeps: no branch on the random draw.
    if (m_bandSamples.size() < size_t(bands))
        m_bandSamples.resize(size_t(bands));
    const size_t bandPixels = size_t(kRowsPerBand) * size_t(points.cols);
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        BandSamples& out = m_bandSamples[size_t(band)];
        if (out.ranks.size() < bandPixels) {
            out.ranks.resize(bandPixels);
            out.pixels.resize(bandPixels);
        }
        int* ranks = out.ranks.data();
        BandSamples::Pixel* pixels = out.pixels.data();
        int count = 0;
        int s = m_bandValid[size_t(band)];
        for (int r = band * kRowsPerBand; r < std::min(points.rows, (band + 1) * kRowsPerBand); ++r) {
            const cv::Vec3f* p = points.ptr<cv::Vec3f>(r);
            const cv::Vec3f* n = normals.ptr<cv::Vec3f>(r);
            for (int c = 0; c < points.cols; ++c) {
                if (!hasPointAndNormal(p[c], n[c]))
                    continue;
                ranks[count] = s;
                pixels[count] = BandSamples::Pixel{r, c};
                count += draw[s] < probability ? 1 : 0;
                ++s;
            }
        }
        out.count = count;
    });
    m_bandSampled.assign(size_t(bands) + 1, 0);
    for (int band = 0; band < bands; ++band)
        m_bandSampled[size_t(band) + 1] = m_bandSampled[size_t(band)] + m_bandSamples[size_t(band)].count;
    m_sample.resize(size_t(m_bandSampled[size_t(bands)]));
    m_samplePoints.resize(m_sample.size());
    SampleArrays& out = m_samplePoints;
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        const BandSamples& in = m_bandSamples[size_t(band)];
        const size_t k = size_t(m_bandSampled[size_t(band)]);
        std::copy(in.ranks.begin(), in.ranks.begin() + in.count, m_sample.begin() + std::ptrdiff_t(k));
        for (size_t i = 0; i < size_t(in.count); ++i) {
            const BandSamples::Pixel& pixel = in.pixels[i];
            const cv::Vec3f& p = points.ptr<cv::Vec3f>(pixel.row)[pixel.column];
            const cv::Vec3f& n = normals.ptr<cv::Vec3f>(pixel.row)[pixel.column];
            out.x[k + i] = p[0];
            out.y[k + i] = p[1];
            out.z[k + i] = p[2];
            out.normalX[k + i] = n[0];
            out.normalY[k + i] = n[1];
            out.normalZ[k + i] = n[2];
        }
    });
}

void CpuIcpTracker::prepareReference(const IcpPyramid& reference)
{
    const int count = std::min(levels, int(std::min(reference.points.size(), reference.normals.size())));
    for (int level = 0; level < count; ++level)
        prepareTarget(reference, level);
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
    const Eigen::Matrix4f p = floatProjection(m_reference);
    const TargetImage& target = *m_target;
    PairingSetup setup;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            setup.rotation[3 * r + c] = m(r, c);
        setup.translation[r] = m(r, 3);
        for (int c = 0; c < 4; ++c)
            setup.projection[r][c] = p(r, c);
    }
    setup.width = float(target.width);
    setup.height = float(target.height);
    setup.targetWidth = target.width;
    setup.maxSquaredDistance = double(maxPointDistance) * double(maxPointDistance);
    setup.cosMaxNormalAngle = cosMaxNormalAngle;
    setup.target = target.pixels.data();
    setup.sampleIndices = m_sample.data();
    const int sampled = int(m_sample.size());
    const int blocks = (sampled + kPointsPerBlock - 1) / kPointsPerBlock;
    if (m_blocks.size() < size_t(blocks))
        m_blocks.resize(size_t(blocks));

    // Each block moves its points, pairs them and accumulates the normal equations of its pairs
    // in the order the estimator would walk them.
    const int lanes = icpLanes();
    parallelForEachUnlessBusy(m_threadPool.get(), 0, blocks, [&](int b) {
        const int begin = b * kPointsPerBlock, end = std::min(sampled, begin + kPointsPerBlock);
        BlockResult& block = m_blocks[size_t(b)];
        if (lanes == 8)
            pairBlockEightLanes(setup, m_samplePoints, begin, end, block);
        else if (lanes == 4)
            pairBlockFourLanes(setup, m_samplePoints, begin, end, block);
        else
            pairBlockOneLane(setup, m_samplePoints, begin, end, block);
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
    const Eigen::Matrix4f result = estimator.estimateRigidTransformation(system);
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

// The reference: Eigen's products, one point at a time, summed by PointToPlaneSystem::add.
void CpuIcpTracker::pairBlockOneLane(const PairingSetup& setup, SampleArrays& a, int begin,
                                     int end, BlockResult& block)
{
    const Eigen::Matrix3f rotation = Eigen::Map<const Eigen::Matrix<float, 3, 3, Eigen::RowMajor>>(setup.rotation);
    const Eigen::Vector3f translation(setup.translation[0], setup.translation[1], setup.translation[2]);
    Eigen::Matrix4f p = Eigen::Matrix4f::Zero();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            p(r, c) = setup.projection[r][c];
    // Summed on the stack: blocks side by side in memory are written by different workers.
    minipcl::registration::PointToPlaneSystem system;
    std::vector<PairIndices>& pairs = block.pairs;
    pairs.clear();
    for (int k = begin; k < end; ++k) {
        const Eigen::Vector3f moved = rotation * Eigen::Vector3f(a.x[k], a.y[k], a.z[k]) + translation;
        const Eigen::Vector3f turned =
            rotation * Eigen::Vector3f(a.normalX[k], a.normalY[k], a.normalZ[k]);
        const SamplePoint point{moved.x(), moved.y(), moved.z(), turned.x(), turned.y(), turned.z()};
        a.x[k] = point.x;
        a.y[k] = point.y;
        a.z[k] = point.z;
        a.normalX[k] = point.normalX;
        a.normalY[k] = point.normalY;
        a.normalZ[k] = point.normalZ;

        const Eigen::Vector4f h(moved.x(), moved.y(), moved.z(), 1.0f);
        const float inverseDepth = 1.0f / p.row(2).dot(h);
        const float fu = p.row(0).dot(h) * inverseDepth + 0.5f;
        const float fv = p.row(1).dot(h) * inverseDepth + 0.5f;
        // int() truncates toward zero; NaN and infinities fail these tests.
        if (!(fu > -1.0f && fu < setup.width && fv > -1.0f && fv < setup.height))
            continue;
        const int index = int(fu) + int(fv) * setup.targetWidth;
        const TargetPixel& q = setup.target[size_t(index)];
        if (std::isnan(q.x))
            continue;
        const double dx = double(q.x) - moved.x(), dy = double(q.y) - moved.y(),
                     dz = double(q.z) - moved.z();
        if (!(dx * dx + dy * dy + dz * dz <= setup.maxSquaredDistance))
            continue;
        const float cosine =
            q.normalX * turned.x() + q.normalY * turned.y() + q.normalZ * turned.z();
        if (!(cosine >= setup.cosMaxNormalAngle))
            continue;
        pairs.push_back(PairIndices{setup.sampleIndices[k], index});
        if (minipcl::registration::usablePair(point, q))
            system.add(point, q);
    }
    block.system = system;
}

#if defined(__SSE2__)
void CpuIcpTracker::pairBlockFourLanes(const PairingSetup& setup, SampleArrays& a, int begin,
                                       int end, BlockResult& block)
{
    const float* r = setup.rotation;
    const float* t = setup.translation;
    const float(*p)[4] = setup.projection;
    __m128 rv[9], tv[3], pv[3][4];
    for (int i = 0; i < 9; ++i)
        rv[i] = _mm_set1_ps(r[i]);
    for (int i = 0; i < 3; ++i) {
        tv[i] = _mm_set1_ps(t[i]);
        for (int c = 0; c < 4; ++c)
            pv[i][c] = _mm_set1_ps(p[i][c]);
    }
    const __m128 minusOne = _mm_set1_ps(-1.0f), half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f);
    const __m128 width = _mm_set1_ps(setup.width), height = _mm_set1_ps(setup.height);
    __m128d sums[15];
    for (__m128d& s : sums)
        s = _mm_setzero_pd();
    alignas(16) double v[10] = {};
    std::vector<PairIndices>& pairs = block.pairs;
    pairs.clear();
    int k = begin;
    alignas(16) float o[6][4];
    alignas(16) int column[4], row[4];
    Candidate chunks[2][kChunkPoints];
    int counts[2] = {0, 0};
    int current = 0;
    while (k + 4 <= end) {
        counts[current] = 0;
        for (const int chunkEnd = std::min(end, k + kChunkPoints); k + 4 <= chunkEnd; k += 4) {
            const __m128 x = _mm_loadu_ps(&a.x[k]), y = _mm_loadu_ps(&a.y[k]), z = _mm_loadu_ps(&a.z[k]);
            const __m128 nx = _mm_loadu_ps(&a.normalX[k]), ny = _mm_loadu_ps(&a.normalY[k]),
                         nz = _mm_loadu_ps(&a.normalZ[k]);
            const auto turn = [&](int i, __m128 u, __m128 w, __m128 s) {
                return _mm_add_ps(_mm_mul_ps(rv[3 * i], u),
                                  _mm_add_ps(_mm_mul_ps(rv[3 * i + 1], w), _mm_mul_ps(rv[3 * i + 2], s)));
            };
            const __m128 mx = _mm_add_ps(turn(0, x, y, z), tv[0]);
            const __m128 my = _mm_add_ps(turn(1, x, y, z), tv[1]);
            const __m128 mz = _mm_add_ps(turn(2, x, y, z), tv[2]);
            const __m128 tx = turn(0, nx, ny, nz), ty = turn(1, nx, ny, nz), tz = turn(2, nx, ny, nz);
            _mm_storeu_ps(&a.x[k], mx);
            _mm_storeu_ps(&a.y[k], my);
            _mm_storeu_ps(&a.z[k], mz);
            _mm_storeu_ps(&a.normalX[k], tx);
            _mm_storeu_ps(&a.normalY[k], ty);
            _mm_storeu_ps(&a.normalZ[k], tz);
            const auto project = [&](int i) {
                return _mm_add_ps(_mm_add_ps(_mm_mul_ps(pv[i][0], mx), _mm_mul_ps(pv[i][1], my)),
                                  _mm_add_ps(_mm_mul_ps(pv[i][2], mz), pv[i][3]));
            };
            const __m128 inverseDepth = _mm_div_ps(one, project(2));
            const __m128 fu = _mm_add_ps(_mm_mul_ps(project(0), inverseDepth), half);
            const __m128 fv = _mm_add_ps(_mm_mul_ps(project(1), inverseDepth), half);
            const __m128 inside =
                _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(fu, minusOne), _mm_cmplt_ps(fu, width)),
                           _mm_and_ps(_mm_cmpgt_ps(fv, minusOne), _mm_cmplt_ps(fv, height)));
            int mask = _mm_movemask_ps(inside);
            if (mask == 0)
                continue;
            _mm_store_si128(reinterpret_cast<__m128i*>(column), _mm_cvttps_epi32(fu));
            _mm_store_si128(reinterpret_cast<__m128i*>(row), _mm_cvttps_epi32(fv));
            _mm_store_ps(o[0], mx);
            _mm_store_ps(o[1], my);
            _mm_store_ps(o[2], mz);
            _mm_store_ps(o[3], tx);
            _mm_store_ps(o[4], ty);
            _mm_store_ps(o[5], tz);
            for (; mask != 0; mask &= mask - 1) {
                const int l = __builtin_ctz(unsigned(mask));
                const int index = column[l] + row[l] * setup.targetWidth;
                prefetchPixel(setup.target + index);
                chunks[current][counts[current]++] =
                    Candidate{MovedPoint{o[0][l], o[1][l], o[2][l], o[3][l], o[4][l], o[5][l]}, k + l, index};
            }
        }
        current ^= 1;
        testCandidatesTwoLanes(setup, chunks[current], counts[current], pairs, v, sums);
        counts[current] = 0;
    }
    testCandidatesTwoLanes(setup, chunks[current ^ 1], counts[current ^ 1], pairs, v, sums);
    for (; k < end; ++k) {
        if (pairLeftOver(setup, a, k, pairs, v) == 2)
            accumulateTwoLanes(sums, v);
    }
    alignas(16) double lanes[kLaneSums];
    for (int n = 0; n < 15; ++n)
        _mm_store_pd(lanes + 2 * n, sums[n]);
    storeLaneSums(lanes, kRowStartTwo, block.system.sums);
}
#else
void CpuIcpTracker::pairBlockFourLanes(const PairingSetup& setup, SampleArrays& a, int begin,
                                       int end, BlockResult& block)
{
    pairBlockOneLane(setup, a, begin, end, block);
}
#endif

#if defined(__x86_64__)
__attribute__((target("avx2"))) void CpuIcpTracker::pairBlockEightLanes(
    const PairingSetup& setup, SampleArrays& a, int begin, int end, BlockResult& block)
{
    const float* r = setup.rotation;
    const float* t = setup.translation;
    const float(*p)[4] = setup.projection;
    __m256 rv[9], tv[3], pv[3][4];
    for (int i = 0; i < 9; ++i)
        rv[i] = _mm256_set1_ps(r[i]);
    for (int i = 0; i < 3; ++i) {
        tv[i] = _mm256_set1_ps(t[i]);
        for (int c = 0; c < 4; ++c)
            pv[i][c] = _mm256_set1_ps(p[i][c]);
    }
    const __m256 minusOne = _mm256_set1_ps(-1.0f), half = _mm256_set1_ps(0.5f),
                 one = _mm256_set1_ps(1.0f);
    const __m256 width = _mm256_set1_ps(setup.width), height = _mm256_set1_ps(setup.height);
    const __m256i targetWidth = _mm256_set1_epi32(setup.targetWidth);
    __m256d sums[9];
    for (__m256d& s : sums)
        s = _mm256_setzero_pd();
    alignas(32) double v[12] = {};
    std::vector<PairIndices>& pairs = block.pairs;
    pairs.clear();
    int k = begin;
    alignas(32) float o[6][8];
    alignas(32) int index[8];
    Candidate chunks[2][kChunkPoints];
    int counts[2] = {0, 0};
    int current = 0;
    while (k + 8 <= end) {
        counts[current] = 0;
        for (const int chunkEnd = std::min(end, k + kChunkPoints); k + 8 <= chunkEnd; k += 8) {
            const __m256 x = _mm256_loadu_ps(&a.x[k]), y = _mm256_loadu_ps(&a.y[k]),
                         z = _mm256_loadu_ps(&a.z[k]);
            const __m256 nx = _mm256_loadu_ps(&a.normalX[k]), ny = _mm256_loadu_ps(&a.normalY[k]),
                         nz = _mm256_loadu_ps(&a.normalZ[k]);
            const __m256 mx = _mm256_add_ps(rowTimesEight(rv, x, y, z), tv[0]);
            const __m256 my = _mm256_add_ps(rowTimesEight(rv + 3, x, y, z), tv[1]);
            const __m256 mz = _mm256_add_ps(rowTimesEight(rv + 6, x, y, z), tv[2]);
            const __m256 tx = rowTimesEight(rv, nx, ny, nz), ty = rowTimesEight(rv + 3, nx, ny, nz),
                         tz = rowTimesEight(rv + 6, nx, ny, nz);
            _mm256_storeu_ps(&a.x[k], mx);
            _mm256_storeu_ps(&a.y[k], my);
            _mm256_storeu_ps(&a.z[k], mz);
            _mm256_storeu_ps(&a.normalX[k], tx);
            _mm256_storeu_ps(&a.normalY[k], ty);
            _mm256_storeu_ps(&a.normalZ[k], tz);
            const __m256 inverseDepth = _mm256_div_ps(one, projectEight(pv[2], mx, my, mz));
            const __m256 fu = _mm256_add_ps(_mm256_mul_ps(projectEight(pv[0], mx, my, mz), inverseDepth), half);
            const __m256 fv = _mm256_add_ps(_mm256_mul_ps(projectEight(pv[1], mx, my, mz), inverseDepth), half);
            const __m256 inside = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(fu, minusOne, _CMP_GT_OQ), _mm256_cmp_ps(fu, width, _CMP_LT_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(fv, minusOne, _CMP_GT_OQ), _mm256_cmp_ps(fv, height, _CMP_LT_OQ)));
            int mask = _mm256_movemask_ps(inside);
            if (mask == 0)
                continue;
            // Lanes outside the image hold any index; they are not read.
            _mm256_store_si256(reinterpret_cast<__m256i*>(index),
                               _mm256_add_epi32(_mm256_cvttps_epi32(fu),
                                                _mm256_mullo_epi32(_mm256_cvttps_epi32(fv), targetWidth)));
            _mm256_store_ps(o[0], mx);
            _mm256_store_ps(o[1], my);
            _mm256_store_ps(o[2], mz);
            _mm256_store_ps(o[3], tx);
            _mm256_store_ps(o[4], ty);
            _mm256_store_ps(o[5], tz);
            for (; mask != 0; mask &= mask - 1) {
                const int l = __builtin_ctz(unsigned(mask));
                prefetchPixel(setup.target + index[l]);
                chunks[current][counts[current]++] = Candidate{
                    MovedPoint{o[0][l], o[1][l], o[2][l], o[3][l], o[4][l], o[5][l]}, k + l, index[l]};
            }
        }
        current ^= 1;
        testCandidatesFourLanes(setup, chunks[current], counts[current], pairs, v, sums);
        counts[current] = 0;
    }
    testCandidatesFourLanes(setup, chunks[current ^ 1], counts[current ^ 1], pairs, v, sums);
    for (; k < end; ++k) {
        if (pairLeftOver(setup, a, k, pairs, v) == 2)
            accumulateEightLanes(sums, v);
    }
    alignas(32) double lanes[kLaneSums];
    for (int n = 0; n < 9; ++n)
        _mm256_store_pd(lanes + 4 * n, sums[n]);
    storeLaneSums(lanes, kRowStartFour, block.system.sums);
}
#else
void CpuIcpTracker::pairBlockEightLanes(const PairingSetup& setup, SampleArrays& a, int begin,
                                        int end, BlockResult& block)
{
    pairBlockFourLanes(setup, a, begin, end, block);
}
#endif

} // namespace marv
