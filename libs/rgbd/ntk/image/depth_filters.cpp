/*
 * Smooths and shrinks depth images and derives surface normals from images of points. The
 * bilateral filter runs a one-channel worker on each channel, while halving and normals work row
 * by row, with vector code for the bulk and plain loops for what is left. The vector code repeats
 * the operations of the plain loops, so a change to one must be made in the other as well. Rows
 * may be computed in separate bands, which is why the banded functions keep input and output in
 * different buffers. Missing depth is written as 0 by the bilateral filter and as kMinValidDepth
 * by the downsampling; missing points and normals are NaN.
 */
#include "depth_filters.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ntk {

namespace {

constexpr int kRangeBinsPerChannel = 4096;
// Counted in source pixels whatever the factor; the same number also sets how many output rows and
// columns at the border are not averaged.
constexpr int kDownsampleWindowRadius = 2;

bool isMeasured(float v)
{
    return v >= kMinValidDepth; // false for NaN
}

#if defined(__x86_64__)
// The even-numbered of sixteen consecutive floats.
__attribute__((target("avx2"), always_inline)) inline __m256 evenFloats(const float* p)
{
    // The shuffle works within each 128-bit half and yields samples 0 2 8 10 | 4 6 12 14; the
    // permutation then swaps the middle pairs to give 0 2 4 6 8 10 12 14. All sixteen floats are
    // read, so p + 15 must lie inside the row.
    const __m256 pairs = _mm256_shuffle_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8), _MM_SHUFFLE(2, 0, 2, 0));
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pairs), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Output row r of the edge-preserving halving (factor 2, the 5 × 5 window), r at least the window
// radius away from the first and last rows: the interior
// eight pixels at a time, each lane summing its window in the toolkit's order (adding nothing for
// a sample it skips); the border columns keep their centre sample.
__attribute__((target("avx2"))) void halveDepthRowEightLanes(const cv::Mat& finer, cv::Mat& out,
                                                             float tolerance, int r)
{
    constexpr int k = kDownsampleWindowRadius;
    float* o = out.ptr<float>(r);
    const float* centre = finer.ptr<float>(2 * r);
    const int first = k + 1, last = out.cols - k;
    // Visits the border columns only: with 20 output columns, first is 3 and last is 18, so c runs
    // 0, 1, 2, 18, 19. The left border is one column wider because the plain version averages only
    // where c > k.
    for (int c = 0; c < out.cols; c = c + 1 == first ? last : c + 1)
        o[c] = centre[2 * c] >= kMinValidDepth ? centre[2 * c] : kMinValidDepth;
    const __m256 minDepth = _mm256_set1_ps(kMinValidDepth), limit = _mm256_set1_ps(tolerance);
    // Clearing the sign bit gives the absolute value.
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    for (int c = first; c < last; c += 8) {
        // The last group overlaps the one before it: its pixels are computed again, the same.
        const int at = std::min(c, last - 8);
        const __m256 g = evenFloats(centre + 2 * at);
        __m256 sum = _mm256_setzero_ps();
        __m256i count = _mm256_setzero_si256();
        for (int y = 2 * r - k; y <= 2 * r + k; ++y) {
            // The furthest float read is 2 * at + 17, and at is at most out.cols - 10, so reading
            // ends at column 2 * out.cols - 3, inside the source row.
            const float* in = finer.ptr<float>(y) + 2 * at;
            for (int x = -k; x <= k; ++x) {
                const __m256 v = evenFloats(in + x);
                // Both comparisons are false for NaN, so such samples are skipped. A lane that
                // passes has all bits set, which keeps v in the sum below and turns a rejected v
                // into 0.
                const __m256 taken = _mm256_and_ps(
                    _mm256_cmp_ps(v, minDepth, _CMP_GT_OQ),
                    _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(v, g), magnitude), limit, _CMP_LT_OQ));
                sum = _mm256_add_ps(sum, _mm256_and_ps(v, taken));
                // A passing lane reads as the integer -1, so subtracting it adds one to the count.
                count = _mm256_sub_epi32(count, _mm256_castps_si256(taken));
            }
        }
        // A lane that took no sample divides 0 by 0; the blend drops that NaN and keeps the centre
        // sample g.
        const __m256 counted = _mm256_castsi256_ps(_mm256_cmpgt_epi32(count, _mm256_setzero_si256()));
        const __m256 mean = _mm256_blendv_ps(g, _mm256_div_ps(sum, _mm256_cvtepi32_ps(count)), counted);
        // Lanes whose centre is missing were computed along with the rest and are replaced by
        // kMinValidDepth only here.
        _mm256_storeu_ps(o + at, _mm256_blendv_ps(minDepth, mean, _mm256_cmp_ps(g, minDepth, _CMP_GE_OQ)));
    }
}
#endif


#if defined(__x86_64__)
// The coordinates of eight consecutive points (x, y, z interleaved) in three lanes of eight.
__attribute__((target("avx2"), always_inline)) inline void loadEightPoints(const float* p, __m256& x,
                                                                          __m256& y, __m256& z)
{
    // Points 0-3 in the low halves, 4-7 in the high halves; then each half as four points in SSE.
    const __m256 m03 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 12), 1);
    // In their low halves m03 holds x0 y0 z0 x1, m14 holds y1 z1 x2 y2 and m25 holds z2 x3 y3 z3;
    // the high halves hold the same for points 4 to 7.
    const __m256 m14 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 4)), _mm_loadu_ps(p + 16), 1);
    const __m256 m25 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p + 8)), _mm_loadu_ps(p + 20), 1);
    // This gives x2 y2 x3 y3, and the next line y0 z0 y1 z1. Each final shuffle then finds its
    // four coordinates in just two registers, for example x0 and x1 in m03, x2 and x3 in xy.
    const __m256 xy = _mm256_shuffle_ps(m14, m25, _MM_SHUFFLE(2, 1, 3, 2));
    const __m256 yz = _mm256_shuffle_ps(m03, m14, _MM_SHUFFLE(1, 0, 2, 1));
    x = _mm256_shuffle_ps(m03, xy, _MM_SHUFFLE(2, 0, 3, 0));
    y = _mm256_shuffle_ps(yz, xy, _MM_SHUFFLE(3, 1, 2, 0));
    z = _mm256_shuffle_ps(yz, m25, _MM_SHUFFLE(3, 0, 3, 1));
}

// Eight pixels at a time, in the operations of computeNormalRow's loops; returns the first column
// left.
__attribute__((target("avx2"))) int normalRowEightLanes(const cv::Vec3f* row, const cv::Vec3f* below,
                                                        cv::Vec3f* out, int cols)
{
    const __m256 nanLanes = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
    int c = 0;
    // The right-hand neighbours reach up to row[c + 8], so that index must not pass cols - 1. With
    // 640 columns this loop covers 0 to 631, the four-lane loop 632 to 635 and the plain loop 636
    // to 638.
    for (; c + 8 <= cols - 1; c += 8) {
        __m256 px, py, pz, ax, ay, az, bx, by, bz;
        loadEightPoints(&row[c][0], px, py, pz);
        loadEightPoints(&row[c + 1][0], ax, ay, az);
        loadEightPoints(&below[c][0], bx, by, bz);
        // Only the x coordinates are tested, so a missing point has to carry its NaN there.
        const __m256 missing = _mm256_or_ps(
            _mm256_cmp_ps(px, px, _CMP_UNORD_Q),
            _mm256_or_ps(_mm256_cmp_ps(ax, ax, _CMP_UNORD_Q), _mm256_cmp_ps(bx, bx, _CMP_UNORD_Q)));
        const __m256 ux = _mm256_sub_ps(ax, px), uy = _mm256_sub_ps(ay, py), uz = _mm256_sub_ps(az, pz);
        const __m256 vx = _mm256_sub_ps(px, bx), vy = _mm256_sub_ps(py, by), vz = _mm256_sub_ps(pz, bz);
        const __m256 nx = _mm256_sub_ps(_mm256_mul_ps(uy, vz), _mm256_mul_ps(uz, vy));
        const __m256 ny = _mm256_sub_ps(_mm256_mul_ps(uz, vx), _mm256_mul_ps(ux, vz));
        const __m256 nz = _mm256_sub_ps(_mm256_mul_ps(ux, vy), _mm256_mul_ps(uy, vx));
        __m128 halves[2];
        // A 256-bit register holds four doubles, so the eight squared lengths are summed in two
        // halves. Doubles are used because cv::norm in the plain loop also sums in double.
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
        // A zero cross product, from coinciding or collinear points, gives an infinite scale, and
        // 0 times infinity makes the normal NaN.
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


// The filter of one float channel into `dst` (same size, CV_32FC1, different buffer).
void bilateralOneChannel(const cv::Mat& src, cv::Mat& dst, int radius, double sigmaColor,
                         double sigmaSpace, float maxRelative, int borderType)
{
    // The value range takes in every number, including those below kMinValidDepth that get no
    // weight later. Such outliers widen the range and so make the bins of the weight table
    // coarser.
    float minValue = std::numeric_limits<float>::max();
    float maxValue = std::numeric_limits<float>::lowest();
    for (int r = 0; r < src.rows; ++r) {
        const float* row = src.ptr<float>(r);
        for (int c = 0; c < src.cols; ++c) {
            if (std::isnan(row[c]))
                continue;
            minValue = std::min(minValue, row[c]);
            maxValue = std::max(maxValue, row[c]);
        }
    }
    // True for a constant image and also for one without any number, where the two limits keep
    // their starting values. Leaving here avoids a division by zero in the scale.
    if (!(maxValue > minValue)) {
        for (int r = 0; r < src.rows; ++r) {
            const float* in = src.ptr<float>(r);
            float* out = dst.ptr<float>(r);
            for (int c = 0; c < src.cols; ++c)
                out[c] = isMeasured(in[c]) ? in[c] : 0.f;
        }
        return;
    }

    cv::Mat bordered;
    cv::copyMakeBorder(src, bordered, radius, radius, radius, radius, borderType);

    // Range weights over the value range, table[0] = 1, then exponential decay until it hits 0.
    const int bins = kRangeBinsPerChannel;
    // Bins per unit of value: a range of 0 to 4 gives 1024, so a difference of 0.5 falls on bin
    // 512.
    const float scale = float(bins) / (maxValue - minValue);
    std::vector<float> table(bins + 2, 0.f);
    const double colorCoeff = -0.5 / (sigmaColor * sigmaColor);
    table[0] = 1.f;
    // Stops once a weight has underflowed to 0; the remaining entries are already 0 from the
    // construction of the table.
    for (int i = 1; i < bins + 2 && table[i - 1] > 0.f; ++i) {
        const double x = i / double(scale);
        table[i] = float(std::exp(x * x * colorCoeff));
    }

    // Spatial taps inside the disc, as weights and offsets in the bordered image.
    const double spaceCoeff = -0.5 / (sigmaSpace * sigmaSpace);
    // The row step in floats, so that one added offset moves from a pixel to any neighbour. The
    // offsets fit only the bordered image, whose rows are longer than the source's.
    const int step = int(bordered.step1());
    std::vector<float> weights;
    std::vector<int> offsets;
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const double r = std::sqrt(double(dx * dx + dy * dy));
            // Drops the corners of the square: radius 2 keeps 13 of the 25 positions.
            if (r > radius)
                continue;
            weights.push_back(float(std::exp(r * r * spaceCoeff)));
            offsets.push_back(dy * step + dx);
        }
    const int taps = int(weights.size());

    // Rows can run in parallel because each writes only its own output row, while the bordered
    // image, table and taps are only read.
    cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            // Points at source column 0 inside the border, so taps up to radius pixels away stay
            // within the buffer.
            const float* centre = bordered.ptr<float>(r + radius) + radius;
            float* out = dst.ptr<float>(r);
            for (int c = 0; c < src.cols; ++c) {
                const float value = centre[c];
                if (!isMeasured(value)) {
                    out[c] = 0.f;
                    continue;
                }
                // The accepted difference grows with depth: at depth 2 and a ratio of 0.05,
                // neighbours between 1.9 and 2.1 take part.
                const float tolerance = value * maxRelative;
                float sum = 0.f, weightSum = 0.f;
                for (int k = 0; k < taps; ++k) {
                    const float v = centre[c + offsets[k]];
                    if (!isMeasured(v))
                        continue;
                    const float a = std::abs(v - value);
                    if (a > tolerance)
                        continue;
                    const float t = a * scale;
                    // Rounding can carry t up to or just past the last bin. The limit keeps bin +
                    // 1 inside the table, which has bins + 2 entries for this reason.
                    const int bin = std::min(int(t), bins);
                    // Interpolates between neighbouring entries: t = 512.25 takes three quarters
                    // of entry 512 and one quarter of entry 513.
                    const float w = weights[k] * (table[bin] + (t - bin) * (table[bin + 1] - table[bin]));
                    sum += v * w;
                    weightSum += w;
                }
                // With a ratio of zero or more, a finite centre always accepts itself with weight
                // 1; the fallback serves a negative ratio, which rejects every tap.
                out[c] = weightSum > 0.f ? sum / weightSum : value;
            }
        }
    });
}

} // namespace

void depthBilateralFilter(const cv::Mat& src, cv::Mat& dst, int diameter, double sigmaColor,
                          double sigmaSpace, float maxRelativeDepthDifference, int borderType)
{
    dst.create(src.size(), src.type());
    // create leaves a dst of matching size and type alone, so a call with one buffer for both
    // arrives here and is refused; filtered rows must not replace samples still to be read.
    CV_Assert((src.type() == CV_32FC1 || src.type() == CV_32FC3) && src.type() == dst.type()
              && src.size() == dst.size() && src.data != dst.data);
    if (sigmaColor <= 0)
        sigmaColor = 1;
    if (sigmaSpace <= 0)
        sigmaSpace = 1;
    // Diameters 4 and 5 both give radius 2. Without a diameter, sigmaSpace = 3 gives lround(4.5) =
    // 5. The next line raises a diameter of 1, whose half is 0, to radius 1.
    int radius = diameter > 0 ? diameter / 2 : int(std::lround(sigmaSpace * 1.5));
    radius = std::max(radius, 1);

    if (src.channels() == 1) {
        bilateralOneChannel(src, dst, radius, sigmaColor, sigmaSpace, maxRelativeDepthDifference,
                            borderType);
        return;
    }
    // Each channel is filtered as if it were a depth image, with its own value range and weight
    // table. A value below kMinValidDepth therefore becomes 0 in its own channel only.
    std::vector<cv::Mat> in, out(src.channels());
    cv::split(src, in);
    for (size_t i = 0; i < in.size(); ++i) {
        out[i].create(src.size(), CV_32FC1);
        bilateralOneChannel(in[i], out[i], radius, sigmaColor, sigmaSpace,
                            maxRelativeDepthDifference, borderType);
    }
    cv::merge(out, dst);
}

void subsampleFloatImage(const cv::Mat& src, cv::Mat& dst, int factor)
{
    // Checks the element size, not the type: the four bytes are copied unchanged into an image
    // labelled as float.
    CV_Assert(factor > 0 && src.elemSize() == sizeof(float));
    // The division drops leftover rows and columns: 7 columns at factor 2 give 3, taken from
    // source columns 0, 2 and 4 without averaging.
    dst.create(src.rows / factor, src.cols / factor, CV_32FC1);
    for (int r = 0; r < dst.rows; ++r) {
        const unsigned char* in = src.ptr<unsigned char>(r * factor);
        unsigned char* out = dst.ptr<unsigned char>(r);
        for (int c = 0; c < dst.cols; ++c)
            std::memcpy(out + c * sizeof(float), in + size_t(c) * factor * sizeof(float), sizeof(float));
    }
}

namespace {

// downsampleDepthRows one pixel at a time.
void downsampleDepthRowsPlain(const cv::Mat& src, cv::Mat& out, int factor, float tolerance, int rowBegin,
                              int rowEnd)
{
    const int k = kDownsampleWindowRadius;
    for (int r = std::max(0, rowBegin); r < std::min(out.rows, rowEnd); ++r) {
        float* o = out.ptr<float>(r);
        for (int c = 0; c < out.cols; ++c) {
            const int sr = r * factor, sc = c * factor;
            const float g = src.at<float>(sr, sc);
            // Written as a negation so that NaN also counts as missing.
            if (!(g >= kMinValidDepth)) {
                o[c] = kMinValidDepth;
                continue;
            }
            // Elsewhere the centre sample is copied, so that the window never leaves the source
            // image.
            if (r > k && r < out.rows - k && c > k && c < out.cols - k) {
                float sum = 0.f;
                int count = 0;
                for (int y = sr - k; y <= sr + k; ++y) {
                    const float* in = src.ptr<float>(y);
                    for (int x = sc - k; x <= sc + k; ++x) {
                        const float v = in[x];
                        // The comparison is strict because kMinValidDepth is also the mark for a
                        // missing pixel. A centre equal to it is not counted either, so count can
                        // stay 0. With g = 2 and tolerance 0.1, samples 2, 2.05 and 2.5 average to
                        // 2.025.
                        if (v > kMinValidDepth && std::abs(v - g) < tolerance) {
                            sum += v;
                            ++count;
                        }
                    }
                }
                o[c] = count > 0 ? sum / count : g;
            } else {
                o[c] = g;
            }
        }
    }
}

// Output rows [rowBegin, rowEnd) of downsampleDepthImage into `out`, a CV_32FC1 image of
// (src.rows / factor) x (src.cols / factor) not sharing `src`'s buffer.
void downsampleDepthRows(const cv::Mat& src, cv::Mat& out, int factor, float tolerance,
                         int rowBegin, int rowEnd)
{
#if defined(__x86_64__)
    // Halving, the common case, eight interior pixels at a time where the processor allows.
    const int k = kDownsampleWindowRadius;
    // The row function needs one full group of eight between the borders: three columns on the
    // left and two on the right make 13 the smallest width.
    if (factor == 2 && __builtin_cpu_supports("avx2") && out.cols >= 2 * k + 1 + 8) {
        for (int r = std::max(0, rowBegin); r < std::min(out.rows, rowEnd); ++r) {
            if (r <= k || r >= out.rows - k)
                downsampleDepthRowsPlain(src, out, factor, tolerance, r, r + 1);
            else
                halveDepthRowEightLanes(src, out, tolerance, r);
        }
        return;
    }
#endif
    downsampleDepthRowsPlain(src, out, factor, tolerance, rowBegin, rowEnd);
}

// One row of computeNormalImage: `cols` points, `below` the points of the next row (null for the
// last row: all NaN).
void computeNormalRow(const cv::Vec3f* row, const cv::Vec3f* below, cv::Vec3f* out, int cols)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const cv::Vec3f none(nan, nan, nan);
    // Returning for an empty row also keeps the final write to out[cols - 1] from falling before
    // the buffer.
    if (!below || cols == 0) {
        std::fill(out, out + cols, none);
        return;
    }
    int c = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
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
        // Moves the upper two floats down, since the conversion to double reads only the lower
        // two.
        const __m128 highLength = _mm_cvtpd_ps(_mm_sqrt_pd(squaredNorm(
            _mm_movehl_ps(nx, nx), _mm_movehl_ps(ny, ny), _mm_movehl_ps(nz, nz))));
        const __m128 length = _mm_movelh_ps(lowLength, highLength);
        const __m128 scale = _mm_div_ps(_mm_set1_ps(1.0f), length);
        const auto unit = [&](__m128 n) {
            const __m128 scaled = _mm_mul_ps(n, scale);
            // Selects by masks: NaN where a point is missing, the scaled component elsewhere.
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
        // The order of the operands sets the direction: p = (0, 0, 1) with a = (1, 0, 1) to its
        // right and b = (0, 1, 1) below gives (0, 0, -1), which faces the origin.
        const cv::Vec3f n = (a - p).cross(p - b);
        const float length = float(cv::norm(n));
        out[c] = n * (1.0f / length);
    }
    // The last column has no right-hand neighbour to form a difference with.
    out[cols - 1] = none;
}

} // namespace

void downsampleDepthImage(const cv::Mat& src, cv::Mat& dst, int factor, float tolerance,
                          const vortk::RowBands& bands)
{
    CV_Assert(factor > 0 && src.type() == CV_32FC1);
    // A fresh output when dst shares src's buffer, so that no band reads a row another wrote.
    cv::Mat out = dst;
    if (out.data == src.data)
        out = cv::Mat();
    out.create(src.rows / factor, src.cols / factor, CV_32FC1);
    // Borders are judged against the whole image, not the band, so the result does not depend on
    // how the rows are divided.
    vortk::runRowBands(bands, out.rows, [&](int begin, int end) {
        downsampleDepthRows(src, out, factor, tolerance, begin, end);
    });
    // Assigned last because src and dst may be the same Mat, and replacing it earlier would change
    // the source while it is being read.
    dst = out;
}

void computeNormalImage(const cv::Mat& points, cv::Mat& normals, const vortk::RowBands& bands)
{
    CV_Assert(points.type() == CV_32FC3);
    normals.create(points.size(), CV_32FC3);
    // Row r reads row r + 1 of the points, possibly from the next band, so normals written into
    // the same buffer would spoil that input.
    CV_Assert(normals.data != points.data);
    vortk::runRowBands(bands, points.rows, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const cv::Vec3f* below = r + 1 < points.rows ? points.ptr<cv::Vec3f>(r + 1) : nullptr;
            computeNormalRow(points.ptr<cv::Vec3f>(r), below, normals.ptr<cv::Vec3f>(r), points.cols);
        }
    });
}

} // namespace ntk
