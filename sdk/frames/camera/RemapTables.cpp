#include "frames/camera/RemapTables.h"

#include "base/dispatch/ConcurrentDispatchQueue.h"
#include "base/dispatch/DispatchApply.h"
#include "base/dispatch/GlobalDispatchQueue.h"
#include "base/threads/ThreadName.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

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
// Planes of fewer entries than this are remapped on the caller: below it, handing rows to the
// queue's workers costs more than it saves.
constexpr int64_t kMinParallelRemapEntries = 64 * 1024;
// Rows a thread remaps at a time: runs are taken one at a time by whichever thread is free (the
// caller too), so a worker that starts late or is held up leaves its share to the others.
constexpr int32_t kRemapRowsPerRun = 16;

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

namespace {

#if defined(__SSE2__)

uint32_t loadRemapPair(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t loadRemapQuad(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bytes at one offset field of four entries, one 32-bit lane each.
template <typename Load>
__m128i gatherRemapLanes(const RemapEntry* e, const uint8_t* source, int32_t RemapEntry::*offset, Load load)
{
    return _mm_setr_epi32(int(load(source + e[0].*offset)), int(load(source + e[1].*offset)),
                          int(load(source + e[2].*offset)), int(load(source + e[3].*offset)));
}

// The four weights of four entries, each formed as the scalar blend forms it.
struct RemapBlendWeights {
    __m128 w00, w01, w10, w11;
    explicit RemapBlendWeights(const RemapEntry* e)
    {
        __m128 r0 = _mm_loadu_ps(reinterpret_cast<const float*>(e));
        __m128 r1 = _mm_loadu_ps(reinterpret_cast<const float*>(e + 1));
        __m128 r2 = _mm_loadu_ps(reinterpret_cast<const float*>(e + 2));
        __m128 r3 = _mm_loadu_ps(reinterpret_cast<const float*>(e + 3));
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        const __m128 one = _mm_set1_ps(1.0f);
        const __m128 a = r2, b = r3, oa = _mm_sub_ps(one, a), ob = _mm_sub_ps(one, b);
        w00 = _mm_mul_ps(oa, ob);
        w01 = _mm_mul_ps(a, ob);
        w10 = _mm_mul_ps(oa, b);
        w11 = _mm_mul_ps(a, b);
    }
    // Four samples blended in the scalar order of operations and truncated, as 32-bit lanes.
    __m128i apply(__m128i p00, __m128i p01, __m128i p10, __m128i p11) const
    {
        __m128 v = _mm_mul_ps(w00, _mm_cvtepi32_ps(p00));
        v = _mm_add_ps(v, _mm_mul_ps(w01, _mm_cvtepi32_ps(p01)));
        v = _mm_add_ps(v, _mm_mul_ps(w10, _mm_cvtepi32_ps(p10)));
        v = _mm_add_ps(v, _mm_mul_ps(w11, _mm_cvtepi32_ps(p11)));
        return _mm_cvttps_epi32(v);
    }
};

// Four luma entries: the byte pair at index and the one below packed into one 32-bit lane each
// (P00, P01, P10, P11 from the low byte up), so four lanes carry every sample.
void remapLuma4(const RemapEntry* e, const uint8_t* source, uint8_t* out)
{
    const RemapBlendWeights w(e);
    auto quad = [&](const RemapEntry& entry) {
        return int(loadRemapPair(source + entry.index) | (loadRemapPair(source + entry.indexBelow) << 16));
    };
    const __m128i v = _mm_setr_epi32(quad(e[0]), quad(e[1]), quad(e[2]), quad(e[3]));
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i blended = w.apply(_mm_and_si128(v, low), _mm_and_si128(_mm_srli_epi32(v, 8), low),
                                    _mm_and_si128(_mm_srli_epi32(v, 16), low), _mm_srli_epi32(v, 24));
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(blended, blended), _mm_setzero_si128());
    const uint32_t four = uint32_t(_mm_cvtsi128_si32(bytes));
    std::memcpy(out, &four, sizeof four);
}

// Four chroma entries: Cb at bytes 0 and 2 of each quadruple, Cr at bytes 1 and 3.
void remapChroma4(const RemapEntry* e, const uint8_t* source, uint8_t* out)
{
    const RemapBlendWeights w(e);
    const __m128i low = _mm_set1_epi32(0xFF);
    const __m128i top = gatherRemapLanes(e, source, &RemapEntry::index, loadRemapQuad);
    const __m128i bottom = gatherRemapLanes(e, source, &RemapEntry::indexBelow, loadRemapQuad);
    auto byteOf = [&](__m128i v, int k) { return _mm_and_si128(_mm_srli_epi32(v, 8 * k), low); };
    const __m128i cb = w.apply(byteOf(top, 0), byteOf(top, 2), byteOf(bottom, 0), byteOf(bottom, 2));
    const __m128i cr = w.apply(byteOf(top, 1), byteOf(top, 3), byteOf(bottom, 1), byteOf(bottom, 3));
    // Four Cb bytes and four Cr bytes, interleaved into Cb, Cr, Cb, Cr, ...
    const __m128i cb8 = _mm_packus_epi16(_mm_packs_epi32(cb, cb), _mm_setzero_si128());
    const __m128i cr8 = _mm_packus_epi16(_mm_packs_epi32(cr, cr), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(cb8, cr8));
}

#endif

// Rows [rowBegin, rowEnd) of one plane: with `blocks` (and SSE2) four entries at a time, the
// rest of each row (or, without blocks, every entry) one by one: per entry the blend of the bytes
// at index and index + channels and the same below, for each of the `channels` interleaved
// samples.
void remapPlaneRows(const PlaneRemap& plane, const uint8_t* source, uint8_t* target, int32_t targetRowBytes,
                    int channels, bool blocks, int32_t rowBegin, int32_t rowEnd)
{
    const RemapEntry* e = plane.entries.data() + int64_t(rowBegin) * plane.width;
    for (int32_t r = rowBegin; r < rowEnd; ++r) {
        uint8_t* out = target + int64_t(r) * targetRowBytes;
        int32_t c = 0;
#if defined(__SSE2__)
        if (blocks && channels == 1)
            for (; c + 4 <= plane.width; c += 4, e += 4)
                remapLuma4(e, source, out + c);
        else if (blocks)
            for (; c + 4 <= plane.width; c += 4, e += 4)
                remapChroma4(e, source, out + 2 * c);
#endif
        for (; c < plane.width; ++c, ++e) {
            const uint8_t* p = source + e->index;
            const uint8_t* q = source + e->indexBelow;
            for (int k = 0; k < channels; ++k)
                out[channels * c + k] =
                    blend(e->columnWeight, e->rowWeight, p[k], p[k + channels], q[k], q[k + channels]);
        }
    }
}

// The planes of one frame: with the block form, and when the frame is large enough to pay for the
// hand-over, their rows go in runs over the process-wide queue's workers and the caller, both
// planes in one parallel run; each row is written by one thread, so the bytes do not depend on
// the split. The plain form stays on the caller as the tests' reference.
void remapPlanes(const RemapTable& table, const uint8_t* sourceLuma, const uint8_t* sourceChroma,
                 uint8_t* targetLuma, uint8_t* targetChroma, int32_t lumaRowBytes, int32_t chromaRowBytes,
                 bool blocks)
{
    struct PlaneJob {
        const PlaneRemap* plane;
        const uint8_t* source;
        uint8_t* target;
        int32_t rowBytes;
        int channels;
    };
    PlaneJob jobs[2];
    int jobCount = 0;
    if (!table.luma.entries.empty())
        jobs[jobCount++] = {&table.luma, sourceLuma, targetLuma, lumaRowBytes, 1};
    if (sourceChroma && targetChroma && !table.chroma.entries.empty())
        jobs[jobCount++] = {&table.chroma, sourceChroma, targetChroma, chromaRowBytes, 2};
    int64_t entries = 0;
    for (int j = 0; j < jobCount; ++j)
        entries += int64_t(jobs[j].plane->width) * jobs[j].plane->height;
    const unsigned cpus = blocks ? bv::hardwareThreadCount() : 1;
    if (cpus <= 1 || entries < kMinParallelRemapEntries) {
        for (int j = 0; j < jobCount; ++j)
            remapPlaneRows(*jobs[j].plane, jobs[j].source, jobs[j].target, jobs[j].rowBytes,
                           jobs[j].channels, blocks, 0, jobs[j].plane->height);
        return;
    }
    int32_t runsOf[2] = {0, 0};
    for (int j = 0; j < jobCount; ++j)
        runsOf[j] = (jobs[j].plane->height + kRemapRowsPerRun - 1) / kRemapRowsPerRun;
    const uint64_t runs = uint64_t(runsOf[0]) + uint64_t(runsOf[1]);
    const uint32_t helpers =
        uint32_t(std::min<size_t>(bv::processConcurrentDispatchWorkerCount(), size_t(cpus) - 1));
    cxx_dispatch_apply_dynamic(runs, helpers, cxx_dispatch_get_global_queue(), [&](uint64_t run) {
        const int j = run < uint64_t(runsOf[0]) ? 0 : 1;
        const int32_t first = int32_t(j == 0 ? run : run - uint64_t(runsOf[0])) * kRemapRowsPerRun;
        const PlaneJob& job = jobs[j];
        remapPlaneRows(*job.plane, job.source, job.target, job.rowBytes, job.channels, blocks, first,
                       std::min(job.plane->height, first + kRemapRowsPerRun));
    });
}

} // namespace

void applyRemapTable(const RemapTable& table, const uint8_t* sourceLuma,
                     const uint8_t* sourceChroma, uint8_t* targetLuma, uint8_t* targetChroma,
                     int32_t lumaRowBytes, int32_t chromaRowBytes)
{
    remapPlanes(table, sourceLuma, sourceChroma, targetLuma, targetChroma, lumaRowBytes, chromaRowBytes, true);
}

void applyRemapTableScalar(const RemapTable& table, const uint8_t* sourceLuma,
                           const uint8_t* sourceChroma, uint8_t* targetLuma, uint8_t* targetChroma,
                           int32_t lumaRowBytes, int32_t chromaRowBytes)
{
    remapPlanes(table, sourceLuma, sourceChroma, targetLuma, targetChroma, lumaRowBytes, chromaRowBytes, false);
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
