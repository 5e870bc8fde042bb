#include "slam/records/PatchAlignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#define BV_PATCH_SAMPLES_AVX2 1
#endif

namespace bv {
namespace slam {

namespace {

constexpr double kStartDamping = 1.0;
constexpr double kDampingDecrease = 0.1;
constexpr double kDampingIncrease = 10.0;
constexpr int32_t kMaxNonImprovingSteps = 4;
constexpr double kSingularDeterminant = 1e-12;
constexpr double kScoreEpsilon = 0.001;

// The photometric model of one alignment: s = (I - offset) × gain.
struct PatchPhotometry {
    double offset = 0.0;
    double gain = 1.0;
};

PatchPhotometry photometryOf(const PatchLevelRecord& level, const CameraImage& image)
{
    PatchPhotometry p;
    p.gain = std::isnan(level.gain) ? 1.0 : level.gain;
    // A black level of -1 means none.
    p.offset = level.subtractBlackLevel ? double(std::max(0, image.metadata.blackLevel())) : 0.0;
    return p;
}

// One live sample at a position already known to lie inside the image (patchSampleInside), so
// x - 0.5 and y - 0.5 are at least 0 (truncation is their floor) and the right and lower
// neighbours exist: the same arithmetic as sampleBilinear, without its clamps.
inline double sampleInside(const uint8_t* pixels, int64_t stride, double x, double y)
{
    const double xm = x - 0.5, ym = y - 0.5;
    const int32_t x0 = static_cast<int32_t>(xm);
    const int32_t y0 = static_cast<int32_t>(ym);
    const double fx = xm - x0;
    const double fy = ym - y0;
    const uint8_t* row0 = pixels + static_cast<int64_t>(y0) * stride + x0;
    const uint8_t* row1 = row0 + stride;
    const double top = row0[0] + fx * (row0[1] - row0[0]);
    const double bottom = row1[0] + fx * (row1[1] - row1[0]);
    return top + fy * (bottom - top);
}

static_assert(sizeof(PatchOffset) == 2 * sizeof(float), "warped offsets are packed float pairs");

#if defined(BV_PATCH_SAMPLES_AVX2)
bool cpuHasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// The two pixels at p, left in the low byte.
inline int16_t pairAt(const uint8_t* p)
{
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

// Four live samples at a time in AVX2 doubles, each operation the one of the scalar form (no
// fused multiply-add). Returns the first sample not taken, or n + 1 when one of them leaves the
// image. Needs pixel offsets that fit 32 bits.
__attribute__((target("avx2"))) size_t sampleLiveFours(const float* offsets, size_t n,
                                                       float liveX, float liveY, double shiftX,
                                                       double shiftY, const uint8_t* pixels,
                                                       int32_t stride, double maxX, double maxY,
                                                       double intensityOffset, double gain,
                                                       double* out)
{
    const __m256 live = _mm256_setr_ps(liveX, liveY, liveX, liveY, liveX, liveY, liveX, liveY);
    const __m256i deinterleave = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256d sx = _mm256_set1_pd(shiftX), sy = _mm256_set1_pd(shiftY);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d limitX = _mm256_set1_pd(maxX), limitY = _mm256_set1_pd(maxY);
    const __m256d offset = _mm256_set1_pd(intensityOffset), scale = _mm256_set1_pd(gain);
    const __m128i rowStride = _mm_set1_epi32(stride);
    const __m128i byteMask = _mm_set1_epi16(0xFF);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        // x0 y0 … x3 y3 in single precision, split into x and y, shifted in double and rounded
        // back to single precision.
        const __m256 at = _mm256_permutevar8x32_ps(
            _mm256_add_ps(_mm256_loadu_ps(offsets + 2 * i), live), deinterleave);
        const __m256d x = _mm256_cvtps_pd(
            _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(at)), sx)));
        const __m256d y = _mm256_cvtps_pd(
            _mm256_cvtpd_ps(_mm256_add_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(at, 1)), sy)));
        const __m256d inside =
            _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(x, half, _CMP_GE_OQ),
                                        _mm256_cmp_pd(y, half, _CMP_GE_OQ)),
                          _mm256_and_pd(_mm256_cmp_pd(x, limitX, _CMP_LE_OQ),
                                        _mm256_cmp_pd(y, limitY, _CMP_LE_OQ)));
        if (_mm256_movemask_pd(inside) != 15)
            return n + 1;
        const __m256d xm = _mm256_sub_pd(x, half), ym = _mm256_sub_pd(y, half);
        const __m128i xi = _mm256_cvttpd_epi32(xm), yi = _mm256_cvttpd_epi32(ym);
        const __m256d fx = _mm256_sub_pd(xm, _mm256_cvtepi32_pd(xi));
        const __m256d fy = _mm256_sub_pd(ym, _mm256_cvtepi32_pd(yi));
        const __m128i index = _mm_add_epi32(_mm_mullo_epi32(yi, rowStride), xi);
        const uint8_t* a0 = pixels + _mm_cvtsi128_si32(index);
        const uint8_t* a1 = pixels + _mm_extract_epi32(index, 1);
        const uint8_t* a2 = pixels + _mm_extract_epi32(index, 2);
        const uint8_t* a3 = pixels + _mm_extract_epi32(index, 3);
        // Each 16-bit lane one pixel pair (left in the low byte): the four upper pairs, then
        // the four lower ones.
        const __m128i pairs = _mm_setr_epi16(
            pairAt(a0), pairAt(a1), pairAt(a2), pairAt(a3), pairAt(a0 + stride),
            pairAt(a1 + stride), pairAt(a2 + stride), pairAt(a3 + stride));
        const __m128i lefts = _mm_and_si128(pairs, byteMask);
        const __m128i rights = _mm_srli_epi16(pairs, 8);
        const __m128i ua = _mm_cvtepu16_epi32(lefts), ub = _mm_cvtepu16_epi32(rights);
        const __m128i la = _mm_cvtepu16_epi32(_mm_srli_si128(lefts, 8));
        const __m128i lb = _mm_cvtepu16_epi32(_mm_srli_si128(rights, 8));
        const __m256d top = _mm256_add_pd(
            _mm256_cvtepi32_pd(ua), _mm256_mul_pd(fx, _mm256_cvtepi32_pd(_mm_sub_epi32(ub, ua))));
        const __m256d bottom = _mm256_add_pd(
            _mm256_cvtepi32_pd(la), _mm256_mul_pd(fx, _mm256_cvtepi32_pd(_mm_sub_epi32(lb, la))));
        const __m256d value = _mm256_add_pd(top, _mm256_mul_pd(fy, _mm256_sub_pd(bottom, top)));
        _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_sub_pd(value, offset), scale));
    }
    return i;
}
#endif

// The live samples at the shift; false as soon as one leaves the image. Four samples at a time in
// AVX2 doubles where the CPU has them, then two at a time in SSE2 doubles, each operation the one
// of the scalar form, so every sample is bit for bit the one sampleBilinear gives.
bool sampleLive(const PatchLevelRecord& level, const CameraImage& image, const PatchPhotometry& p,
                double shiftX, double shiftY, std::vector<double>& samples)
{
    const size_t n = level.warpedOffsets.size();
    samples.resize(n);
    const uint8_t* pixels = image.pixels.data();
    const int64_t stride = image.stride;
    const float liveX = level.livePosition.first, liveY = level.livePosition.second;
    const double maxX = image.width - 1, maxY = image.height - 1;
    double* out = samples.data();
    size_t i = 0;
#if defined(BV_PATCH_SAMPLES_AVX2)
    if (cpuHasAvx2() &&
        int64_t(image.height) * stride <= int64_t(std::numeric_limits<int32_t>::max())) {
        i = sampleLiveFours(reinterpret_cast<const float*>(level.warpedOffsets.data()), n, liveX,
                            liveY, shiftX, shiftY, pixels, int32_t(stride), maxX, maxY, p.offset,
                            p.gain, out);
        if (i > n)
            return false;
    }
#endif
#if defined(__SSE2__)
    const float* offsets = reinterpret_cast<const float*>(level.warpedOffsets.data());
    const __m128 live = _mm_setr_ps(liveX, liveY, liveX, liveY);
    const __m128d sx = _mm_set1_pd(shiftX), sy = _mm_set1_pd(shiftY);
    const __m128d half = _mm_set1_pd(0.5);
    const __m128d limitX = _mm_set1_pd(maxX), limitY = _mm_set1_pd(maxY);
    const __m128d offset = _mm_set1_pd(p.offset), gain = _mm_set1_pd(p.gain);
    for (; i + 2 <= n; i += 2) {
        // (x0 y0 x1 y1) in single precision, then x and y pairs shifted in double and rounded
        // back to single precision.
        const __m128 base = _mm_add_ps(_mm_loadu_ps(offsets + 2 * i), live);
        const __m128 split = _mm_shuffle_ps(base, base, _MM_SHUFFLE(3, 1, 2, 0));
        const __m128d x = _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(split), sx)));
        const __m128d y =
            _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(split, split)), sy)));
        const __m128d inside = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(x, half), _mm_cmpge_pd(y, half)),
                                          _mm_and_pd(_mm_cmple_pd(x, limitX), _mm_cmple_pd(y, limitY)));
        if (_mm_movemask_pd(inside) != 3)
            return false;
        const __m128d xm = _mm_sub_pd(x, half), ym = _mm_sub_pd(y, half);
        const __m128i xi = _mm_cvttpd_epi32(xm), yi = _mm_cvttpd_epi32(ym);
        const __m128d fx = _mm_sub_pd(xm, _mm_cvtepi32_pd(xi));
        const __m128d fy = _mm_sub_pd(ym, _mm_cvtepi32_pd(yi));
        const uint8_t* a = pixels + static_cast<int64_t>(_mm_cvtsi128_si32(yi)) * stride +
                           _mm_cvtsi128_si32(xi);
        const uint8_t* b = pixels + static_cast<int64_t>(_mm_cvtsi128_si32(_mm_srli_si128(yi, 4))) * stride +
                           _mm_cvtsi128_si32(_mm_srli_si128(xi, 4));
        const __m128d top0 = _mm_setr_pd(a[0], b[0]);
        const __m128d bottom0 = _mm_setr_pd(a[stride], b[stride]);
        const __m128d topStep = _mm_setr_pd(a[1] - a[0], b[1] - b[0]);
        const __m128d bottomStep = _mm_setr_pd(a[stride + 1] - a[stride], b[stride + 1] - b[stride]);
        const __m128d top = _mm_add_pd(top0, _mm_mul_pd(fx, topStep));
        const __m128d bottom = _mm_add_pd(bottom0, _mm_mul_pd(fx, bottomStep));
        const __m128d value = _mm_add_pd(top, _mm_mul_pd(fy, _mm_sub_pd(bottom, top)));
        _mm_storeu_pd(out + i, _mm_mul_pd(_mm_sub_pd(value, offset), gain));
    }
#endif
    for (; i < n; ++i) {
        const float baseX = liveX + level.warpedOffsets[i].first;
        const float baseY = liveY + level.warpedOffsets[i].second;
        const double x = double(float(double(baseX) + shiftX));
        const double y = double(float(double(baseY) + shiftY));
        if (!(x >= 0.5 && y >= 0.5 && x <= maxX && y <= maxY))
            return false;
        out[i] = (sampleInside(pixels, stride, x, y) - p.offset) * p.gain;
    }
    return true;
}

double meanOf(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return sum / double(values.size());
}

// sqrt(Σ (v - mean)² / n).
double spreadOf(const std::vector<double>& values, double mean)
{
    double sum = 0.0;
    for (double v : values)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / double(values.size()));
}

double znccCost(const std::vector<double>& t, const std::vector<double>& s)
{
    const double n = double(t.size());
    const double meanT = meanOf(t), meanS = meanOf(s);
    double cross = 0.0;
    for (size_t i = 0; i < t.size(); ++i)
        cross += (s[i] - meanS) * (t[i] - meanT);
    const double z = cross / (spreadOf(t, meanT) * n * spreadOf(s, meanS) + kScoreEpsilon);
    return (1.0 - z) * 0.5;
}

double normalisedCorrelation(const std::vector<double>& t, const std::vector<double>& s)
{
    const double n = double(t.size());
    double cross = 0.0;
    for (size_t i = 0; i < t.size(); ++i)
        cross += s[i] * t[i];
    return cross / (spreadOf(s, meanOf(s)) * spreadOf(t, meanOf(t)) * n + kScoreEpsilon);
}

double meanAbsoluteDifference(const std::vector<double>& t, const std::vector<double>& s)
{
    double sum = 0.0;
    for (size_t i = 0; i < t.size(); ++i)
        sum += std::fabs(t[i] - s[i]);
    return sum / double(t.size());
}

} // namespace

void PatchAlignmentResult::reset(double initialX, double initialY)
{
    *this = PatchAlignmentResult();
    offsetX = initialX;
    offsetY = initialY;
}

std::vector<PatchOffset> makePatchTemplate(int32_t halfSize)
{
    std::vector<PatchOffset> offsets;
    if (halfSize < 0)
        return offsets;
    const size_t side = 2 * static_cast<size_t>(halfSize) + 1;
    offsets.reserve(side * side);
    for (int32_t dy = -halfSize; dy <= halfSize; ++dy)
        for (int32_t dx = -halfSize; dx <= halfSize; ++dx)
            offsets.emplace_back(static_cast<float>(dx), static_cast<float>(dy));
    return offsets;
}

double sampleBilinear(const CameraImage& image, double x, double y)
{
    const int32_t x0 = static_cast<int32_t>(std::floor(x));
    const int32_t y0 = static_cast<int32_t>(std::floor(y));
    const double fx = x - x0;
    const double fy = y - y0;
    const int32_t x1 = x0 + 1 < image.width ? x0 + 1 : x0;
    const int32_t y1 = y0 + 1 < image.height ? y0 + 1 : y0;
    const uint8_t* row0 = image.pixels.data() + static_cast<int64_t>(y0) * image.stride;
    const uint8_t* row1 = image.pixels.data() + static_cast<int64_t>(y1) * image.stride;
    const double top = row0[x0] + fx * (row0[x1] - row0[x0]);
    const double bottom = row1[x0] + fx * (row1[x1] - row1[x0]);
    return top + fy * (bottom - top);
}

bool patchSampleInside(const CameraImage& image, double x, double y)
{
    return x >= 0.5 && y >= 0.5 && x <= image.width - 1 && y <= image.height - 1;
}

bool cutReferencePatch(PatchCandidate& candidate, const CameraImage& image, int32_t halfSize)
{
    candidate.samples.clear();
    candidate.gradients.clear();
    candidate.gradientMoments = {};
    candidate.meanIntensity = 0.0;
    if (halfSize < 0 || image.width <= 0 || image.height <= 0 ||
        !image.holdsRows(image.width))
        return false;
    const double scale = candidate.levelScale;
    const double cx = candidate.keypoint.x / scale;
    const double cy = candidate.keypoint.y / scale;
    const double reach = halfSize + 1.0; // the gradient stencil reaches one pixel further
    if (!patchSampleInside(image, cx - reach, cy - reach) ||
        !patchSampleInside(image, cx + reach, cy + reach))
        return false;
    const std::vector<PatchOffset> offsets = makePatchTemplate(halfSize);
    candidate.samples.reserve(offsets.size());
    candidate.gradients.reserve(offsets.size());
    double sum = 0.0;
    for (const PatchOffset& o : offsets) {
        const double x = cx + o.first - 0.5;
        const double y = cy + o.second - 0.5;
        const double value = sampleBilinear(image, x, y);
        const double gx = 0.5 * (sampleBilinear(image, x + 1.0, y) - sampleBilinear(image, x - 1.0, y));
        const double gy = 0.5 * (sampleBilinear(image, x, y + 1.0) - sampleBilinear(image, x, y - 1.0));
        candidate.samples.push_back(value);
        candidate.gradients.emplace_back(gx, gy);
        candidate.gradientMoments[0] += gx * gx;
        candidate.gradientMoments[1] += gx * gy;
        candidate.gradientMoments[2] += gx * gy;
        candidate.gradientMoments[3] += gy * gy;
        sum += value;
    }
    candidate.meanIntensity = sum / static_cast<double>(offsets.size());
    return true;
}

namespace {

uint8_t tableValue(const uint8_t* table, size_t tableSize, uint8_t value)
{
    if (value >= tableSize)
        throw std::out_of_range("invalid vector<T> subscript");
    return table[value];
}

} // namespace

float meanIntensityAboveBlackLevel(const CameraImage& image, const std::vector<uint8_t>& table)
{
    if (image.width <= 0 || image.height <= 0 || !image.holdsRows(image.width))
        return std::numeric_limits<float>::quiet_NaN();
    const uint8_t type = image.metadata.imageType;
    const bool mapped = type == ImageMetadata::kColorImage || type == ImageMetadata::kMonochromeImage;
    // Raw bytes: an image of kind 0 or without a kind; other kinds are not intensities.
    const bool raw = type == 0 || type == ImageMetadata::kUnsetImageType;
    const int32_t black = std::max(0, image.metadata.blackLevel());
    double sum = 0.0; // exact for any image size, unlike a running float sum
    if (mapped || raw) {
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* row = image.pixels.data() + y * image.stride;
            for (int32_t x = 0; x < image.width; ++x) {
                const int32_t value = mapped ? tableValue(table.data(), table.size(), row[x]) : row[x];
                sum += std::max(0, value - black);
            }
        }
    }
    return float(sum / (double(image.width) * double(image.height)));
}

std::shared_ptr<CameraImage> remapThroughTable(const CameraImage& image, const uint8_t* table,
                                               size_t tableSize)
{
    auto out = std::make_shared<CameraImage>();
    out->allocate8bit(image.width, image.height);
    out->metadata = image.metadata;
    if (!image.holdsRows(image.width))
        return out;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.pixels.data() + y * image.stride;
        uint8_t* outRow = out->pixels.data() + y * out->stride;
        for (int32_t x = 0; x < image.width; ++x)
            outRow[x] = tableValue(table, tableSize, row[x]);
    }
    return out;
}

// Inverse compositional Levenberg-Marquardt on a 2-D translation. Per sample the residual is
// (live intensity - offset) × gain - reference sample; the gradient sums residual × reference
// gradient. An evaluation at or below the best cost so far becomes the best (shift, gradient,
// cost) and divides the damping by 10; any other multiplies it by 10 and counts a failure. Each
// iteration then solves the reference gradients' moment matrix, its diagonal scaled by
// (1 + damping), against the best gradient, and the next shift is the best one minus that step.
// The loop ends converged when both step components are below the thresholds, stalled after
// more than four failures in a row, or at the iteration limit.
bool alignPatchTranslation(PatchAlignmentResult& result, const PatchCandidate& candidate,
                           const PatchLevelRecord& level, const CameraImage& image,
                           const PatchAlignerSettings& settings)
{
    const size_t n = candidate.samples.size();
    if (n == 0 || candidate.gradients.size() != n || level.warpedOffsets.size() != n ||
        !image.holdsRows(image.width) || image.width <= 0 || image.height <= 0 ||
        settings.maxIterations <= 0) {
        result.status = kPatchAlignmentBadInput;
        return false;
    }
    const PatchPhotometry photometry = photometryOf(level, image);
    const std::array<double, 4>& h = candidate.gradientMoments;
    // The thread's sample buffer, kept between calls: every alignment of a frame would otherwise
    // allocate one. Each use below reads only the samples the sampling before it wrote in full.
    thread_local std::vector<double> live;
    double shiftX = std::isnan(result.offsetX) ? 0.0 : result.offsetX;
    double shiftY = std::isnan(result.offsetY) ? 0.0 : result.offsetY;
    double bestX = shiftX, bestY = shiftY;
    double bestGradX = 0.0, bestGradY = 0.0;
    double bestCost = std::numeric_limits<double>::quiet_NaN();
    double firstCost = std::numeric_limits<double>::quiet_NaN();
    double damping = kStartDamping;
    double stepX = 0.0, stepY = 0.0;
    int32_t failures = 0;
    int32_t iterations = 0;
    bool converged = false;
    int32_t status = kPatchAlignmentIterationLimit;
    for (;;) {
        if (!sampleLive(level, image, photometry, shiftX, shiftY, live)) {
            result.status = kPatchAlignmentLeftImage;
            return false;
        }
        double gradX = 0.0, gradY = 0.0, cost = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double r = live[i] - candidate.samples[i];
            gradX += r * candidate.gradients[i].first;
            gradY += r * candidate.gradients[i].second;
            cost += r * r;
        }
        if (std::isnan(firstCost))
            firstCost = cost;
        if (std::isnan(bestCost) || cost <= bestCost) {
            bestX = shiftX;
            bestY = shiftY;
            bestGradX = gradX;
            bestGradY = gradY;
            bestCost = cost;
            failures = 0;
            damping *= kDampingDecrease;
        } else {
            ++failures;
            damping *= kDampingIncrease;
        }
        const double a = h[0] * (1.0 + damping), b = h[1], c = h[2], d = h[3] * (1.0 + damping);
        const double det = a * d - b * c;
        if (!(std::fabs(det) > kSingularDeterminant)) {
            status = kPatchAlignmentBadInput; // no texture to align: keep the best shift
            break;
        }
        stepX = (d * bestGradX - b * bestGradY) / det;
        stepY = (a * bestGradY - c * bestGradX) / det;
        shiftX = bestX - stepX;
        shiftY = bestY - stepY;
        if (std::fabs(stepX) < settings.thresholdX && std::fabs(stepY) < settings.thresholdY) {
            converged = true;
            status = kPatchAlignmentConverged;
            break;
        }
        if (failures > kMaxNonImprovingSteps) {
            status = kPatchAlignmentStalled;
            break;
        }
        if (++iterations >= settings.maxIterations)
            break;
    }

    result.initialCost = firstCost;
    result.finalCost = bestCost;
    result.offsetX = bestX;
    result.offsetY = bestY;
    result.iterations = iterations;
    result.stepX = stepX;
    result.stepY = stepY;
    result.converged = converged;
    result.status = status;
    switch (level.errorMeasure) {
    case kPatchErrorMeanSquared:
        result.error = bestCost / double(n);
        break;
    case kPatchErrorNormalisedCorrelation:
        sampleLive(level, image, photometry, bestX, bestY, live);
        result.error = normalisedCorrelation(candidate.samples, live);
        break;
    case kPatchErrorZnccCost:
        result.error = patchZnccCost(candidate.samples, level, bestX, bestY, image,
                                     photometry.offset, photometry.gain);
        break;
    case kPatchErrorMeanAbsolute:
        result.error = patchMeanAbsoluteDifference(candidate.samples, level, bestX, bestY, image,
                                                   photometry.offset, photometry.gain);
        break;
    default:
        break; // another measure leaves the error as it was
    }
    return true;
}

namespace {

// The live samples of a score: every sample position must lie inside the image.
bool scoreSamples(const std::vector<double>& templateValues, const PatchLevelRecord& level,
                  double offsetX, double offsetY, const CameraImage& image,
                  double intensityOffset, double gain, std::vector<double>& live)
{
    if (templateValues.empty() || templateValues.size() != level.warpedOffsets.size())
        return false;
    PatchPhotometry p;
    p.offset = intensityOffset;
    p.gain = std::isnan(gain) ? 1.0 : gain;
    return sampleLive(level, image, p, offsetX, offsetY, live);
}

} // namespace

double patchZnccCost(const std::vector<double>& templateValues, const PatchLevelRecord& level,
                     double offsetX, double offsetY, const CameraImage& image,
                     double intensityOffset, double gain)
{
    std::vector<double> live;
    if (!scoreSamples(templateValues, level, offsetX, offsetY, image, intensityOffset, gain, live))
        return std::numeric_limits<double>::quiet_NaN();
    return znccCost(templateValues, live);
}

double patchMeanAbsoluteDifference(const std::vector<double>& templateValues,
                                   const PatchLevelRecord& level, double offsetX, double offsetY,
                                   const CameraImage& image, double intensityOffset, double gain)
{
    std::vector<double> live;
    if (!scoreSamples(templateValues, level, offsetX, offsetY, image, intensityOffset, gain, live))
        return std::numeric_limits<double>::quiet_NaN();
    return meanAbsoluteDifference(templateValues, live);
}

} // namespace slam
} // namespace bv
