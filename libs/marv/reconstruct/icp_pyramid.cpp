#include "icp_pyramid.h"
#include "lane_width.h"

#include <marv/reconstruct/parallel_work.h>

#include <ntk/image/depth_filters.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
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
constexpr int kDownsampleRadius = 2;          // of the toolkit's 5 × 5 window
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

// Back-projects depth row r with the inverse projection `inv` (column-major 4 × 4) of the level's
// camera, reading depths beyond maxDepth as 0: the toolkit's unprojection, one row at a time.
#if defined(__x86_64__)
// Four pixels at a time in double lanes, in the operations of unprojectRow's loops; returns the
// first column left.
__attribute__((target("avx2"))) int unprojectRowFourLanes(const double* inv, const float* in,
                                                          float maxDepth, float* out, int r, int cols)
{
    const __m128 limit = _mm_set1_ps(maxDepth);
    const __m256d row = _mm256_set1_pd(double(r));
    __m256d m[12];
    for (int k = 0; k < 3; ++k) {
        m[4 * k] = _mm256_set1_pd(inv[k]);
        m[4 * k + 1] = _mm256_set1_pd(inv[k + 4]);
        m[4 * k + 2] = _mm256_set1_pd(inv[k + 8]);
        m[4 * k + 3] = _mm256_set1_pd(inv[k + 12]);
    }
    const __m256d step = _mm256_setr_pd(0, 1, 2, 3);
    int c = 0;
    for (; c + 4 <= cols; c += 4) {
        __m128 depth = _mm_loadu_ps(in + c);
        depth = _mm_andnot_ps(_mm_cmpgt_ps(depth, limit), depth); // NaN is kept
        const __m256d d = _mm256_cvtps_pd(depth);
        const __m256d x = _mm256_mul_pd(_mm256_add_pd(_mm256_set1_pd(double(c)), step), d);
        const __m256d y = _mm256_mul_pd(row, d);
        alignas(16) float o[3][4];
        for (int k = 0; k < 3; ++k) {
            const __m256d sum = _mm256_add_pd(
                _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(m[4 * k], x), _mm256_mul_pd(m[4 * k + 1], y)),
                              _mm256_mul_pd(m[4 * k + 2], d)),
                m[4 * k + 3]);
            _mm_store_ps(o[k], _mm256_cvtpd_ps(sum));
        }
        float* first = out + 3 * c;
        for (int l = 0; l < 4; ++l) {
            first[3 * l] = o[0][l];
            first[3 * l + 1] = o[1][l];
            first[3 * l + 2] = o[2][l];
        }
    }
    return c;
}

#endif

void unprojectRow(const double* inv, const float* in, float maxDepth, float* out, int r, int cols)
{
    int c = 0;
#if defined(__x86_64__)
    if (processorHasAvx2())
        c = unprojectRowFourLanes(inv, in, maxDepth, out, r, cols);
#endif
#if defined(__SSE2__)
    // Two pixels at a time in double lanes, in the operations of the loop below.
    const __m128 limit = _mm_set1_ps(maxDepth);
    const __m128d row = _mm_set1_pd(double(r));
    __m128d m[12];
    for (int k = 0; k < 3; ++k) {
        m[4 * k] = _mm_set1_pd(inv[k]);
        m[4 * k + 1] = _mm_set1_pd(inv[k + 4]);
        m[4 * k + 2] = _mm_set1_pd(inv[k + 8]);
        m[4 * k + 3] = _mm_set1_pd(inv[k + 12]);
    }
    for (; c + 2 <= cols; c += 2) {
        __m128 depth = _mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(in + c)));
        depth = _mm_andnot_ps(_mm_cmpgt_ps(depth, limit), depth); // NaN is kept, as below
        const __m128d d = _mm_cvtps_pd(depth);
        const __m128d x = _mm_mul_pd(_mm_setr_pd(double(c), double(c + 1)), d);
        const __m128d y = _mm_mul_pd(row, d);
        alignas(16) float o[3][4];
        for (int k = 0; k < 3; ++k) {
            const __m128d sum = _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(m[4 * k], x), _mm_mul_pd(m[4 * k + 1], y)),
                           _mm_mul_pd(m[4 * k + 2], d)),
                m[4 * k + 3]);
            _mm_store_ps(o[k], _mm_cvtpd_ps(sum));
        }
        float* first = out + 3 * c;
        first[0] = o[0][0];
        first[1] = o[1][0];
        first[2] = o[2][0];
        first[3] = o[0][1];
        first[4] = o[1][1];
        first[5] = o[2][1];
    }
#endif
    for (; c < cols; ++c) {
        const double d = in[c] > maxDepth ? 0.0f : in[c];
        const double x = c * d, y = r * d;
        float* o = out + 3 * c;
        for (int k = 0; k < 3; ++k)
            o[k] = static_cast<float>(inv[k] * x + inv[k + 4] * y + inv[k + 8] * d + inv[k + 12]);
    }
}

// Normals of row r from its points and those of the row below, as the toolkit's normal image
// computes them: (right − p) × (p − below), unit length; NaN in the last column and where a point
// is missing (`below` null: the last row, all NaN).
#if defined(__x86_64__)
// The coordinates of eight consecutive points (x, y, z interleaved) in three lanes of eight.
__attribute__((target("avx2"), always_inline)) inline void loadEightPoints(const float* p, __m256& x,
                                                                          __m256& y, __m256& z)
{
    // Points 0-3 in the low halves, 4-7 in the high halves; then each half as four points in SSE.
    const __m256 m03 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 12), 1);
    const __m256 m14 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 16), 1);
    const __m256 m25 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 8)), _mm_loadu_ps(p + 20), 1);
    const __m256 xy = _mm256_shuffle_ps(m14, m25, _MM_SHUFFLE(2, 1, 3, 2));
    const __m256 yz = _mm256_shuffle_ps(m03, m14, _MM_SHUFFLE(1, 0, 2, 1));
    x = _mm256_shuffle_ps(m03, xy, _MM_SHUFFLE(2, 0, 3, 0));
    y = _mm256_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0));
    z = _mm256_shuffle_ps(yz, m25, _MM_SHUFFLE(3, 0, 3, 1));
}

// Eight pixels at a time, in the operations of normalRow's loops; returns the first column left.
__attribute__((target("avx2"))) int normalRowEightLanes(const cv::Vec3f* row, const cv::Vec3f* below,
                                                        cv::Vec3f* out, int cols)
{
    const __m256 nanLanes = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
    int c = 0;
    for (; c + 8 <= cols - 1; c += 8) {
        __m256 px, py, pz, ax, ay, az, bx, by, bz;
        loadEightPoints(&row[c][0], px, py, pz);
        loadEightPoints(&row[c + 1][0], ax, ay, az);
        loadEightPoints(&below[c][0], bx, by, bz);
        const __m256 missing = _mm256_or_ps(
            _mm256_cmp_ps(px, px, _CMP_UNORD_Q),
            _mm256_or_ps(_mm256_cmp_ps(ax, ax, _CMP_UNORD_Q), _mm256_cmp_ps(bx, bx, _CMP_UNORD_Q)));
        const __m256 ux = _mm256_sub_ps(ax, px), uy = _mm256_sub_ps(ay, py), uz = _mm256_sub_ps(az, pz);
        const __m256 vx = _mm256_sub_ps(px, bx), vy = _mm256_sub_ps(py, by), vz = _mm256_sub_ps(pz, bz);
        const __m256 nx = _mm256_sub_ps(_mm256_mul_ps(uy, vz), _mm256_mul_ps(uz, vy));
        const __m256 ny = _mm256_sub_ps(_mm256_mul_ps(uz, vx), _mm256_mul_ps(ux, vz));
        const __m256 nz = _mm256_sub_ps(_mm256_mul_ps(ux, vy), _mm256_mul_ps(uy, vx));
        __m128 halves[2];
        for (int h = 0; h < 2; ++h) {
            const __m256d dx = _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(nx) : _mm256_extractf128_ps(nx, 1));
            const __m256d dy = _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(ny) : _mm256_extractf128_ps(ny, 1));
            const __m256d dz = _mm256_cvtps_pd(h == 0 ? _mm256_castps256_ps128(nz) : _mm256_extractf128_ps(nz, 1));
            const __m256d squared = _mm256_add_pd(
                _mm256_add_pd(_mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(dx, dx)), _mm256_mul_pd(dy, dy)),
                _mm256_mul_pd(dz, dz));
            halves[h] = _mm256_cvtpd_ps(_mm256_sqrt_pd(squared));
        }
        const __m256 length = _mm256_insertf128_ps(_mm256_castps128_ps256(halves[0]), halves[1], 1);
        const __m256 scale = _mm256_div_ps(_mm256_set1_ps(1.0f), length);
        alignas(32) float o[3][8];
        const __m256 n[3] = {nx, ny, nz};
        for (int k = 0; k < 3; ++k)
            _mm256_store_ps(o[k], _mm256_blendv_ps(_mm256_mul_ps(n[k], scale), nanLanes, missing));
        for (int l = 0; l < 8; ++l)
            out[c + l] = cv::Vec3f(o[0][l], o[1][l], o[2][l]);
    }
    return c;
}
#endif

void normalRow(const cv::Vec3f* row, const cv::Vec3f* below, cv::Vec3f* out, int cols)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cv::Vec3f none(nan, nan, nan);
    if (!below || cols == 0) {
        std::fill(out, out + cols, none);
        return;
    }
    int c = 0;
#if defined(__x86_64__)
    if (processorHasAvx2())
        c = normalRowEightLanes(row, below, out, cols);
#endif
#if defined(__SSE2__)
    // Four pixels at a time, in the operations of the loop below: the cross product in floats, the
    // squared norm summed in doubles from 0 as x² + y² + z², its root rounded to float.
    const __m128 nanLanes = _mm_set1_ps(nan);
    for (; c + 4 <= cols - 1; c += 4) {
        const cv::Vec3f* p = row + c;
        const cv::Vec3f* a = row + c + 1;
        const cv::Vec3f* b = below + c;
        const auto axis = [](const cv::Vec3f* v, int k) {
            return _mm_setr_ps(v[0][k], v[1][k], v[2][k], v[3][k]);
        };
        const __m128 px = axis(p, 0), py = axis(p, 1), pz = axis(p, 2);
        const __m128 ax = axis(a, 0), ay = axis(a, 1), az = axis(a, 2);
        const __m128 bx = axis(b, 0), by = axis(b, 1), bz = axis(b, 2);
        const __m128 missing = _mm_or_ps(_mm_cmpunord_ps(px, px),
                                         _mm_or_ps(_mm_cmpunord_ps(ax, ax), _mm_cmpunord_ps(bx, bx)));
        const __m128 ux = _mm_sub_ps(ax, px), uy = _mm_sub_ps(ay, py), uz = _mm_sub_ps(az, pz);
        const __m128 vx = _mm_sub_ps(px, bx), vy = _mm_sub_ps(py, by), vz = _mm_sub_ps(pz, bz);
        const __m128 nx = _mm_sub_ps(_mm_mul_ps(uy, vz), _mm_mul_ps(uz, vy));
        const __m128 ny = _mm_sub_ps(_mm_mul_ps(uz, vx), _mm_mul_ps(ux, vz));
        const __m128 nz = _mm_sub_ps(_mm_mul_ps(ux, vy), _mm_mul_ps(uy, vx));
        const auto squaredNorm = [](__m128 x, __m128 y, __m128 z) {
            const __m128d dx = _mm_cvtps_pd(x), dy = _mm_cvtps_pd(y), dz = _mm_cvtps_pd(z);
            return _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_setzero_pd(), _mm_mul_pd(dx, dx)), _mm_mul_pd(dy, dy)),
                _mm_mul_pd(dz, dz));
        };
        const __m128 lowLength = _mm_cvtpd_ps(_mm_sqrt_pd(squaredNorm(nx, ny, nz)));
        const __m128 highLength = _mm_cvtpd_ps(_mm_sqrt_pd(squaredNorm(
            _mm_movehl_ps(nx, nx), _mm_movehl_ps(ny, ny), _mm_movehl_ps(nz, nz))));
        const __m128 length = _mm_movelh_ps(lowLength, highLength);
        const __m128 scale = _mm_div_ps(_mm_set1_ps(1.0f), length);
        const auto unit = [&](__m128 n) {
            const __m128 scaled = _mm_mul_ps(n, scale);
            return _mm_or_ps(_mm_and_ps(missing, nanLanes), _mm_andnot_ps(missing, scaled));
        };
        alignas(16) float o[3][4];
        _mm_store_ps(o[0], unit(nx));
        _mm_store_ps(o[1], unit(ny));
        _mm_store_ps(o[2], unit(nz));
        for (int l = 0; l < 4; ++l)
            out[c + l] = cv::Vec3f(o[0][l], o[1][l], o[2][l]);
    }
#endif
    for (; c < cols - 1; ++c) {
        const cv::Vec3f& p = row[c];
        const cv::Vec3f& a = row[c + 1];
        const cv::Vec3f& b = below[c];
        if (std::isnan(p[0]) || std::isnan(a[0]) || std::isnan(b[0])) {
            out[c] = none;
            continue;
        }
        const cv::Vec3f n = (a - p).cross(p - b);
        const float length = float(cv::norm(n));
        out[c] = n * (1.0f / length);
    }
    out[cols - 1] = none;
}

// Points and normals of rows [begin, end) of a level, depths beyond maxDepth read as 0. The normals of the band's last row need the points of the row below, which
// belongs to the next band: they are computed again here into a scratch row (the same values),
// so that bands never write each other's rows.
void pointsAndNormalRows(const double* inv, const cv::Mat& depth, float maxDepth, cv::Mat& points,
                         cv::Mat& normals, int begin, int end)
{
    const int cols = depth.cols;
    for (int r = begin; r < end; ++r)
        unprojectRow(inv, depth.ptr<float>(r), maxDepth, points.ptr<float>(r), r, cols);
    thread_local std::vector<cv::Vec3f> scratch;
    const cv::Vec3f* next = nullptr;
    if (end < depth.rows) {
        scratch.resize(size_t(cols));
        unprojectRow(inv, depth.ptr<float>(end), maxDepth, &scratch[0][0], end, cols);
        next = scratch.data();
    }
    for (int r = begin; r < end; ++r) {
        const cv::Vec3f* below = r + 1 < end ? points.ptr<cv::Vec3f>(r + 1) : next;
        normalRow(points.ptr<cv::Vec3f>(r), below, normals.ptr<cv::Vec3f>(r), cols);
    }
}

#if defined(__x86_64__)
// The even-numbered of sixteen consecutive floats.
__attribute__((target("avx2"), always_inline)) inline __m256 evenFloats(const float* p)
{
    const __m256 pairs = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Output row r of the toolkit's edge-preserving halving (ntk::downsampleDepthRows, factor 2, its
// 5 × 5 window), r at least the window radius away from the first and last rows: the interior
// eight pixels at a time, each lane summing its window in the toolkit's order (adding nothing for
// a sample it skips); the border columns keep their centre sample.
__attribute__((target("avx2"))) void halveDepthRowEightLanes(const cv::Mat& finer, cv::Mat& out,
                                                             float tolerance, int r)
{
    constexpr int k = kDownsampleRadius;
    float* o = out.ptr<float>(r);
    const float* centre = finer.ptr<float>(2 * r);
    const int first = k + 1, last = out.cols - k;
    for (int c = 0; c < out.cols; c = c + 1 == first ? last : c + 1)
        o[c] = centre[2 * c] >= ntk::kMinValidDepth ? centre[2 * c] : ntk::kMinValidDepth;
    const __m256 minDepth = _mm256_set1_ps(ntk::kMinValidDepth), limit = _mm256_set1_ps(tolerance);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int c = first; c < last; c += 8) {
        // The last group overlaps the one before it: its pixels are computed again, the same.
        const int at = std::min(c, last - 8);
        const __m256 g = evenFloats(centre + 2 * at);
        __m256 sum = _mm256_setzero_ps();
        __m256i count = _mm256_setzero_si256();
        for (int y = 2 * r - k; y <= 2 * r + k; ++y) {
            const float* in = finer.ptr<float>(y) + 2 * at;
            for (int x = -k; x <= k; ++x) {
                const __m256 v = evenFloats(in + x);
                const __m256 taken = _mm256_and_ps(
                    _mm256_cmp_ps(v, minDepth, _CMP_GT_OQ),
                    _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(v, g), magnitude), limit, _CMP_LT_OQ));
                sum = _mm256_add_ps(sum, _mm256_and_ps(v, taken));
                count = _mm256_sub_epi32(count, _mm256_castps_si256(taken));
            }
        }
        const __m256 counted = _mm256_castsi256_ps(_mm256_cmpgt_epi32(count, _mm256_setzero_si256()));
        const __m256 mean = _mm256_blendv_ps(g, _mm256_div_ps(sum, _mm256_cvtepi32_ps(count)), counted);
        _mm256_storeu_ps(o + at, _mm256_blendv_ps(minDepth, mean, _mm256_cmp_ps(g, minDepth, _CMP_GE_OQ)));
    }
}
#endif

// Rows [begin, end) of the halved depth of a level (the toolkit's edge-preserving downsampling).
void halveDepthRows(const cv::Mat& finer, cv::Mat& out, float tolerance, int begin, int end)
{
#if defined(__x86_64__)
    if (processorHasAvx2() && out.cols >= 2 * kDownsampleRadius + 1 + 8) {
        for (int r = begin; r < end; ++r) {
            if (r <= kDownsampleRadius || r >= out.rows - kDownsampleRadius)
                ntk::downsampleDepthRows(finer, out, 2, tolerance, r, r + 1);
            else
                halveDepthRowEightLanes(finer, out, tolerance, r);
        }
        return;
    }
#endif
    ntk::downsampleDepthRows(finer, out, 2, tolerance, begin, end);
}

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

    cv::Mat& working = pyramid.depths[0];
    if (medianFilter)
        cv::medianBlur(depth, working, kMedianSize);
    else
        depth.copyTo(working);

    ntk::Pose3D levelPose = pose;
    for (int l = 0; l < levels; ++l) {
        cv::Mat& levelDepth = pyramid.depths[size_t(l)];
        if (l > 0) {
            levelPose.shrinkIntrinsics(2);
            const cv::Mat& finer = pyramid.depths[size_t(l - 1)];
            levelDepth.create(finer.rows / 2, finer.cols / 2, CV_32FC1);
            forRowBands(pool, levelDepth.rows, [&](int begin, int end) {
                halveDepthRows(finer, levelDepth, kDownsampleTolerance, begin, end);
            });
        }
        cv::Mat& points = pyramid.points[size_t(l)];
        cv::Mat& normals = pyramid.normals[size_t(l)];
        points.create(levelDepth.size(), CV_32FC3);
        normals.create(levelDepth.size(), CV_32FC3);
        const double* inv = levelPose.matrixViews().invProjection;
        // Depths beyond maxDepth are dropped from the first level, before it is downsampled.
        const float levelMaxDepth = l == 0 ? maxDepth : std::numeric_limits<float>::infinity();
        forRowBands(pool, levelDepth.rows, [&](int begin, int end) {
            pointsAndNormalRows(inv, levelDepth, levelMaxDepth, points, normals, begin, end);
        });
        if (l == 0) {
            forRowBands(pool, levelDepth.rows, [&](int begin, int end) {
                dropFarRows(levelDepth, levelMaxDepth, begin, end);
            });
        }
    }
}

namespace {

std::atomic<int> g_halvingLanes{int(HalvingLanes::Widest)};

// Columns [begin, cols) of output row r of halvePointImage, one pixel at a time.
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

// Output row r of halvePointImage (not the last row) eight pixels at a time, each lane in the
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

// Rows [begin, end) of halvePointImage's output.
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

void halvePointImage(const cv::Mat& src, cv::Mat& dst, bool normalize)
{
    dst.create(src.rows / 2, src.cols / 2, CV_32FC3);
    halveRows(src, dst, normalize, 0, dst.rows);
}

} // namespace marv
