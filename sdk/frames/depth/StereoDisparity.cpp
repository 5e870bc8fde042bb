/*
 * Decodes 16-bit disparity codes through a lookup table, erases small isolated regions and
 * triangulates what is left into millimetres. DisparityTable::forThread supplies one table per
 * thread, which also owns the scratch vectors filterSpeckles works in. The filter rewrites codes
 * in the record it is given, so it has to run before disparityToDepth reads them. Missing depth
 * travels as NaN, from the table through the arithmetic to the output.
 */
#include "frames/depth/StereoDisparity.h"

#include "frames/images/DepthImage.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kMinDisparity = 2;
constexpr int kMaxDisparity = 239;
constexpr int32_t kUnlabelled = -1;
// Label of rows 0 and h − 1: never a small region, so the filter cannot erase them.
constexpr int32_t kBorderLabel = -2;

// Bits of a pixel's flags: the neighbours close enough in value to belong to its region.
enum NeighbourLink : uint8_t { kUp = 1, kDown = 2, kLeft = 4, kRight = 8 };

} // namespace

StereoCalibration::StereoCalibration()
{
    const float nan = kNaN;
    timestamp = exposureDuration = std::numeric_limits<double>::quiet_NaN();
    for (float& v : block)
        v = nan;
    disparityOffsetA = disparityOffsetB = nan;
    // These fields are integers, so the bytes of a NaN are copied in; an assignment would convert
    // the value instead.
    std::memcpy(extraValues, &nan, 4);
    std::memcpy(extraValues + 1, &nan, 4);
    leftFocalOverride = rightFocalOverride = nan;
    for (int i = 0; i < 7; ++i)
        extrinsicsReference2[i] = extrinsicsReference0[i] = nan;
}

bool DisparityRecord::allocate(int32_t w, int32_t h)
{
    // Negative sides count as 0, and the byte count is formed in 64 bits so that large sides
    // cannot overflow. Width, height and stride change only once the resize has succeeded.
    w = w > 0 ? w : 0;
    h = h > 0 ? h : 0;
    if (!disparity.resize(uint64_t(w) * uint64_t(h) * 2, 0))
        return false;
    width = w;
    height = h;
    stride = int64_t(w) * 2;
    return true;
}

void DisparityRecord::copyFrom(const DisparityRecord& other)
{
    // The calibration is taken over even when the allocation below fails and no pixel is copied.
    calibration = other.calibration;
    if (!allocate(other.width, other.height))
        return;
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(row(y), other.row(y), size_t(width) * 2);
}

void buildDisparityTable(DisparityTable& table, int threshold)
{
    table.values.resize(65536);
    for (uint32_t i = 0; i < 65536; ++i) {
        const int n = int(i >> 8);
        const float f = float((i >> 4) & 15) * 0.0625f;
        const int q = int(i & 15);
        // Code 0x1488 splits into n = 20, f = 0.5 and q = 8, so it decodes to 20.5 at threshold 8
        // and to NaN at threshold 9. kInvalidDisparity has n = 255, out of range, and is NaN at
        // every threshold.
        table.values[i] = (n >= kMinDisparity && n <= kMaxDisparity && q >= threshold)
                              ? float(n) + f
                              : kNaN;
    }
    table.threshold = int16_t(threshold);
}

DisparityTable& DisparityTable::forThread(int threshold)
{
    thread_local std::unique_ptr<DisparityTable> table;
    if (!table)
        table = std::make_unique<DisparityTable>();
    // A new threshold rebuilds the same object in place, so a reference obtained earlier on this
    // thread sees the new values.
    if (table->threshold != threshold || table->values.empty())
        buildDisparityTable(*table, threshold);
    return *table;
}

WidthFactors widthFactors(int32_t width)
{
    struct Row {
        int32_t width;
        WidthFactors factors;
    };
    static const Row rows[] = {
        {0, {kNaN, kNaN}}, {320, {4.0f, 0.25f}}, {640, {2.0f, 1.0f}}, {1280, {1.0f, 4.0f}}};
    const Row* best = &rows[0];
    // The strict comparison keeps the earlier row on a tie: width 160 gets the NaN factors, width
    // 161 those of 320.
    for (const Row& r : rows)
        if (std::abs(int64_t(r.width) - width) < std::abs(int64_t(best->width) - width))
            best = &r;
    return best->factors;
}

void filterSpeckles(DisparityRecord& record, int maxSpeckleSize, int maxDifference,
                    DisparityTable& scratch)
{
    const int32_t w = record.width, h = record.height;
    if (w < 2 || h < 3 || record.disparity.size() < uint64_t(w) * uint64_t(h) * 2)
        return;
    const size_t count = size_t(w) * size_t(h);
    std::vector<int32_t>& labels = scratch.labels;
    std::vector<int32_t>& stack = scratch.stack;
    std::vector<uint8_t>& flags = scratch.flags;
    std::vector<uint8_t>& types = scratch.regionTypes;
    labels.assign(count, kUnlabelled);
    stack.resize(count);
    flags.assign(count, 0);
    types.clear();
    std::fill(labels.begin(), labels.begin() + w, kBorderLabel);
    std::fill(labels.end() - w, labels.end(), kBorderLabel);

    // Codes are compared whole, confidence bits included, so one pixel of disparity is a step of
    // 256.
    auto value = [&](int32_t x, int32_t y) { return int32_t(int16_t(record.row(y)[x])); };
    // Links are settled before any code is erased, so erasing cannot split a region. Columns 0 and
    // w − 1 keep flags of 0: a fill can enter them but not step on past the image edge.
    for (int32_t y = 1; y + 1 < h; ++y)
        for (int32_t x = 1; x + 1 < w; ++x) {
            const int32_t v = value(x, y);
            uint8_t f = 0;
            f |= std::abs(value(x, y - 1) - v) <= maxDifference ? kUp : 0;
            f |= std::abs(value(x, y + 1) - v) <= maxDifference ? kDown : 0;
            f |= std::abs(value(x - 1, y) - v) <= maxDifference ? kLeft : 0;
            f |= std::abs(value(x + 1, y) - v) <= maxDifference ? kRight : 0;
            flags[size_t(y) * size_t(w) + size_t(x)] = f;
        }

    for (int32_t y = 1; y < h; ++y)
        for (int32_t x = 1; x < w; ++x) {
            const size_t start = size_t(y) * size_t(w) + size_t(x);
            const int32_t label = labels[start];
            if (label >= 0) {
                // The region was judged when its first pixel was met; the others are erased as the
                // scan reaches them.
                if (types[size_t(label)] == 1)
                    record.row(y)[x] = kInvalidDisparity;
                continue;
            }
            if (label != kUnlabelled)
                continue;
            // The label doubles as the region's index in types, which grows by one entry after
            // each fill.
            const int32_t fresh = int32_t(types.size());
            labels[start] = fresh;
            size_t top = 0;
            stack[top++] = int32_t(start);
            int64_t popped = 0;
            while (top > 0) {
                const size_t p = size_t(stack[--top]);
                ++popped;
                const uint8_t f = flags[p];
                const size_t next[4] = {p + 1, p - 1, p + size_t(w), p - size_t(w)};
                const uint8_t links[4] = {kRight, kLeft, kDown, kUp};
                for (int k = 0; k < 4; ++k)
                    if ((f & links[k]) && labels[next[k]] == kUnlabelled) {
                        // Labelling before the push lets a pixel enter the stack at most once, so
                        // count slots are enough.
                        labels[next[k]] = fresh;
                        stack[top++] = int32_t(next[k]);
                    }
            }
            const bool small = popped <= maxSpeckleSize;
            types.push_back(small ? 1 : 0);
            if (small)
                record.row(y)[x] = kInvalidDisparity;
        }
}

void disparityToDepth(const DisparityRecord& record, DepthImage& millimetres,
                      const DisparityTable& table, bool useFocalOverrides)
{
    const StereoCalibration& c = record.calibration;
    const float C = std::isnan(c.block[3]) ? 0.0f : c.block[3];
    const float A = std::isnan(c.disparityOffsetA) ? 0.0f : c.disparityOffsetA;
    // disparityOffsetB has no NaN fallback, unlike the other two: a NaN here makes the whole image
    // NaN.
    const float O = A + c.disparityOffsetB + C;
    const float cxR = std::isnan(c.rightIntrinsics.cx) ? c.leftIntrinsics.cx : c.rightIntrinsics.cx;
    const float fxR = std::isnan(c.rightIntrinsics.fx) ? c.leftIntrinsics.fx : c.rightIntrinsics.fx;
    const float s = widthFactors(record.width).focalScale;
    float fL, fR;
    if (useFocalOverrides && !std::isnan(c.leftFocalOverride) && !std::isnan(c.rightFocalOverride)) {
        fL = c.leftFocalOverride;
        fR = c.rightFocalOverride;
    } else {
        fL = s * c.leftIntrinsics.fx;
        fR = s * fxR;
    }
    const float N = fL * c.block[1] * fR;
    const float e = cxR / s;
    const int32_t w = std::min(record.width, millimetres.width);
    const int32_t h = std::min(record.height, millimetres.height);
    for (int32_t y = 0; y < h; ++y) {
        const uint16_t* codes = record.row(y);
        float* out = millimetres.row(y);
        for (int32_t x = 0; x < w; ++x) {
            const float d = table.values[codes[x]] + O;
            // With equal focal lengths the first term vanishes and depth is fL · block[1] / d:
            // 1000 · 50 / 20 = 2500. A zero denominator gives no finite value and ends as NaN
            // below.
            const float depth = N / ((float(x) - e) * (fR - fL) + d * fR);
            out[x] = (std::isfinite(depth) && d >= 0) ? depth : kNaN;
        }
    }
}
