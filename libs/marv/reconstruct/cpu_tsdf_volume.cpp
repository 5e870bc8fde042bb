#include "cpu_tsdf_volume.h"
#include "lane_width.h"

#include <marv/reconstruct/parallel_work.h>

#include <ntk/camera/rgbd_image.h>
#include <ntk/geometry/pose_3d.h>
#include <ntk/utils/debug.h>

#include <opencv2/imgproc.hpp>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <cstdlib>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace marv {

namespace {

constexpr float kMinValidDepth = 1e-5f;
// Margin added around the valid pixels of a depth region, as a fraction of the image size.
constexpr float kRegionMargin = 0.02f;
constexpr float kNearDepthFactor = 0.8f;
constexpr float kFarDepthFactor = 1.2f;
// A pixel whose depth differs from its diagonal neighbour by more than this fraction of its own
// depth lies on a depth edge; the reliability mask is eroded by kEdgeErosionSize around it.
constexpr float kEdgeRelativeJump = 0.1f;
constexpr int kEdgeErosionSize = 7;
// Smallest truncation distance, in voxels.
constexpr float kMinTruncationVoxels = 2.1f;

bool isValidDepth(float d)
{
    return d >= kMinValidDepth; // false for NaN too
}

// Converts a range bound to an index the way the culling rules ask (reduce by half a voxel,
// truncate toward zero), guarding against values no int can hold.
int boundToIndex(double value, float voxelSize)
{
    float v = float(value) / voxelSize - 0.5f;
    if (std::isnan(v))
        return 0;
    v = std::max(-1e9f, std::min(1e9f, v));
    return int(v);
}

std::atomic<int> g_integrationLanes{int(CpuTsdfVolume::Lanes::Widest)};

int integrationLanes()
{
    return laneWidth(CpuTsdfVolume::Lanes(g_integrationLanes.load(std::memory_order_relaxed)));
}

bool integrationHasEightLanes()
{
    return integrationLanes() == 8;
}

bool integrationHasFourLanes()
{
    return integrationLanes() >= 4;
}

#if defined(__x86_64__)
// What the row loop of integrateSliceRows holds for one row of voxels.
struct VoxelRowPass
{
    float qx0, qy0, qz0; // the projection of the first voxel of the row's range
    float dqx, dqy, dqz; // its step per voxel along x
    float width, height; // of the depth image
    int columns;         // of the depth image
    const float* rays;    // per pixel: distance from the camera centre to the measured point
    const float* weights; // per pixel: integration weight
    float sx, ox, yz2;    // voxel size along x, camera centre x, (y² + z²) of the row
    float trunc, invTrunc, maxWeight;
    int iBegin;
    TsdfVoxel* row; // voxel 0 of the row
    int rowStride;  // voxels from one row to the next
};

// The four-lane loop of integrateSliceRows eight voxels at a time, lane by lane in the same operations
// (products and sums stay separate: no fused multiply-add), so that every voxel gets the value the
// four-lane and the one-voxel forms give it. From voxel i on, whole blocks of eight up to iEnd;
// mark(i, 1) is called for every voxel whose value turned negative, mark(i, -1) for every one that
// stopped being negative. Returns the first voxel not done.
//
// Most blocks of a frustum lie behind the surface or outside the image, and which ones is known
// only once their pixels are read. The row is therefore walked in two passes over segments of
// blocks: the first projects every block and reads the ray distances of its pixels without a
// branch on what it reads, so that the reads of many blocks are under way at once, and notes the
// blocks with a voxel to update; the second updates those alone. A block whose updated voxels are
// all free space seen again (the stored value and the new one both at the top of the scale, where
// the blend stays there exactly) only adds the weights, without the divisions of the blend.
template <typename Mark>
__attribute__((target("avx2"))) int integrateRowEightLanes(const VoxelRowPass& p, int i, int iEnd,
                                                           Mark mark)
{
    constexpr int kSegmentBlocks = 32;
    const __m256 lanes = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    const __m256i laneIndices = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 one = _mm256_set1_ps(1.0f), half = _mm256_set1_ps(0.5f);
    const __m256 zero = _mm256_setzero_ps(), minusOne = _mm256_set1_ps(-1.0f);
    const __m256 scale = _mm256_set1_ps(float(kTsdfScale));
    const __m256i top = _mm256_set1_epi32(kTsdfScale);
    const __m256 noRay = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    alignas(32) float sdfs[kSegmentBlocks][8];
    alignas(32) int32_t pixels[kSegmentBlocks][8];
    alignas(32) float seens[kSegmentBlocks][8];
    alignas(32) uint8_t updates[kSegmentBlocks];
    while (i + 8 <= iEnd) {
        const int blocks = std::min(kSegmentBlocks, (iEnd - i) / 8);
        uint32_t pending = 0;
        // The projections of the segment's blocks first, with the ray distances and weights of
        // a few pixels of each (its first, middle and last) fetched meanwhile: they lie in
        // images larger than the nearer caches, and a block's reads would otherwise wait on them.
        for (int b = 0; b < blocks; ++b) {
            const int first = i + 8 * b;
            const __m256 n = _mm256_add_ps(_mm256_set1_ps(float(first - p.iBegin)), lanes);
            const __m256 qz = _mm256_add_ps(_mm256_set1_ps(p.qz0), _mm256_mul_ps(n, _mm256_set1_ps(p.dqz)));
            const __m256 inv = _mm256_div_ps(one, qz);
            const __m256 fu = _mm256_add_ps(
                _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(p.qx0), _mm256_mul_ps(n, _mm256_set1_ps(p.dqx))), inv),
                half);
            const __m256 fr = _mm256_add_ps(
                _mm256_mul_ps(_mm256_add_ps(_mm256_set1_ps(p.qy0), _mm256_mul_ps(n, _mm256_set1_ps(p.dqy))), inv),
                half);
            const __m256 seen = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(qz, zero, _CMP_GT_OQ),
                              _mm256_and_ps(_mm256_cmp_ps(fu, minusOne, _CMP_GT_OQ),
                                            _mm256_cmp_ps(fu, _mm256_set1_ps(p.width), _CMP_LT_OQ))),
                _mm256_and_ps(_mm256_cmp_ps(fr, minusOne, _CMP_GT_OQ),
                              _mm256_cmp_ps(fr, _mm256_set1_ps(p.height), _CMP_LT_OQ)));
            // Lanes that see no pixel read nothing and get no ray, as in the four-lane form.
            const __m256i pixel = _mm256_and_si256(
                _mm256_castps_si256(seen),
                _mm256_add_epi32(_mm256_mullo_epi32(_mm256_cvttps_epi32(fr), _mm256_set1_epi32(p.columns)),
                                 _mm256_cvttps_epi32(fu)));
            _mm256_store_ps(seens[b], seen);
            _mm256_store_si256(reinterpret_cast<__m256i*>(pixels[b]), pixel);
            const int firstPixel = _mm256_cvtsi256_si32(pixel);
            const int lastPixel = _mm256_extract_epi32(pixel, 7);
            __builtin_prefetch(p.rays + firstPixel);
            __builtin_prefetch(p.rays + _mm256_extract_epi32(pixel, 4));
            __builtin_prefetch(p.rays + lastPixel);
            __builtin_prefetch(p.weights + firstPixel);
            __builtin_prefetch(p.weights + lastPixel);
        }
        for (int b = 0; b < blocks; ++b) {
            const int first = i + 8 * b;
            const __m256 seen = _mm256_load_ps(seens[b]);
            const __m256i pixel = _mm256_load_si256(reinterpret_cast<const __m256i*>(pixels[b]));
            const __m256 rays = _mm256_mask_i32gather_ps(noRay, p.rays, pixel, seen, 4);
            const __m256 dx = _mm256_sub_ps(
                _mm256_mul_ps(
                    _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(first), laneIndices)), half),
                    _mm256_set1_ps(p.sx)),
                _mm256_set1_ps(p.ox));
            const __m256 sdf = _mm256_sub_ps(
                rays, _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_set1_ps(p.yz2))));
            const __m256 update =
                _mm256_and_ps(seen, _mm256_cmp_ps(sdf, _mm256_set1_ps(-p.trunc), _CMP_GE_OQ));
            const int updateBits = _mm256_movemask_ps(update);
            _mm256_store_ps(sdfs[b], sdf);
            updates[b] = uint8_t(updateBits);
            pending |= uint32_t(updateBits != 0) << b;
            // The grid is far larger than the caches: the voxels of the blocks to update are
            // fetched meanwhile (the others are not read), and so are those of the next row
            // beside them, which the next row's updates mostly fall on. (A prefetch never
            // faults, past the last row either.)
            __builtin_prefetch(updateBits != 0 ? p.row + first : p.row + i, 1);
            __builtin_prefetch(updateBits != 0 ? p.row + first + p.rowStride : p.row + i, 1);
        }
        while (pending != 0) {
            const int b = __builtin_ctz(pending);
            pending &= pending - 1;
            const int first = i + 8 * b;
            const int updateBits = updates[b];
            const __m256i laneBits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
            const __m256i keep =
                _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(updateBits), laneBits), laneBits);
            const __m256 sdf = _mm256_load_ps(sdfs[b]);
            const __m256i pixel = _mm256_load_si256(reinterpret_cast<const __m256i*>(pixels[b]));
            const __m256 w = _mm256_mask_i32gather_ps(zero, p.weights, pixel, _mm256_castsi256_ps(keep), 4);
            TsdfVoxel* voxels = p.row + first;
            const __m256i stored = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(voxels));
            const __m256i storedTsdf = _mm256_srai_epi32(_mm256_slli_epi32(stored, 16), 16);
            const __m256i storedWeight = _mm256_srai_epi32(stored, 16);
            const __m256 w0 = _mm256_max_ps(_mm256_cvtepi32_ps(storedWeight), zero);
            const __m256 t = _mm256_min_ps(_mm256_mul_ps(sdf, _mm256_set1_ps(p.invTrunc)), one);
            const __m256i newWeight =
                _mm256_cvttps_epi32(_mm256_min_ps(_mm256_add_ps(w, w0), _mm256_set1_ps(p.maxWeight)));
            // (w·1 + w0·1) / (w + w0) is 1 exactly, so the value stays at the top of the scale.
            const __m256 freeAgain = _mm256_and_ps(
                _mm256_cmp_ps(t, one, _CMP_EQ_OQ), _mm256_castsi256_ps(_mm256_cmpeq_epi32(storedTsdf, top)));
            if ((updateBits & ~_mm256_movemask_ps(freeAgain)) == 0) {
                const __m256i packed = _mm256_or_si256(_mm256_and_si256(stored, _mm256_set1_epi32(0xFFFF)),
                                                       _mm256_slli_epi32(newWeight, 16));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(voxels),
                                    _mm256_or_si256(_mm256_and_si256(keep, packed), _mm256_andnot_si256(keep, stored)));
                continue;
            }
            const __m256 t0 = _mm256_div_ps(_mm256_cvtepi32_ps(storedTsdf), scale);
            __m256 value = _mm256_mul_ps(
                _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(w, t), _mm256_mul_ps(w0, t0)), _mm256_add_ps(w, w0)),
                scale);
            value = _mm256_max_ps(_mm256_min_ps(value, scale), _mm256_sub_ps(zero, scale));
            const __m256i newTsdf = _mm256_cvttps_epi32(value);
            const __m256i packed = _mm256_or_si256(_mm256_and_si256(newTsdf, _mm256_set1_epi32(0xFFFF)),
                                                   _mm256_slli_epi32(newWeight, 16));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(voxels),
                                _mm256_or_si256(_mm256_and_si256(keep, packed), _mm256_andnot_si256(keep, stored)));
            const int wasNegative = _mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_setzero_si256(), storedTsdf)));
            const int isNegative = _mm256_movemask_ps(
                _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_setzero_si256(), newTsdf)));
            const int changed = updateBits & (wasNegative ^ isNegative);
            if (changed != 0) {
                for (int l = 0; l < 8; ++l) {
                    if (changed & (1 << l))
                        mark(first + l, (isNegative >> l) & 1 ? 1 : -1);
                }
            }
        }
        i += 8 * blocks;
    }
    return i;
}
#endif

} // namespace

#if defined(__x86_64__)
namespace {

// Row r of the reliability mask from column c on, eight pixels at a time with the one-pixel
// loop's comparisons; `below` is row r + 1 (the last row has none). Returns the first column not
// done (the last column, which has no diagonal neighbour, is left to the one-pixel loop).
__attribute__((target("avx2"))) int reliabilityRowEightLanes(const float* d, const float* below,
                                                             uint8_t* m, int cols)
{
    const __m256 minDepth = _mm256_set1_ps(kMinValidDepth);
    const __m256 jump = _mm256_set1_ps(kEdgeRelativeJump);
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    int c = 0;
    for (; c + 8 <= cols - 1; c += 8) {
        const __m256 depth = _mm256_loadu_ps(d + c);
        __m256 reliable = _mm256_cmp_ps(depth, minDepth, _CMP_GE_OQ);
        if (below) {
            const __m256 difference =
                _mm256_and_ps(_mm256_sub_ps(depth, _mm256_loadu_ps(below + c + 1)), magnitude);
            reliable = _mm256_andnot_ps(
                _mm256_cmp_ps(difference, _mm256_mul_ps(jump, depth), _CMP_GT_OQ), reliable);
        }
        const __m256i bytes = _mm256_and_si256(_mm256_castps_si256(reliable), _mm256_set1_epi32(255));
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(m + c), _mm_packus_epi16(words, words));
    }
    return c;
}

// Row r's ray distances and weights from column 0 on, eight pixels at a time with the one-pixel
// loop's operations. Returns the first column not done.
__attribute__((target("avx2"))) int samplesRowEightLanes(const float* d, const uint8_t* m, float yn,
                                                         float fx, float cx, float weightScale,
                                                         float* rays, float* weights, int cols)
{
    const __m256 minDepth = _mm256_set1_ps(kMinValidDepth);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 yy = _mm256_set1_ps(yn * yn);
    const __m256i oneWeight = _mm256_set1_epi32(1);
    int c = 0;
    for (; c + 8 <= cols; c += 8) {
        const __m256 depth = _mm256_loadu_ps(d + c);
        const __m256 valid = _mm256_cmp_ps(depth, minDepth, _CMP_GE_OQ);
        const __m256 column = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
        const __m256 xn = _mm256_div_ps(_mm256_sub_ps(column, _mm256_set1_ps(cx)), _mm256_set1_ps(fx));
        const __m256 lambda = _mm256_sqrt_ps(_mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(xn, xn), yy), one));
        const __m256i reliable = _mm256_cmpgt_epi32(
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + c))), _mm256_setzero_si256());
        const __m256i scaled = _mm256_cvttps_epi32(
            _mm256_mul_ps(_mm256_div_ps(_mm256_set1_ps(CpuTsdfVolume::kWeightDepth), depth), _mm256_set1_ps(weightScale)));
        // int(...) of a value no int holds gives the lowest int, raised to 1 as in the loop.
        const __m256i w = _mm256_blendv_epi8(oneWeight, _mm256_max_epi32(scaled, oneWeight), reliable);
        _mm256_storeu_ps(rays + c, _mm256_blendv_ps(_mm256_set1_ps(-std::numeric_limits<float>::infinity()),
                                                    _mm256_mul_ps(lambda, depth), valid));
        _mm256_storeu_ps(weights + c, _mm256_and_ps(_mm256_cvtepi32_ps(w), valid));
    }
    return c;
}

} // namespace
#endif

namespace {
constexpr size_t kHugePageBytes = size_t(2) << 20;
}

void* allocateLargeArray(size_t bytes)
{
    if (bytes < kHugePageBytes) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p)
            throw std::bad_alloc();
        return p;
    }
    const size_t rounded = (bytes + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    void* p = std::aligned_alloc(kHugePageBytes, rounded);
    if (!p)
        throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only advice: without huge pages the array works the same.
    madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return p;
}

void freeLargeArray(void* p, size_t)
{
    std::free(p);
}

void CpuTsdfVolume::setIntegrationLanes(Lanes lanes)
{
    g_integrationLanes.store(int(lanes), std::memory_order_relaxed);
}

#if defined(__x86_64__)
namespace {

// The extremes of computeDepthRegion over the pixels of one row from column 0 on, eight at a time
// (minima and maxima are exact, whatever the order). `m` may be null (no mask). Returns the first
// column not done.
__attribute__((target("avx2"))) int regionRowEightLanes(const float* d, const uint8_t* m, int cols, int& minCol,
                                                        int& maxCol, float& minDepth, float& maxDepth)
{
    const __m256 minValid = _mm256_set1_ps(kMinValidDepth);
    __m256 low = _mm256_set1_ps(minDepth), high = _mm256_set1_ps(maxDepth);
    int c = 0;
    for (; c + 8 <= cols; c += 8) {
        const __m256 depth = _mm256_loadu_ps(d + c);
        __m256 valid = _mm256_cmp_ps(depth, minValid, _CMP_GE_OQ);
        if (m) {
            const __m256i set = _mm256_cmpgt_epi32(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + c))), _mm256_setzero_si256());
            valid = _mm256_and_ps(valid, _mm256_castsi256_ps(set));
        }
        const int bits = _mm256_movemask_ps(valid);
        if (bits == 0)
            continue;
        minCol = std::min(minCol, c + __builtin_ctz(unsigned(bits)));
        maxCol = std::max(maxCol, c + 31 - __builtin_clz(unsigned(bits)));
        low = _mm256_min_ps(low, _mm256_blendv_ps(low, depth, valid));
        high = _mm256_max_ps(high, _mm256_blendv_ps(high, depth, valid));
    }
    alignas(32) float lows[8], highs[8];
    _mm256_store_ps(lows, low);
    _mm256_store_ps(highs, high);
    for (int l = 0; l < 8; ++l) {
        minDepth = std::min(minDepth, lows[l]);
        maxDepth = std::max(maxDepth, highs[l]);
    }
    return c;
}

} // namespace
#endif

DepthRegion computeDepthRegion(const cv::Mat& depth, const cv::Mat& mask)
{
    const int rows = depth.rows, cols = depth.cols;
    int minCol = cols, minRow = rows, maxCol = 0, maxRow = 0;
    float minDepth = 1e10f, maxDepth = 0.0f;
    const bool useMask = !mask.empty();
    for (int r = 0; r < rows; ++r) {
        const float* d = depth.ptr<float>(r);
        const uint8_t* m = useMask ? mask.ptr<uint8_t>(r) : nullptr;
        int c = 0;
#if defined(__x86_64__)
        if (integrationHasEightLanes()) {
            const int rowMinCol = minCol, rowMaxCol = maxCol;
            int first = cols, last = -1;
            c = regionRowEightLanes(d, m, cols, first, last, minDepth, maxDepth);
            if (last >= 0) {
                minCol = std::min(rowMinCol, first);
                maxCol = std::max(rowMaxCol, last);
                minRow = std::min(minRow, r);
                maxRow = std::max(maxRow, r);
            }
        }
#endif
        for (; c < cols; ++c) {
            if ((m && m[c] == 0) || !isValidDepth(d[c]))
                continue;
            minCol = std::min(minCol, c);
            maxCol = std::max(maxCol, c);
            minRow = std::min(minRow, r);
            maxRow = std::max(maxRow, r);
            minDepth = std::min(minDepth, d[c]);
            maxDepth = std::max(maxDepth, d[c]);
        }
    }
    DepthRegion region;
    region.x = float(minCol) - kRegionMargin * float(cols);
    region.y = float(minRow) - kRegionMargin * float(rows);
    region.nearDepth = kNearDepthFactor * minDepth;
    region.width = float(maxCol) + kRegionMargin * float(cols) - region.x;
    region.height = float(maxRow) + kRegionMargin * float(rows) - region.y;
    region.depthRange = kFarDepthFactor * maxDepth - region.nearDepth;
    return region;
}

DepthRegion computeDepthRegion(const ntk::RGBDImage& frame)
{
    return computeDepthRegion(frame.depth(), frame.depthMask());
}

CpuTsdfVolume::CpuTsdfVolume(std::shared_ptr<vortk::WorkerThreadPool> threadPool)
    : m_threadPool(std::move(threadPool))
{
}

void CpuTsdfVolume::setResolution(const std::array<int, 3>& resolution,
                                  const std::array<float, 3>& size)
{
    m_resX = resolution[0];
    m_resY = resolution[1];
    m_resZ = resolution[2];
    m_voxelSizeX = size[0] / float(m_resX);
    m_voxelSizeY = size[1] / float(m_resY);
    m_voxelSizeZ = size[2] / float(m_resZ);
    m_invVoxelSize = {1.0f / m_voxelSizeX, 1.0f / m_voxelSizeY, 1.0f / m_voxelSizeZ};
    m_voxels.resize(size_t(m_resX) * size_t(m_resY) * size_t(m_resZ), TsdfVoxel{0, 0});
    m_bricksX = size_t((m_resX + kBrickSize - 1) >> kBrickShift);
    m_bricksY = size_t((m_resY + kBrickSize - 1) >> kBrickShift);
    m_bricksZ = size_t((m_resZ + kBrickSize - 1) >> kBrickShift);
    m_bricksStale = true;
    refreshBricks();
}

void CpuTsdfVolume::refreshBricks() const
{
    if (!m_bricksStale)
        return;
    m_negativeCounts.assign(m_bricksX * m_bricksY * m_bricksZ, 0);
    for (int k = 0; k < m_resZ; ++k) {
        for (int j = 0; j < m_resY; ++j) {
            const TsdfVoxel* row = m_voxels.data() + voxelIndex(0, j, k);
            int16_t* counts = m_negativeCounts.data() +
                              m_bricksX * (size_t(j >> kBrickShift) +
                                           m_bricksY * size_t(k >> kBrickShift));
            for (int i = 0; i < m_resX; ++i) {
                if (row[i].tsdf < 0)
                    ++counts[i >> kBrickShift];
            }
        }
    }
    m_bricksStale = false;
    updateBrickSummary();
}

void CpuTsdfVolume::updateBrickSummary() const
{
    m_bricks.resize(m_negativeCounts.size());
    for (size_t b = 0; b < m_negativeCounts.size(); ++b)
        m_bricks[b] = m_negativeCounts[b] != 0 ? 1 : 0;
}

void CpuTsdfVolume::setFromArrays(const std::array<int, 3>& resolution,
                                  const std::array<float, 3>& size, const float* tsdf,
                                  const int16_t* weights)
{
    setResolution(resolution, size);
    for (size_t n = 0; n < m_voxels.size(); ++n) {
        float v = tsdf[n] * float(kTsdfScale);
        v = std::max(-float(kTsdfScale), std::min(float(kTsdfScale), v));
        m_voxels[n].tsdf = int16_t(v);
        m_voxels[n].weight = weights[n];
    }
    m_bricksStale = true;
    refreshBricks();
}

void CpuTsdfVolume::setTruncationDistance(float metres)
{
    const float threshold =
        kMinTruncationVoxels * std::max(m_voxelSizeX, std::max(m_voxelSizeY, m_voxelSizeZ));
    if (metres < threshold) {
        ntk_log_warning("Specified truncation is lower than two voxel size.");
        m_truncationDistance = threshold;
    } else {
        m_truncationDistance = metres;
    }
}

void CpuTsdfVolume::computeViewFrustum(const DepthRegion& region, const VolumeCamera& camera)
{
    const double nearZ = region.nearDepth;
    const double farZ = nearZ + region.depthRange;
    const int left = int(region.x), right = int(region.x + region.width);
    const int top = int(region.y), bottom = int(region.y + region.height);

    // corners[depth][column][row]: depth 0 near, 1 far; column 0 left, 1 right; row 0 top,
    // 1 bottom.
    Eigen::Vector3d corners[2][2][2];
    const double depths[2] = {nearZ, farZ};
    const int columns[2] = {left, right};
    const int rowsAt[2] = {top, bottom};
    m_frustumMinZ = std::numeric_limits<float>::max();
    m_frustumMaxZ = -std::numeric_limits<float>::max();
    for (int a = 0; a < 2; ++a) {
        for (int b = 0; b < 2; ++b) {
            for (int c = 0; c < 2; ++c) {
                const double z = depths[a];
                const Eigen::Vector3f inCamera(float(z * (columns[b] - camera.cx) / camera.fx),
                                               float(z * (camera.cy - rowsAt[c]) / camera.fy),
                                               float(-z));
                const Eigen::Vector4d mapped =
                    camera.cameraToVolume * inCamera.cast<double>().homogeneous();
                const Eigen::Vector3f stored = mapped.head<3>().cast<float>();
                corners[a][b][c] = stored.cast<double>();
                m_frustumMinZ = std::min(m_frustumMinZ, stored.z());
                m_frustumMaxZ = std::max(m_frustumMaxZ, stored.z());
            }
        }
    }
    enum { Near = 0, Far = 1, Left = 0, Right = 1, Top = 0, Bottom = 1 };
    auto plane = [](const Eigen::Vector3d& p1, const Eigen::Vector3d& p2,
                    const Eigen::Vector3d& p3) {
        const Eigen::Vector3d n = (p2 - p1).cross(p3 - p1).normalized();
        return FrustumPlane{n.x(), n.y(), n.z(), -n.dot(p1)};
    };
    const auto& c = corners;
    m_frustumPlanes[0] = plane(c[Near][Left][Top], c[Near][Left][Bottom], c[Far][Left][Bottom]);
    m_frustumPlanes[1] =
        plane(c[Near][Right][Bottom], c[Near][Right][Top], c[Far][Right][Bottom]);
    m_frustumPlanes[2] =
        plane(c[Near][Left][Bottom], c[Near][Right][Bottom], c[Far][Right][Bottom]);
    m_frustumPlanes[3] = plane(c[Near][Right][Top], c[Near][Left][Top], c[Far][Left][Top]);
    m_frustumPlanes[4] = plane(c[Near][Left][Top], c[Near][Right][Top], c[Near][Right][Bottom]);
    m_frustumPlanes[5] = plane(c[Far][Right][Top], c[Far][Left][Top], c[Far][Left][Bottom]);

    int* pairs[3] = {&m_xPlanePair, &m_yPlanePair, &m_zPlanePair};
    for (int axis = 0; axis < 3; ++axis) {
        int best = 0;
        for (int first = 2; first <= 4; first += 2) {
            if (std::abs(m_frustumPlanes[first][axis]) > std::abs(m_frustumPlanes[best][axis]))
                best = first;
        }
        *pairs[axis] = best;
    }
}

void CpuTsdfVolume::sliceRange(int& begin, int& end) const
{
    begin = std::max(0, boundToIndex(m_frustumMinZ, m_voxelSizeZ));
    end = std::min(m_resZ, boundToIndex(m_frustumMaxZ, m_voxelSizeZ));
}

void CpuTsdfVolume::rowRange(int k, int& begin, int& end) const
{
    const double z = (k + 0.5f) * m_voxelSizeZ;
    const double xs[2] = {0.0, double(m_resX * m_voxelSizeX)};
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (int p = m_yPlanePair; p < m_yPlanePair + 2; ++p) {
        const FrustumPlane& pl = m_frustumPlanes[p];
        for (double x : xs) {
            const double y = (-pl[0] * x - pl[2] * z - pl[3]) / pl[1];
            if (std::isnan(y)) { // degenerate plane: no bound from it
                lo = -std::numeric_limits<double>::infinity();
                hi = std::numeric_limits<double>::infinity();
                continue;
            }
            lo = std::min(lo, y);
            hi = std::max(hi, y);
        }
    }
    begin = std::max(0, boundToIndex(lo, m_voxelSizeY));
    end = std::min(m_resY, boundToIndex(hi, m_voxelSizeY));
}

void CpuTsdfVolume::voxelRange(int j, int k, int& begin, int& end) const
{
    const double y = (j + 0.5f) * m_voxelSizeY;
    const double z = (k + 0.5f) * m_voxelSizeZ;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (int p = m_xPlanePair; p < m_xPlanePair + 2; ++p) {
        const FrustumPlane& pl = m_frustumPlanes[p];
        const double x = (-pl[1] * y - pl[2] * z - pl[3]) / pl[0];
        if (std::isnan(x)) {
            lo = -std::numeric_limits<double>::infinity();
            hi = std::numeric_limits<double>::infinity();
            continue;
        }
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    begin = std::max(0, boundToIndex(lo, m_voxelSizeX));
    end = std::min(m_resX, boundToIndex(hi, m_voxelSizeX));
}

void CpuTsdfVolume::prepareSamples(const cv::Mat& depth, const VolumeCamera& camera)
{
    const int rows = depth.rows, cols = depth.cols;

    // Reliability: valid depth away from depth edges.
    m_reliability.create(rows, cols, CV_8UC1);
    for (int r = 0; r < rows; ++r) {
        const float* d = depth.ptr<float>(r);
        const float* below = r + 1 < rows ? depth.ptr<float>(r + 1) : nullptr;
        uint8_t* m = m_reliability.ptr<uint8_t>(r);
        int c = 0;
#if defined(__x86_64__)
        if (integrationHasEightLanes())
            c = reliabilityRowEightLanes(d, below, m, cols);
#endif
        for (; c < cols; ++c) {
            bool reliable = isValidDepth(d[c]);
            if (reliable && below && c + 1 < cols)
                reliable = !(std::abs(d[c] - below[c + 1]) > kEdgeRelativeJump * d[c]);
            m[c] = reliable ? 255 : 0;
        }
    }
    const cv::Mat element =
        cv::getStructuringElement(cv::MORPH_RECT, cv::Size(kEdgeErosionSize, kEdgeErosionSize));
    cv::erode(m_reliability, m_reliability, element);

    m_rays.resize(size_t(rows) * size_t(cols));
    m_weights.resize(size_t(rows) * size_t(cols));
    const float fx = float(camera.fx), fy = float(camera.fy);
    const float cx = float(camera.cx), cy = float(camera.cy);
    const float invalid = -std::numeric_limits<float>::infinity();
    parallelForEach(m_threadPool.get(), 0, rows, [&](int r) {
        const float* d = depth.ptr<float>(r);
        const uint8_t* m = m_reliability.ptr<uint8_t>(r);
        float* rays = m_rays.data() + size_t(r) * size_t(cols);
        float* weights = m_weights.data() + size_t(r) * size_t(cols);
        const float yn = (cy - float(r)) / fy;
        int c = 0;
#if defined(__x86_64__)
        if (integrationHasEightLanes())
            c = samplesRowEightLanes(d, m, yn, fx, cx, m_weightScale, rays, weights, cols);
#endif
        for (; c < cols; ++c) {
            if (!isValidDepth(d[c])) {
                rays[c] = invalid;
                weights[c] = 0.0f;
                continue;
            }
            const float xn = (float(c) - cx) / fx;
            const float lambda = std::sqrt(xn * xn + yn * yn + 1.0f);
            int w = 1;
            if (m[c] != 0) {
                w = int(kWeightDepth / d[c] * m_weightScale);
                if (w <= 1)
                    w = 1;
            }
            rays[c] = lambda * d[c];
            weights[c] = float(w);
        }
    });
}

void CpuTsdfVolume::integrate(const cv::Mat& depth, const DepthRegion& region,
                              const VolumeCamera& camera)
{
    ntk_assert(depth.type() == CV_32FC1, "Depth must be single-channel float metres.");
    ntk_assert(!m_voxels.empty(), "Volume has no resolution.");
    refreshBricks();
    computeViewFrustum(region, camera);
    prepareSamples(depth, camera);
    int kBegin = 0, kEnd = 0;
    sliceRange(kBegin, kEnd);
    if (kBegin >= kEnd)
        return;
    const int width = depth.cols, height = depth.rows;
    // A work item is a few neighbouring slices, walked band of rows by band of rows across them:
    // the rows of neighbouring slices project onto nearly the same pixels, so their samples are
    // still cached when the next slice reads them (a whole slice reads those of the whole image).
    const int items = (kEnd - kBegin + kSlicesPerItem - 1) / kSlicesPerItem;
    parallelForEach(m_threadPool.get(), 0, items, [&](int item) {
        const int first = kBegin + item * kSlicesPerItem;
        const int last = std::min(kEnd, first + kSlicesPerItem);
        int rows[kSlicesPerItem][2];
        int jMin = std::numeric_limits<int>::max(), jMax = std::numeric_limits<int>::min();
        for (int k = first; k < last; ++k) {
            int* range = rows[k - first];
            rowRange(k, range[0], range[1]);
            if (range[0] >= range[1])
                continue;
            jMin = std::min(jMin, range[0]);
            jMax = std::max(jMax, range[1]);
        }
        for (int band = jMin; band < jMax; band += kRowsPerBand) {
            for (int k = first; k < last; ++k) {
                const int begin = std::max(band, rows[k - first][0]);
                const int end = std::min(band + kRowsPerBand, rows[k - first][1]);
                if (begin < end)
                    integrateSliceRows(k, begin, end, camera, width, height);
            }
        }
    });
    updateBrickSummary();
}

void CpuTsdfVolume::integrate(const ntk::RGBDImage& frame, const DepthRegion& region,
                              const ntk::Pose3D& cameraToVolume, const ntk::Pose3D& volumeToCamera)
{
    integrate(frame.depth(), region, VolumeCamera::fromPoses(cameraToVolume, volumeToCamera));
}

// TSDF update of the voxels of rows [jBegin, jEnd) of slice k, rows within the slice's range.
// For a voxel centre v seen at pixel (r, u) with depth d:
//   sdf = λ(r, u)·d − |o − v|, λ = |((u − cx)/fx, (cy − r)/fy, 1)|, o the camera centre,
// skipped when sdf < −truncation; t = min(1, sdf / truncation) is blended with the stored value
// by weight: tsdf' = (w·t + w0·t0) / (w + w0), weight' = min(w + w0, maxWeight).
void CpuTsdfVolume::integrateSliceRows(int k, int jBegin, int jEnd, const VolumeCamera& camera,
                                       int width, int height)
{
    const Eigen::Matrix4f P = camera.projection.cast<float>();
    const Eigen::Vector3f o = camera.centre().cast<float>();
    const float sx = m_voxelSizeX, sy = m_voxelSizeY;
    const float z = (k + 0.5f) * m_voxelSizeZ;
    const float trunc = m_truncationDistance;
    const float invTrunc = 1.0f / trunc;
    const float maxWeight = m_maxWeight;
    const float fWidth = float(width), fHeight = float(height);
    const float dqx = P(0, 0) * sx, dqy = P(1, 0) * sx, dqz = P(2, 0) * sx;
    const float* rays = m_rays.data();
    const float* weights = m_weights.data();
    const float dz = z - o.z();
    const bool eightLanes = integrationHasEightLanes();
    const bool fourLanes = integrationHasFourLanes();

    for (int j = jBegin; j < jEnd; ++j) {
        int iBegin = 0, iEnd = 0;
        voxelRange(j, k, iBegin, iEnd);
        if (iBegin >= iEnd)
            continue;
        const float y = (j + 0.5f) * sy;
        const float x0 = (iBegin + 0.5f) * sx;
        const float qx0 = P(0, 0) * x0 + P(0, 1) * y + P(0, 2) * z + P(0, 3);
        const float qy0 = P(1, 0) * x0 + P(1, 1) * y + P(1, 2) * z + P(1, 3);
        const float qz0 = P(2, 0) * x0 + P(2, 1) * y + P(2, 2) * z + P(2, 3);
        const float dy = y - o.y();
        const float yz2 = dy * dy + dz * dz;
        TsdfVoxel* row = m_voxels.data() + voxelIndex(0, j, k);

        // One voxel; the four-wide loop below computes exactly the same operations.
        auto updateVoxel = [&](int i) {
            const float n = float(i - iBegin);
            const float qz = qz0 + n * dqz;
            if (!(qz > 0.0f))
                return;
            const float inv = 1.0f / qz;
            const float fu = (qx0 + n * dqx) * inv + 0.5f;
            const float fr = (qy0 + n * dqy) * inv + 0.5f;
            // int() truncates toward zero: (-1, 0) still lands on pixel 0.
            if (!(fu > -1.0f && fu < fWidth && fr > -1.0f && fr < fHeight))
                return;
            const size_t pixel = size_t(int(fr)) * size_t(width) + size_t(int(fu));
            const float dx = (float(i) + 0.5f) * sx - o.x();
            const float sdf = rays[pixel] - std::sqrt(dx * dx + yz2);
            if (sdf < -trunc)
                return;
            TsdfVoxel& voxel = row[i];
            const float w = weights[pixel];
            const float w0 = voxel.weight > 0 ? float(voxel.weight) : 0.0f;
            const float t = std::min(1.0f, sdf * invTrunc);
            if (t >= 1.0f && voxel.tsdf == kTsdfScale) {
                // Free space seen again: the blend of 1 with 1 stays 1, only the weight grows.
                voxel.weight = int16_t(std::min(w + w0, maxWeight));
                return;
            }
            const float t0 = float(voxel.tsdf) / float(kTsdfScale);
            float value = (w * t + w0 * t0) / (w + w0) * float(kTsdfScale);
            value = std::max(-float(kTsdfScale), std::min(float(kTsdfScale), value));
            const bool wasNegative = voxel.tsdf < 0;
            voxel.tsdf = int16_t(value);
            voxel.weight = int16_t(std::min(w + w0, maxWeight));
            if ((voxel.tsdf < 0) != wasNegative)
                countNegative(i, j, k, wasNegative ? -1 : 1);
        };

        int i = iBegin;
#if defined(__x86_64__)
        if (eightLanes) {
            const VoxelRowPass pass{qx0, qy0, qz0, dqx, dqy, dqz, fWidth, fHeight, width,
                                    rays, weights, sx, o.x(), yz2,
                                    trunc, invTrunc, maxWeight, iBegin, row, m_resX};
            i = integrateRowEightLanes(pass, i, iEnd, [&](int voxel, int delta) {
                countNegative(voxel, j, k, delta);
            });
        }
#endif
#if defined(__SSE2__)
        const __m128 lanes = _mm_setr_ps(0.0f, 1.0f, 2.0f, 3.0f);
        const __m128 one = _mm_set1_ps(1.0f), half = _mm_set1_ps(0.5f);
        const __m128 scale = _mm_set1_ps(float(kTsdfScale));
        for (; fourLanes && i + 4 <= iEnd; i += 4) {
            const __m128 n = _mm_add_ps(_mm_set1_ps(float(i - iBegin)), lanes);
            const __m128 qz = _mm_add_ps(_mm_set1_ps(qz0), _mm_mul_ps(n, _mm_set1_ps(dqz)));
            const __m128 inv = _mm_div_ps(one, qz);
            const __m128 fu = _mm_add_ps(
                _mm_mul_ps(_mm_add_ps(_mm_set1_ps(qx0), _mm_mul_ps(n, _mm_set1_ps(dqx))), inv), half);
            const __m128 fr = _mm_add_ps(
                _mm_mul_ps(_mm_add_ps(_mm_set1_ps(qy0), _mm_mul_ps(n, _mm_set1_ps(dqy))), inv), half);
            const __m128 minusOne = _mm_set1_ps(-1.0f);
            const __m128 seen = _mm_and_ps(
                _mm_and_ps(_mm_cmpgt_ps(qz, _mm_setzero_ps()),
                           _mm_and_ps(_mm_cmpgt_ps(fu, minusOne), _mm_cmplt_ps(fu, _mm_set1_ps(fWidth)))),
                _mm_and_ps(_mm_cmpgt_ps(fr, minusOne), _mm_cmplt_ps(fr, _mm_set1_ps(fHeight))));
            const int seenBits = _mm_movemask_ps(seen);
            if (seenBits == 0)
                continue;
            alignas(16) int32_t cols[4], rows[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(cols), _mm_cvttps_epi32(fu));
            _mm_store_si128(reinterpret_cast<__m128i*>(rows), _mm_cvttps_epi32(fr));
            alignas(16) float laneRays[4], laneWeights[4];
            size_t pixels[4] = {0, 0, 0, 0};
            for (int l = 0; l < 4; ++l) {
                if (seenBits & (1 << l)) {
                    pixels[l] = size_t(rows[l]) * size_t(width) + size_t(cols[l]);
                    laneRays[l] = rays[pixels[l]];
                } else {
                    laneRays[l] = -std::numeric_limits<float>::infinity();
                }
            }
            const __m128 dx = _mm_sub_ps(
                _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(i),
                                                                    _mm_setr_epi32(0, 1, 2, 3))),
                                      half),
                           _mm_set1_ps(sx)),
                _mm_set1_ps(o.x()));
            const __m128 sdf = _mm_sub_ps(
                _mm_load_ps(laneRays), _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_set1_ps(yz2))));
            const __m128 update = _mm_and_ps(seen, _mm_cmpge_ps(sdf, _mm_set1_ps(-trunc)));
            const int updateBits = _mm_movemask_ps(update);
            if (updateBits == 0)
                continue;
            for (int l = 0; l < 4; ++l)
                laneWeights[l] = updateBits & (1 << l) ? weights[pixels[l]] : 0.0f;
            const __m128i stored = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
            const __m128i storedTsdf = _mm_srai_epi32(_mm_slli_epi32(stored, 16), 16);
            const __m128i storedWeight = _mm_srai_epi32(stored, 16);
            const __m128 w = _mm_load_ps(laneWeights);
            const __m128 w0 = _mm_max_ps(_mm_cvtepi32_ps(storedWeight), _mm_setzero_ps());
            const __m128 t = _mm_min_ps(_mm_mul_ps(sdf, _mm_set1_ps(invTrunc)), one);
            const __m128 t0 = _mm_div_ps(_mm_cvtepi32_ps(storedTsdf), scale);
            __m128 value = _mm_mul_ps(
                _mm_div_ps(_mm_add_ps(_mm_mul_ps(w, t), _mm_mul_ps(w0, t0)), _mm_add_ps(w, w0)),
                scale);
            value = _mm_max_ps(_mm_min_ps(value, scale), _mm_sub_ps(_mm_setzero_ps(), scale));
            const __m128i newTsdf = _mm_cvttps_epi32(value);
            const __m128i newWeight =
                _mm_cvttps_epi32(_mm_min_ps(_mm_add_ps(w, w0), _mm_set1_ps(maxWeight)));
            const __m128i packed = _mm_or_si128(_mm_and_si128(newTsdf, _mm_set1_epi32(0xFFFF)),
                                                _mm_slli_epi32(newWeight, 16));
            const __m128i keep = _mm_castps_si128(update);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i),
                             _mm_or_si128(_mm_and_si128(keep, packed),
                                          _mm_andnot_si128(keep, stored)));
            const int wasNegative =
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(storedTsdf, _mm_setzero_si128())));
            const int isNegative =
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(newTsdf, _mm_setzero_si128())));
            const int changed = _mm_movemask_ps(update) & (wasNegative ^ isNegative);
            for (int l = 0; changed != 0 && l < 4; ++l) {
                if (changed & (1 << l))
                    countNegative(i + l, j, k, (isNegative >> l) & 1 ? 1 : -1);
            }
        }
#endif
        for (; i < iEnd; ++i)
            updateVoxel(i);
    }
}

void CpuTsdfVolume::centralDifferences(float x, float y, float z, float out[3]) const
{
#if defined(__SSE2__)
    alignas(16) int g4[4];
    alignas(16) float f4[4];
    if (cellAround(x, y, z, 2, g4, f4)) {
        centralDifferencesInside(g4, f4, out);
        return;
    }
#endif
    const float p[3] = {x, y, z};
    const float size[3] = {m_voxelSizeX, m_voxelSizeY, m_voxelSizeZ};
    const int res[3] = {m_resX, m_resY, m_resZ};
    float q[3], f[3];
    int g[3];
    bool inner[3], wide[3];
    for (int a = 0; a < 3; ++a) {
        q[a] = p[a] * m_invVoxelSize[size_t(a)];
        // The unshifted sample needs q in [1, res - 1); the ones shifted by ±1 voxel along this
        // axis need q - 1 and q + 1 there, so q in [2, res - 2).
        inner[a] = q[a] >= 1.0f && q[a] < float(res[a] - 1);
        wide[a] = q[a] >= 2.0f && q[a] < float(res[a] - 2);
        g[a] = inner[a] ? int(q[a]) : 1;
        if ((float(g[a]) + 0.5f) * size[a] > p[a])
            --g[a];
        f[a] = q[a] - (float(g[a]) + 0.5f);
    }
    if (wide[0] && wide[1] && wide[2]) {
#if defined(__SSE2__)
        centralDifferencesInside(g, f, out);
#else
        // Away from the grid's faces: the six blends read 32 distinct voxels and share 4 of their
        // rows along x, so each voxel is read and each shared row blended once, in the same
        // operations as blend() does them.
        const TsdfVoxel* v = m_voxels.data() + voxelIndex(g[0], g[1], g[2]);
        const std::ptrdiff_t dy = m_resX, dz = std::ptrdiff_t(m_resX) * m_resY;
        // Row at x offset ox (-1, 0 or 1) of (y, z) offsets (oy, oz), blended along x.
        const auto row = [&](int ox, int oy, int oz) {
            const TsdfVoxel* r = v + ox + oy * dy + oz * dz;
            return float(r[0].tsdf) + (float(r[1].tsdf) - float(r[0].tsdf)) * f[0];
        };
        const auto blendRows = [&](float c00, float c10, float c01, float c11) {
            const float c0 = c00 + (c10 - c00) * f[1];
            const float c1 = c01 + (c11 - c01) * f[1];
            return (c0 + (c1 - c0) * f[2]) * (1.0f / float(kTsdfScale));
        };
        const float r00 = row(0, 0, 0), r10 = row(0, 1, 0), r01 = row(0, 0, 1), r11 = row(0, 1, 1);
        out[0] = blendRows(row(1, 0, 0), row(1, 1, 0), row(1, 0, 1), row(1, 1, 1)) -
                 blendRows(row(-1, 0, 0), row(-1, 1, 0), row(-1, 0, 1), row(-1, 1, 1));
        out[1] = blendRows(r10, row(0, 2, 0), r11, row(0, 2, 1)) -
                 blendRows(row(0, -1, 0), r00, row(0, -1, 1), r01);
        out[2] = blendRows(r01, r11, row(0, 0, 2), row(0, 1, 2)) -
                 blendRows(row(0, 0, -1), row(0, 1, -1), r00, r10);
#endif
        return;
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    out[0] = wide[0] && inner[1] && inner[2]
                 ? blend(g[0] + 1, g[1], g[2], f) - blend(g[0] - 1, g[1], g[2], f)
                 : nan;
    out[1] = inner[0] && wide[1] && inner[2]
                 ? blend(g[0], g[1] + 1, g[2], f) - blend(g[0], g[1] - 1, g[2], f)
                 : nan;
    out[2] = inner[0] && inner[1] && wide[2]
                 ? blend(g[0], g[1], g[2] + 1, f) - blend(g[0], g[1], g[2] - 1, f)
                 : nan;
}


#if defined(__SSE2__)
namespace {

static_assert(sizeof(TsdfVoxel) == 4 && offsetof(TsdfVoxel, tsdf) == 0,
              "the lanes below read a voxel's value from the low half of its 32 bits");

// The values of four voxels held in the 32-bit lanes, as floats.
inline __m128 voxelValues(__m128i voxels)
{
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(voxels, 16), 16));
}

// Two voxels from `a` and two from `b`: a[0], a[1], b[0], b[1].
inline __m128 voxelPairs(const TsdfVoxel* a, const TsdfVoxel* b)
{
    return voxelValues(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b))));
}

// a + (b - a)·f lane by lane, in the operations the scalar blends use.
inline __m128 lerp(__m128 a, __m128 b, __m128 f)
{
    return _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), f));
}

} // namespace

// The three axes at once, in the operations the scalar samples use: true when every axis lies
// `margin` voxels or more inside the grid (false for NaN), with g the voxel whose centre lies at
// or below the point and f the fraction of a voxel beyond that centre (the fourth lanes unused).
// Inlined into the samplers, which run several times for every pixel of a raycast.
__attribute__((always_inline)) inline bool CpuTsdfVolume::cellAround(float x, float y, float z,
                                                                   int margin, int g[4],
                                                                   float f[4]) const
{
    const __m128 p = _mm_setr_ps(x, y, z, 0.0f);
    const __m128 q = _mm_mul_ps(p, _mm_setr_ps(m_invVoxelSize[0], m_invVoxelSize[1],
                                               m_invVoxelSize[2], 0.0f));
    const __m128 upper = _mm_setr_ps(float(m_resX - margin), float(m_resY - margin),
                                     float(m_resZ - margin), 0.0f);
    const __m128 inside = _mm_and_ps(_mm_cmpge_ps(q, _mm_set1_ps(float(margin))), _mm_cmplt_ps(q, upper));
    if ((_mm_movemask_ps(inside) & 0x7) != 0x7)
        return false;
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 size = _mm_setr_ps(m_voxelSizeX, m_voxelSizeY, m_voxelSizeZ, 0.0f);
    __m128i cell = _mm_cvttps_epi32(q);
    const __m128 beyond = _mm_cmpgt_ps(_mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(cell), half), size), p);
    cell = _mm_add_epi32(cell, _mm_castps_si128(beyond)); // -1 where the centre lies beyond p
    _mm_store_si128(reinterpret_cast<__m128i*>(g), cell);
    _mm_store_ps(f, _mm_sub_ps(q, _mm_add_ps(_mm_cvtepi32_ps(cell), half)));
    return true;
}

// The six blends of central differences away from the grid's faces, four lanes at a time, with
// the same operations in the same order as blend() does them one by one.
void CpuTsdfVolume::centralDifferencesInside(const int g[3], const float f[3], float out[3]) const
{
    const TsdfVoxel* v = m_voxels.data() + voxelIndex(g[0], g[1], g[2]);
    const std::ptrdiff_t dy = m_resX, dz = std::ptrdiff_t(m_resX) * m_resY;
    const __m128 fx = _mm_set1_ps(f[0]);
    // Rows of (y, z) offsets (0, 0), (1, 0), (0, 1), (1, 1): voxels x - 1 to x + 2 in one load,
    // blended along x into the rows at x offsets -1, 0 and 1 (lanes 0 to 2).
    alignas(16) float core[4][4];
    const std::ptrdiff_t coreOffsets[4] = {0, dy, dz, dy + dz};
    for (int c = 0; c < 4; ++c) {
        const __m128 values =
            voxelValues(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + coreOffsets[c] - 1)));
        const __m128 next = _mm_shuffle_ps(values, values, _MM_SHUFFLE(3, 3, 2, 1));
        _mm_store_ps(core[c], lerp(values, next, fx));
    }
    // The rows at x offset 0 that only one difference reads: (y, z) offsets (2, 0), (2, 1),
    // (-1, 0), (-1, 1), (0, 2), (1, 2), (0, -1), (1, -1).
    alignas(16) float edge[8];
    for (int half = 0; half < 2; ++half) {
        const std::ptrdiff_t offsets[2][4] = {{2 * dy, 2 * dy + dz, -dy, dz - dy},
                                              {2 * dz, dy + 2 * dz, -dz, dy - dz}};
        const std::ptrdiff_t* o = offsets[half];
        const __m128 first = voxelPairs(v + o[0], v + o[1]);
        const __m128 second = voxelPairs(v + o[2], v + o[3]);
        const __m128 a = _mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 b = _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_store_ps(edge + 4 * half, lerp(a, b, fx));
    }
    const float r00 = core[0][1], r10 = core[1][1], r01 = core[2][1], r11 = core[3][1];
    const __m128 fy = _mm_set1_ps(f[1]), fz = _mm_set1_ps(f[2]);
    const __m128 scale = _mm_set1_ps(1.0f / float(kTsdfScale));
    const auto blendLanes = [&](__m128 c00, __m128 c10, __m128 c01, __m128 c11) {
        return _mm_mul_ps(lerp(lerp(c00, c10, fy), lerp(c01, c11, fy), fz), scale);
    };
    // Lanes: +x, -x, +y, -y.
    alignas(16) float xy[4];
    _mm_store_ps(xy, blendLanes(_mm_setr_ps(core[0][2], core[0][0], r10, edge[2]),
                                _mm_setr_ps(core[1][2], core[1][0], edge[0], r00),
                                _mm_setr_ps(core[2][2], core[2][0], r11, edge[3]),
                                _mm_setr_ps(core[3][2], core[3][0], edge[1], r01)));
    // Lanes: +z, -z.
    alignas(16) float zs[4];
    _mm_store_ps(zs, blendLanes(_mm_setr_ps(r01, edge[6], 0.0f, 0.0f),
                                _mm_setr_ps(r11, edge[7], 0.0f, 0.0f),
                                _mm_setr_ps(edge[4], r00, 0.0f, 0.0f),
                                _mm_setr_ps(edge[5], r10, 0.0f, 0.0f)));
    out[0] = xy[0] - xy[1];
    out[1] = xy[2] - xy[3];
    out[2] = zs[0] - zs[1];
}
#endif

// Trilinear blend of the eight voxels around p whose centres bracket it: g is the voxel whose
// centre lies at or below p on each axis and f the fraction of a voxel beyond that centre.
float CpuTsdfVolume::interpolate(float x, float y, float z) const
{
#if defined(__SSE2__)
    alignas(16) int gs[4];
    alignas(16) float fs[4];
    if (!cellAround(x, y, z, 1, gs, fs))
        return std::numeric_limits<float>::quiet_NaN();
    const __m128 f = _mm_load_ps(fs);
    const TsdfVoxel* v = m_voxels.data() + voxelIndex(gs[0], gs[1], gs[2]);
    const std::ptrdiff_t dy = m_resX, dz = std::ptrdiff_t(m_resX) * m_resY;
    // Rows (y, z) = (0, 0), (1, 0), (0, 1), (1, 1) blended along x in the four lanes, then along
    // y and z as blend() does.
    const __m128 first = voxelPairs(v, v + dy);
    const __m128 second = voxelPairs(v + dz, v + dy + dz);
    const __m128 rows = lerp(_mm_shuffle_ps(first, second, _MM_SHUFFLE(2, 0, 2, 0)),
                             _mm_shuffle_ps(first, second, _MM_SHUFFLE(3, 1, 3, 1)),
                             _mm_shuffle_ps(f, f, _MM_SHUFFLE(0, 0, 0, 0)));
    // Lanes 0 and 1: c0 = c00 + (c10 - c00)·fy and c1 = c01 + (c11 - c01)·fy.
    const __m128 lower = _mm_shuffle_ps(rows, rows, _MM_SHUFFLE(2, 2, 2, 0));
    const __m128 higher = _mm_shuffle_ps(rows, rows, _MM_SHUFFLE(3, 3, 3, 1));
    alignas(16) float c[4];
    _mm_store_ps(c, lerp(lower, higher, _mm_shuffle_ps(f, f, _MM_SHUFFLE(1, 1, 1, 1))));
    return (c[0] + (c[1] - c[0]) * fs[2]) * (1.0f / float(kTsdfScale));
#else
    const float p[3] = {x, y, z};
    const float size[3] = {m_voxelSizeX, m_voxelSizeY, m_voxelSizeZ};
    const int res[3] = {m_resX, m_resY, m_resZ};
    int g[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        const float q = p[a] * m_invVoxelSize[size_t(a)];
        // int(q) must lie in [1, res - 2]; NaN fails too.
        if (!(q >= 1.0f && q < float(res[a] - 1)))
            return std::numeric_limits<float>::quiet_NaN();
        g[a] = int(q);
        if ((float(g[a]) + 0.5f) * size[a] > p[a])
            --g[a];
        f[a] = q - (float(g[a]) + 0.5f);
    }
    return blend(g[0], g[1], g[2], f);
#endif
}

} // namespace marv
