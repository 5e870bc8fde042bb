/*
 * Moves a metric depth image onto the pixel grid of another camera and keeps the per-pixel rays
 * that this needs. A pool entry starts with its key alone; projectDepthIntoCamera calls
 * ensureBuilt before it reads the rays, and later projections reuse them. The pool's mutex guards
 * the list and the entry's own mutex guards the build, so a slow build does not hold up lookups.
 * The rays are read without a lock once ensureBuilt has returned, so the key of an entry in use
 * must not change.
 */
#include "frames/depth/DepthRegistration.h"

#include "frames/images/DepthImage.h"

#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kTolerance = 1e-7f;
constexpr int kRayIterations = 10;
// Depths at or beyond this (millimetres) are not registered.
constexpr float kMaxDepthMillimetres = 10000.0f;

} // namespace

void RayTables::ensureBuilt()
{
    std::lock_guard<std::mutex> lock(buildMutex);
    // The flag alone is not enough: a key changed since the last build must lead to new tables.
    if (built && KV::intrinsicsNearlyEqual(builtFor, key, kTolerance))
        return;
    built = true;
    builtFor = key;
    const KV::Intrinsics& in = key;
    // Widened before multiplying, and 0 for a non-positive size, which leaves both tables empty
    // and the loops idle.
    const size_t count = in.width > 0 && in.height > 0 ? size_t(in.width) * size_t(in.height) : 0;
    xRays.assign(count, kNaN);
    yRays.assign(count, kNaN);
    for (int32_t i = 0; i < in.height; ++i)
        for (int32_t j = 0; j < in.width; ++j) {
            const float a = (j + 0.5f - in.cx) / in.fx;
            const float b = (i + 0.5f - in.cy) / in.fy;
            float u = a, w = b;
            // Distortion means a = u·f(u), so u = a / f(u) is repeated from the guess u = a. With
            // a = 0.5, b = 0, k1 = 0.1 and k2 = 0, the first rounds give 0.4878 and 0.4884.
            for (int k = 0; k < kRayIterations; ++k) {
                const float r2 = u * u + w * w;
                const float f = 1 + in.k1 * r2 + in.k2 * r2 * r2;
                u = a / f;
                w = b / f;
            }
            const size_t index = size_t(i) * size_t(in.width) + size_t(j);
            xRays[index] = u;
            yRays[index] = w;
        }
}

RayTablePool& RayTablePool::instance()
{
    static RayTablePool pool;
    return pool;
}

RayTables& RayTablePool::tablesFor(const KV::Intrinsics& in)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries)
        if (KV::intrinsicsNearlyEqual(entry->key, in, kTolerance))
            return *entry;
    // Entries sit behind unique_ptr, so references handed out earlier stay valid when the vector
    // grows.
    m_entries.push_back(std::make_unique<RayTables>());
    m_entries.back()->key = in;
    return *m_entries.back();
}

size_t RayTablePool::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void projectDepthIntoCamera(RayTables& entry, const DepthImage& source,
                            const DepthConversionParameters& conversion,
                            const KV::Intrinsics& t, const float extrinsics[7],
                            std::vector<float>& outMillimetres, std::vector<float>& outShift,
                            bool splat)
{
    const ShiftConversion shift(conversion.model, conversion.pixelSizeFactor,
                                conversion.depthOffset);
    const int32_t W = t.width > 0 ? t.width : 0;
    const int32_t H = t.height > 0 ? t.height : 0;
    outMillimetres.assign(size_t(W) * size_t(H), kNaN);
    outShift.assign(size_t(W) * size_t(H), kNaN);
    entry.ensureBuilt();
    const Pose3f pose = Pose3f::fromTranslationAndQuaternion(
        {extrinsics[0], extrinsics[1], extrinsics[2]},
        {extrinsics[3], extrinsics[4], extrinsics[5], extrinsics[6]});
    // Tested after the outputs are sized and filled, so a NaN pose still yields full images of
    // NaN.
    if (pose.hasNaN() || W == 0 || H == 0)
        return;
    // Only the part of the source that the ray tables cover is projected.
    const int32_t width = std::min(source.width, entry.key.width);
    const int32_t height = std::min(source.height, entry.key.height);
    const float* R = pose.m;

    // Only the low edges are tested, because the caller has bounded U and V above and splatting
    // only subtracts. The NaN test comes first since d < NaN is false and would keep an empty
    // pixel empty.
    auto write = [&](int32_t u, int32_t v, float d, float s) {
        if (u < 0 || v < 0)
            return;
        const size_t k = size_t(v) * size_t(W) + size_t(u);
        if (std::isnan(outMillimetres[k]) || d < outMillimetres[k]) {
            outMillimetres[k] = d;
            outShift[k] = s;
        }
    };

    for (int32_t i = 0; i < height; ++i) {
        const float* depth = source.row(i);
        // The tables are laid out by the key's width, which can exceed the clipped width of the
        // loop.
        const float* xr = entry.xRays.data() + size_t(i) * size_t(entry.key.width);
        const float* yr = entry.yRays.data() + size_t(i) * size_t(entry.key.width);
        for (int32_t j = 0; j < width; ++j) {
            const float Z = depth[j] * 0.001f;
            const float X = Z * xr[j];
            const float Y = Z * yr[j];
            const float px = R[0] * X + R[3] * Y + R[6] * Z + R[9];
            const float py = R[1] * X + R[4] * Y + R[7] * Z + R[10];
            const float pz = R[2] * X + R[5] * Y + R[8] * Z + R[11];
            // A pz of 0 gives infinity or NaN here and a negative pz gives a negative d; the range
            // test below drops both.
            const float x = px / pz;
            const float y = py / pz;
            const float r2 = x * x + y * y;
            const float radial = 1 + t.k1 * r2 + t.k2 * r2 * r2 + t.k3 * r2 * r2 * r2;
            const float u =
                (x * radial + 2 * t.p1 * x * y + t.p2 * (r2 + 2 * x * x)) * t.fx + t.cx;
            const float v =
                (y * radial + t.p1 * (r2 + 2 * y * y) + 2 * t.p2 * x * y) * t.fy + t.cy;
            const float d = pz * 1000.0f;
            // Written as positive tests so that NaN anywhere fails them.
            if (!(u >= 0 && u <= float(W - 1) && v >= 0 && v <= float(H - 1) && d >= 0 &&
                  d < kMaxDepthMillimetres))
                continue;
            const int32_t U = int32_t(u);
            const int32_t V = int32_t(v);
            // The shift belongs to the depth seen from the target camera, not to the source depth.
            const float s = float(shift.shiftOfDepth(d));
            write(U, V, d, s);
            if (splat) {
                write(U - 1, V, d, s);
                write(U, V - 1, d, s);
                write(U - 1, V - 1, d, s);
            }
        }
    }
}
