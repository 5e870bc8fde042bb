// Row-wise block matching of a stereo pair's first-camera keypoints: the SAD of a window of the
// first image against windows of the second image along the same row, within the disparity range
// of the nearest depth searched.

#include "slam/matching/StereoKeypointMatching.h"

#include "base/threads/ThreadPool.h"
#include "frames/images/CameraImage.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bv {
namespace slam {

namespace {

constexpr uint32_t kNoSad = std::numeric_limits<uint32_t>::max();
constexpr int kFastHalfWidth = 3;
constexpr int kFastHalfHeight = 1;
constexpr float kNoDisparity = std::numeric_limits<float>::quiet_NaN();

// The pixels both matchers read, and the rig's baseline.
struct StereoImages {
    const uint8_t* first = nullptr;
    const uint8_t* second = nullptr;
    int64_t firstStride = 0;
    int64_t secondStride = 0;
    int width = 0;  // the area both images cover
    int height = 0;
    float baselineX = 0; // single-precision x translation of the second camera from the first
    float fx = 0;        // first camera's focal length, pixels
};

bool holdsGrey(const CameraImage* image)
{
    return image && image->width > 0 && image->height > 0 && image->stride >= image->width &&
           image->holdsRows(image->width);
}

template <typename Source>
bool stereoImagesOf(const Source& source, StereoImages& out)
{
    const CameraImage* first = source.primaryImage.get();
    const CameraImage* second = source.secondaryImage.get();
    if (!holdsGrey(first) || !holdsGrey(second))
        return false;
    out.first = first->pixels.data();
    out.second = second->pixels.data();
    out.firstStride = first->stride;
    out.secondStride = second->stride;
    out.width = std::min(first->width, second->width);
    out.height = std::min(first->height, second->height);
    // The stored single-precision translation; the pose's when that is unset.
    const float storedX = source.secondaryExtrinsics[0];
    out.baselineX = std::isnan(storedX) ? float(source.secondaryFromPrimary.m[9]) : storedX;
    out.fx = source.primaryIntrinsics.fx;
    return true;
}

// |t_x · fx / depth| truncated, limited to the image width (an unusable depth searches the row).
int maxDisparityFor(const StereoImages& images, float depth)
{
    const float value = std::fabs(images.baselineX * images.fx / depth);
    if (!(value < float(images.width)))
        return images.width;
    return int(value);
}

// Best and second-best SAD of a row search.
struct RowSearch {
    uint32_t best = kNoSad;
    uint32_t second = kNoSad;
    int bestColumn = -1;

    void offer(uint32_t sad, int column)
    {
        if (sad < best) {
            second = best;
            best = sad;
            bestColumn = column;
        } else if (sad < second) {
            second = sad;
        }
    }
};

// SAD of the (2w+1) x (2h+1) windows centred at a and b.
uint32_t sadWindow(const uint8_t* a, int64_t strideA, const uint8_t* b, int64_t strideB, int w, int h)
{
    uint32_t sum = 0;
    for (int row = -h; row <= h; ++row) {
        const uint8_t* pa = a + row * strideA;
        const uint8_t* pb = b + row * strideB;
        for (int dx = -w; dx <= w; ++dx)
            sum += uint32_t(std::abs(int(pa[dx]) - int(pb[dx])));
    }
    return sum;
}

// The window of `tmpl` (centre pointer, stride) against `image` row `rowPointer` at columns
// [begin, end].
template <bool Fast>
RowSearch searchRow(const uint8_t* tmpl, int64_t tmplStride, const uint8_t* rowPointer,
                    int64_t rowStride, int begin, int end, int w, int h)
{
    RowSearch search;
    for (int c = begin; c <= end; ++c) {
        const uint32_t sad = Fast ? stereo_detail::sadWindow7x3(tmpl, tmplStride, rowPointer + c, rowStride)
                                  : sadWindow(tmpl, tmplStride, rowPointer + c, rowStride, w, h);
        search.offer(sad, c);
    }
    return search;
}

// The 7 x 3 SAD against the second image sampled between columns: each sample is
// weightCentre · pixel + weightSide · its neighbour at `side` (−1 or +1). Rows are summed in
// single precision and truncated into the integer total.
uint32_t sadFractional7x3(const uint8_t* a, int64_t strideA, const uint8_t* b, int64_t strideB,
                          float fraction, int side)
{
    uint32_t total = 0;
    for (int row = -kFastHalfHeight; row <= kFastHalfHeight; ++row) {
        const uint8_t* pa = a + row * strideA;
        const uint8_t* pb = b + row * strideB;
        float rowSum = 0;
        for (int dx = -kFastHalfWidth; dx <= kFastHalfWidth; ++dx) {
            const float sample = fraction * float(pb[dx + side]) + (1.0f - fraction) * float(pb[dx]);
            rowSum += std::fabs(float(pa[dx]) - sample);
        }
        total += uint32_t(rowSum);
    }
    return total;
}

struct SearchSettings {
    const StereoBlockMatchParams* params = nullptr;
    int maxDisparity = 0;
    bool searchLeft = true;
    int subpixelSteps = 0;
};

// The search of one keypoint: true with its disparity when accepted.
template <bool Fast>
bool matchKeypoint(const StereoImages& images, const SearchSettings& settings, const KeyPoint& keypoint,
                   float& disparity)
{
    const StereoBlockMatchParams& p = *settings.params;
    const int w = Fast ? kFastHalfWidth : p.halfWidth;
    const int h = Fast ? kFastHalfHeight : p.halfHeight;
    // Truncated keypoint position; NaN or far-off positions are not searched.
    if (!(keypoint.x >= 0 && keypoint.y >= 0 && keypoint.x < float(images.width) &&
          keypoint.y < float(images.height)))
        return false;
    const int x = int(keypoint.x);
    const int y = int(keypoint.y);
    if (y < h || y > images.height - h - 1)
        return false;
    // The last column whose window the path reads completely (the fast path loads one more byte).
    const int last = Fast ? images.width - w - 2 : images.width - w - 1;
    if (x < w || x > last)
        return false;
    int begin, end;
    if (settings.searchLeft) {
        begin = std::max(w, x - settings.maxDisparity);
        end = std::min(last, x);
    } else {
        begin = std::max(w, x);
        end = std::min(last, x + settings.maxDisparity);
    }
    if (begin > end)
        return false;

    const uint8_t* tmpl = images.first + int64_t(y) * images.firstStride + x;
    const uint8_t* secondRow = images.second + int64_t(y) * images.secondStride;
    RowSearch search = searchRow<Fast>(tmpl, images.firstStride, secondRow, images.secondStride, begin,
                                       end, w, h);
    if (search.bestColumn < 0)
        return false;
    const int bestColumn = search.bestColumn;
    float result = float(x - bestColumn);

    if (Fast && settings.subpixelSteps > 0) {
        // Sub-pixel refinement: the neighbour read lies inside [begin − 1, end + 1], whose windows
        // are inside the image because the range start exceeds w and its end is at most `last`.
        float fractions[StereoBlockMatchParams::kMaxSubpixelSteps];
        for (int i = 0; i < settings.subpixelSteps; ++i)
            fractions[i] = float(i + 1) * 0.5f / float(settings.subpixelSteps);
        const uint8_t* centre = secondRow + bestColumn;
        if (bestColumn > 0 && bestColumn > begin)
            for (int i = 0; i < settings.subpixelSteps; ++i) {
                const uint32_t sad = sadFractional7x3(tmpl, images.firstStride, centre, images.secondStride,
                                                      fractions[i], -1);
                if (sad < search.best) {
                    search.best = sad;
                    result = float(x - bestColumn) + fractions[i];
                }
            }
        if (bestColumn > 0 && bestColumn < end)
            for (int i = 0; i < settings.subpixelSteps; ++i) {
                const uint32_t sad = sadFractional7x3(tmpl, images.firstStride, centre, images.secondStride,
                                                      fractions[i], +1);
                if (sad < search.best) {
                    search.best = sad;
                    result = float(x - bestColumn) - fractions[i];
                }
            }
    }

    if (int64_t(search.best) > int64_t(p.sadLimit) || !(p.ratio > float(search.best) / float(search.second)))
        return false;

    if (p.leftRightCheck) {
        // The second image's window at the best column searched along the first image's row over
        // the columns between it and the keypoint, both inside [w, last].
        const uint8_t* reverseTmpl = secondRow + bestColumn;
        const uint8_t* firstRow = images.first + int64_t(y) * images.firstStride;
        const RowSearch reverse = searchRow<Fast>(reverseTmpl, images.secondStride, firstRow, images.firstStride,
                                                  std::min(x, bestColumn), std::max(x, bestColumn), w, h);
        if (reverse.bestColumn != x)
            return false;
    }
    disparity = result;
    return true;
}

template <bool Fast>
int32_t searchRange(const StereoImages& images, const SearchSettings& settings,
                    const std::vector<KeyPoint>& keypoints, std::vector<float>& disparities, int64_t begin,
                    int64_t end)
{
    int32_t matched = 0;
    for (int64_t k = begin; k < end; ++k) {
        float disparity;
        if (matchKeypoint<Fast>(images, settings, keypoints[size_t(k)], disparity)) {
            disparities[size_t(k)] = disparity;
            ++matched;
        }
    }
    return matched;
}

template <bool Fast>
int32_t runPass(const StereoImages& images, const SearchSettings& settings,
                const std::vector<KeyPoint>& keypoints, std::vector<float>& disparities, ThreadPool* pool)
{
    std::fill(disparities.begin(), disparities.end(), kNoDisparity);
    const int64_t count = int64_t(keypoints.size());
    if (Fast || !pool || count > std::numeric_limits<int32_t>::max())
        return searchRange<Fast>(images, settings, keypoints, disparities, 0, count);
    // Every chunk writes only its own elements; the counts meet in one atomic.
    std::atomic<int32_t> matched{0};
    pool->enqueue(0, int32_t(count), [&](int64_t, int64_t begin, int64_t end) {
        matched.fetch_add(searchRange<Fast>(images, settings, keypoints, disparities, begin, end),
                          std::memory_order_relaxed);
    });
    return matched.load();
}

template <bool Fast>
int32_t blockMatch(const StereoBlockMatchParams& params, const StereoImages* images,
                   const std::vector<KeyPoint>& keypoints, std::vector<float>& disparities, ThreadPool* pool)
{
    disparities.assign(keypoints.size(), kNoDisparity);
    if (!images || keypoints.empty() || params.halfWidth < 0 || params.halfHeight < 0)
        return 0;
    SearchSettings settings;
    settings.params = &params;
    settings.searchLeft = images->baselineX <= 0;
    settings.subpixelSteps = std::clamp(params.subpixelSteps, 0, StereoBlockMatchParams::kMaxSubpixelSteps);
    settings.maxDisparity = maxDisparityFor(*images, params.minDepth);
    int32_t matched = runPass<Fast>(*images, settings, keypoints, disparities, pool);
    if (params.secondPass == 1 && params.minMatchedFraction > float(matched) / float(keypoints.size())) {
        // The nearer second pass replaces the first one's results.
        settings.maxDisparity = maxDisparityFor(*images, params.minDepthSecond);
        matched = runPass<Fast>(*images, settings, keypoints, disparities, pool);
    }
    return matched;
}

bool takesFastPath(const StereoBlockMatchParams& params)
{
    return params.halfWidth == kFastHalfWidth && params.halfHeight == kFastHalfHeight && !params.forceGeneral;
}

template <typename Source>
int32_t blockMatchSource(const StereoBlockMatchParams& params, const Source& source,
                         std::vector<float>& disparities, ThreadPool* pool, int forcePath)
{
    StereoImages images;
    const StereoImages* usable = stereoImagesOf(source, images) ? &images : nullptr;
    const std::vector<KeyPoint>& keypoints = source.detectedKeypoints.keypoints;
    const bool fast = forcePath == 0 ? takesFastPath(params) : forcePath == 1;
    return fast ? blockMatch<true>(params, usable, keypoints, disparities, nullptr)
                : blockMatch<false>(params, usable, keypoints, disparities, pool);
}

} // namespace

namespace stereo_detail {

uint32_t sadWindow7x3Portable(const uint8_t* a, int64_t strideA, const uint8_t* b, int64_t strideB)
{
    return sadWindow(a, strideA, b, strideB, kFastHalfWidth, kFastHalfHeight);
}

uint32_t sadWindow7x3(const uint8_t* a, int64_t strideA, const uint8_t* b, int64_t strideB)
{
#if defined(__SSE2__)
    // Eight bytes from column −3 per row; the eighth is cleared in both before the SAD.
    const __m128i keep = _mm_set_epi32(0, 0, 0x00FFFFFF, int(0xFFFFFFFF));
    __m128i total = _mm_setzero_si128();
    for (int row = -kFastHalfHeight; row <= kFastHalfHeight; ++row) {
        const __m128i pa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + row * strideA - kFastHalfWidth));
        const __m128i pb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + row * strideB - kFastHalfWidth));
        total = _mm_add_epi64(total, _mm_sad_epu8(_mm_and_si128(pa, keep), _mm_and_si128(pb, keep)));
    }
    return uint32_t(_mm_cvtsi128_si32(total));
#else
    return sadWindow7x3Portable(a, strideA, b, strideB);
#endif
}

} // namespace stereo_detail

StereoBlockMatchParams stereoBlockMatchParams(const SparseConfig& config)
{
    StereoBlockMatchParams p;
    p.subpixelSteps = config.option1060;
    p.halfHeight = config.option1199;
    p.halfWidth = config.option1198;
    p.secondPass = config.option1200;
    p.minDepth = config.option1204;
    p.minDepthSecond = config.option1205;
    p.sadLimit = config.option1206;
    p.ratio = config.option1207;
    p.minMatchedFraction = config.option1203;
    p.leftRightCheck = config.option1065;
    p.reservedFlag = config.matchingValue18;
    p.forceGeneral = config.option1122;
    return p;
}

int32_t blockMatchStereoKeypoints(const StereoBlockMatchParams& params, const Frame& frame,
                                  std::vector<float>& disparities, ThreadPool* pool)
{
    return blockMatchSource(params, frame, disparities, pool, 0);
}

int32_t blockMatchStereoKeypoints(const StereoBlockMatchParams& params, const FrameImageData& image,
                                  std::vector<float>& disparities, ThreadPool* pool)
{
    return takesFastPath(params) ? blockMatchStereoFast(params, image, disparities)
                                 : blockMatchStereoGeneral(params, image, disparities, pool);
}

int32_t blockMatchStereoFast(const StereoBlockMatchParams& params, const FrameImageData& image,
                             std::vector<float>& disparities)
{
    return blockMatchSource(params, image, disparities, nullptr, 1);
}

int32_t blockMatchStereoGeneral(const StereoBlockMatchParams& params, const FrameImageData& image,
                                std::vector<float>& disparities, ThreadPool* pool)
{
    return blockMatchSource(params, image, disparities, pool, 2);
}

} // namespace slam
} // namespace bv
