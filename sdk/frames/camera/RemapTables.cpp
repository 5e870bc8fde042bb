#include "frames/camera/RemapTables.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Two intrinsics name the same camera for the caches when they agree this closely.
constexpr float kIntrinsicsTolerance = 1e-7f;
// Two homographies are the same when no value differs by more than this.
constexpr double kHomographyTolerance = 1e-5;
// Scale of the fixed-point weights (9 bits).
constexpr float kFixedPointOne = 512.0f;
// Rounding bias of the fixed-point weights (just below one half, so that four weights of one
// half never sum above 512).
constexpr float kFixedPointBias = 0.49f;

KV::Intrinsics halfSizeIntrinsics(const KV::Intrinsics& in)
{
    KV::Intrinsics half = in;
    half.width = in.width / 2;
    half.height = in.height / 2;
    const float g = float(in.width / 2) / float(in.width);
    half.fx *= g;
    half.fy *= g;
    half.cx *= g;
    half.cy *= g;
    return half;
}

// Fills a plane table; bytesPerPixel is 1 for luma and 2 for the interleaved chroma pairs.
void buildPlaneRemap(PlaneRemap& plane, const KV::Intrinsics& s, const KV::Intrinsics& t,
                     int32_t rowBytes, int32_t bytesPerPixel)
{
    const int32_t width = s.width;
    const int32_t height = s.height;
    plane.width = width;
    plane.height = height;
    plane.rowBytes = rowBytes;
    plane.entries.clear();
    // A plane needs two samples in each direction to interpolate.
    if (width < 2 || height < 2)
        return;
    plane.entries.resize(size_t(width) * size_t(height));
    RemapEntry* e = plane.entries.data();
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c, ++e) {
            const float x = (float(c) + 0.5f - t.cx) / t.fx;
            const float y = (float(r) + 0.5f - t.cy) / t.fy;
            const float rho = x * x + y * y;
            const float f = 1 + s.k1 * rho + s.k2 * rho * rho + s.k3 * rho * rho * rho;
            float u = f * x * s.fx + s.cx - 0.5f;
            float v = f * y * s.fy + s.cy - 0.5f;
            // NaN clamps to the first sample.
            u = std::isnan(u) ? 0.0f : std::clamp(u, 0.0f, float(width - 1));
            v = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, float(height - 1));
            int32_t column = int32_t(u);
            int32_t row = int32_t(v);
            float a = u - float(column);
            float b = v - float(row);
            if (column >= width - 1) {
                column = width - 2;
                a = 1.0f;
            }
            if (row >= height - 1) {
                row = height - 2;
                b = 1.0f;
            }
            e->index = row * rowBytes + bytesPerPixel * column;
            e->indexBelow = e->index + rowBytes;
            e->columnWeight = a;
            e->rowWeight = b;
        }
    }
}

uint8_t blend(float a, float b, uint8_t p00, uint8_t p01, uint8_t p10, uint8_t p11)
{
    const float value = (1 - a) * (1 - b) * p00 + a * (1 - b) * p01 + (1 - a) * b * p10 +
                        a * b * p11;
    return uint8_t(value);
}

bool hasNaN(const Homography& h)
{
    for (double v : h)
        if (std::isnan(v))
            return true;
    return false;
}

uint16_t fixedPointWeight(float w) { return uint16_t(int(w * kFixedPointOne + kFixedPointBias)); }

} // namespace

Homography nanHomography()
{
    Homography h;
    h.fill(std::numeric_limits<double>::quiet_NaN());
    return h;
}

std::shared_ptr<RemapTable> buildRemapTable(int32_t lumaRowBytes, int32_t chromaRowBytes,
                                            const KV::Intrinsics& source,
                                            const KV::Intrinsics& target)
{
    auto table = std::make_shared<RemapTable>();
    table->source = source;
    table->target = target;
    table->lumaRowBytes = lumaRowBytes;
    table->chromaRowBytes = chromaRowBytes;
    buildPlaneRemap(table->luma, source, target, lumaRowBytes, 1);
    buildPlaneRemap(table->chroma, halfSizeIntrinsics(source), halfSizeIntrinsics(target),
                    chromaRowBytes, 2);
    return table;
}

void applyRemapTable(const RemapTable& table, const uint8_t* sourceLuma,
                     const uint8_t* sourceChroma, uint8_t* targetLuma, uint8_t* targetChroma,
                     int32_t lumaRowBytes, int32_t chromaRowBytes)
{
    const PlaneRemap& luma = table.luma;
    const RemapEntry* e = luma.entries.data();
    if (!luma.entries.empty()) {
        for (int32_t r = 0; r < luma.height; ++r) {
            uint8_t* out = targetLuma + int64_t(r) * lumaRowBytes;
            for (int32_t c = 0; c < luma.width; ++c, ++e) {
                const uint8_t* p = sourceLuma + e->index;
                const uint8_t* q = sourceLuma + e->indexBelow;
                out[c] = blend(e->columnWeight, e->rowWeight, p[0], p[1], q[0], q[1]);
            }
        }
    }
    if (!sourceChroma || !targetChroma || table.chroma.entries.empty())
        return;
    const PlaneRemap& chroma = table.chroma;
    e = chroma.entries.data();
    for (int32_t r = 0; r < chroma.height; ++r) {
        uint8_t* out = targetChroma + int64_t(r) * chromaRowBytes;
        for (int32_t c = 0; c < chroma.width; ++c, ++e) {
            const uint8_t* p = sourceChroma + e->index;
            const uint8_t* q = sourceChroma + e->indexBelow;
            out[2 * c] = blend(e->columnWeight, e->rowWeight, p[0], p[2], q[0], q[2]);
            out[2 * c + 1] = blend(e->columnWeight, e->rowWeight, p[1], p[3], q[1], q[3]);
        }
    }
}

std::shared_ptr<const RemapTable> RemapTableCache::findOrCreate(int32_t lumaRowBytes,
                                                                int32_t chromaRowBytes,
                                                                const KV::Intrinsics& source,
                                                                const KV::Intrinsics& target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries) {
        if (entry->lumaRowBytes == lumaRowBytes && entry->chromaRowBytes == chromaRowBytes &&
            KV::intrinsicsNearlyEqual(entry->source, source, kIntrinsicsTolerance) &&
            KV::intrinsicsNearlyEqual(entry->target, target, kIntrinsicsTolerance))
            return entry;
    }
    auto table = buildRemapTable(lumaRowBytes, chromaRowBytes, source, target);
    // The first nine entries stay; the last one is the slot that new configurations take. A
    // replaced entry lives on in the hands of threads still applying it.
    if (m_entries.size() >= kCapacity)
        m_entries.pop_back();
    m_entries.push_back(table);
    return table;
}

size_t RemapTableCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

RemapTableCache& remapTableCache()
{
    static RemapTableCache cache;
    return cache;
}

void applyHomographyToPixel(const Homography& h, float& x, float& y)
{
    const double dx = x;
    const double dy = y;
    const double w = h[2] * dx + h[5] * dy + h[8];
    const double nx = (h[0] * dx + h[3] * dy + h[6]) / w;
    const double ny = (h[1] * dx + h[4] * dy + h[7]) / w;
    x = float(nx);
    y = float(ny);
}

Homography invertHomography(const Homography& m)
{
    auto at = [&](int r, int c) { return m[r + 3 * c]; };
    const double c00 = at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1);
    const double c01 = at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2);
    const double c02 = at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0);
    const double det = at(0, 0) * c00 + at(0, 1) * c01 + at(0, 2) * c02;
    const double inv = 1.0 / det;
    Homography r;
    auto set = [&](int row, int col, double v) { r[row + 3 * col] = v * inv; };
    set(0, 0, c00);
    set(1, 0, c01);
    set(2, 0, c02);
    set(0, 1, at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2));
    set(1, 1, at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0));
    set(2, 1, at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1));
    set(0, 2, at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1));
    set(1, 2, at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2));
    set(2, 2, at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0));
    return r;
}

double homographyDistance(const Homography& a, const Homography& b)
{
    double largest = 0;
    for (int i = 0; i < 9; ++i)
        largest = std::max(largest, std::fabs(a[i] - b[i]));
    return largest;
}

std::shared_ptr<FixedPointRemap> buildFixedPointRemap(const KV::Intrinsics& s,
                                                      const KV::Intrinsics& t,
                                                      const std::optional<Homography>& h)
{
    auto table = std::make_shared<FixedPointRemap>();
    table->source = s;
    table->target = t;
    table->homography = h ? *h : nanHomography();
    table->width = s.width > 0 ? s.width : 0;
    table->height = s.height > 0 ? s.height : 0;
    const int32_t width = table->width;
    const int32_t height = table->height;
    if (width < 2 || height < 2) {
        table->width = table->height = 0;
        return table;
    }
    table->entries.resize(size_t(width) * size_t(height));
    std::optional<Homography> inverse;
    if (h)
        inverse = invertHomography(*h);
    const bool fullModel = s.k3 != 0 || s.p1 != 0 || s.p2 != 0;
    FixedPointEntry* e = table->entries.data();
    for (int32_t r = 0; r < height; ++r) {
        for (int32_t c = 0; c < width; ++c, ++e) {
            float x = float(c) + 0.5f;
            float y = float(r) + 0.5f;
            if (inverse)
                applyHomographyToPixel(*inverse, x, y);
            float u = (x - t.cx) / t.fx * s.fx + s.cx;
            float v = (y - t.cy) / t.fy * s.fy + s.cy;
            if (fullModel) {
                KV::Intrinsics::distortPixel(u, v, s);
            } else {
                const float xn = (u - s.cx) / s.fx;
                const float yn = (v - s.cy) / s.fy;
                const float rho = xn * xn + yn * yn;
                const float f = 1 + s.k1 * rho + s.k2 * rho * rho;
                u = f * xn * s.fx + s.cx;
                v = f * yn * s.fy + s.cy;
            }
            u = std::isnan(u) ? 0.5f : std::clamp(u, 0.5f, float(width) - 0.51f);
            v = std::isnan(v) ? 0.5f : std::clamp(v, 0.5f, float(height) - 0.51f);
            u -= 0.5f;
            v -= 0.5f;
            const int32_t column = int32_t(u);
            const int32_t row = int32_t(v);
            const float a = u - float(column);
            const float b = v - float(row);
            e->offset = column + width * row;
            e->w00 = fixedPointWeight(1 - a - b + a * b);
            e->w01 = fixedPointWeight(a - a * b);
            e->w10 = fixedPointWeight(b - a * b);
            e->w11 = fixedPointWeight(a * b);
        }
    }
    return table;
}

void applyFixedPointEntries8(const FixedPointEntry* entries, int32_t width, int32_t height,
                             const uint8_t* source, int64_t sourceRowBytes, uint8_t* target,
                             int64_t targetRowBytes)
{
    const FixedPointEntry* e = entries;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* out = target + r * targetRowBytes;
        for (int32_t c = 0; c < width; ++c, ++e) {
            const int32_t row = e->offset / width;
            const int32_t column = e->offset - row * width;
            const uint8_t* p = source + row * sourceRowBytes + column;
            const uint8_t* q = p + sourceRowBytes;
            // Rows and columns stop one short of the edge when built, so q and p + 1 exist.
            const int32_t sum = e->w00 * p[0] + e->w01 * p[1] + e->w10 * q[0] + e->w11 * q[1];
            const int32_t value = sum >> 9;
            out[c] = uint8_t(value > 255 ? 255 : value);
        }
    }
}

void applyFixedPointEntriesPairs(const FixedPointEntry* entries, int32_t width, int32_t height,
                                 const uint8_t* source, int64_t sourceRowBytes, uint8_t* target,
                                 int64_t targetRowBytes)
{
    const FixedPointEntry* e = entries;
    for (int32_t r = 0; r < height; ++r) {
        uint8_t* out = target + r * targetRowBytes;
        for (int32_t c = 0; c < width; ++c, ++e) {
            const int32_t row = e->offset / width;
            const int32_t column = e->offset - row * width;
            const uint8_t* p = source + row * sourceRowBytes + 2 * column;
            const uint8_t* q = p + sourceRowBytes;
            for (int k = 0; k < 2; ++k) {
                const int32_t sum =
                    e->w00 * p[k] + e->w01 * p[k + 2] + e->w10 * q[k] + e->w11 * q[k + 2];
                const int32_t value = sum >> 9;
                out[2 * c + k] = uint8_t(value > 255 ? 255 : value);
            }
        }
    }
}

void applyFixedPointRemap8(const FixedPointRemap& table, const uint8_t* source,
                           int64_t sourceRowBytes, uint8_t* target, int64_t targetRowBytes)
{
    applyFixedPointEntries8(table.entries.data(), table.width, table.height, source,
                            sourceRowBytes, target, targetRowBytes);
}

std::shared_ptr<const FixedPointRemap>
FixedPointRemapCache::findOrCreate(const KV::Intrinsics& source, const KV::Intrinsics& target,
                                   const std::optional<Homography>& h)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries) {
        const bool storedHasH = !hasNaN(entry->homography);
        if (h) {
            if (!storedHasH || homographyDistance(entry->homography, *h) > kHomographyTolerance)
                continue;
        } else if (storedHasH) {
            continue;
        }
        if (KV::intrinsicsNearlyEqual(entry->source, source, kIntrinsicsTolerance) &&
            KV::intrinsicsNearlyEqual(entry->target, target, kIntrinsicsTolerance))
            return entry;
    }
    auto table = buildFixedPointRemap(source, target, h);
    m_entries.push_back(table);
    return table;
}

size_t FixedPointRemapCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

FixedPointRemapCache& fixedPointRemapCache()
{
    static FixedPointRemapCache cache;
    return cache;
}
