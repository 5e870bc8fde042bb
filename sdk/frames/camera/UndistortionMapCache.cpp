/*
 * Turns camera intrinsics into per-pixel lookup tables and uses them to lift depth images into 3D
 * points or to move depth into another camera's image. A lookup scans the cached maps under one
 * mutex and, on a miss, builds the position tables first and the viewing rays after them, since
 * the rays read the positions. The two DepthImage methods fetch a map with rays and hold it by
 * shared pointer while they loop, whereas the free unprojection functions work from the pinhole
 * parameters alone and never touch the cache.
 */
#include "frames/camera/UndistortionMapCache.h"

#include "base/profiling/SteadyClock.h"
#include "frames/images/DepthImage.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

void UndistortionMap::build(const KV::Intrinsics& in)
{
    intrinsics = in;
    // The comparison is exact, so even a tiny coefficient gets full tables.
    noDistortion = in.k1 == 0 && in.k2 == 0 && in.p1 == 0 && in.p2 == 0 && in.k3 == 0;
    undistortedPositions.clear();
    distortedPositions.clear();
    if (noDistortion || in.width <= 0 || in.height <= 0)
        return;
    // Widened before multiplying so that large images do not overflow 32 bits; two floats a pixel.
    const size_t count = size_t(in.width) * size_t(in.height) * 2;
    undistortedPositions.assign(count, kNaN);
    distortedPositions.assign(count, kNaN);
    for (int32_t i = 0; i < in.height; ++i)
        for (int32_t j = 0; j < in.width; ++j) {
            // Pixel (3, 2) of a 640-wide image starts at (2 × 640 + 3) × 2 = 2566.
            const size_t k = (size_t(i) * size_t(in.width) + size_t(j)) * 2;
            float dx = j + 0.5f, dy = i + 0.5f;
            KV::Intrinsics::distortPixel(dx, dy, in);
            distortedPositions[k] = dx;
            distortedPositions[k + 1] = dy;
            float ux = j + 0.5f, uy = i + 0.5f;
            KV::Intrinsics::undistortPixel(ux, uy, in);
            undistortedPositions[k] = ux;
            undistortedPositions[k + 1] = uy;
        }
}

// Needs build() to have run, as it reads the stored intrinsics, the distortion flag and the
// undistorted positions.
void UndistortionMap::buildRays()
{
    const KV::Intrinsics& in = intrinsics;
    if (in.width <= 0 || in.height <= 0) {
        rays.clear();
        return;
    }
    const size_t pixels = size_t(in.width) * size_t(in.height);
    rays.resize(pixels * 3);
    for (int32_t i = 0; i < in.height; ++i)
        for (int32_t j = 0; j < in.width; ++j) {
            const size_t k = size_t(i) * size_t(in.width) + size_t(j);
            float u = j + 0.5f, v = i + 0.5f;
            // Without distortion the position table is empty, so indexing it would read out of
            // bounds; the pixel centre is already the right position.
            if (!noDistortion) {
                u = undistortedPositions[2 * k];
                v = undistortedPositions[2 * k + 1];
            }
            // With fx = 500 and cx = 320, column 319 has its centre at 319.5 and gives x = −0.5 /
            // 500 = −0.001.
            rays[3 * k] = (u - in.cx) / in.fx;
            rays[3 * k + 1] = (v - in.cy) / in.fy;
            rays[3 * k + 2] = 1;
        }
}

UndistortionMapCache& UndistortionMapCache::instance()
{
    static UndistortionMapCache cache;
    return cache;
}

// Building happens with the lock held, so two threads asking for the same new intrinsics get one
// map, and other callers wait meanwhile.
std::shared_ptr<const UndistortionMap> UndistortionMapCache::mapFor(const KV::Intrinsics& in,
                                                                    bool withRays)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* oldest = nullptr;
    for (Entry& entry : m_entries) {
        if (KV::intrinsicsNearlyEqual(entry.map->intrinsics, in, kTolerance)) {
            if (withRays && entry.map->rays.empty())
                entry.map->buildRays();
            entry.lastUse = bv::nowInSeconds();
            entry.useOrder = ++m_uses;
            return entry.map;
        }
        // Tracks the replacement candidate during the search, so a miss needs no second pass. Of
        // two entries with equal times and use orders 7 and 9, the one with 7 goes.
        if (!oldest || entry.lastUse < oldest->lastUse ||
            (entry.lastUse == oldest->lastUse && entry.useOrder < oldest->useOrder))
            oldest = &entry;
    }
    auto map = std::make_shared<UndistortionMap>();
    map->build(in);
    if (withRays)
        map->buildRays();
    const Entry fresh{map, bv::nowInSeconds(), ++m_uses};
    // With 15 entries held, a sixteenth set of intrinsics overwrites the least recently used slot
    // in place.
    if (m_entries.size() >= kCapacity && oldest)
        *oldest = fresh;
    else
        m_entries.push_back(fresh);
    return map;
}

size_t UndistortionMapCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void UndistortionMapCache::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.clear();
}

void PointImage::resize(int32_t w, int32_t h)
{
    // An unchanged size leaves the old points in place, which sparse unprojection relies on; any
    // other size zeroes the whole buffer.
    if (w == width && h == height && xyz.size() == size_t(w) * size_t(h) * 3)
        return;
    width = w > 0 ? w : 0;
    height = h > 0 ? h : 0;
    xyz.assign(size_t(width) * size_t(height) * 3, 0.0f);
}

namespace bv {

// An empty pixel list means the whole image, not no pixels.
void unprojectDepthToPoints(const DepthImage& depth, const KV::Intrinsics& in, PointImage& points,
                            float scale, const std::vector<PixelIndex>& pixels)
{
    points.resize(depth.width, depth.height);
    // Moves the half-pixel centre offset into the principal point: with cx = 320, column 320 gives
    // 320 − 319.5 = 0.5, the same as 320.5 − 320.
    const float cx = in.cx - 0.5f;
    const float cy = in.cy - 0.5f;
    const float ifx = 1 / in.fx;
    const float ify = 1 / in.fy;
    if (!pixels.empty()) {
        const int64_t count = int64_t(depth.width) * depth.height;
        for (const PixelIndex& p : pixels) {
            // Also guards the division below: a zero width makes count 0, so every index is
            // skipped.
            if (p.index < 0 || p.index >= count)
                continue;
            // Index 1285 at width 640 is row 2, column 5. Depth and output follow the index while
            // the direction follows x and y, so the two must agree.
            const int32_t row = p.index / depth.width;
            const float g = scale * depth.row(row)[p.index - row * depth.width];
            float* out = points.xyz.data() + int64_t(p.index) * 3;
            out[0] = (p.x - cx) * g * ifx;
            out[1] = (p.y - cy) * g * ify;
            out[2] = g;
        }
        return;
    }
    for (int32_t i = 0; i < depth.height; ++i) {
        const float* d = depth.row(i);
        float* out = points.at(0, i);
        for (int32_t j = 0; j < depth.width; ++j) {
            const float g = scale * d[j];
            out[3 * j] = (j - cx) * g * ifx;
            out[3 * j + 1] = (i - cy) * g * ify;
            out[3 * j + 2] = g;
        }
    }
}

void unprojectDepthMillimetersToPoints(const DepthImage& depth, const KV::Intrinsics& in,
                                       PointImage& points, const std::vector<PixelIndex>& pixels)
{
    unprojectDepthToPoints(depth, in, points, 0.001f, pixels);
}

} // namespace bv

// Unlike the pinhole form, this follows the lens distortion through the rays. If the intrinsics
// are for another image size, it returns after sizing the points, without writing any.
void DepthImage::unprojectThroughRays(const KV::Intrinsics& in, PointImage& points,
                                      float scale) const
{
    points.resize(width, height);
    if (width <= 0 || height <= 0 || in.width != width || in.height != height)
        return;
    const std::shared_ptr<const UndistortionMap> map =
        UndistortionMapCache::instance().mapFor(in, true);
    const __m128 s = _mm_set1_ps(scale);
    for (int32_t i = 0; i < height; ++i) {
        const float* d = row(i);
        const float* ray = map->rays.data() + size_t(i) * size_t(width) * 3;
        float* out = points.at(0, i);
        int32_t j = 0;
        // Four pixels are twelve interleaved floats: each ray triple times its pixel's depth.
        for (; j + 4 <= width; j += 4) {
            const __m128 g = _mm_mul_ps(_mm_loadu_ps(d + j), s);
            // Lanes from low to high are depths 0,0,0,1, then 1,1,2,2, then 2,3,3,3, matching x0
            // y0 z0 x1, y1 z1 x2 y2 and z2 x3 y3 z3.
            const __m128 g0 = _mm_shuffle_ps(g, g, _MM_SHUFFLE(1, 0, 0, 0));
            const __m128 g1 = _mm_shuffle_ps(g, g, _MM_SHUFFLE(2, 2, 1, 1));
            const __m128 g2 = _mm_shuffle_ps(g, g, _MM_SHUFFLE(3, 3, 3, 2));
            const float* r = ray + 3 * j;
            _mm_storeu_ps(out + 3 * j, _mm_mul_ps(_mm_loadu_ps(r), g0));
            _mm_storeu_ps(out + 3 * j + 4, _mm_mul_ps(_mm_loadu_ps(r + 4), g1));
            _mm_storeu_ps(out + 3 * j + 8, _mm_mul_ps(_mm_loadu_ps(r + 8), g2));
        }
        // The last width mod 4 pixels; z is the depth itself because the ray's z is 1.
        for (; j < width; ++j) {
            const float g = d[j] * scale;
            out[3 * j] = ray[3 * j] * g;
            out[3 * j + 1] = ray[3 * j + 1] * g;
            out[3 * j + 2] = g;
        }
    }
}

void DepthImage::reprojectInto(DepthImage& target, const Pose3f& pose, float minDepth,
                               float maxDepth) const
{
    const int64_t targetPixels = int64_t(target.width) * target.height;
    if (targetPixels <= 0 || target.pixels.size() < uint64_t(target.stride) * uint64_t(target.height))
        return;
    // Target pixels that no source pixel reaches stay NaN, as does the whole image when the source
    // intrinsics do not fit its size.
    for (int32_t y = 0; y < target.height; ++y)
        std::fill(target.row(y), target.row(y) + target.width, std::numeric_limits<float>::quiet_NaN());
    const KV::Intrinsics& in = metadata.recordedIntrinsics;
    if (in.width != width || in.height != height || width <= 0 || height <= 0)
        return;
    const std::shared_ptr<const UndistortionMap> map = UndistortionMapCache::instance().mapFor(in, true);
    const KV::Intrinsics& t = target.metadata.recordedIntrinsics;
    const float* R = pose.m;
    for (int32_t i = 0; i < height; ++i) {
        const float* d = row(i);
        const float* ray = map->rays.data() + size_t(i) * size_t(width) * 3;
        for (int32_t j = 0; j < width; ++j) {
            // Millimetres to metres, so the pose translation and both depth limits are in metres.
            const float g = d[j] * 0.001f;
            const float X = ray[3 * j] * g, Y = ray[3 * j + 1] * g, Z = g;
            // The rotation is stored by columns in the first nine values, followed by the
            // translation.
            const float px = R[0] * X + R[3] * Y + R[6] * Z + R[9];
            const float py = R[1] * X + R[4] * Y + R[7] * Z + R[10];
            const float pz = R[2] * X + R[5] * Y + R[8] * Z + R[11];
            if (!(pz >= minDepth && pz <= maxDepth))
                continue; // NaN depths fail here too
            // Equals fx · px / pz + cx: with fx = 500, px = 0.2, pz = 2 and cx = 320 it is (100 +
            // 640) / 2 = 370. The target's distortion coefficients are not applied.
            const float fu = (t.fx * px + t.cx * pz) / pz;
            const float fv = (t.fy * py + t.cy * pz) / pz;
            // Tested as floats before the casts, because converting NaN or an out-of-range value
            // to an integer is undefined; a division by zero depth is rejected here too.
            if (!(fu > -1.0f && fv > -1.0f && fu < float(target.width) && fv < float(target.height)))
                continue;
            const int32_t u = int32_t(fu), v = int32_t(fv);
            if (u < 0 || v < 0 || u >= target.width || v >= target.height)
                continue;
            target.row(v)[u] = pz * 1000;
        }
    }
}
