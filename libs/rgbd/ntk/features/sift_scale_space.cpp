#include "sift_scale_space.h"

#include "sift_convolution.h"
#include "sift_gradients.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <ntk/thread/for_each_index.h>
#include <ntk/thread/physical_cores.h>
#include <ntk/thread/worker_thread_pool.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ntk {

namespace {

constexpr float kTwoPi = 6.2831853071795864769f;
// An extremum must reach this share of the contrast threshold before it is refined.
constexpr float kPreThresholdShare = 0.8f;
constexpr int kMaxRefinementSteps = 5;
// Refinement moves to the neighbouring pixel when the offset exceeds this.
constexpr float kMoveOffset = 0.6f;
// Offsets this large mean the extremum was not located.
constexpr float kMaxOffset = 1.5f;
constexpr float kSingularPivot = 1e-10f;
// Orientation window: sigma of the Gaussian weight in keypoint sigmas, radius in window sigmas.
constexpr float kOrientationWindow = 1.5f;
constexpr float kOrientationRadius = 3.0f;
constexpr int kHistogramSmoothingPasses = 6;
constexpr float kPeakShare = 0.8f;
// Descriptor: 4 x 4 spatial bins of 8 orientations; values clamped at 0.2 between normalisations.
constexpr int kSpatialBins = 4;
constexpr int kOrientationBinsPerCell = 8;
constexpr float kDescriptorClamp = 0.2f;
constexpr float kNormEpsilon = 1.1920928955078125e-07f; // 2^-23

inline float wrapAngle(float angle)
{
    // fmod is exact: below one period it returns the angle itself, and between one and two periods
    // the angle less one period, which the float subtraction gives exactly (the operands are within
    // a factor of two of each other).
    if (angle > -kTwoPi && angle < kTwoPi) {
        float a = angle;
        if (a < 0)
            a += kTwoPi;
        return a >= kTwoPi ? 0.0f : a;
    }
    if (angle >= kTwoPi && angle < 2 * kTwoPi)
        return angle - kTwoPi;
    float a = std::fmod(angle, kTwoPi);
    if (a < 0)
        a += kTwoPi;
    if (a >= kTwoPi)
        a = 0;
    return a;
}

// One row doubled: out[2i] = in[i], out[2i+1] = the mean of in[i] and in[i+1], the last two
// outputs the last input.
void doubleSiftRow(float* out, const float* in, int width)
{
    int x = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; x + 5 <= width; x += 4) {
        const __m128 a = _mm_loadu_ps(in + x);
        const __m128 mean = _mm_mul_ps(half, _mm_add_ps(a, _mm_loadu_ps(in + x + 1)));
        _mm_storeu_ps(out + 2 * x, _mm_unpacklo_ps(a, mean));
        _mm_storeu_ps(out + 2 * x + 4, _mm_unpackhi_ps(a, mean));
    }
#endif
    for (; x < width; ++x) {
        out[2 * x] = in[x];
        out[2 * x + 1] = x + 1 < width ? 0.5f * (in[x] + in[x + 1]) : in[x];
    }
}

// The image doubled in both directions, dst 2 width x 2 height: the rows doubled, then the
// columns of those doubled the same way (row 2y + 1 the mean of rows 2y and 2y + 2, the last two
// rows the last doubled row). The same values as doubling the rows, transposing, doubling the
// rows again and transposing back.
void upsampleSift(float* dst, const float* src, int width, int height, vortk::WorkerThreadPool* pool)
{
    constexpr int kRowsPerBlock = 16;
    const size_t outWidth = 2 * size_t(width);
    vortk::forEachIndex(pool, 0, (height + kRowsPerBlock - 1) / kRowsPerBlock, [&](int block) {
        const int first = block * kRowsPerBlock, last = std::min(height, first + kRowsPerBlock);
        // The doubled row below the block, for the block's last mean row.
        thread_local std::vector<float> below;
        for (int y = first; y < last; ++y)
            doubleSiftRow(dst + 2 * size_t(y) * outWidth, src + size_t(y) * size_t(width), width);
        for (int y = first; y < last; ++y) {
            const float* even = dst + 2 * size_t(y) * outWidth;
            float* odd = dst + (2 * size_t(y) + 1) * outWidth;
            if (y + 1 == height) {
                std::copy(even, even + outWidth, odd);
                continue;
            }
            const float* next = even + 2 * outWidth;
            if (y + 1 == last) {
                below.resize(outWidth);
                doubleSiftRow(below.data(), src + size_t(y + 1) * size_t(width), width);
                next = below.data();
            }
            size_t x = 0;
#if defined(__SSE2__)
            const __m128 half = _mm_set1_ps(0.5f);
            for (; x + 4 <= outWidth; x += 4)
                _mm_storeu_ps(odd + x, _mm_mul_ps(half, _mm_add_ps(_mm_loadu_ps(even + x), _mm_loadu_ps(next + x))));
#endif
            for (; x < outWidth; ++x)
                odd[x] = 0.5f * (even[x] + next[x]);
        }
    });
}

// Narrows [begin, end] to the columns of a descriptor window row (offset v from the keypoint)
// whose rotated coordinates can fall in the bins' square, |n| < 2.5 on both axes, with
// n = (c·u + s·v) / width across and (-s·u + c·v) / width down, u the column offset from x0. Both
// are linear in the column, so each bounds it to an interval; the bounds are widened by a pixel,
// far beyond the rounding of the float coordinates, so that the exact test still decides every
// column kept and no column it would accept is dropped. An axis that hardly depends on the column
// bounds nothing. Returns false when no column is left.
bool gridColumns(float c, float s, float width, float x0, float v, int& begin, int& end)
{
    constexpr double kMinSlope = 1e-3;
    const double reach = 2.5 * double(width);
    const double slopes[2] = {double(c), -double(s)};
    const double offsets[2] = {double(s) * double(v), double(c) * double(v)};
    double lo = double(begin), hi = double(end);
    for (int a = 0; a < 2; ++a) {
        if (std::abs(slopes[a]) < kMinSlope)
            continue;
        const double first = (-reach - offsets[a]) / slopes[a];
        const double second = (reach - offsets[a]) / slopes[a];
        lo = std::max(lo, std::floor(std::min(first, second) + double(x0)) - 1.0);
        hi = std::min(hi, std::ceil(std::max(first, second) + double(x0)) + 1.0);
    }
    if (!(lo <= hi))
        return false;
    begin = int(lo);
    end = int(hi);
    return true;
}

void normalizeL2(float* v, int n)
{
    float norm = 0;
    for (int i = 0; i < n; ++i)
        norm += v[i] * v[i];
    norm = std::sqrt(norm) + kNormEpsilon;
    for (int i = 0; i < n; ++i)
        v[i] /= norm;
}

// The large buffers of the last engine that finished, taken by the next one made: extracting
// frame after frame reuses the same memory instead of mapping and clearing hundreds of megabytes
// each time. One set is kept for the whole process, so engines running at once on several threads
// retain no more than one engine's worth between frames.
struct SpareBuffers {
    std::vector<std::vector<float>> octaves;
    std::vector<float> gradients, work, lineScratch, descriptorSlots;
    std::unique_ptr<std::atomic<uint8_t>[]> gradientGroups;
    size_t gradientGroupCapacity = 0;
    bool held = false; // an engine has them
};

std::mutex& spareMutex()
{
    static std::mutex mutex;
    return mutex;
}

SpareBuffers& spareBuffers()
{
    static SpareBuffers spare;
    return spare;
}

} // namespace

SiftScaleSpace::SiftScaleSpace(const float* image, int width, int height, const Params& params)
    : SiftScaleSpace(image, width, height, params, sharedWorkerPool())
{
}

SiftScaleSpace::SiftScaleSpace(const float* image, int width, int height, const Params& params,
                               vortk::WorkerThreadPool* pool)
    : m_params(params), m_width(std::max(width, 0)), m_height(std::max(height, 0)),
      m_levelCount(params.lastLevel - params.firstLevel + 1), m_gradientOctave(params.firstOctave - 1), m_pool(pool)
{
    m_params.numOctaves = std::max(m_params.numOctaves, 1);
    {
        std::lock_guard<std::mutex> lock(spareMutex());
        SpareBuffers& spare = spareBuffers();
        if (!spare.held) {
            spare.held = true;
            m_heldSpare = true;
            m_octaves.swap(spare.octaves);
            m_gradients.swap(spare.gradients);
            m_work.swap(spare.work);
            m_lineScratch.swap(spare.lineScratch);
            m_descriptorSlots.swap(spare.descriptorSlots);
            m_gradientGroups.swap(spare.gradientGroups);
            std::swap(m_gradientGroupCapacity, spare.gradientGroupCapacity);
        }
    }
    if (!image || m_width == 0 || m_height == 0 || m_levelCount < 4)
        return;
    buildScaleSpace(image);
    m_built = true;
}

SiftScaleSpace::~SiftScaleSpace()
{
    if (!m_heldSpare)
        return;
    std::lock_guard<std::mutex> lock(spareMutex());
    SpareBuffers& spare = spareBuffers();
    spare.octaves.swap(m_octaves);
    spare.gradients.swap(m_gradients);
    spare.work.swap(m_work);
    spare.lineScratch.swap(m_lineScratch);
    spare.descriptorSlots.swap(m_descriptorSlots);
    spare.gradientGroups.swap(m_gradientGroups);
    std::swap(spare.gradientGroupCapacity, m_gradientGroupCapacity);
    spare.held = false;
}

int SiftScaleSpace::octaveWidth(int o) const
{
    return o < 0 ? m_width << -o : m_width >> o;
}

int SiftScaleSpace::octaveHeight(int o) const
{
    return o < 0 ? m_height << -o : m_height >> o;
}

float* SiftScaleSpace::level(int o, int s)
{
    const size_t pixels = size_t(octaveWidth(o)) * size_t(octaveHeight(o));
    return m_octaves[size_t(o - m_params.firstOctave)].data() + size_t(s - m_params.firstLevel) * pixels;
}

void SiftScaleSpace::smoothLevel(float* data, const float* source, int width, int height, float sigma)
{
    const int half = int(std::ceil(4.0f * sigma));
    m_kernel.resize(size_t(2 * half + 1));
    float sum = 0;
    for (int i = 0; i <= 2 * half; ++i) {
        const float d = float(i - half);
        m_kernel[size_t(i)] = std::exp(-0.5f * d * d / (sigma * sigma));
        sum += m_kernel[size_t(i)];
    }
    for (float& g : m_kernel)
        g /= sum;
    smoothSeparable(data, source, width, height, m_kernel.data(), half, m_work, m_lineScratch, m_pool);
}

void SiftScaleSpace::buildScaleSpace(const float* image)
{
    const Params& p = m_params;
    const int omin = p.firstOctave, smin = p.firstLevel, smax = p.lastLevel, S = p.levelsPerOctave;
    const float k = std::pow(2.0f, 1.0f / float(S));

    // Every level is written in full below, so reused storage needs no clearing.
    m_octaves.resize(size_t(p.numOctaves));
    for (int o = omin; o < omin + p.numOctaves; ++o) {
        const size_t pixels = size_t(octaveWidth(o)) * size_t(octaveHeight(o));
        m_octaves[size_t(o - omin)].resize(pixels * size_t(m_levelCount));
    }

    // Base level of the first octave.
    const int w0 = octaveWidth(omin), h0 = octaveHeight(omin);
    float* base = level(omin, smin);
    if (omin < 0) {
        // The doublings alternate between the work buffer (kept from frame to frame) and the base
        // level, which is large enough for every intermediate size, so that the last lands there.
        m_work.resize(std::max(m_work.size(), size_t(w0) * size_t(h0)));
        const float* current = image;
        int w = m_width, h = m_height;
        for (int d = 0; d < -omin; ++d) {
            float* next = (-omin - 1 - d) % 2 == 0 ? base : m_work.data();
            upsampleSift(next, current, w, h, m_pool);
            current = next;
            w *= 2;
            h *= 2;
        }
    } else if (omin == 0) {
        std::copy(image, image + size_t(m_width) * size_t(m_height), base);
    } else {
        const int step = 1 << omin;
        for (int y = 0; y < h0; ++y)
            for (int x = 0; x < w0; ++x)
                base[size_t(y) * size_t(w0) + size_t(x)] = image[size_t(y * step) * size_t(m_width) + size_t(x * step)];
    }
    {
        const float sa = p.baseSigma * std::pow(k, float(smin));
        const float sb = p.nominalSigma * std::pow(2.0f, float(-omin));
        if (sa > sb)
            smoothLevel(base, base, w0, h0, std::sqrt(sa * sa - sb * sb));
    }

    for (int o = omin; o < omin + p.numOctaves; ++o) {
        const int w = octaveWidth(o), h = octaveHeight(o);
        if (o > omin) {
            const int sbest = std::min(smin + S, smax);
            const int pw = octaveWidth(o - 1);
            const float* prev = level(o - 1, sbest);
            float* dst = level(o, smin);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    dst[size_t(y) * size_t(w) + size_t(x)] = prev[size_t(2 * y) * size_t(pw) + size_t(2 * x)];
            const float sa = p.baseSigma * std::pow(k, float(smin));
            const float sb = p.baseSigma * std::pow(k, float(sbest - S));
            if (sa > sb)
                smoothLevel(dst, dst, w, h, std::sqrt(sa * sa - sb * sb));
        }
        const float dsigma0 = p.baseSigma * std::sqrt(1.0f - 1.0f / (k * k));
        for (int s = smin + 1; s <= smax; ++s) {
            float* dst = level(o, s);
            const float* src = level(o, s - 1);
            // Smoothed straight from the level below: the first pass reads it, so no copy is made.
            if (w > 0 && h > 0)
                smoothLevel(dst, src, w, h, dsigma0 * std::pow(k, float(s)));
            else
                std::copy(src, src + size_t(w) * size_t(h), dst);
        }
    }
}

namespace {

#if defined(__x86_64__) || defined(__i386__)
// The extrema among the eight differences of Gaussians from `c`, a sample of a level whose next
// level is `step` floats further (the difference at offset n is c[n + step] - c[n]): a difference
// at or above `upper` greater than each of its 26 neighbours (at the offsets `neighbours`), or at
// or below `lower` less than each of them, the comparisons of the one-sample test lane by lane.
// Writes their columns relative to `c` in order and returns their count.
__attribute__((target("avx"))) int extremaOfEightAvx(const float* c, ptrdiff_t step, const ptrdiff_t neighbours[26],
                                                     float upper, float lower, int columns[8])
{
    const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(c + step), _mm256_loadu_ps(c));
    __m256 isMax = _mm256_cmp_ps(v, _mm256_set1_ps(upper), _CMP_GE_OQ);
    __m256 isMin = _mm256_cmp_ps(v, _mm256_set1_ps(lower), _CMP_LE_OQ);
    if (_mm256_testz_ps(_mm256_or_ps(isMax, isMin), _mm256_or_ps(isMax, isMin)))
        return 0;
    for (int j = 0; j < 26; ++j) {
        const float* at = c + neighbours[j];
        const __m256 n = _mm256_sub_ps(_mm256_loadu_ps(at + step), _mm256_loadu_ps(at));
        isMax = _mm256_and_ps(isMax, _mm256_cmp_ps(v, n, _CMP_GT_OQ));
        isMin = _mm256_and_ps(isMin, _mm256_cmp_ps(v, n, _CMP_LT_OQ));
        // Most candidates fail among the neighbours of their own level.
        if ((j & 7) == 7 && _mm256_testz_ps(_mm256_or_ps(isMax, isMin), _mm256_or_ps(isMax, isMin)))
            return 0;
    }
    const int mask = _mm256_movemask_ps(_mm256_or_ps(isMax, isMin));
    int count = 0;
    for (int i = 0; i < 8; ++i)
        if ((mask >> i) & 1)
            columns[count++] = i;
    return count;
}
#endif

} // namespace

void SiftScaleSpace::findKeypoints(float threshold, float edgeThreshold)
{
    m_keypoints.clear();
    if (!m_built)
        return;
    const Params& p = m_params;
    const int omin = p.firstOctave, smin = p.firstLevel, smax = p.lastLevel, S = p.levelsPerOctave;
    const float edgeLimit = (edgeThreshold + 1) * (edgeThreshold + 1) / edgeThreshold;

    for (int o = omin; o < omin + p.numOctaves; ++o) {
        const int w = octaveWidth(o), h = octaveHeight(o);
        if (w < 3 || h < 3)
            continue;
        const size_t pixels = size_t(w) * size_t(h);
        m_gradientsValid = false;
        constexpr int kRowsPerBlock = 16;
        const int blocks = (h + kRowsPerBlock - 1) / kRowsPerBlock;
        // The differences of Gaussians D_s = L_(s+1) - L_s are taken from the levels where they are
        // read, so the levels are passed over once and no difference is stored.
        const float* levels = level(o, smin);
        const ptrdiff_t step = ptrdiff_t(pixels);
        auto D = [&](int x, int y, int s) {
            const float* at = levels + size_t(s - smin) * pixels + size_t(y) * size_t(w) + size_t(x);
            return at[step] - at[0];
        };

        // Offsets of the 26 neighbours in the 3 x 3 x 3 block around a sample, the sample's own
        // level first: its rows are the ones being scanned, and most candidates fail there.
        ptrdiff_t neighbours[26];
        int count = 0;
        for (int ds : {0, -1, 1})
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if (ds || dy || dx)
                        neighbours[count++] = ptrdiff_t(ds) * ptrdiff_t(pixels) + ptrdiff_t(dy) * ptrdiff_t(w) + dx;
        const float upper = kPreThresholdShare * threshold, lower = -kPreThresholdShare * threshold;
        // The candidates of blocks of rows of each searched level, gathered per block and joined in
        // level, row and column order.
        const int searched = std::max(smax - 2 - smin, 0);
        std::vector<std::vector<Keypoint>> blockFound(size_t(searched * blocks));
        // One item is a block of rows through all searched levels, so that the rows of the levels
        // shared by neighbouring searched levels are still in the thread's cache for the next one.
        vortk::forEachIndex(m_pool, 0, blocks, [&](int block) {
            for (int s = smin + 1; s <= smax - 2; ++s) {
                std::vector<Keypoint>& found = blockFound[size_t(s - smin - 1) * size_t(blocks) + size_t(block)];
                const int yFirst = std::max(1, block * kRowsPerBlock);
                const int yLast = std::min(h - 2, (block + 1) * kRowsPerBlock - 1);
                for (int y = yFirst; y <= yLast; ++y) {
                    // Samples of level s; the differences are with level s + 1, `step` floats on.
                    const float* row = levels + size_t(s - smin) * pixels + size_t(y) * size_t(w);
                    int x = 1;
#if defined(__x86_64__) || defined(__i386__)
                    if (siftProcessorHasAvx()) {
                        int columns[8];
                        for (; x + 8 <= w - 1; x += 8) {
                            const int n = extremaOfEightAvx(row + x, step, neighbours, upper, lower, columns);
                            for (int i = 0; i < n; ++i) {
                                Keypoint k;
                                k.octave = o;
                                k.column = x + columns[i];
                                k.row = y;
                                k.level = s;
                                found.push_back(k);
                            }
                        }
                    }
#endif
                    for (; x <= w - 2; ++x) {
#if defined(__SSE2__)
                        // Four samples at once that are all within the thresholds are passed over.
                        if (x + 4 <= w - 1) {
                            const __m128 four = _mm_sub_ps(_mm_loadu_ps(row + x + step), _mm_loadu_ps(row + x));
                            const __m128 out = _mm_or_ps(_mm_cmpge_ps(four, _mm_set1_ps(upper)),
                                                         _mm_cmple_ps(four, _mm_set1_ps(lower)));
                            if (_mm_movemask_ps(out) == 0) {
                                x += 3;
                                continue;
                            }
                        }
#endif
                        const float* c = row + x;
                        const float v = c[step] - c[0];
                        const bool maxCandidate = v >= upper;
                        const bool minCandidate = v <= lower;
                        if (!maxCandidate && !minCandidate)
                            continue;
                        auto neighbour = [&](int j) { return c[neighbours[j] + step] - c[neighbours[j]]; };
                        // Each test stops at the first neighbour that breaks it.
                        bool isMax = maxCandidate, isMin = false;
                        for (int j = 0; j < 26 && isMax; ++j)
                            isMax = v > neighbour(j);
                        if (!isMax && minCandidate) {
                            isMin = true;
                            for (int j = 0; j < 26 && isMin; ++j)
                                isMin = v < neighbour(j);
                        }
                        if (isMax || isMin) {
                            Keypoint k;
                            k.octave = o;
                            k.column = x;
                            k.row = y;
                            k.level = s;
                            found.push_back(k);
                        }
                    }
                }
            }
        });
        std::vector<Keypoint> found;
        for (const std::vector<Keypoint>& block : blockFound)
            found.insert(found.end(), block.begin(), block.end());

        const float spacing = std::pow(2.0f, float(o));
        // Each candidate is refined on its own; the accepted ones keep their order.
        std::vector<uint8_t> accepted(found.size(), 0);
        vortk::forEachIndex(m_pool, 0, int(found.size()), [&](int index) {
            Keypoint& k = found[size_t(index)];
            int x = k.column, y = k.row;
            const int s = k.level;
            float b[3] = {0, 0, 0};
            float Dx = 0, Dy = 0, Ds = 0, Dxx = 0, Dyy = 0, Dxy = 0;
            for (int iter = 0; iter < kMaxRefinementSteps; ++iter) {
                const float f = D(x, y, s);
                Dx = 0.5f * (D(x + 1, y, s) - D(x - 1, y, s));
                Dy = 0.5f * (D(x, y + 1, s) - D(x, y - 1, s));
                Ds = 0.5f * (D(x, y, s + 1) - D(x, y, s - 1));
                Dxx = D(x + 1, y, s) + D(x - 1, y, s) - 2 * f;
                Dyy = D(x, y + 1, s) + D(x, y - 1, s) - 2 * f;
                const float Dss = D(x, y, s + 1) + D(x, y, s - 1) - 2 * f;
                Dxy = 0.25f * (D(x + 1, y + 1, s) + D(x - 1, y - 1, s) - D(x - 1, y + 1, s) - D(x + 1, y - 1, s));
                const float Dxs = 0.25f * (D(x + 1, y, s + 1) + D(x - 1, y, s - 1) - D(x - 1, y, s + 1) - D(x + 1, y, s - 1));
                const float Dys = 0.25f * (D(x, y + 1, s + 1) + D(x, y - 1, s - 1) - D(x, y - 1, s + 1) - D(x, y + 1, s - 1));

                // Solve H b = -g by Gaussian elimination with partial pivoting.
                float A[3][4] = {{Dxx, Dxy, Dxs, -Dx}, {Dxy, Dyy, Dys, -Dy}, {Dxs, Dys, Dss, -Ds}};
                bool singular = false;
                for (int c = 0; c < 3 && !singular; ++c) {
                    int pivot = c;
                    for (int r = c + 1; r < 3; ++r)
                        if (std::abs(A[r][c]) > std::abs(A[pivot][c]))
                            pivot = r;
                    if (std::abs(A[pivot][c]) < kSingularPivot) {
                        singular = true;
                        break;
                    }
                    for (int j = 0; j < 4; ++j)
                        std::swap(A[c][j], A[pivot][j]);
                    for (int r = 0; r < 3; ++r) {
                        if (r == c)
                            continue;
                        const float factor = A[r][c] / A[c][c];
                        for (int j = c; j < 4; ++j)
                            A[r][j] -= factor * A[c][j];
                    }
                }
                for (int i = 0; i < 3; ++i)
                    b[i] = singular ? 0.0f : A[i][3] / A[i][i];

                int mx = 0, my = 0;
                if (b[0] > kMoveOffset && x < w - 2)
                    mx = 1;
                else if (b[0] < -kMoveOffset && x > 1)
                    mx = -1;
                if (b[1] > kMoveOffset && y < h - 2)
                    my = 1;
                else if (b[1] < -kMoveOffset && y > 1)
                    my = -1;
                if (!mx && !my)
                    break;
                x += mx;
                y += my;
            }

            const float value = D(x, y, s) + 0.5f * (Dx * b[0] + Dy * b[1] + Ds * b[2]);
            const float det = Dxx * Dyy - Dxy * Dxy;
            const float score = (Dxx + Dyy) * (Dxx + Dyy) / det;
            const float xr = float(x) + b[0], yr = float(y) + b[1], sr = float(s) + b[2];
            const bool keep = std::abs(value) > threshold && score >= 0 && score < edgeLimit
                              && std::abs(b[0]) < kMaxOffset && std::abs(b[1]) < kMaxOffset
                              && std::abs(b[2]) < kMaxOffset && xr >= 0 && xr <= float(w - 1) && yr >= 0
                              && yr <= float(h - 1) && sr >= float(smin) && sr <= float(smax);
            if (!keep)
                return;
            k.column = x;
            k.row = y;
            k.x = spacing * xr;
            k.y = spacing * yr;
            k.scale = sr;
            k.sigma = p.baseSigma * std::pow(2.0f, sr / float(S) + float(o));
            accepted[size_t(index)] = 1;
        });
        for (size_t i = 0; i < found.size(); ++i)
            if (accepted[i])
                m_keypoints.push_back(found[i]);
    }
}

namespace {

// The gradient of the interior pixel i of a level `width` samples wide: magnitude and angle in
// [0, 2 pi) of the central differences.
inline void siftGradientAt(const float* level, size_t i, size_t width, float* g)
{
    const float gx = 0.5f * (level[i + 1] - level[i - 1]);
    const float gy = 0.5f * (level[i + width] - level[i - width]);
    g[0] = std::sqrt(gx * gx + gy * gy);
    g[1] = wrapAngle(std::atan2(gy, gx) + kTwoPi);
}

// Gradient groups of the cache: eight columns of a row, not computed, being computed by a thread,
// computed.
constexpr int kGradientGroup = 8;
constexpr uint8_t kGroupMissing = 0;
constexpr uint8_t kGroupComputing = 1;
constexpr uint8_t kGroupComputed = 2;
// How far below the row a window loop works on it asks for the samples of the gradients to come.
constexpr int kPrefetchRows = 4;

} // namespace

// One level's gradients in the cache: the values of a row segment are read after `ensure` made
// them available. Each group of eight columns (1..8, 9..16, ... of the interior) is computed once,
// by the first thread that asks for it; a thread asking while another computes it waits, so every
// value is written once and read after it was written, whatever the threads.
struct SiftScaleSpace::GradientRows {
    float* values;                  // (magnitude, angle) per pixel of the level
    std::atomic<uint8_t>* groups;   // groupsPerRow per row
    const float* samples;           // the level's samples
    int width;
    int groupsPerRow;
    bool wide;                      // eight gradients at a time

    const float* row(int y) const { return values + 2 * size_t(y) * size_t(width); }
    const float* at(int x, int y) const { return row(y) + 2 * size_t(x); }

    // Makes the gradients of columns [begin, end] of row y available (interior pixels only).
    void ensure(int y, int begin, int end)
    {
        if (begin > end)
            return;
        std::atomic<uint8_t>* flags = groups + size_t(y) * size_t(groupsPerRow);
        for (int g = (begin - 1) / kGradientGroup; g <= (end - 1) / kGradientGroup; ++g) {
            uint8_t state = flags[g].load(std::memory_order_acquire);
            if (state == kGroupComputed)
                continue;
            if (state == kGroupMissing
                && flags[g].compare_exchange_strong(state, kGroupComputing, std::memory_order_acquire)) {
                computeGroup(y, g);
                flags[g].store(kGroupComputed, std::memory_order_release);
                continue;
            }
            while (flags[g].load(std::memory_order_acquire) != kGroupComputed)
                std::this_thread::yield();
        }
    }

    // Asks for the samples of columns [begin, end] of row y (and the column after) ahead of the
    // gradients that will read them: the window loops walk down their rows, a few rows ahead.
    void prefetchSamples(int y, int begin, int end) const
    {
        const float* r = samples + size_t(y) * size_t(width);
        for (int x = begin & ~15; x <= end + 1; x += 16)
            __builtin_prefetch(r + x);
    }

    void computeGroup(int y, int g)
    {
        const int first = g * kGradientGroup + 1, last = std::min(first + kGradientGroup - 1, width - 2);
        const size_t rowStart = size_t(y) * size_t(width);
        if (wide && last - first + 1 == kGradientGroup) {
            siftGradientsEight(samples, rowStart + size_t(first), size_t(width), values);
            return;
        }
        for (int x = first; x <= last; ++x)
            siftGradientAt(samples, rowStart + size_t(x), size_t(width), values + 2 * (rowStart + size_t(x)));
    }
};

void SiftScaleSpace::computeGradients(int o)
{
    if (m_gradientsValid && m_gradientOctave == o)
        return;
    const int smin = m_params.firstLevel, smax = m_params.lastLevel;
    const int w = octaveWidth(o), h = octaveHeight(o);
    const size_t pixels = size_t(w) * size_t(h);
    const size_t levels = size_t(std::max(smax - smin - 2, 0));
    // Gradients are computed where the windows of keypoints ask for them, once per pixel.
    m_gradients.resize(std::max(m_gradients.size(), 2 * pixels * levels));
    const int groupsPerRow = w >= 3 ? (w - 2 + kGradientGroup - 1) / kGradientGroup : 0;
    const size_t groups = levels * size_t(h) * size_t(groupsPerRow);
    if (groups > m_gradientGroupCapacity) {
        m_gradientGroups.reset(new std::atomic<uint8_t>[groups]);
        m_gradientGroupCapacity = groups;
    }
    for (size_t i = 0; i < groups; ++i)
        m_gradientGroups[i].store(kGroupMissing, std::memory_order_relaxed);
    m_gradientOctave = o;
    m_gradientsValid = true;
}

SiftScaleSpace::GradientRows SiftScaleSpace::gradientRows(int s)
{
    const int w = octaveWidth(m_gradientOctave), h = octaveHeight(m_gradientOctave);
    const size_t pixels = size_t(w) * size_t(h);
    const size_t levelIndex = size_t(s - m_params.firstLevel - 1);
    const int groupsPerRow = w >= 3 ? (w - 2 + kGradientGroup - 1) / kGradientGroup : 0;
    return {m_gradients.data() + 2 * pixels * levelIndex,
            m_gradientGroups.get() + levelIndex * size_t(h) * size_t(groupsPerRow), level(m_gradientOctave, s), w,
            groupsPerRow, siftWideGradientsAvailable()};
}

bool SiftScaleSpace::qualifies(const Keypoint& k) const
{
    const Params& p = m_params;
    if (!m_built || k.octave < p.firstOctave || k.octave >= p.firstOctave + p.numOctaves)
        return false;
    if (k.level < p.firstLevel + 1 || k.level > p.lastLevel - 2)
        return false;
    const float spacing = std::pow(2.0f, float(k.octave));
    const float xo = k.x / spacing, yo = k.y / spacing;
    // Positions that do not fit an int are outside every octave (this also rejects NaN).
    if (!(std::abs(xo) < 1e8f && std::abs(yo) < 1e8f))
        return false;
    const int xi = int(xo + 0.5f), yi = int(yo + 0.5f);
    return xi >= 0 && xi <= octaveWidth(k.octave) - 1 && yi >= 0 && yi <= octaveHeight(k.octave) - 1;
}

int SiftScaleSpace::histogramPeaks(const float histogram[kOrientationBins], float angles[kMaxOrientations])
{
    const int n = kOrientationBins;
    const float maxValue = *std::max_element(histogram, histogram + n);
    int count = 0;
    for (int i = 0; i < n && count < kMaxOrientations; ++i) {
        const float h0 = histogram[i];
        const float hm = histogram[(i + n - 1) % n];
        const float hp = histogram[(i + 1) % n];
        if (!(h0 > kPeakShare * maxValue && h0 > hm && h0 > hp))
            continue;
        const float d = -0.5f * (hp - hm) / (hp + hm - 2 * h0);
        angles[count++] = wrapAngle(kTwoPi * (float(i) + 0.5f + d) / float(n));
    }
    return count;
}

SiftScaleSpace::Placement SiftScaleSpace::placementOf(const Keypoint& k) const
{
    Placement p;
    p.width = octaveWidth(k.octave);
    p.height = octaveHeight(k.octave);
    const float spacing = std::pow(2.0f, float(k.octave));
    p.x = k.x / spacing;
    p.y = k.y / spacing;
    p.sigma = k.sigma / spacing;
    p.xi = int(p.x + 0.5f);
    p.yi = int(p.y + 0.5f);
    return p;
}

namespace {

// Radius of the orientation window of a keypoint whose sigma is `sigma` octave pixels.
inline int orientationRadius(float sigma)
{
    return int(std::floor(kOrientationRadius * (kOrientationWindow * sigma)));
}

// Radius of the descriptor window for spatial bins `binWidth` octave pixels wide.
inline int descriptorRadius(float binWidth)
{
    return int(std::floor(std::sqrt(2.0f) * binWidth * (kSpatialBins + 1) / 2.0f + 0.5f));
}

} // namespace

namespace {

// The descriptor's sums while a window is accumulated: the 4 x 4 cells of 8 orientation bins with
// a ring of cells around them, so that the corners of a pixel in the bins' square (lower bins
// -3..1 on each axis) always land in a cell and those outside the grid need no test. Cell (cx, cy)
// holds its 8 bins at kGridCell * ((cy + 3) * kGridSide + cx + 3).
constexpr int kGridSide = kSpatialBins + 2;
constexpr int kGridCell = kOrientationBinsPerCell;
constexpr int kGridRow = kGridSide * kGridCell;
constexpr int kGridFloats = kGridSide * kGridRow;

inline int gridCellOffset(int cx, int cy)
{
    return (cy + 3) * kGridRow + (cx + 3) * kGridCell;
}

// The elements of the 4 x 4 grid in descriptor order.
inline void descriptorFromGrid(const float* grid, float* descriptor)
{
    for (int cy = -2; cy <= 1; ++cy)
        for (int cx = -2; cx <= 1; ++cx)
            std::copy(grid + gridCellOffset(cx, cy), grid + gridCellOffset(cx, cy) + kGridCell,
                      descriptor + (cy + 2) * kSpatialBins * kGridCell + (cx + 2) * kGridCell);
}

// Adds a pixel's trilinear shares to the grid's elements it reaches: products[(iy * 2 + ix) * 2 +
// it] for the corner (bx + ix, by + iy) and orientation bin bt + it; bx and by are in [-3, 1].
inline void addDescriptorCorners(float* grid, int bx, int by, int bt, const float products[8])
{
    const int ct[2] = {(bt % kOrientationBinsPerCell + kOrientationBinsPerCell) % kOrientationBinsPerCell,
                       ((bt + 1) % kOrientationBinsPerCell + kOrientationBinsPerCell) % kOrientationBinsPerCell};
    for (int iy = 0; iy <= 1; ++iy)
        for (int ix = 0; ix <= 1; ++ix) {
            float* cell = grid + gridCellOffset(bx + ix, by + iy);
            cell[ct[0]] += products[(iy * 2 + ix) * 2];
            cell[ct[1]] += products[(iy * 2 + ix) * 2 + 1];
        }
}

// One pixel of a descriptor window at rotated bin coordinates (nx, ny), inside the bins' square,
// with gradient (mod, ang), for the keypoint angle `angle`, added to the grid.
inline void addDescriptorPixel(float* grid, float nx, float ny, float mod, float ang, float angle)
{
    const float t = wrapAngle(angle - ang);
    const float nt = float(kOrientationBinsPerCell) * t / kTwoPi;
    const float weight = std::exp(-(nx * nx + ny * ny) * 0.125f) * mod; // exactly / 8
    const int bx = int(std::floor(nx - 0.5f)), by = int(std::floor(ny - 0.5f));
    const int bt = int(std::floor(nt));
    const float rx = nx - (float(bx) + 0.5f), ry = ny - (float(by) + 0.5f), rt = nt - float(bt);
    // The trilinear shares |1 - i - r| of the two neighbours on each axis, and the two
    // orientation bins; each corner gets ((weight · x share) · y share) · angle share.
    const float sx[2] = {std::abs(1.0f - rx), std::abs(0.0f - rx)};
    const float sy[2] = {std::abs(1.0f - ry), std::abs(0.0f - ry)};
    const float st[2] = {std::abs(1.0f - rt), std::abs(0.0f - rt)};
    float products[8];
    for (int iy = 0; iy <= 1; ++iy)
        for (int ix = 0; ix <= 1; ++ix) {
            const float share = weight * sx[ix] * sy[iy];
            products[(iy * 2 + ix) * 2] = share * st[0];
            products[(iy * 2 + ix) * 2 + 1] = share * st[1];
        }
    addDescriptorCorners(grid, bx, by, bt, products);
}

#if defined(__x86_64__) || defined(__i386__)
// exp of the lanes of `mask` (the others 0 or anything), eight at once when `wide`.
__attribute__((target("avx"))) inline __m256 expOfEight(__m256 arguments, int mask, bool wide)
{
    alignas(32) float in[8], out[8];
    _mm256_store_ps(in, arguments);
    if (wide) {
        siftExpEight(in, out);
    } else {
        for (int lane = 0; lane < 8; ++lane)
            out[lane] = (mask >> lane) & 1 ? std::exp(in[lane]) : 0.0f;
    }
    return _mm256_load_ps(out);
}

// The (magnitude, angle) pairs of eight pixels from `pairs`, split into the two.
__attribute__((target("avx"))) inline void loadGradientsAvx(const float* pairs, __m256& mod, __m256& ang)
{
    const __m256 first = _mm256_loadu_ps(pairs);
    const __m256 second = _mm256_loadu_ps(pairs + 8);
    const __m256 lo = _mm256_permute2f128_ps(first, second, 0x20);
    const __m256 hi = _mm256_permute2f128_ps(first, second, 0x31);
    mod = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    ang = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

// Lane masks: kLaneMasks[j] has lane j set, kPairMasks[j] lanes j and (j + 1) mod 8.
alignas(32) constexpr int32_t kLaneMasks[8][8] = {
    {-1, 0, 0, 0, 0, 0, 0, 0}, {0, -1, 0, 0, 0, 0, 0, 0}, {0, 0, -1, 0, 0, 0, 0, 0}, {0, 0, 0, -1, 0, 0, 0, 0},
    {0, 0, 0, 0, -1, 0, 0, 0}, {0, 0, 0, 0, 0, -1, 0, 0}, {0, 0, 0, 0, 0, 0, -1, 0}, {0, 0, 0, 0, 0, 0, 0, -1}};
alignas(32) constexpr int32_t kPairMasks[8][8] = {
    {-1, -1, 0, 0, 0, 0, 0, 0}, {0, -1, -1, 0, 0, 0, 0, 0}, {0, 0, -1, -1, 0, 0, 0, 0}, {0, 0, 0, -1, -1, 0, 0, 0},
    {0, 0, 0, 0, -1, -1, 0, 0}, {0, 0, 0, 0, 0, -1, -1, 0}, {0, 0, 0, 0, 0, 0, -1, -1}, {-1, 0, 0, 0, 0, 0, 0, -1}};

// The pixels [x, xEnd] of one descriptor window row, eight at a time (the last group's lanes past
// xEnd left out while the row has eight pixels from x), with the arithmetic of addDescriptorPixel
// lane by lane (separate products and sums, IEEE division and floor, the library's expf) and the
// elements summed pixel after pixel as there. A pixel adds to the two orientation bins of four
// cells; each cell's 8 bins are one vector, the pixel's products in its two bins and +0 in the
// others (the elements are sums of non-negative products, never -0, so adding +0 keeps them to
// the bit). The cells of the last pixel stay in registers while the next pixel adds to the same
// ones. `values` holds (magnitude, angle) of the row's pixels from column 0, all computed where a
// pixel is inside the bins' square; `angle` is in [0, 2 pi). Returns the first column not done.
__attribute__((target("avx"))) int addDescriptorRowAvx(float* grid, const float* values, int x, int xEnd,
                                                       int width, float xo, float v, float ca, float sa,
                                                       float binWidth, float angle, bool wideExp)
{
    const __m256 lanes = _mm256_set_ps(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256 vxo = _mm256_set1_ps(xo), vv = _mm256_set1_ps(v);
    const __m256 vca = _mm256_set1_ps(ca), vsa = _mm256_set1_ps(sa), vnsa = _mm256_set1_ps(-sa);
    const __m256 vwidth = _mm256_set1_ps(binWidth);
    const __m256 low = _mm256_set1_ps(-2.5f), high = _mm256_set1_ps(2.5f);
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f);
    const __m256 twoPi = _mm256_set1_ps(kTwoPi), zero = _mm256_setzero_ps();
    const __m256 vangle = _mm256_set1_ps(angle), cells = _mm256_set1_ps(float(kOrientationBinsPerCell));
    const __m256 sign = _mm256_set1_ps(-0.0f), eighth = _mm256_set1_ps(0.125f);
    const __m256 three = _mm256_set1_ps(3.0f), gridRow = _mm256_set1_ps(float(kGridRow));
    const __m256 gridCell = _mm256_set1_ps(float(kGridCell));
    // The four cells of the last pixel: (bx, by), (bx + 1, by), (bx, by + 1), (bx + 1, by + 1).
    int current = -1;
    __m256 c0 = zero, c1 = zero, c2 = zero, c3 = zero;
    for (; x <= xEnd && x + 8 <= width; x += 8) {
        const __m256 u = _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(float(x)), lanes), vxo);
        const __m256 nx = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(vca, u), _mm256_mul_ps(vsa, vv)), vwidth);
        const __m256 ny = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(vnsa, u), _mm256_mul_ps(vca, vv)), vwidth);
        const __m256 inside = _mm256_and_ps(
            _mm256_and_ps(_mm256_cmp_ps(nx, low, _CMP_GE_OQ), _mm256_cmp_ps(nx, high, _CMP_LT_OQ)),
            _mm256_and_ps(_mm256_cmp_ps(ny, low, _CMP_GE_OQ), _mm256_cmp_ps(ny, high, _CMP_LT_OQ)));
        int mask = _mm256_movemask_ps(inside);
        if (x + 8 > xEnd + 1)
            mask &= (1 << (xEnd + 1 - x)) - 1;
        if (!mask)
            continue;
        __m256 mod, ang;
        loadGradientsAvx(values + 2 * size_t(x), mod, ang);
        // wrapAngle of a difference of two angles in [0, 2 pi).
        __m256 t = _mm256_sub_ps(vangle, ang);
        t = siftSelect(t, _mm256_add_ps(t, twoPi), _mm256_cmp_ps(t, zero, _CMP_LT_OQ));
        t = siftSelect(t, zero, _mm256_cmp_ps(t, twoPi, _CMP_GE_OQ));
        const __m256 nt = _mm256_div_ps(_mm256_mul_ps(cells, t), twoPi);
        const __m256 exponent = _mm256_mul_ps(
            _mm256_xor_ps(_mm256_add_ps(_mm256_mul_ps(nx, nx), _mm256_mul_ps(ny, ny)), sign), eighth);
        const __m256 fbx = _mm256_floor_ps(_mm256_sub_ps(nx, half));
        const __m256 fby = _mm256_floor_ps(_mm256_sub_ps(ny, half));
        const __m256 fbt = _mm256_floor_ps(nt);
        const __m256 rx = _mm256_sub_ps(nx, _mm256_add_ps(fbx, half));
        const __m256 ry = _mm256_sub_ps(ny, _mm256_add_ps(fby, half));
        const __m256 rt = _mm256_sub_ps(nt, fbt);
        const __m256 sx0 = _mm256_andnot_ps(sign, _mm256_sub_ps(one, rx)), sx1 = _mm256_andnot_ps(sign, rx);
        const __m256 sy0 = _mm256_andnot_ps(sign, _mm256_sub_ps(one, ry)), sy1 = _mm256_andnot_ps(sign, ry);
        const __m256 st0 = _mm256_andnot_ps(sign, _mm256_sub_ps(one, rt)), st1 = _mm256_andnot_ps(sign, rt);
        const __m256 weight = _mm256_mul_ps(expOfEight(_mm256_and_ps(exponent, inside), mask, wideExp), mod);
        alignas(32) float shares[4][8], angleShares[2][8];
        alignas(32) int cell[8], bin[8];
        _mm256_store_ps(shares[0], _mm256_mul_ps(_mm256_mul_ps(weight, sx0), sy0));
        _mm256_store_ps(shares[1], _mm256_mul_ps(_mm256_mul_ps(weight, sx1), sy0));
        _mm256_store_ps(shares[2], _mm256_mul_ps(_mm256_mul_ps(weight, sx0), sy1));
        _mm256_store_ps(shares[3], _mm256_mul_ps(_mm256_mul_ps(weight, sx1), sy1));
        _mm256_store_ps(angleShares[0], st0);
        _mm256_store_ps(angleShares[1], st1);
        // Small integers, exact as floats: the offset of cell (bx, by) in the grid.
        const __m256 offset = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(fby, three), gridRow),
                                            _mm256_mul_ps(_mm256_add_ps(fbx, three), gridCell));
        _mm256_store_si256(reinterpret_cast<__m256i*>(cell), _mm256_cvttps_epi32(offset));
        _mm256_store_si256(reinterpret_cast<__m256i*>(bin), _mm256_cvttps_epi32(fbt));
        for (; mask; mask &= mask - 1) {
            const int lane = __builtin_ctz(unsigned(mask));
            const int b0 = bin[lane] & (kOrientationBinsPerCell - 1);
            const int b1 = (b0 + 1) & (kOrientationBinsPerCell - 1);
            // The angle shares in bins b0 and b1; the pair mask clears the other lanes exactly.
            const __m256 pair = _mm256_load_ps(reinterpret_cast<const float*>(kPairMasks[b0]));
            const __m256 inBins = _mm256_or_ps(
                _mm256_and_ps(_mm256_broadcast_ss(&angleShares[0][lane]),
                              _mm256_load_ps(reinterpret_cast<const float*>(kLaneMasks[b0]))),
                _mm256_and_ps(_mm256_broadcast_ss(&angleShares[1][lane]),
                              _mm256_load_ps(reinterpret_cast<const float*>(kLaneMasks[b1]))));
            if (cell[lane] != current) {
                if (current >= 0) {
                    _mm256_store_ps(grid + current, c0);
                    _mm256_store_ps(grid + current + kGridCell, c1);
                    _mm256_store_ps(grid + current + kGridRow, c2);
                    _mm256_store_ps(grid + current + kGridRow + kGridCell, c3);
                }
                current = cell[lane];
                c0 = _mm256_load_ps(grid + current);
                c1 = _mm256_load_ps(grid + current + kGridCell);
                c2 = _mm256_load_ps(grid + current + kGridRow);
                c3 = _mm256_load_ps(grid + current + kGridRow + kGridCell);
            }
            c0 = _mm256_add_ps(c0, _mm256_and_ps(_mm256_mul_ps(_mm256_broadcast_ss(&shares[0][lane]), inBins), pair));
            c1 = _mm256_add_ps(c1, _mm256_and_ps(_mm256_mul_ps(_mm256_broadcast_ss(&shares[1][lane]), inBins), pair));
            c2 = _mm256_add_ps(c2, _mm256_and_ps(_mm256_mul_ps(_mm256_broadcast_ss(&shares[2][lane]), inBins), pair));
            c3 = _mm256_add_ps(c3, _mm256_and_ps(_mm256_mul_ps(_mm256_broadcast_ss(&shares[3][lane]), inBins), pair));
        }
    }
    if (current >= 0) {
        _mm256_store_ps(grid + current, c0);
        _mm256_store_ps(grid + current + kGridCell, c1);
        _mm256_store_ps(grid + current + kGridRow, c2);
        _mm256_store_ps(grid + current + kGridRow + kGridCell, c3);
    }
    return x;
}
#endif

// Whether descriptor window rows at `angle` take the eight-lane form.
inline bool descriptorRowsAreWide(float angle)
{
#if defined(__x86_64__) || defined(__i386__)
    return siftProcessorHasAvx() && angle >= 0.0f && angle < kTwoPi;
#else
    (void)angle;
    return false;
#endif
}

// The last column whose gradient the eight-lane form reads for the pixels [x, xEnd] of a row
// `width` columns wide.
inline int lastColumnReadByWideRow(int x, int xEnd, int width)
{
    const int lastGroup = x + (xEnd - x) / 8 * 8;
    return lastGroup + 8 <= width ? lastGroup + 7 : xEnd;
}

// The eight-lane form of a descriptor window row (`row`: the row's gradients from column 0);
// returns the first column it did not do.
inline int addDescriptorRowWide(float* grid, const float* row, int width, int x, int xEnd, float xo, float v,
                                float ca, float sa, float binWidth, float angle)
{
#if defined(__x86_64__) || defined(__i386__)
    return addDescriptorRowAvx(grid, row, x, xEnd, width, xo, v, ca, sa, binWidth, angle, siftWideExpAvailable());
#else
    (void)grid, (void)row, (void)width, (void)xEnd, (void)xo, (void)v, (void)ca, (void)sa;
    (void)binWidth, (void)angle;
    return x;
#endif
}

#if defined(__x86_64__) || defined(__i386__)
// The pixels [x, xEnd] of one orientation window row, eight at a time while eight are left, with
// the arithmetic of the pixel loop lane by lane and the bins summed pixel after pixel: weight
// exp(-r² / (2 sw²)) (`spread` = 2 sw² as the loop computes it) of the distance from (xo, yo),
// pixels at r² >= `limit` left out. Returns the first column not done.
__attribute__((target("avx"))) int addOrientationRowAvx(float* hist, const float* values, int x, int xEnd, float xo,
                                                        float dy, float limit, float spread, bool wideExp)
{
    const __m256 lanes = _mm256_set_ps(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256 vxo = _mm256_set1_ps(xo), vdy = _mm256_set1_ps(dy), vlimit = _mm256_set1_ps(limit);
    const __m256 vspread = _mm256_set1_ps(spread), sign = _mm256_set1_ps(-0.0f);
    constexpr int kBins = SiftScaleSpace::kOrientationBins;
    const __m256 bins = _mm256_set1_ps(float(kBins)), twoPi = _mm256_set1_ps(kTwoPi);
    for (; x + 8 <= xEnd + 1; x += 8) {
        const __m256 dx = _mm256_sub_ps(_mm256_add_ps(_mm256_set1_ps(float(x)), lanes), vxo);
        const __m256 r2 = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(vdy, vdy));
        const __m256 inside = _mm256_cmp_ps(r2, vlimit, _CMP_NGE_UQ);
        const int mask = _mm256_movemask_ps(inside);
        if (!mask)
            continue;
        __m256 mod, ang;
        loadGradientsAvx(values + 2 * size_t(x), mod, ang);
        const __m256 exponent = _mm256_div_ps(_mm256_xor_ps(r2, sign), vspread);
        const __m256 weight = expOfEight(_mm256_and_ps(exponent, inside), mask, wideExp);
        alignas(32) float contributions[8];
        alignas(32) int bin[8];
        _mm256_store_ps(contributions, _mm256_mul_ps(weight, mod));
        _mm256_store_si256(reinterpret_cast<__m256i*>(bin),
                           _mm256_cvttps_epi32(_mm256_floor_ps(_mm256_div_ps(_mm256_mul_ps(bins, ang), twoPi))));
        for (int lane = 0; lane < 8; ++lane)
            if ((mask >> lane) & 1)
                hist[std::min(std::max(bin[lane], 0), kBins - 1)] += contributions[lane];
    }
    return x;
}
#endif

inline int addOrientationRowWide(float* hist, const float* row, int x, int xEnd, float xo, float dy, float limit,
                                 float spread)
{
#if defined(__x86_64__) || defined(__i386__)
    if (siftProcessorHasAvx())
        return addOrientationRowAvx(hist, row, x, xEnd, xo, dy, limit, spread, siftWideExpAvailable());
#endif
    (void)hist, (void)row, (void)xEnd, (void)xo, (void)dy, (void)limit, (void)spread;
    return x;
}

} // namespace

int SiftScaleSpace::keypointOrientations(const Keypoint& k, float angles[kMaxOrientations])
{
    if (!qualifies(k)) {
        std::fputs("!\n", stderr);
        return 0;
    }
    computeGradients(k.octave);
    GradientRows gradients = gradientRows(k.level);
    const Placement p = placementOf(k);
    const float sw = kOrientationWindow * p.sigma;
    const int W = orientationRadius(p.sigma);
    float hist[kOrientationBins] = {};
    const float limit = float(W * W) + 0.5f, spread = 2 * sw * sw;
    for (int y = std::max(p.yi - W, 1); y <= std::min(p.yi + W, p.height - 2); ++y) {
        const int xFirst = std::max(p.xi - W, 1), xLast = std::min(p.xi + W, p.width - 2);
        if (y + kPrefetchRows < p.height)
            gradients.prefetchSamples(y + kPrefetchRows, xFirst, xLast);
        gradients.ensure(y, xFirst, xLast);
        const int xWide = addOrientationRowWide(hist, gradients.row(y), xFirst, xLast, p.x, float(y) - p.y, limit,
                                                spread);
        for (int x = xWide; x <= xLast; ++x) {
            const float dx = float(x) - p.x, dy = float(y) - p.y;
            const float r2 = dx * dx + dy * dy;
            if (r2 >= limit)
                continue;
            const float* g = gradients.at(x, y);
            const float weight = std::exp(-r2 / spread);
            int bin = int(std::floor(float(kOrientationBins) * g[1] / kTwoPi));
            bin = std::min(std::max(bin, 0), kOrientationBins - 1);
            hist[bin] += weight * g[0];
        }
    }
    for (int pass = 0; pass < kHistogramSmoothingPasses; ++pass) {
        float previous[kOrientationBins];
        std::copy(hist, hist + kOrientationBins, previous);
        for (int i = 0; i < kOrientationBins; ++i)
            hist[i] = (previous[(i + kOrientationBins - 1) % kOrientationBins] + previous[i]
                       + previous[(i + 1) % kOrientationBins]) / 3.0f;
    }
    return histogramPeaks(hist, angles);
}

void SiftScaleSpace::describeKeypoint(const Keypoint& k, float angle, float descriptor[kDescriptorSize])
{
    if (!qualifies(k))
        return;
    computeGradients(k.octave);
    GradientRows gradients = gradientRows(k.level);
    alignas(32) float grid[kGridFloats] = {};
    const Placement p = placementOf(k);
    const float xo = p.x, yo = p.y;
    const int xi = p.xi, yi = p.yi, w = p.width, h = p.height;
    const float binWidth = m_magnification * p.sigma;
    const int W = descriptorRadius(binWidth);
    const float ca = std::cos(angle), sa = std::sin(angle);
    const int xFirst = std::max(xi - W, 1), xLast = std::min(xi + W, w - 2);
    const bool wide = descriptorRowsAreWide(angle);
    for (int y = std::max(yi - W, 1); y <= std::min(yi + W, h - 2); ++y) {
        int xBegin = xFirst, xEnd = xLast;
        if (!gridColumns(ca, sa, binWidth, xo, float(y) - yo, xBegin, xEnd))
            continue;
        if (y + kPrefetchRows < h)
            gradients.prefetchSamples(y + kPrefetchRows, xBegin, xEnd);
        int xWide = xBegin;
        if (wide) {
            gradients.ensure(y, xBegin, std::min(lastColumnReadByWideRow(xBegin, xEnd, w), w - 2));
            xWide = addDescriptorRowWide(grid, gradients.row(y), w, xBegin, xEnd, xo, float(y) - yo, ca, sa, binWidth,
                                         angle);
        } else {
            gradients.ensure(y, xBegin, xEnd);
        }
        for (int x = xWide; x <= xEnd; ++x) {
            const float u = float(x) - xo, v = float(y) - yo;
            const float nx = (ca * u + sa * v) / binWidth;
            const float ny = (-sa * u + ca * v) / binWidth;
            // The square window holds the rotated grid of bins: a pixel whose lower bin is left
            // of column -2 or right of column 1 on either axis (floor(n - 0.5) outside [-3, 1])
            // adds to no element, so its gradient and weight are not needed.
            if (!(nx >= -2.5f && nx < 2.5f && ny >= -2.5f && ny < 2.5f))
                continue;
            const float* g = gradients.at(x, y);
            addDescriptorPixel(grid, nx, ny, g[0], g[1], angle);
        }
    }
    descriptorFromGrid(grid, descriptor);
    if (m_normalize) {
        normalizeL2(descriptor, kDescriptorSize);
        for (int i = 0; i < kDescriptorSize; ++i)
            descriptor[i] = std::min(descriptor[i], kDescriptorClamp);
        normalizeL2(descriptor, kDescriptorSize);
    }
}

vortk::WorkerThreadPool* SiftScaleSpace::sharedWorkerPool()
{
    static vortk::WorkerThreadPool* const pool = []() -> vortk::WorkerThreadPool* {
        // The physical cores this process may run on (its affinity mask respected): the calling
        // thread takes a share of every loop beside the workers.
        const int threads = vortk::physicalCoreCount();
        // Never destroyed: engines of other static objects may still use it at exit.
        return threads > 1 ? new vortk::WorkerThreadPool("SIFT", threads - 1) : nullptr;
    }();
    return pool;
}

void SiftScaleSpace::describeKeypoints(const std::vector<Keypoint>& keypoints, std::vector<Orientations>& orientations,
                                       std::vector<float>& descriptors)
{
    const size_t n = keypoints.size();
    orientations.assign(n, Orientations());
    descriptors.clear();
    // Each keypoint's descriptors go to slots of their own first, then close up in order.
    std::vector<float>& slots = m_descriptorSlots; // every slot read below is written first
    slots.resize(std::max(slots.size(), n * size_t(kMaxOrientations) * size_t(kDescriptorSize)));
    std::vector<uint8_t> qualified(n);
    for (size_t i = 0; i < n; ++i) {
        qualified[i] = qualifies(keypoints[i]);
        if (!qualified[i])
            std::fputs("!\n", stderr);
    }
    // Octave by octave, as the gradient cache holds one; each keypoint's orientations and then its
    // descriptors are one item, computing the gradients its windows need while they are not there.
    const Params& p = m_params;
    std::vector<int> members;
    for (int o = p.firstOctave; o < p.firstOctave + p.numOctaves; ++o) {
        members.clear();
        for (size_t i = 0; i < n; ++i)
            if (qualified[i] && keypoints[i].octave == o)
                members.push_back(int(i));
        if (members.empty())
            continue;
        // The octave is made current here, so the per-keypoint routines find it current and
        // change nothing but the gradient groups, each computed once whatever the threads.
        computeGradients(o);
        vortk::forEachIndex(m_pool, 0, int(members.size()), [&](int m) {
            const size_t i = size_t(members[size_t(m)]);
            Orientations& found = orientations[i];
            found.count = keypointOrientations(keypoints[i], found.angles);
            for (int a = 0; a < found.count; ++a) {
                float* out = slots.data() + (i * size_t(kMaxOrientations) + size_t(a)) * size_t(kDescriptorSize);
                describeKeypoint(keypoints[i], found.angles[a], out);
            }
        });
    }
    size_t total = 0;
    for (const Orientations& o : orientations)
        total += size_t(o.count);
    descriptors.resize(total * size_t(kDescriptorSize));
    float* next = descriptors.data();
    for (size_t i = 0; i < n; ++i) {
        const size_t count = size_t(orientations[i].count) * size_t(kDescriptorSize);
        const float* first = slots.data() + i * size_t(kMaxOrientations) * size_t(kDescriptorSize);
        std::copy(first, first + count, next);
        next += count;
    }
}

} // namespace ntk
