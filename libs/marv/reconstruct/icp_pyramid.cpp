#include "icp_pyramid.h"
#include "lane_width.h"

#include <marv/reconstruct/parallel_work.h>

#include <ntk/image/depth_filters.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <functional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace marv {

namespace {

constexpr int kMaxLevels = 3;
constexpr int kCoarsestRows = 110;
constexpr int kMedianSize = 3;
constexpr float kDownsampleTolerance = 0.1f; // metres
// Rows of an image per work item of the pool.
constexpr int kRowsPerItem = 8;

uint64_t nextRevision()
{
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

} // namespace

int icpLevelCount(int rows)
{
    int count = 0;
    do {
        rows /= 2;
        ++count;
    } while (rows > kCoarsestRows);
    return std::max(1, std::min(kMaxLevels, count));
}

namespace {

// Zeroes the depths beyond maxDepth in rows [begin, end).
void dropFarRows(cv::Mat& depth, float maxDepth, int begin, int end)
{
    for (int r = begin; r < end; ++r) {
        float* in = depth.ptr<float>(r);
        for (int c = 0; c < depth.cols; ++c) {
            if (in[c] > maxDepth)
                in[c] = 0.0f;
        }
    }
}

// Calls body(begin, end) on bands of kRowsPerItem rows covering [0, rows).
template <typename Body>
void forRowBands(vortk::WorkerThreadPool* pool, int rows, const Body& body)
{
    const int bands = (rows + kRowsPerItem - 1) / kRowsPerItem;
    parallelForEachUnlessBusy(pool, 0, bands, [&](int band) {
        const int begin = band * kRowsPerItem;
        body(begin, std::min(rows, begin + kRowsPerItem));
    });
}

// The toolkit's image routines spread over `pool` the same way.
vortk::RowBands rowBandsOn(vortk::WorkerThreadPool* pool)
{
    return [pool](int rows, const std::function<void(int, int)>& body) { forRowBands(pool, rows, body); };
}

} // namespace

void initializeFromRawDepthMap(IcpPyramid& pyramid, int levels, const cv::Mat& depth,
                               const ntk::Pose3D& pose, float maxDepth, bool medianFilter,
                               vortk::WorkerThreadPool* pool)
{
    CV_Assert(depth.type() == CV_32FC1);
    pyramid.points.resize(size_t(levels));
    pyramid.normals.resize(size_t(levels));
    pyramid.depths.resize(size_t(levels));
    pyramid.revision = nextRevision();
    pyramid.pose = pose;

    const vortk::RowBands bands = rowBandsOn(pool);
    cv::Mat& working = pyramid.depths[0];
    if (medianFilter)
        cv::medianBlur(depth, working, kMedianSize);
    else
        depth.copyTo(working);
    forRowBands(pool, working.rows, [&](int begin, int end) { dropFarRows(working, maxDepth, begin, end); });

    ntk::Pose3D levelPose = pose;
    for (int l = 0; l < levels; ++l) {
        if (l > 0) {
            levelPose.shrinkIntrinsics(2);
            ntk::downsampleDepthImage(pyramid.depths[size_t(l - 1)], pyramid.depths[size_t(l)], 2,
                                      kDownsampleTolerance, bands);
        }
        levelPose.unprojectDepthImageToPoints3(pyramid.depths[size_t(l)], cv::Mat(), pyramid.points[size_t(l)],
                                               bands);
        ntk::computeNormalImage(pyramid.points[size_t(l)], pyramid.normals[size_t(l)], bands);
    }
}

namespace {

std::atomic<int> g_halvingLanes{int(HalvingLanes::Widest)};

// Columns [begin, cols) of output row r of a halving, one pixel at a time.
void halveRowOneLane(const cv::Mat& src, cv::Mat& dst, bool normalize, int r, int begin)
{
    const int rows = dst.rows, cols = dst.cols;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cv::Vec3f none(nan, nan, nan);
    const cv::Vec3f* a = src.ptr<cv::Vec3f>(2 * r);
    const cv::Vec3f* b = src.ptr<cv::Vec3f>(2 * r + 1);
    cv::Vec3f* out = dst.ptr<cv::Vec3f>(r);
    for (int c = begin; c < cols; ++c) {
        if (r == rows - 1 || c == cols - 1) {
            out[c] = a[2 * c];
            continue;
        }
        const cv::Vec3f& p0 = a[2 * c];
        const cv::Vec3f& p1 = a[2 * c + 1];
        const cv::Vec3f& p2 = b[2 * c];
        const cv::Vec3f& p3 = b[2 * c + 1];
        if (std::isnan(p0[0]) || std::isnan(p1[0]) || std::isnan(p2[0]) || std::isnan(p3[0])) {
            out[c] = none;
            continue;
        }
        cv::Vec3f mean = (p0 + p1 + p2 + p3) * 0.25f;
        if (normalize)
            mean *= 1.0f / float(cv::norm(mean));
        out[c] = mean;
    }
}

#if defined(__x86_64__)
// Three-channel pixels in and out of lanes: m0, m1, m2 hold pixels 0 to 7 (x0 y0 z0 x1 ...); the
// channels are blended into place, then each is put in pixel order by one permutation.
struct ChannelLanes
{
    __m256 x, y, z;
};

__attribute__((target("avx2"), always_inline)) inline ChannelLanes splitChannels(const float* p)
{
    const __m256 m0 = _mm256_loadu_ps(p), m1 = _mm256_loadu_ps(p + 8), m2 = _mm256_loadu_ps(p + 16);
    const __m256 vx = _mm256_blend_ps(_mm256_blend_ps(m0, m1, 0x92), m2, 0x24);
    const __m256 vy = _mm256_blend_ps(_mm256_blend_ps(m0, m1, 0x24), m2, 0x49);
    const __m256 vz = _mm256_blend_ps(_mm256_blend_ps(m0, m1, 0x49), m2, 0x92);
    return ChannelLanes{_mm256_permutevar8x32_ps(vx, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5)),
                        _mm256_permutevar8x32_ps(vy, _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6)),
                        _mm256_permutevar8x32_ps(vz, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7))};
}

__attribute__((target("avx2"), always_inline)) inline void joinChannels(const ChannelLanes& c, float* p)
{
    const __m256 vx = _mm256_permutevar8x32_ps(c.x, _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
    const __m256 vy = _mm256_permutevar8x32_ps(c.y, _mm256_setr_epi32(5, 0, 3, 6, 1, 4, 7, 2));
    const __m256 vz = _mm256_permutevar8x32_ps(c.z, _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
    _mm256_storeu_ps(p, _mm256_blend_ps(_mm256_blend_ps(vx, vy, 0x92), vz, 0x24));
    _mm256_storeu_ps(p + 8, _mm256_blend_ps(_mm256_blend_ps(vz, vx, 0x92), vy, 0x24));
    _mm256_storeu_ps(p + 16, _mm256_blend_ps(_mm256_blend_ps(vy, vz, 0x92), vx, 0x24));
}

// The even- and odd-numbered lanes of (lo, hi), pixels 0 to 15.
__attribute__((target("avx2"), always_inline)) inline __m256 evenLanes(__m256 lo, __m256 hi)
{
    const __m256 pairs = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"), always_inline)) inline __m256 oddLanes(__m256 lo, __m256 hi)
{
    const __m256 pairs = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), _MM_SHUFFLE(3, 1, 2, 0)));
}

// The even and odd pixels of sixteen from p, channel by channel.
struct PixelPairs
{
    ChannelLanes even, odd;
};

__attribute__((target("avx2"), always_inline)) inline PixelPairs splitPairs(const float* p)
{
    const ChannelLanes lo = splitChannels(p), hi = splitChannels(p + 24);
    return PixelPairs{{evenLanes(lo.x, hi.x), evenLanes(lo.y, hi.y), evenLanes(lo.z, hi.z)},
                      {oddLanes(lo.x, hi.x), oddLanes(lo.y, hi.y), oddLanes(lo.z, hi.z)}};
}

// float(|v|) for four 3-vectors, the length summed and rooted in double as cv::norm does:
// ((x² + y²) + z²) over the channels widened to double.
__attribute__((target("avx2"), always_inline)) inline __m128 fourLengths(__m128 x, __m128 y, __m128 z)
{
    const __m256d dx = _mm256_cvtps_pd(x), dy = _mm256_cvtps_pd(y), dz = _mm256_cvtps_pd(z);
    const __m256d sum =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy)), _mm256_mul_pd(dz, dz));
    return _mm256_cvtpd_ps(_mm256_sqrt_pd(sum));
}

// 1 / float(|v|) lane by lane.
__attribute__((target("avx2"), always_inline)) inline __m256 inverseLengths(const ChannelLanes& v)
{
    const __m128 lo = fourLengths(_mm256_castps256_ps128(v.x), _mm256_castps256_ps128(v.y),
                                  _mm256_castps256_ps128(v.z));
    const __m128 hi = fourLengths(_mm256_extractf128_ps(v.x, 1), _mm256_extractf128_ps(v.y, 1),
                                  _mm256_extractf128_ps(v.z, 1));
    return _mm256_div_ps(_mm256_set1_ps(1.0f), _mm256_set_m128(hi, lo));
}

// ((p0 + p1) + p2) + p3, times 0.25: the mean of four pixels as cv::Vec3f sums it.
__attribute__((target("avx2"), always_inline)) inline __m256 meanOfFour(__m256 p0, __m256 p1, __m256 p2,
                                                                        __m256 p3)
{
    return _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(p0, p1), p2), p3), _mm256_set1_ps(0.25f));
}

// Output row r of a halving (not the last row) eight pixels at a time, each lane in the
// operations of the one-pixel loop: ((p0 + p1) + p2) + p3 per channel, times 0.25, for normals
// times 1 / float(|mean|). Returns the first column not done; the last column is never done here.
__attribute__((target("avx2"))) int halveRowEightLanes(const cv::Mat& src, cv::Mat& dst, bool normalize, int r)
{
    const int cols = dst.cols;
    const int last = cols - 1; // copies its input, done one pixel at a time
    if (last < 8)
        return 0;
    const float* a = src.ptr<float>(2 * r);
    const float* b = src.ptr<float>(2 * r + 1);
    float* out = dst.ptr<float>(r);
    const __m256 nan = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
    for (int c = 0; c < last; c += 8) {
        // The last group overlaps the one before it: its pixels are computed again, the same.
        const int at = std::min(c, last - 8);
        const PixelPairs upper = splitPairs(a + 6 * at);
        const PixelPairs lower = splitPairs(b + 6 * at);
        const __m256 missing = _mm256_or_ps(_mm256_cmp_ps(upper.even.x, upper.odd.x, _CMP_UNORD_Q),
                                            _mm256_cmp_ps(lower.even.x, lower.odd.x, _CMP_UNORD_Q));
        ChannelLanes m{meanOfFour(upper.even.x, upper.odd.x, lower.even.x, lower.odd.x),
                       meanOfFour(upper.even.y, upper.odd.y, lower.even.y, lower.odd.y),
                       meanOfFour(upper.even.z, upper.odd.z, lower.even.z, lower.odd.z)};
        if (normalize) {
            const __m256 k = inverseLengths(m);
            m.x = _mm256_mul_ps(m.x, k);
            m.y = _mm256_mul_ps(m.y, k);
            m.z = _mm256_mul_ps(m.z, k);
        }
        m.x = _mm256_blendv_ps(m.x, nan, missing);
        m.y = _mm256_blendv_ps(m.y, nan, missing);
        m.z = _mm256_blendv_ps(m.z, nan, missing);
        joinChannels(m, out + 3 * at);
    }
    return last;
}
#endif

// Rows [begin, end) of a halving's output.
void halveRows(const cv::Mat& src, cv::Mat& dst, bool normalize, int begin, int end)
{
    for (int r = begin; r < end; ++r) {
        int c = 0;
#if defined(__x86_64__)
        if (r + 1 < dst.rows && processorHasAvx2() &&
            g_halvingLanes.load(std::memory_order_relaxed) == int(HalvingLanes::Widest))
            c = halveRowEightLanes(src, dst, normalize, r);
#endif
        halveRowOneLane(src, dst, normalize, r, c);
    }
}

} // namespace

void setHalvingLanes(HalvingLanes lanes)
{
    g_halvingLanes.store(int(lanes), std::memory_order_relaxed);
}

void buildReferencePyramid(IcpPyramid& pyramid, int levels, const ntk::Pose3D& pose,
                           const cv::Mat& points, const cv::Mat& normals,
                           vortk::WorkerThreadPool* pool, bool shareLevel0)
{
    pyramid.points.resize(size_t(levels));
    pyramid.normals.resize(size_t(levels));
    pyramid.depths.clear();
    pyramid.revision = nextRevision();
    pyramid.pose = pose;
    if (shareLevel0) {
        pyramid.points[0] = points;
        pyramid.normals[0] = normals;
    } else {
        points.copyTo(pyramid.points[0]);
        normals.copyTo(pyramid.normals[0]);
    }
    for (int l = 1; l < levels; ++l) {
        const cv::Mat& finerPoints = pyramid.points[size_t(l - 1)];
        const cv::Mat& finerNormals = pyramid.normals[size_t(l - 1)];
        cv::Mat& levelPoints = pyramid.points[size_t(l)];
        cv::Mat& levelNormals = pyramid.normals[size_t(l)];
        levelPoints.create(finerPoints.rows / 2, finerPoints.cols / 2, CV_32FC3);
        levelNormals.create(finerNormals.rows / 2, finerNormals.cols / 2, CV_32FC3);
        forRowBands(pool, levelPoints.rows, [&](int begin, int end) {
            halveRows(finerPoints, levelPoints, false, begin, end);
            halveRows(finerNormals, levelNormals, true, begin, end);
        });
    }
}

} // namespace marv
