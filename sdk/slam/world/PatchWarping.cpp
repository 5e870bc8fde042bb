/*
 * Predicts where each sample of a square reference patch lands in the live camera and hands those
 * offsets to the translation aligner. alignPatch is the full path: warpPatchOffsets fills the
 * level record in level units, alignPatchTranslation searches from there, and the positions are
 * scaled back to level-0 pixels. Inside the warp, two undistorted cameras on a processor with AVX2
 * take four columns at a time and the scalar loop covers the rest. Both paths must keep the same
 * operations, precision and order, so a change to one belongs in the other.
 */
#include "slam/world/PatchWarping.h"

#include "frames/camera/CameraModel.h"

#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#define BV_PATCH_WARP_AVX2 1
#endif

namespace bv {
namespace slam {

namespace {

// The pinhole halves of backProjectForPatch and projectForPatch.
inline BVVector3<double> pinholeBackProjection(const KV::Intrinsics& camera, float x, float y,
                                               double depth)
{
    return {(x - camera.cx) * depth / camera.fx, (y - camera.cy) * depth / camera.fy, depth};
}

inline PatchOffset pinholeProjection(const KV::Intrinsics& camera, const BVVector3<double>& point)
{
    // The arithmetic runs in double and narrows to float only at the end; warpPinholeColumns
    // narrows at the same point.
    return {static_cast<float>(camera.fx * point.x / point.z + camera.cx),
            static_cast<float>(camera.fy * point.y / point.z + camera.cy)};
}

#if defined(BV_PATCH_WARP_AVX2)
bool cpuHasAvx2()
{
    // The processor is queried on the first call only. The AVX2 functions below carry their own
    // target attribute, so they compile without an AVX2 build flag and may run only after this has
    // returned true.
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// Row k of R·p + t for four points, summed in the order of Pose3d's product.
__attribute__((target("avx2"))) inline __m256d transformedRow(const double* m, int k, __m256d x,
                                                               __m256d y, __m256d z)
{
    // The pose stores its rotation column by column, so row k is m[k], m[k + 3], m[k + 6], with
    // its translation at m[k + 9]. Floating-point sums depend on grouping, so regrouping these
    // additions could change the last bits against the scalar path.
    return _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(m[k]), x),
                                                     _mm256_mul_pd(_mm256_set1_pd(m[k + 3]), y)),
                                       _mm256_mul_pd(_mm256_set1_pd(m[k + 6]), z)),
                         _mm256_set1_pd(m[k + 9]));
}

// Four columns of one patch row warped between two pinhole cameras, from `column` on: the
// operations of the scalar loop below in the same order (no fused multiply-add), in AVX2 lanes.
// Writes the four offsets at out and returns the next column.
__attribute__((target("avx2"))) int32_t warpPinholeColumns(
    int32_t column, float y, float s, PatchOffset referencePosition, PatchOffset livePosition,
    const KV::Intrinsics& reference, const Pose3d& pose, double depth, const KV::Intrinsics& live,
    PatchOffset* out)
{
    const __m128 x = _mm_mul_ps(_mm_add_ps(_mm_cvtepi32_ps(_mm_setr_epi32(column, column + 1,
                                                                          column + 2, column + 3)),
                                           _mm_set1_ps(referencePosition.first)),
                                _mm_set1_ps(s));
    const __m256d d = _mm256_set1_pd(depth);
    // The centre is subtracted in float and the difference widened to double before the
    // multiplication, as in the scalar path; widening earlier could round differently.
    const __m256d bx = _mm256_div_pd(
        _mm256_mul_pd(_mm256_cvtps_pd(_mm_sub_ps(x, _mm_set1_ps(reference.cx))), d),
        _mm256_set1_pd(reference.fx));
    // The samples of one row share y, so a single back-projected value fills all four lanes.
    const __m256d by = _mm256_set1_pd((y - reference.cy) * depth / reference.fy);
    const __m256d px = transformedRow(pose.m, 0, bx, by, d);
    const __m256d py = transformedRow(pose.m, 1, bx, by, d);
    const __m256d pz = transformedRow(pose.m, 2, bx, by, d);
    const __m128 lx = _mm256_cvtpd_ps(_mm256_add_pd(
        _mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(live.fx), px), pz), _mm256_set1_pd(live.cx)));
    const __m128 ly = _mm256_cvtpd_ps(_mm256_add_pd(
        _mm256_div_pd(_mm256_mul_pd(_mm256_set1_pd(live.fy), py), pz), _mm256_set1_pd(live.cy)));
    const __m128 scale = _mm_set1_ps(s);
    const __m128 ox = _mm_sub_ps(_mm_div_ps(lx, scale), _mm_set1_ps(livePosition.first));
    const __m128 oy = _mm_sub_ps(_mm_div_ps(ly, scale), _mm_set1_ps(livePosition.second));
    float* o = reinterpret_cast<float*>(out);
    // Interleaves the separate x and y lanes into pairs: the low half stores ox0 oy0 ox1 oy1, the
    // high half ox2 oy2 ox3 oy3.
    _mm_storeu_ps(o, _mm_unpacklo_ps(ox, oy));
    _mm_storeu_ps(o + 4, _mm_unpackhi_ps(ox, oy));
    return column + 4;
}
#endif

// warpPinholeColumns writes eight floats over four PatchOffset elements, which works only while
// the pair has no padding.
static_assert(sizeof(PatchOffset) == 2 * sizeof(float), "warped offsets are packed float pairs");

} // namespace

void distortForPatch(const KV::Intrinsics& camera, float& x, float& y)
{
    if (camera.k1k2k3p1p2AreZero())
        return;
    if (!camera.k3p1p2AreZero()) {
        float outX = x, outY = y;
        ::Intrinsics::distortPixel(camera, x, y, outX, outY);
        x = outX;
        y = outY;
        return;
    }
    // Radial terms only. With fx = 500, cx = 320, k1 = 0.1, k2 = 0 and a pixel at x = 420, y = cy:
    // u = 0.2, q = 0.04, factor = 1.004, so x becomes 420.4.
    const double u = (x - camera.cx) / camera.fx;
    const double v = (y - camera.cy) / camera.fy;
    const double q = u * u + v * v;
    const double factor = 1.0 + camera.k1 * q + camera.k2 * q * q;
    x = static_cast<float>(factor * u * camera.fx + camera.cx);
    y = static_cast<float>(factor * v * camera.fy + camera.cy);
}

BVVector3<double> backProjectForPatch(const KV::Intrinsics& camera, float x, float y,
                                      double depth)
{
    if (!camera.k1k2k3p1p2AreZero()) {
        float ux = x, uy = y;
        ::Intrinsics::undistortPixel(camera, x, y, ux, uy);
        x = ux;
        y = uy;
    }
    return pinholeBackProjection(camera, x, y, depth);
}

PatchOffset projectForPatch(const KV::Intrinsics& camera, const BVVector3<double>& point)
{
    PatchOffset pixel = pinholeProjection(camera, point);
    distortForPatch(camera, pixel.first, pixel.second);
    return pixel;
}

void warpPatchOffsets(int32_t halfSize, const PatchCandidate& candidate,
                      const KV::Intrinsics& referenceIntrinsics, PatchOffset predicted,
                      const Pose3d& liveFromReference, double depth,
                      const KV::Intrinsics& liveIntrinsics, PatchLevelRecord& level)
{
    // Checked before the conversion to size_t below, where a negative value would wrap to a huge
    // side length.
    if (halfSize < 0)
        throw std::invalid_argument("patch half size is negative");
    const float s = candidate.levelScale;
    // Level units are level-0 pixels divided by s: a prediction at (100, 60) with s = 2 is stored
    // as (50, 30).
    level.livePosition = {predicted.first / s, predicted.second / s};
    level.referencePosition = {candidate.keypoint.x / s, candidate.keypoint.y / s};
    // A half size of 4 gives a side of 9 and 81 offsets.
    const size_t side = 2 * static_cast<size_t>(halfSize) + 1;
    // Clearing keeps the capacity, so a record reused for patches of the same size does not
    // allocate again.
    level.warpedOffsets.clear();
    level.warpedOffsets.reserve(side * side);
    // The distortion tests once per patch, not once per sample.
    const bool referenceDistorted = !referenceIntrinsics.k1k2k3p1p2AreZero();
    const bool liveDistorted = !liveIntrinsics.k1k2k3p1p2AreZero();
#if defined(BV_PATCH_WARP_AVX2)
    const bool pinholeLanes = !referenceDistorted && !liveDistorted && cpuHasAvx2();
#endif
    for (int32_t row = -halfSize; row <= halfSize; ++row) {
        const float y = (row + level.referencePosition.second) * s;
        int32_t column = -halfSize;
#if defined(BV_PATCH_WARP_AVX2)
        if (pinholeLanes) {
            // A group of four is taken only when it fits whole. With halfSize 4 the lanes cover
            // columns -4 to -1 and 0 to 3, and the scalar loop finishes column 4; with halfSize 1
            // the row has three columns and is all scalar.
            for (; column + 3 <= halfSize; column += 4) {
                // The elements must exist before the lanes write through the raw pointer. The loop
                // advances the column itself, so the returned next column is not used.
                level.warpedOffsets.resize(level.warpedOffsets.size() + 4);
                warpPinholeColumns(column, y, s, level.referencePosition, level.livePosition,
                                   referenceIntrinsics, liveFromReference, depth, liveIntrinsics,
                                   level.warpedOffsets.data() + level.warpedOffsets.size() - 4);
            }
        }
#endif
        for (; column <= halfSize; ++column) {
            // Steps of one level pixel are s pixels at level 0: a keypoint at x = 100 with s = 2
            // and column 3 gives (3 + 50) * 2 = 106.
            const float x = (column + level.referencePosition.first) * s;
            const BVVector3<double> p =
                liveFromReference * (referenceDistorted
                                         ? backProjectForPatch(referenceIntrinsics, x, y, depth)
                                         : pinholeBackProjection(referenceIntrinsics, x, y, depth));
            PatchOffset live = pinholeProjection(liveIntrinsics, p);
            if (liveDistorted)
                distortForPatch(liveIntrinsics, live.first, live.second);
            // Offsets are relative to the prediction. For equal undistorted cameras, an identity
            // pose and a prediction on the keypoint, they reduce to (column, row) up to rounding.
            level.warpedOffsets.emplace_back(live.first / s - level.livePosition.first,
                                             live.second / s - level.livePosition.second);
        }
    }
}

PatchAlignmentResult& alignPatch(PatchAlignmentResult& result, int32_t halfSize,
                                 const PatchCandidate& candidate,
                                 const KV::Intrinsics& referenceIntrinsics, PatchOffset predicted,
                                 PatchOffset initialOffset, const Pose3d& liveFromReference,
                                 double depth, const CameraImage& liveImage,
                                 const KV::Intrinsics& liveIntrinsics,
                                 const PatchAlignerSettings& settings, PatchLevelRecord& level)
{
    // The warp comes first because it also sets both positions in level units, which the aligner
    // and the steps below work on.
    warpPatchOffsets(halfSize, candidate, referenceIntrinsics, predicted, liveFromReference,
                     depth, liveIntrinsics, level);
    result.reset(initialOffset.first, initialOffset.second);
    alignPatchTranslation(result, candidate, level, liveImage, settings);
    // The found offset is in level units, so it is added before the scaling: 50 plus an offset of
    // 1.5 at s = 2 ends at 103 in level-0 pixels.
    if (result.converged) {
        level.livePosition.first += static_cast<float>(result.offsetX);
        level.livePosition.second += static_cast<float>(result.offsetY);
    }
    const float s = candidate.levelScale;
    level.livePosition = {level.livePosition.first * s, level.livePosition.second * s};
    level.referencePosition = {level.referencePosition.first * s,
                               level.referencePosition.second * s};
    return result;
}

} // namespace slam
} // namespace bv
