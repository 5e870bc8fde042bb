#include "cpu_raycaster.h"
#include "lane_width.h"

#include <marv/reconstruct/parallel_work.h>
#include <marv/reconstruct/sensor_description.h>

#include <ntk/geometry/pose_3d.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace marv {

namespace {

// Ray step in truncation distances.
constexpr float kStepInTruncations = 0.8f;
// Rays start no closer than this fraction of the region's near depth.
constexpr float kStartDepthFactor = 0.8f;
// Direction components this small are replaced by kTinyDirection so the slab test never divides
// by zero.
constexpr float kDirectionEpsilon = 1.1920929e-7f;
constexpr float kTinyDirection = 1e-15f;
// Crossings closer than this many voxels to the grid's faces are not trusted.
constexpr int kBorderVoxels = 2;
// Shading: ambient, diffuse and specular parts, specular exponent.
constexpr float kAmbient = 0.3f, kDiffuse = 0.5f, kSpecular = 0.2f;
constexpr int kSpecularPower = 20;

// x^kSpecularPower by squaring (x^20 = ((x^2)^2 · x)^2)^2): a pow call per pixel costs more than
// the rest of the shading.
float specularPower(float x)
{
    static_assert(kSpecularPower == 20, "the squaring below is written for a power of 20");
    const float x2 = x * x;
    const float x5 = x2 * x2 * x;
    const float x10 = x5 * x5;
    return x10 * x10;
}
// After a run of bricks without a negative value was skipped, or found too short to skip, the
// samples marched one by one before looking for such a run again: a skip stops one sample
// short of the run's end and a run too short ends within three samples, so looking again within
// two samples finds nothing worth skipping and only costs a walk.
constexpr int kPlainSamplesAfterRun = 2;
// Side of the square pixel tiles the raycast hands to the workers.
constexpr int kTileSize = 16;

void prepareImage(cv::Mat& image, int rows, int cols, int type)
{
    if (image.rows != rows || image.cols != cols || image.type() != type)
        image.create(rows, cols, type);
}

// The value a march keeps for a sample it did not read because its brick holds no negative value:
// above every voxel value, so it counts as positive until it is read.
constexpr int kUnknownNonNegative = 1 << 16;

std::atomic<int> g_raycastLanes{int(CpuRaycaster::Lanes::Widest)};

// Rays marched at once: 8 (AVX2, where the processor has it), 4 (SSE2) or 1.
int raycastLaneWidth()
{
    return laneWidth(CpuRaycaster::Lanes(g_raycastLanes.load(std::memory_order_relaxed)));
}

// What the lanes of a march read: the grid, its brick summary and the ray constants.
struct LaneMarch
{
    float origin[3];
    float extent[3];
    float invVoxelSize[3];
    int res[3];
    float step;
    float startTime;
    float marchLimit;
    const TsdfVoxel* voxels;
    int strideY, strideZ;         // voxel index = i + strideY·j + strideZ·k
    const uint8_t* brickFlags;    // followed by three readable bytes
    int brickStrideY, brickStrideZ;
    float voxelSize[3];
};

// The surface points of a group of rays and the field's central differences there, one lane per
// ray: `surface` has a bit per ray that found one, `nearFaces` per such ray whose differences
// were not taken.
struct LaneHits
{
    alignas(32) float x[8];
    alignas(32) float y[8];
    alignas(32) float z[8];
    alignas(32) float gx[8];
    alignas(32) float gy[8];
    alignas(32) float gz[8];
    int surface = 0;
    int nearFaces = 0;
};

#if defined(__x86_64__)
namespace raycast_eight_lanes {
// Everything up to the end of this namespace is compiled for AVX2; it runs only where the
// processor has it (raycastLaneWidth).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

// Eight 32-bit lanes of AVX2. Masks are all-ones or all-zeros float lanes. maxOf and minOf are
// std::max and std::min lane by lane (the first operand kept on ties and NaN).
struct Lanes
{
    static constexpr int kCount = 8;
    using F = __m256;
    using I = __m256i;
    static F set(float v) { return _mm256_set1_ps(v); }
    static I seti(int v) { return _mm256_set1_epi32(v); }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    static F maxOf(F a, F b) { return _mm256_max_ps(b, a); }
    static F minOf(F a, F b) { return _mm256_min_ps(b, a); }
    static F greater(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static F less(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static F notLess(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GE_OQ); }
    static F none() { return _mm256_setzero_ps(); }
    static F all() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
    static F both(F a, F b) { return _mm256_and_ps(a, b); }
    static F either(F a, F b) { return _mm256_or_ps(a, b); }
    static F unless(F a, F b) { return _mm256_andnot_ps(b, a); }
    static F select(F m, F a, F b) { return _mm256_blendv_ps(b, a, m); }
    static I selecti(F m, I a, I b)
    {
        return _mm256_castps_si256(
            _mm256_blendv_ps(_mm256_castsi256_ps(b), _mm256_castsi256_ps(a), m));
    }
    static bool any(F m) { return _mm256_movemask_ps(m) != 0; }
    static int bits(F m) { return _mm256_movemask_ps(m); }
    static F firstLanes(int count)
    {
        return _mm256_castsi256_ps(
            _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
    static F firstBits(int bits)
    {
        const I lane = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
        return _mm256_castsi256_ps(
            _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(bits), lane), lane));
    }
    static I truncate(F v) { return _mm256_cvttps_epi32(v); }
    static F toFloat(I v) { return _mm256_cvtepi32_ps(v); }
    static I asInt(F m) { return _mm256_castps_si256(m); }
    static I addi(I a, I b) { return _mm256_add_epi32(a, b); }
    static I shiftRight(I v, int bits) { return _mm256_srai_epi32(v, bits); }
    static I voxelIndex(const I cell[3], int strideY, int strideZ)
    {
        return _mm256_add_epi32(
            cell[0], _mm256_add_epi32(_mm256_mullo_epi32(cell[1], _mm256_set1_epi32(strideY)),
                                      _mm256_mullo_epi32(cell[2], _mm256_set1_epi32(strideZ))));
    }
    static F nonZero(I v)
    {
        return _mm256_castsi256_ps(_mm256_xor_si256(
            _mm256_cmpeq_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(-1)));
    }
    static F negative(I v) { return _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_setzero_si256(), v)); }
    static F positive(I v) { return _mm256_castsi256_ps(_mm256_cmpgt_epi32(v, _mm256_setzero_si256())); }
    // The 32-bit voxels at the indices of the masked lanes (0 in the others, which read nothing).
    static I gatherWords(const TsdfVoxel* voxels, I index, F mask)
    {
        return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(),
                                           reinterpret_cast<const int*>(voxels), index,
                                           _mm256_castps_si256(mask), 4);
    }
    static I gatherBytes(const uint8_t* bytes, I index, F mask)
    {
        const I words = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(),
                                                    reinterpret_cast<const int*>(bytes), index,
                                                    _mm256_castps_si256(mask), 1);
        return _mm256_and_si256(words, _mm256_set1_epi32(0xff));
    }
    // The signed 16-bit values in the low halves of voxel words.
    static I values(I words) { return _mm256_srai_epi32(_mm256_slli_epi32(words, 16), 16); }
    static void storeIndices(int32_t* at, I index)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), index);
    }
    // The voxels at[l] + offset + j of every lane l in words[j], j = 0 to 3: four neighbours along
    // x read in one load per lane and transposed.
    static void quads(const TsdfVoxel* voxels, const int32_t* at, int offset, I words[4])
    {
        __m128i r[8];
        for (int l = 0; l < 8; ++l)
            r[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(voxels + at[l] + offset));
        const I a0 = _mm256_set_m128i(r[4], r[0]), a1 = _mm256_set_m128i(r[5], r[1]);
        const I a2 = _mm256_set_m128i(r[6], r[2]), a3 = _mm256_set_m128i(r[7], r[3]);
        const I t0 = _mm256_unpacklo_epi32(a0, a1), t1 = _mm256_unpacklo_epi32(a2, a3);
        const I t2 = _mm256_unpackhi_epi32(a0, a1), t3 = _mm256_unpackhi_epi32(a2, a3);
        words[0] = _mm256_unpacklo_epi64(t0, t1);
        words[1] = _mm256_unpackhi_epi64(t0, t1);
        words[2] = _mm256_unpacklo_epi64(t2, t3);
        words[3] = _mm256_unpackhi_epi64(t2, t3);
    }
    // The same for two neighbours.
    static void pairs(const TsdfVoxel* voxels, const int32_t* at, int offset, I words[2])
    {
        __m128i r[8];
        for (int l = 0; l < 8; ++l)
            r[l] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(voxels + at[l] + offset));
        const I t0 = _mm256_unpacklo_epi32(_mm256_set_m128i(r[4], r[0]), _mm256_set_m128i(r[5], r[1]));
        const I t1 = _mm256_unpacklo_epi32(_mm256_set_m128i(r[6], r[2]), _mm256_set_m128i(r[7], r[3]));
        words[0] = _mm256_unpacklo_epi64(t0, t1);
        words[1] = _mm256_unpackhi_epi64(t0, t1);
    }
};

#include "cpu_raycaster_lanes.inc"

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
} // namespace raycast_eight_lanes
#endif

#if defined(__SSE2__)
namespace raycast_four_lanes {

// Four 32-bit lanes of SSE2, with the operations of the eight-lane set; the gathers read lane by
// lane.
struct Lanes
{
    static constexpr int kCount = 4;
    using F = __m128;
    using I = __m128i;
    static F set(float v) { return _mm_set1_ps(v); }
    static I seti(int v) { return _mm_set1_epi32(v); }
    static F load(const float* p) { return _mm_loadu_ps(p); }
    static void store(float* p, F v) { _mm_storeu_ps(p, v); }
    static F add(F a, F b) { return _mm_add_ps(a, b); }
    static F sub(F a, F b) { return _mm_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm_mul_ps(a, b); }
    static F div(F a, F b) { return _mm_div_ps(a, b); }
    static F maxOf(F a, F b) { return _mm_max_ps(b, a); }
    static F minOf(F a, F b) { return _mm_min_ps(b, a); }
    static F greater(F a, F b) { return _mm_cmpgt_ps(a, b); }
    static F less(F a, F b) { return _mm_cmplt_ps(a, b); }
    static F notLess(F a, F b) { return _mm_cmpge_ps(a, b); }
    static F none() { return _mm_setzero_ps(); }
    static F all() { return _mm_castsi128_ps(_mm_set1_epi32(-1)); }
    static F both(F a, F b) { return _mm_and_ps(a, b); }
    static F either(F a, F b) { return _mm_or_ps(a, b); }
    static F unless(F a, F b) { return _mm_andnot_ps(b, a); }
    static F select(F m, F a, F b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    static I selecti(F m, I a, I b)
    {
        const I mi = _mm_castps_si128(m);
        return _mm_or_si128(_mm_and_si128(mi, a), _mm_andnot_si128(mi, b));
    }
    static bool any(F m) { return _mm_movemask_ps(m) != 0; }
    static int bits(F m) { return _mm_movemask_ps(m); }
    static F firstLanes(int count)
    {
        return _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(count), _mm_setr_epi32(0, 1, 2, 3)));
    }
    static F firstBits(int bits)
    {
        const I lane = _mm_setr_epi32(1, 2, 4, 8);
        return _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(bits), lane), lane));
    }
    static I truncate(F v) { return _mm_cvttps_epi32(v); }
    static F toFloat(I v) { return _mm_cvtepi32_ps(v); }
    static I asInt(F m) { return _mm_castps_si128(m); }
    static I addi(I a, I b) { return _mm_add_epi32(a, b); }
    static I shiftRight(I v, int bits) { return _mm_srai_epi32(v, bits); }
    // The low 32 bits of the lane products (SSE2 multiplies the even and the odd lanes apart).
    static I multiply(I a, int b)
    {
        const I factor = _mm_set1_epi32(b);
        const I even = _mm_mul_epu32(a, factor);
        const I odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), factor);
        return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                                  _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
    }
    static I voxelIndex(const I cell[3], int strideY, int strideZ)
    {
        return _mm_add_epi32(cell[0],
                             _mm_add_epi32(multiply(cell[1], strideY), multiply(cell[2], strideZ)));
    }
    static F nonZero(I v)
    {
        return _mm_castsi128_ps(
            _mm_xor_si128(_mm_cmpeq_epi32(v, _mm_setzero_si128()), _mm_set1_epi32(-1)));
    }
    static F negative(I v) { return _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_setzero_si128(), v)); }
    static F positive(I v) { return _mm_castsi128_ps(_mm_cmpgt_epi32(v, _mm_setzero_si128())); }
    static I gatherWords(const TsdfVoxel* voxels, I index, F mask)
    {
        alignas(16) int32_t at[4], words[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
        const int lanes = _mm_movemask_ps(mask);
        for (int l = 0; l < 4; ++l) {
            words[l] = 0;
            if (lanes & (1 << l))
                std::memcpy(&words[l], &voxels[at[l]], sizeof(int32_t));
        }
        return _mm_load_si128(reinterpret_cast<const __m128i*>(words));
    }
    static I gatherBytes(const uint8_t* bytes, I index, F mask)
    {
        alignas(16) int32_t at[4], values[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), index);
        const int lanes = _mm_movemask_ps(mask);
        for (int l = 0; l < 4; ++l)
            values[l] = lanes & (1 << l) ? bytes[at[l]] : 0;
        return _mm_load_si128(reinterpret_cast<const __m128i*>(values));
    }
    static I values(I words) { return _mm_srai_epi32(_mm_slli_epi32(words, 16), 16); }
    static void storeIndices(int32_t* at, I index)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), index);
    }
    static void quads(const TsdfVoxel* voxels, const int32_t* at, int offset, I words[4])
    {
        __m128i r[4];
        for (int l = 0; l < 4; ++l)
            r[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(voxels + at[l] + offset));
        const I t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpacklo_epi32(r[2], r[3]);
        const I t2 = _mm_unpackhi_epi32(r[0], r[1]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
        words[0] = _mm_unpacklo_epi64(t0, t1);
        words[1] = _mm_unpackhi_epi64(t0, t1);
        words[2] = _mm_unpacklo_epi64(t2, t3);
        words[3] = _mm_unpackhi_epi64(t2, t3);
    }
    static void pairs(const TsdfVoxel* voxels, const int32_t* at, int offset, I words[2])
    {
        __m128i r[4];
        for (int l = 0; l < 4; ++l)
            r[l] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(voxels + at[l] + offset));
        const I t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpacklo_epi32(r[2], r[3]);
        words[0] = _mm_unpacklo_epi64(t0, t1);
        words[1] = _mm_unpackhi_epi64(t0, t1);
    }
};

#include "cpu_raycaster_lanes.inc"

} // namespace raycast_four_lanes
#endif

// One ray: the marching and refinement of a surface crossing, and the outputs of its pixel.
struct RayContext
{
    const CpuTsdfVolume* volume;
    const TsdfVoxel* voxels;
    Eigen::Vector3f origin;
    Eigen::Vector3f extent;
    Eigen::Vector3f invVoxelSize;
    Eigen::Vector3f voxelSize;
    int res[3];
    float step;
    float invStep;
    float startTime;
    float marchLimit;

    int16_t valueAt(int i, int j, int k) const
    {
        return voxels[volume->voxelIndex(i, j, k)].tsdf;
    }

    // How many samples after the one at time `t` (in voxel (i, j, k), whose brick holds no
    // negative value) surely lie in the run of such bricks the ray crosses from there: the bricks
    // are walked in ray order (a 3-D digital differential analyser) up to the first one that may
    // hold a negative value or the edge of the grid; one sample is kept as a margin against
    // rounding. -1 when a skip would not pay.
    int samplesInsideFreeBricks(const Eigen::Vector3f& invDir, float t, int i, int j, int k) const
    {
        constexpr int shift = CpuTsdfVolume::kBrickShift;
        int cell[3] = {i >> shift, j >> shift, k >> shift};
        const int cells[3] = {volume->bricksX(), volume->bricksY(), volume->bricksZ()};
        int stepCell[3];
        float next[3], delta[3];
        for (int a = 0; a < 3; ++a) {
            const float side = float(1 << shift) * voxelSize[a];
            stepCell[a] = invDir[a] > 0 ? 1 : -1;
            const float bound = float(invDir[a] > 0 ? cell[a] + 1 : cell[a]) * side;
            next[a] = (bound - origin[a]) * invDir[a];
            delta[a] = side * std::abs(invDir[a]);
        }
        // The walk in linear brick indices, with the steps left before each axis leaves the grid.
        const uint8_t* flags = volume->brickFlags();
        const std::ptrdiff_t sizeX = cells[0], sizeXY = std::ptrdiff_t(cells[0]) * cells[1];
        const std::ptrdiff_t stride[3] = {stepCell[0], stepCell[1] * sizeX, stepCell[2] * sizeXY};
        int remaining[3];
        for (int a = 0; a < 3; ++a)
            remaining[a] = stepCell[a] > 0 ? cells[a] - 1 - cell[a] : cell[a];
        std::ptrdiff_t index = cell[0] + sizeX * cell[1] + sizeXY * cell[2];
        // The axis whose face comes first is chosen with selects rather than branches (it changes
        // from brick to brick in no pattern a predictor could learn); adding 0 leaves the other
        // axes' face times as they are.
        float n0 = next[0], n1 = next[1], n2 = next[2];
        int r0 = remaining[0], r1 = remaining[1], r2 = remaining[2];
        float exit = t;
        for (;;) {
            const bool second = !(n0 < n1);
            const float nearer = second ? n1 : n0;
            const bool third = !(nearer < n2);
            const int a = third ? 2 : (second ? 1 : 0);
            exit = third ? n2 : nearer;
            const int left = a == 0 ? r0 : (a == 1 ? r1 : r2);
            if (!(exit < marchLimit) || left == 0)
                break;
            r0 -= a == 0 ? 1 : 0;
            r1 -= a == 1 ? 1 : 0;
            r2 -= a == 2 ? 1 : 0;
            index += stride[a];
            if (flags[index] != 0)
                break;
            n0 += a == 0 ? delta[0] : 0.0f;
            n1 += a == 1 ? delta[1] : 0.0f;
            n2 += a == 2 ? delta[2] : 0.0f;
        }
        const float inside = (exit - t) * invStep;
        return inside >= 3.0f ? int(std::min(inside, 1e6f)) - 1 : -1;
    }

    int clampedIndex(float coordinate, int axis) const
    {
        const float q = coordinate * invVoxelSize[axis];
        return int(std::max(0.0f, std::min(float(res[axis] - 1), q)));
    }

    // Marches along `dir` to the first change from a positive to a negative voxel; true with `t`
    // the time of the last positive sample when there is one.
    bool marchToCrossing(const Eigen::Vector3f& dir, float& crossing) const
    {
        const Eigen::Vector3f invDir = dir.cwiseInverse();
        // Slab test against the grid box [0, extent].
        float tIn = -std::numeric_limits<float>::infinity();
        float tOut = std::numeric_limits<float>::infinity();
        for (int a = 0; a < 3; ++a) {
            const float near = dir[a] > 0 ? 0.0f : extent[a];
            const float far = dir[a] > 0 ? extent[a] : 0.0f;
            tIn = std::max(tIn, (near - origin[a]) / dir[a]);
            tOut = std::min(tOut, (far - origin[a]) / dir[a]);
        }
        tIn = std::max(tIn, 0.0f);
        if (!(tIn < tOut))
            return false;
        float t = std::max(tIn, startTime);
        if (!(t < marchLimit))
            return false;

        // The previous sample's value; kUnknownNonNegative after a skip, read only when needed.
        int previous;
        int steppedBrick = -1; // the last brick found not worth skipping
        int plainSamples = 0;  // samples left to march before looking for free bricks again
        {
            int idx[3];
            for (int a = 0; a < 3; ++a) {
                float q = (origin[a] + t * dir[a]) * invVoxelSize[a];
                q = std::max(0.0f, std::min(float(res[a] - 1), q));
                idx[a] = int(q);
            }
            // In a brick without a negative value the start is surely non-negative: its value is
            // read only if a negative sample follows (the same voxel, read the same way).
            previous = volume->brickMayHoldNegative(idx[0], idx[1], idx[2])
                           ? valueAt(idx[0], idx[1], idx[2])
                           : kUnknownNonNegative;
        }
#if defined(__SSE2__)
        // A sample's grid coordinates on the three axes at once, in the operations written out
        // below; the fourth lane stays 0, which passes the range test.
        const __m128 origin4 = _mm_setr_ps(origin.x(), origin.y(), origin.z(), 0.0f);
        const __m128 dir4 = _mm_setr_ps(dir.x(), dir.y(), dir.z(), 0.0f);
        const __m128 scale4 = _mm_setr_ps(invVoxelSize.x(), invVoxelSize.y(), invVoxelSize.z(), 0.0f);
        const __m128 below4 = _mm_set1_ps(-1.0f);
        const __m128 above4 = _mm_setr_ps(float(res[0]), float(res[1]), float(res[2]), 1.0f);
#endif
        for (;;) {
            const float tn = t + step;
#if defined(__SSE2__)
            const __m128 q = _mm_mul_ps(_mm_add_ps(origin4, _mm_mul_ps(_mm_set1_ps(tn), dir4)), scale4);
            if (_mm_movemask_ps(_mm_and_ps(_mm_cmpgt_ps(q, below4), _mm_cmplt_ps(q, above4))) != 0xf)
                return false;
            const __m128i cell = _mm_cvttps_epi32(q);
            const int ix = _mm_cvtsi128_si32(cell);
            const int iy = _mm_cvtsi128_si32(_mm_shuffle_epi32(cell, _MM_SHUFFLE(1, 1, 1, 1)));
            const int iz = _mm_cvtsi128_si32(_mm_shuffle_epi32(cell, _MM_SHUFFLE(2, 2, 2, 2)));
#else
            const float qx = (origin.x() + tn * dir.x()) * invVoxelSize.x();
            const float qy = (origin.y() + tn * dir.y()) * invVoxelSize.y();
            const float qz = (origin.z() + tn * dir.z()) * invVoxelSize.z();
            if (!(qx > -1.0f && qx < float(res[0]) && qy > -1.0f && qy < float(res[1]) &&
                  qz > -1.0f && qz < float(res[2])))
                return false;
            const int ix = int(qx), iy = int(qy), iz = int(qz);
#endif
            const int brick = ((ix >> CpuTsdfVolume::kBrickShift) << 20) |
                              ((iy >> CpuTsdfVolume::kBrickShift) << 10) |
                              (iz >> CpuTsdfVolume::kBrickShift);
            const bool lookAhead = plainSamples == 0;
            if (!lookAhead)
                --plainSamples;
            if (lookAhead && previous >= 0 && brick != steppedBrick) {
                // Where every value is >= 0, as the previous one was, no sample can end the
                // march: advance over the samples surely inside the bricks without a negative
                // value ahead, in the same steps as one by one.
                if (volume->brickMayHoldNegative(ix, iy, iz)) {
                    steppedBrick = brick; // no need to look again while in it
                } else {
                    const int skipped = samplesInsideFreeBricks(invDir, tn, ix, iy, iz);
                    // Either way the run of free bricks ends within the next samples: looking
                    // for one from them would find the same end.
                    plainSamples = kPlainSamplesAfterRun;
                    if (skipped >= 0) {
                        t = addRepeatedly(tn, step, skipped);
                        if (!(t < marchLimit))
                            return false;
                        previous = kUnknownNonNegative;
                        continue;
                    }
                    steppedBrick = brick;
                }
            }
            const int current = valueAt(ix, iy, iz);
            if (current < 0 && previous == kUnknownNonNegative) {
                previous = valueAt(clampedIndex(origin.x() + t * dir.x(), 0),
                                   clampedIndex(origin.y() + t * dir.y(), 1),
                                   clampedIndex(origin.z() + t * dir.z(), 2));
            }
            if (previous < 0 && current > 0)
                return false; // entered the surface from behind
            if (previous > 0 && current < 0)
                break;
            t = tn;
            previous = current;
            if (!(t < marchLimit))
                return false;
        }
        crossing = t;
        return true;
    }

    // The crossing after the sample at time `t` refined once by linear interpolation of the
    // trilinear samples at t and t + step; false when either is missing or the sample at t lies
    // near the grid's faces.
    bool refineCrossing(const Eigen::Vector3f& dir, float t, Eigen::Vector3f& surface) const
    {
        const Eigen::Vector3f p1 = origin + t * dir;
        const Eigen::Vector3f p2 = origin + (t + step) * dir;
        const float ft2 = volume->interpolate(p2.x(), p2.y(), p2.z());
        const float ft = volume->interpolate(p1.x(), p1.y(), p1.z());
        if (std::isnan(ft2) || std::isnan(ft))
            return false;
        const float tStar = t - step * ft / (ft2 - ft);
        surface = origin + tStar * dir;
        for (int a = 0; a < 3; ++a) {
            const float q = p1[a] * invVoxelSize[a];
            if (!(q >= float(kBorderVoxels) && q < float(res[a] - kBorderVoxels)))
                return false;
        }
        return true;
    }

    // The unnormalised normal at a surface point: central differences of the field.
    Eigen::Vector3f gradientAt(const Eigen::Vector3f& v) const
    {
        Eigen::Vector3f g;
        volume->centralDifferences(v.x(), v.y(), v.z(), g.data());
        return g;
    }
};

uint8_t shadeValue(const Eigen::Vector3f& origin, const Eigen::Vector3f& v,
                   const Eigen::Vector3f& n)
{
    if (std::isnan(v.x()) || std::isnan(n.x()))
        return 0;
    const Eigen::Vector3f l = (origin - v).normalized();
    const float h = n.dot(l);
    const Eigen::Vector3f reflected = (2.0f * h * n - l).normalized();
    const float specular = specularPower(std::max(0.0f, reflected.dot(l)));
    const float intensity =
        std::min(1.0f, kAmbient + kDiffuse * std::max(0.0f, h) + kSpecular * specular);
    return uint8_t(int(intensity * 255.0f));
}


// Asks for the cache lines of [begin, end) ahead of writing them.
template <typename T>
void prefetchForWriting(T* begin, T* end)
{
    constexpr uintptr_t kLine = 64;
    const uintptr_t last = reinterpret_cast<uintptr_t>(end) - 1;
    for (uintptr_t a = reinterpret_cast<uintptr_t>(begin) & ~(kLine - 1); a <= last; a += kLine)
        __builtin_prefetch(reinterpret_cast<const void*>(a), 1);
}

// The unit view directions of the rays of one tile row, one lane per pixel.
struct RowRays
{
    alignas(16) float x[kTileSize];
    alignas(16) float y[kTileSize];
    alignas(16) float z[kTileSize];
    int count = 0;
};

// Normalises the vectors in (x, y, z) lane by lane as Eigen's normalized() does for a 3-vector:
// the squared norm summed as x² + (y² + z²), the vector left as it is when that is not positive.
#if defined(__SSE2__)
inline void normaliseLanes(__m128& x, __m128& y, __m128& z)
{
    const __m128 squared = _mm_add_ps(_mm_mul_ps(x, x), _mm_add_ps(_mm_mul_ps(y, y), _mm_mul_ps(z, z)));
    const __m128 positive = _mm_cmpgt_ps(squared, _mm_setzero_ps());
    const __m128 norm = _mm_sqrt_ps(squared);
    x = _mm_or_ps(_mm_and_ps(positive, _mm_div_ps(x, norm)), _mm_andnot_ps(positive, x));
    y = _mm_or_ps(_mm_and_ps(positive, _mm_div_ps(y, norm)), _mm_andnot_ps(positive, y));
    z = _mm_or_ps(_mm_and_ps(positive, _mm_div_ps(z, norm)), _mm_andnot_ps(positive, z));
}
#endif

// The directions of the rays through columns first, first + 1, ... of the row at normalised
// height yn: normalise(M·((c − cx)/fx, yn, −1, 1) − (o, 1)), in the operations of the 4 × 4
// product Eigen evaluates for one pixel (the columns of M scaled and added in order).
void rowDirections(const Eigen::Matrix4f& m, const Eigen::Vector3f& origin, float cx, float fx,
                   float yn, int first, RowRays& rays)
{
    int i = 0;
#if defined(__SSE2__)
    const __m128 cx4 = _mm_set1_ps(cx), fx4 = _mm_set1_ps(fx);
    const __m128 yn4 = _mm_set1_ps(yn), minusOne = _mm_set1_ps(-1.0f), one = _mm_set1_ps(1.0f);
    for (; i + 4 <= rays.count; i += 4) {
        const float c = float(first + i);
        const __m128 columns = _mm_setr_ps(c, c + 1.0f, c + 2.0f, c + 3.0f);
        const __m128 xn = _mm_div_ps(_mm_sub_ps(columns, cx4), fx4);
        __m128 axis[3];
        for (int a = 0; a < 3; ++a) {
            __m128 p = _mm_mul_ps(_mm_set1_ps(m(a, 0)), xn);
            p = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(m(a, 1)), yn4), p);
            p = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(m(a, 2)), minusOne), p);
            p = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(m(a, 3)), one), p);
            axis[a] = _mm_sub_ps(p, _mm_set1_ps(origin[a]));
        }
        normaliseLanes(axis[0], axis[1], axis[2]);
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        for (__m128& component : axis) {
            const __m128 tiny =
                _mm_cmple_ps(_mm_and_ps(component, magnitude), _mm_set1_ps(kDirectionEpsilon));
            component = _mm_or_ps(_mm_and_ps(tiny, _mm_set1_ps(kTinyDirection)),
                                  _mm_andnot_ps(tiny, component));
        }
        _mm_store_ps(rays.x + i, axis[0]);
        _mm_store_ps(rays.y + i, axis[1]);
        _mm_store_ps(rays.z + i, axis[2]);
    }
#endif
    for (; i < rays.count; ++i) {
        const float xn = (float(first + i) - cx) / fx;
        Eigen::Vector3f dir =
            ((m * Eigen::Vector4f(xn, yn, -1.0f, 1.0f)).head<3>() - origin).normalized();
        for (int a = 0; a < 3; ++a) {
            if (std::abs(dir[a]) <= kDirectionEpsilon)
                dir[a] = kTinyDirection;
        }
        rays.x[i] = dir.x();
        rays.y[i] = dir.y();
        rays.z[i] = dir.z();
    }
}

// The surface points of one tile row with their field gradients, turned into unit normals and
// grey values four at a time, each lane in the operations shadeValue() does for one pixel.
struct HitBatch
{
    alignas(16) float vx[kTileSize];
    alignas(16) float vy[kTileSize];
    alignas(16) float vz[kTileSize];
    alignas(16) float nx[kTileSize];
    alignas(16) float ny[kTileSize];
    alignas(16) float nz[kTileSize];
    alignas(16) uint8_t shade[kTileSize];
    int column[kTileSize];
    int count = 0;

    void add(int c, const Eigen::Vector3f& v, const Eigen::Vector3f& gradient)
    {
        column[count] = c;
        vx[count] = v.x();
        vy[count] = v.y();
        vz[count] = v.z();
        nx[count] = gradient.x();
        ny[count] = gradient.y();
        nz[count] = gradient.z();
        ++count;
    }

    void normaliseAndShade(const Eigen::Vector3f& origin)
    {
        int h = 0;
#if defined(__SSE2__)
        const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
        for (; h + 4 <= count; h += 4) {
            __m128 x = _mm_load_ps(nx + h), y = _mm_load_ps(ny + h), z = _mm_load_ps(nz + h);
            // n = g / |g| (no test for a zero gradient: 0 / 0 gives NaN, a pixel without shade).
            const __m128 norm = _mm_sqrt_ps(
                _mm_add_ps(_mm_mul_ps(x, x), _mm_add_ps(_mm_mul_ps(y, y), _mm_mul_ps(z, z))));
            x = _mm_div_ps(x, norm);
            y = _mm_div_ps(y, norm);
            z = _mm_div_ps(z, norm);
            _mm_store_ps(nx + h, x);
            _mm_store_ps(ny + h, y);
            _mm_store_ps(nz + h, z);
            const __m128 px = _mm_load_ps(vx + h), py = _mm_load_ps(vy + h), pz = _mm_load_ps(vz + h);
            __m128 lx = _mm_sub_ps(_mm_set1_ps(origin.x()), px);
            __m128 ly = _mm_sub_ps(_mm_set1_ps(origin.y()), py);
            __m128 lz = _mm_sub_ps(_mm_set1_ps(origin.z()), pz);
            normaliseLanes(lx, ly, lz);
            const __m128 hl = _mm_add_ps(_mm_mul_ps(x, lx), _mm_add_ps(_mm_mul_ps(y, ly), _mm_mul_ps(z, lz)));
            const __m128 twoH = _mm_mul_ps(two, hl);
            __m128 rx = _mm_sub_ps(_mm_mul_ps(twoH, x), lx);
            __m128 ry = _mm_sub_ps(_mm_mul_ps(twoH, y), ly);
            __m128 rz = _mm_sub_ps(_mm_mul_ps(twoH, z), lz);
            normaliseLanes(rx, ry, rz);
            const __m128 s =
                _mm_max_ps(_mm_add_ps(_mm_mul_ps(rx, lx), _mm_add_ps(_mm_mul_ps(ry, ly), _mm_mul_ps(rz, lz))), zero);
            const __m128 s2 = _mm_mul_ps(s, s);
            const __m128 s5 = _mm_mul_ps(_mm_mul_ps(s2, s2), s);
            const __m128 s10 = _mm_mul_ps(s5, s5);
            const __m128 specular = _mm_mul_ps(s10, s10);
            const __m128 intensity = _mm_min_ps(
                _mm_add_ps(_mm_add_ps(_mm_set1_ps(kAmbient), _mm_mul_ps(_mm_set1_ps(kDiffuse), _mm_max_ps(hl, zero))),
                           _mm_mul_ps(_mm_set1_ps(kSpecular), specular)),
                one);
            alignas(16) int32_t grey[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(grey),
                            _mm_cvttps_epi32(_mm_mul_ps(intensity, _mm_set1_ps(255.0f))));
            // A NaN point or normal leaves the pixel black.
            const int dark = _mm_movemask_ps(_mm_or_ps(_mm_cmpunord_ps(px, px), _mm_cmpunord_ps(x, x)));
            for (int l = 0; l < 4; ++l)
                shade[h + l] = (dark >> l) & 1 ? 0 : uint8_t(grey[l]);
        }
#endif
        for (; h < count; ++h) {
            Eigen::Vector3f g(nx[h], ny[h], nz[h]);
            const Eigen::Vector3f n = g / g.norm();
            nx[h] = n.x();
            ny[h] = n.y();
            nz[h] = n.z();
            shade[h] = shadeValue(origin, Eigen::Vector3f(vx[h], vy[h], vz[h]), n);
        }
    }
};
#if defined(__SSE2__)
// The pixels of four hits in consecutive columns, four lanes at a time, each lane in the
// operations the one-pixel write does with Eigen: the point q·(v, 1), the normal R·n and the
// depth −(row 2 of the camera transform)·(v, 1).
struct HitOutput
{
    __m128 point[3][4]; // q(a, j)
    __m128 rotation[3][3];
    __m128 cameraRow[4]; // row 2 of the camera transform

    HitOutput(const Eigen::Matrix4f& q, const Eigen::Matrix3f& r, const Eigen::Matrix4f& toCamera)
    {
        for (int a = 0; a < 3; ++a) {
            for (int j = 0; j < 4; ++j)
                point[a][j] = _mm_set1_ps(q(a, j));
            for (int j = 0; j < 3; ++j)
                rotation[a][j] = _mm_set1_ps(r(a, j));
        }
        for (int j = 0; j < 4; ++j)
            cameraRow[j] = _mm_set1_ps(toCamera(2, j));
    }

    // Lanes of x, y and z to the triples of four pixels side by side.
    static void storeTriples(__m128 x, __m128 y, __m128 z, cv::Vec3f* out)
    {
        __m128 w = _mm_setzero_ps();
        _MM_TRANSPOSE4_PS(x, y, z, w);
        // Each pixel's fourth value lands on the next pixel, written after it; the last pixel's
        // stays within it.
        _mm_storeu_ps(out[0].val, x);
        _mm_storeu_ps(out[1].val, y);
        _mm_storeu_ps(out[2].val, z);
        _mm_storel_pi(reinterpret_cast<__m64*>(out[3].val), w);
        _mm_store_ss(out[3].val + 2, _mm_movehl_ps(w, w));
    }

    void writeFour(const HitBatch& batch, int h, cv::Vec3f* points, cv::Vec3f* normals,
                   cv::Vec3b* shade, float* depth) const
    {
        const __m128 vx = _mm_loadu_ps(batch.vx + h), vy = _mm_loadu_ps(batch.vy + h);
        const __m128 vz = _mm_loadu_ps(batch.vz + h);
        const __m128 nx = _mm_loadu_ps(batch.nx + h), ny = _mm_loadu_ps(batch.ny + h);
        const __m128 nz = _mm_loadu_ps(batch.nz + h);
        __m128 p[3], n[3];
        for (int a = 0; a < 3; ++a) {
            p[a] = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(point[a][0], vx), _mm_mul_ps(point[a][1], vy)),
                                         _mm_mul_ps(point[a][2], vz)),
                              point[a][3]);
            n[a] = _mm_add_ps(_mm_mul_ps(rotation[a][0], nx),
                              _mm_add_ps(_mm_mul_ps(rotation[a][1], ny), _mm_mul_ps(rotation[a][2], nz)));
        }
        storeTriples(p[0], p[1], p[2], points);
        storeTriples(n[0], n[1], n[2], normals);
        const __m128 d = _mm_add_ps(_mm_add_ps(_mm_mul_ps(cameraRow[0], vx), _mm_mul_ps(cameraRow[1], vy)),
                                    _mm_add_ps(_mm_mul_ps(cameraRow[2], vz), cameraRow[3]));
        _mm_storeu_ps(depth, _mm_xor_ps(d, _mm_set1_ps(-0.0f)));
        for (int l = 0; l < 4; ++l) {
            const uint8_t g = batch.shade[h + l];
            shade[l] = cv::Vec3b(g, g, g);
        }
    }
};
#endif
} // namespace

Eigen::Matrix3f outputRotation(const Eigen::Matrix4d& m)
{
    const Eigen::Matrix3d linear = m.block<3, 3>(0, 0);
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    Eigen::Matrix3d r = u * svd.matrixV().transpose();
    if (r.determinant() < 0) {
        u.col(0) = -u.col(0);
        r = u * svd.matrixV().transpose();
    }
    return r.cast<float>();
}

float addRepeatedly(float t, float step, int count)
{
    // Within the binade of t, floats are the multiples of one unit u, the 24-bit integer
    // significand of t counts them, and each addition of step rounds it to the same multiple of u
    // (unless step lies exactly halfway between two, where the rounding to even depends on t): the
    // sums are t + k·round(step / u)·u, computed exactly in integer units while they stay in the
    // binade. The addition that leaves it is done as such.
    constexpr int kFraction = 23;                     // stored significand bits
    constexpr uint32_t kHidden = uint32_t(1) << kFraction;
    constexpr uint32_t kBinadeEnd = kHidden << 1;     // 2^24 units
    while (count > 0) {
        uint32_t tBits = 0, stepBits = 0;
        std::memcpy(&tBits, &t, sizeof t);
        std::memcpy(&stepBits, &step, sizeof step);
        const int tExponent = int(tBits >> kFraction);     // biased; t > 0 leaves the sign 0
        const int stepExponent = int(stepBits >> kFraction);
        // Positive normal t and step, t >= step, and a unit that is itself a normal float.
        if (!(t >= step && step > 0.0f) || tExponent <= kFraction || tExponent >= 255 ||
            stepExponent == 0) {
            t += step;
            --count;
            continue;
        }
        const uint32_t start = (tBits & (kHidden - 1)) | kHidden;
        const uint32_t stepUnits = (stepBits & (kHidden - 1)) | kHidden; // at step's own unit
        const int shift = tExponent - stepExponent;                      // >= 0 as t >= step
        uint32_t increment = 0;
        if (shift == 0) {
            increment = stepUnits;
        } else if (shift <= kFraction + 1) {
            const uint32_t rest = stepUnits & ((uint32_t(1) << shift) - 1);
            const uint32_t half = uint32_t(1) << (shift - 1);
            if (rest == half) { // a tie: rounded to even, which depends on t
                t += step;
                --count;
                continue;
            }
            increment = (stepUnits >> shift) + (rest > half ? 1 : 0);
        } // else step is below half a unit: t never moves
        // All the additions stay in the binade in most calls: the division is needed only when
        // they would not.
        const uint32_t k =
            uint64_t(start) + uint64_t(count) * increment < kBinadeEnd
                ? uint32_t(count)
                : std::min(uint32_t(count), (kBinadeEnd - 1 - start) / increment);
        if (k == 0) {
            t += step;
            --count;
            continue;
        }
        const uint32_t unitBits = uint32_t(tExponent - kFraction) << kFraction;
        float unit = 0;
        std::memcpy(&unit, &unitBits, sizeof unit);
        t = float(start + k * increment) * unit;
        count -= int(k);
    }
    return t;
}

CpuRaycaster::CpuRaycaster(std::shared_ptr<vortk::WorkerThreadPool> threadPool)
    : m_threadPool(std::move(threadPool))
{
}

void CpuRaycaster::raycast(const DepthRegion& region, const CpuTsdfVolume& volume,
                           const VolumeCamera& camera, const Eigen::Matrix4d& volumeToOutput,
                           const RaycastIntrinsics& intrinsics)
{
    const int s = std::max(1, m_subsampling);
    const int rows = intrinsics.height / s, cols = intrinsics.width / s;
    prepareImage(m_points, rows, cols, CV_32FC3);
    prepareImage(m_normals, rows, cols, CV_32FC3);
    prepareImage(m_shade, rows, cols, CV_8UC3);
    prepareImage(m_depth, rows, cols, CV_32FC1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto clearAll = [&] {
        m_points.setTo(cv::Scalar::all(nan));
        m_normals.setTo(cv::Scalar::all(nan));
        m_shade.setTo(cv::Scalar::all(0));
        m_depth.setTo(cv::Scalar::all(0));
    };
    if (volume.voxels().empty() || rows == 0 || cols == 0) {
        clearAll();
        return;
    }
    volume.refreshBricks();

    const float fx = float(intrinsics.fx / s), fy = float(intrinsics.fy / s);
    const float cx = float(intrinsics.cx / s), cy = float(intrinsics.cy / s);
    const int colBegin = std::max(0, int(region.x / s));
    const int colEnd = std::min(cols - 1, int((region.x + region.width) / s));
    const int rowBegin = std::max(0, int(region.y / s));
    const int rowEnd = std::min(rows - 1, int((region.y + region.height) / s));
    if (colBegin > colEnd || rowBegin > rowEnd) {
        clearAll();
        return;
    }
    // The tiles clear their own pixels as they go (spread over the workers); the images are
    // cleared beforehand only when the region leaves pixels no tile covers.
    if (colBegin > 0 || rowBegin > 0 || colEnd < cols - 1 || rowEnd < rows - 1)
        clearAll();

    RayContext ray;
    ray.volume = &volume;
    ray.voxels = volume.voxels().data();
    ray.origin = camera.centre().cast<float>();
    ray.res[0] = volume.resX();
    ray.res[1] = volume.resY();
    ray.res[2] = volume.resZ();
    ray.voxelSize = Eigen::Vector3f(volume.voxelSizeX(), volume.voxelSizeY(), volume.voxelSizeZ());
    ray.invVoxelSize = ray.voxelSize.cwiseInverse();
    ray.extent = Eigen::Vector3f(ray.res[0] * ray.voxelSize.x(), ray.res[1] * ray.voxelSize.y(),
                                 ray.res[2] * ray.voxelSize.z());
    ray.step = kStepInTruncations * volume.truncationDistance();
    ray.invStep = 1.0f / ray.step;
    ray.startTime = kStartDepthFactor * std::abs(region.nearDepth);
    ray.marchLimit = 3.0f * (ray.extent.x() + ray.extent.y() + ray.extent.z());

    // The lanes index voxels and bricks with 32-bit integers.
    const size_t voxelCount = volume.voxels().size();
    const int lanes = voxelCount <= size_t(std::numeric_limits<int32_t>::max()) ? raycastLaneWidth() : 1;
    LaneMarch march;
    if (lanes > 1) {
        for (int a = 0; a < 3; ++a) {
            march.origin[a] = ray.origin[a];
            march.extent[a] = ray.extent[a];
            march.invVoxelSize[a] = ray.invVoxelSize[a];
            march.res[a] = ray.res[a];
        }
        march.step = ray.step;
        march.startTime = ray.startTime;
        march.marchLimit = ray.marchLimit;
        march.voxels = ray.voxels;
        march.strideY = ray.res[0];
        march.strideZ = ray.res[0] * ray.res[1];
        const size_t bricks = size_t(volume.bricksX()) * volume.bricksY() * volume.bricksZ();
        m_brickFlags.assign(bricks + 3, 0);
        std::copy(volume.brickFlags(), volume.brickFlags() + bricks, m_brickFlags.begin());
        march.brickFlags = m_brickFlags.data();
        march.brickStrideY = volume.bricksX();
        march.brickStrideZ = volume.bricksX() * volume.bricksY();
        for (int a = 0; a < 3; ++a)
            march.voxelSize[a] = ray.voxelSize[a];
    }

    const Eigen::Matrix4f cameraToVolume = camera.volumeToCamera.inverse().cast<float>();
    const Eigen::Matrix4f q = volumeToOutput.cast<float>();
    const Eigen::Matrix3f normalRotation = outputRotation(volumeToOutput);
    const Eigen::Matrix4f toCamera = camera.volumeToCamera.cast<float>();

#if defined(__SSE2__)
    const HitOutput output(q, normalRotation, toCamera);
#endif

    // Work items are square tiles of rows and columns: neighbouring rays read neighbouring voxels,
    // so a tile keeps them in cache.
    const int tileRows = (rowEnd - rowBegin) / kTileSize + 1;
    const int tileCols = (colEnd - colBegin) / kTileSize + 1;
    parallelForEach(m_threadPool.get(), 0, tileRows * tileCols, [&](int tile) {
        const int r0 = rowBegin + (tile / tileCols) * kTileSize;
        const int c0 = colBegin + (tile % tileCols) * kTileSize;
        const int r1 = std::min(rowEnd, r0 + kTileSize - 1);
        const int c1 = std::min(colEnd, c0 + kTileSize - 1);
        for (int r = r0; r <= r1; ++r) {
            cv::Vec3f* points = m_points.ptr<cv::Vec3f>(r);
            cv::Vec3f* normals = m_normals.ptr<cv::Vec3f>(r);
            cv::Vec3b* shade = m_shade.ptr<cv::Vec3b>(r);
            float* depth = m_depth.ptr<float>(r);
            // The images are larger than the nearer caches: their lines for this tile row are
            // fetched while its rays march, so that the writes at the end do not wait on them.
            prefetchForWriting(points + c0, points + c1 + 1);
            prefetchForWriting(normals + c0, normals + c1 + 1);
            prefetchForWriting(shade + c0, shade + c1 + 1);
            prefetchForWriting(depth + c0, depth + c1 + 1);
            const float yn = (cy - float(r)) / fy;
            // The row in three passes: the rays' directions; their marches to the crossings with
            // the surface points and field gradients there, a group of rays in the lanes of a
            // register at a time (or one by one); then the normals and shading of the surface
            // points found, four pixels at a time.
            RowRays rays{};
            rays.count = c1 - c0 + 1;
            rowDirections(cameraToVolume, ray.origin, cx, fx, yn, c0, rays);
            HitBatch batch;
            if (lanes > 1) {
                for (int i = 0; i < rays.count; i += lanes) {
                    LaneHits hits;
                    const int count = std::min(lanes, rays.count - i);
#if defined(__x86_64__)
                    if (lanes == 8)
                        raycast_eight_lanes::surfaceLanes(march, rays.x + i, rays.y + i,
                                                          rays.z + i, count, hits);
#endif
#if defined(__SSE2__)
                    if (lanes == 4)
                        raycast_four_lanes::surfaceLanes(march, rays.x + i, rays.y + i,
                                                         rays.z + i, count, hits);
#endif
                    for (int l = 0; l < count; ++l) {
                        if (!(hits.surface & (1 << l)))
                            continue;
                        const Eigen::Vector3f v(hits.x[l], hits.y[l], hits.z[l]);
                        batch.add(c0 + i + l, v,
                                  hits.nearFaces & (1 << l)
                                      ? ray.gradientAt(v)
                                      : Eigen::Vector3f(hits.gx[l], hits.gy[l], hits.gz[l]));
                    }
                }
            } else {
                for (int i = 0; i < rays.count; ++i) {
                    const Eigen::Vector3f dir(rays.x[i], rays.y[i], rays.z[i]);
                    float t = 0;
                    Eigen::Vector3f v;
                    if (ray.marchToCrossing(dir, t) && ray.refineCrossing(dir, t, v))
                        batch.add(c0 + i, v, ray.gradientAt(v));
                }
            }
            batch.normaliseAndShade(ray.origin);
            // Every pixel of the row is written once: the hits (in column order) or empty.
            int h = 0;
            for (int c = c0; c <= c1; ++c) {
#if defined(__SSE2__)
                if (h + 4 <= batch.count && batch.column[h] == c && batch.column[h + 3] == c + 3) {
                    output.writeFour(batch, h, points + c, normals + c, shade + c, depth + c);
                    h += 4;
                    c += 3;
                    continue;
                }
#endif
                if (h == batch.count || batch.column[h] != c) {
                    points[c] = cv::Vec3f(nan, nan, nan);
                    normals[c] = cv::Vec3f(nan, nan, nan);
                    shade[c] = cv::Vec3b(0, 0, 0);
                    depth[c] = 0.0f;
                    continue;
                }
                const Eigen::Vector3f v(batch.vx[h], batch.vy[h], batch.vz[h]);
                const Eigen::Vector3f n(batch.nx[h], batch.ny[h], batch.nz[h]);
                // The lazy product is the one the plain product evaluates to, inlined here.
                const Eigen::Vector3f outNormal = normalRotation.lazyProduct(n);
                const Eigen::Vector4f outPoint = q * v.homogeneous();
                normals[c] = cv::Vec3f(outNormal.x(), outNormal.y(), outNormal.z());
                points[c] = cv::Vec3f(outPoint.x(), outPoint.y(), outPoint.z());
                depth[c] = -(toCamera.row(2).dot(v.homogeneous()));
                const uint8_t g = batch.shade[h];
                shade[c] = cv::Vec3b(g, g, g);
                ++h;
            }
        }
    });
}

void CpuRaycaster::setLanes(Lanes lanes)
{
    g_raycastLanes.store(int(lanes), std::memory_order_relaxed);
}

void CpuRaycaster::swapImages(cv::Mat& points, cv::Mat& normals, cv::Mat& shade, cv::Mat& depth)
{
    cv::swap(m_points, points);
    cv::swap(m_normals, normals);
    cv::swap(m_shade, shade);
    cv::swap(m_depth, depth);
}

void CpuRaycaster::raycast(const DepthRegion& region, const CpuTsdfVolume& volume,
                           const ntk::Pose3D& cameraToVolume, const ntk::Pose3D& volumeToCamera,
                           const ntk::Pose3D& volumeToOutput, const SensorDescription& sensor)
{
    const ntk::RGBDCalibration* calibration = sensor.calibration.get();
    if (!calibration || calibration->depth_intrinsics.empty()) {
        // Nothing to render for: no surface anywhere.
        RaycastIntrinsics none;
        raycast(region, volume, VolumeCamera(), Eigen::Matrix4d::Identity(), none);
        return;
    }
    cv::Mat k;
    calibration->depth_intrinsics.convertTo(k, CV_64F);
    RaycastIntrinsics intrinsics;
    intrinsics.fx = k.at<double>(0, 0);
    intrinsics.fy = k.at<double>(1, 1);
    intrinsics.cx = k.at<double>(0, 2);
    intrinsics.cy = k.at<double>(1, 2);
    intrinsics.width = calibration->depth_size.width;
    intrinsics.height = calibration->depth_size.height;
    const Eigen::Matrix4d output =
        Eigen::Map<const Eigen::Matrix4d>(volumeToOutput.matrixViews().cameraTransform);
    raycast(region, volume, VolumeCamera::fromPoses(cameraToVolume, volumeToCamera), output,
            intrinsics);
}

} // namespace marv
