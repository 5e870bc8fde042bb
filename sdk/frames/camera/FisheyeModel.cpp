/*
 * Converts pixels between a fisheye and a pinhole camera, and tabulates that conversion for whole
 * images. The cache looks for a table whose cameras, homography and row mode match the request and
 * builds one on a miss; the table's fixed-point entries then resample 8-bit planes without
 * evaluating the model again. Both mapping directions share one distortion polynomial, used
 * directly towards the fisheye and by iteration away from it. The fisheye record is also written
 * and read here as a run of tagged fields.
 */
#include "frames/camera/FisheyeModel.h"

#include "base/ByteBuffer.h"
#include "base/serialization/SerializerHelper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kIntrinsicsTolerance = 1e-7f;
constexpr double kHomographyTolerance = 1e-5;
constexpr int kUnprojectIterations = 10;
constexpr float kSmallAngle = 1e-6f;

float distortionFactor(const FisheyeIntrinsics& f, float theta)
{
    const float t2 = theta * theta;
    return 1 + f.k1 * t2 + f.k2 * t2 * t2 + f.k3 * t2 * t2 * t2 + f.k4 * t2 * t2 * t2 * t2;
}

// Two NaN values count as equal, so a record with unset parameters still matches itself in the
// cache; a plain difference would fail on NaN and add a new entry at each request.
bool nearlyEqual(float a, float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b);
    return std::fabs(a - b) <= kIntrinsicsTolerance;
}

bool hasNaN(const Homography& h)
{
    for (double v : h)
        if (std::isnan(v))
            return true;
    return false;
}

// Nine-bit fixed point, matching the shift by 9 when entries are applied: 1.0 gives 512, 0.5 gives
// 256 (256.49 truncated) and 0.21 gives 108.
uint16_t weight(float w) { return uint16_t(int(w * 512.0f + 0.49f)); }

// Row centres lie at n + 0.5, so 7.3 becomes 6.8, rounds to 7 and ends at 7.5.
float snapToRowCentre(float y) { return std::nearbyint(y - 0.5f) + 0.5f; }

} // namespace

PixelPosition fisheyePixelFromPinholePixel(PixelPosition p, const FisheyeIntrinsics& f,
                                           const KV::Intrinsics& pinhole)
{
    const float x = (p.x - pinhole.cx) / pinhole.fx;
    const float y = (p.y - pinhole.cy) / pinhole.fy;
    // The arguments are x then y, so the angle is measured from the y axis; that is why the sine
    // goes with x and the cosine with y below. At the principal point both angles are 0 and the
    // result is (cx, cy), with no division by the radius.
    const float phi = std::atan2(x, y);
    const float theta = std::atan(std::sqrt(x * x + y * y));
    const float thetaD = theta * distortionFactor(f, theta);
    return {std::sin(phi) * thetaD * f.fx + f.cx, std::cos(phi) * thetaD * f.fy + f.cy};
}

PixelPosition unprojectFisheyePixel(PixelPosition p, const FisheyeIntrinsics& f)
{
    const float a = (p.y - f.cy) / f.fy;
    const float b = (p.x - f.cx) / f.fx;
    const float thetaD = std::sqrt(a * a + b * b);
    // Turns (b, a) into a unit direction. Close to the axis the factor is 1, which avoids dividing
    // by zero and still leaves a result near 0 because the tangent is near 0 too.
    const float s = thetaD < kSmallAngle ? 1.0f : 1.0f / thetaD;
    float theta = thetaD;
    // Solves θ · factor(θ) = θd, starting from θd, with a fixed number of steps and no convergence
    // test. With k1 to k4 all 0 the start value is already the answer: an offset of 500 pixels at
    // fx 500 gives θ = 1 and a ray x of tan 1, about 1.557.
    for (int i = 0; i < kUnprojectIterations; ++i)
        theta = thetaD / distortionFactor(f, theta);
    const float r = std::tan(theta);
    return {b * s * r, a * s * r};
}

PixelPosition fisheyePixelToPinholePixel(PixelPosition p, const FisheyeIntrinsics& f,
                                         const KV::Intrinsics& pinhole)
{
    const PixelPosition ray = unprojectFisheyePixel(p, f);
    return {ray.x * pinhole.fx + pinhole.cx, ray.y * pinhole.fy + pinhole.cy};
}

bool FisheyeRemap::matches(const FisheyeIntrinsics& f, const KV::Intrinsics& p,
                           const std::optional<Homography>& h, bool nearest) const
{
    // The stored table marks a missing homography with NaN, so presence has to agree before the
    // values are compared.
    const bool storedHasH = !hasNaN(homography);
    if (storedHasH != h.has_value())
        return false;
    if (nearestRow != nearest)
        return false;
    if (h && homographyDistance(homography, *h) > kHomographyTolerance)
        return false;
    const float mine[8] = {fisheye.fx, fisheye.fy, fisheye.cx, fisheye.cy,
                           fisheye.k1, fisheye.k2, fisheye.k3, fisheye.k4};
    const float theirs[8] = {f.fx, f.fy, f.cx, f.cy, f.k1, f.k2, f.k3, f.k4};
    for (int i = 0; i < 8; ++i)
        if (!nearlyEqual(mine[i], theirs[i]))
            return false;
    return fisheye.width == f.width && fisheye.height == f.height &&
           KV::intrinsicsNearlyEqual(pinhole, p, kIntrinsicsTolerance);
}

std::shared_ptr<FisheyeRemap> buildFisheyeRemap(const FisheyeIntrinsics& f,
                                                const KV::Intrinsics& pinhole,
                                                const std::optional<Homography>& h,
                                                bool nearestRow)
{
    auto remap = std::make_shared<FisheyeRemap>();
    remap->fisheye = f;
    remap->pinhole = pinhole;
    // matches() reads these four fields as the key of the entry, so they are filled even when no
    // table follows.
    remap->homography = h ? *h : nanHomography();
    remap->nearestRow = nearestRow;
    // A table needs two samples in each direction to interpolate.
    if (f.width < 2 || f.height < 2)
        return remap;
    const int32_t width = f.width;
    const int32_t height = f.height;
    // Set after the size test, so an image that is too small keeps 0 × 0 and applying its remap
    // touches no pixels.
    remap->width = width;
    remap->height = height;
    const size_t count = size_t(width) * size_t(height);
    remap->forward.resize(count);
    remap->inverse.resize(count);
    remap->fixedPoint.resize(count);
    std::optional<Homography> inverseH;
    if (h)
        inverseH = invertHomography(*h);
    size_t i = 0;
    for (int32_t row = 0; row < height; ++row) {
        for (int32_t column = 0; column < width; ++column, ++i) {
            PixelPosition p{float(column) + 0.5f, float(row) + 0.5f};
            // The forward map runs backwards from target to source: undo the homography first,
            // then go from pinhole to fisheye. The inverse map below takes the opposite steps in
            // the opposite order.
            if (inverseH)
                applyHomographyToPixel(*inverseH, p.x, p.y);
            p = fisheyePixelFromPinholePixel(p, f, pinhole);

            // The upper limit keeps a right neighbour available: at width 640 the clamp gives
            // 639.49, then 638.99 after the half-pixel shift, so column 638 with weight 0.99 for
            // column 639. NaN is replaced first because clamp would let it through to the integer
            // conversion.
            float u = std::isnan(p.x) ? 0.5f : std::clamp(p.x, 0.5f, float(width) - 0.51f);
            float v = std::isnan(p.y) ? 0.5f : std::clamp(p.y, 0.5f, float(height) - 0.51f);
            u -= 0.5f;
            v -= 0.5f;
            const int32_t iu = int32_t(u);
            const float a = u - float(iu);
            FixedPointEntry& e = remap->fixedPoint[i];
            if (!nearestRow) {
                const int32_t iv = int32_t(v);
                const float b = v - float(iv);
                // Counts pixels in rows of exactly width samples, not bytes; applying the entry
                // divides by width to recover the row and then uses the real row stride.
                e.offset = iu + width * iv;
                e.w00 = weight((1 - a) * (1 - b));
                e.w01 = weight(a * (1 - b));
                e.w10 = weight((1 - a) * b);
                e.w11 = weight(a * b);
            } else {
                // Rows stay below height − 1 so that the row below exists even unweighted.
                const int32_t iv = std::min(int32_t(std::nearbyint(v)), height - 2);
                e.offset = iu + width * iv;
                e.w00 = weight(1 - a);
                e.w01 = weight(a);
                // The lower row is still read when the entry is applied, but contributes nothing.
                e.w10 = e.w11 = 0;
            }

            PixelPosition q{float(column) + 0.5f, float(row) + 0.5f};
            q = fisheyePixelToPinholePixel(q, f, pinhole);
            if (h)
                applyHomographyToPixel(*h, q.x, q.y);
            if (nearestRow) {
                // Done after the entry above has rounded its own row. Columns keep their fraction,
                // since this mode still interpolates horizontally.
                p.y = snapToRowCentre(p.y);
                q.y = snapToRowCentre(q.y);
            }
            // Stored without the clamp used for the fixed-point entry, so positions may lie
            // outside the image or be NaN.
            remap->forward[i] = p;
            remap->inverse[i] = q;
        }
    }
    return remap;
}

std::shared_ptr<const FisheyeRemap> FisheyeRemapCache::findOrCreate(
    const FisheyeIntrinsics& f, const KV::Intrinsics& pinhole, const std::optional<Homography>& h,
    bool nearestRow)
{
    // Held during the build as well, so two threads asking for the same new configuration share
    // one table; other callers wait meanwhile. Entries are not evicted, so the list grows with
    // each distinct configuration.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries)
        if (entry->matches(f, pinhole, h, nearestRow))
            return entry;
    auto remap = buildFisheyeRemap(f, pinhole, h, nearestRow);
    m_entries.push_back(remap);
    return remap;
}

size_t FisheyeRemapCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

FisheyeRemapCache& fisheyeRemapCache()
{
    // One instance for the process, created on the first call; the language makes that
    // initialisation thread-safe.
    static FisheyeRemapCache cache;
    return cache;
}

void applyFisheyeRemap8(const FisheyeRemap& remap, const uint8_t* source, int64_t sourceRowBytes,
                        uint8_t* target, int64_t targetRowBytes)
{
    // Source and target must be different buffers, because a later pixel may sample a place
    // already written. Both planes have the table's width and height.
    applyFixedPointEntries8(remap.fixedPoint.data(), remap.width, remap.height, source,
                            sourceRowBytes, target, targetRowBytes);
}

uint64_t SerializableFisheyeIntrinsics::serialize(bv::SerializationBuffer& buffer) const
{
    const uint64_t start = buffer.position();
    const void* fields[10] = {&value.fx, &value.fy, &value.cx, &value.cy, &value.k1,
                              &value.k2, &value.k3, &value.k4, &value.width, &value.height};
    for (uint32_t tag = 0; tag < 10; ++tag) {
        // Each record takes 12 bytes: tag, length and a four-byte value.
        buffer.reserve(buffer.position() + 12);
        if (!bv::writeRecordBlock(buffer, tag, fields[tag], 4))
            return 0;
    }
    return buffer.position() - start;
}

uint64_t SerializableFisheyeIntrinsics::deserialize(const ByteBuffer& source, uint64_t offset)
{
    void* fields[10] = {&value.fx, &value.fy, &value.cx, &value.cy, &value.k1,
                        &value.k2, &value.k3, &value.k4, &value.width, &value.height};
    const uint8_t* data = source.data();
    const uint64_t size = source.size();
    // Keeps the unsigned subtraction size - position below from wrapping around.
    if (offset > size)
        return 0;
    uint64_t position = offset;
    for (uint32_t tag = 0; tag < 10; ++tag) {
        if (size - position < bv::kRecordHeaderSize)
            break;
        uint32_t recordTag, length;
        std::memcpy(&recordTag, data + position, 4);
        std::memcpy(&length, data + position + 4, 4);
        // Leaves before the position moves, so a foreign record stays unread for the caller.
        if (recordTag != tag)
            break;
        position += bv::kRecordHeaderSize;
        // Compared with the bytes that remain, so a huge length cannot overflow a sum. A longer
        // value is accepted: its first four bytes are used and the rest skipped.
        if (length > size - position || length < 4)
            break;
        std::memcpy(fields[tag], data + position, 4);
        position += length;
    }
    return position - offset;
}
