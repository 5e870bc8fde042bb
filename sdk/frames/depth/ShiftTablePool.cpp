/*
 * Converts raw shift values to millimetres in three ways that share pooled tables. tablesFor finds
 * or builds the entry for a record; when correction is asked for, it adds the projector model, the
 * grid of corrected shifts and the pattern's coverage, and the conversions then only read the
 * entry. One looks whole shifts up in a table, one evaluates the depth formula for column-shifted
 * values, and one interpolates the grid. Each writes NaN to both outputs for a pixel it rejects,
 * and returns the shift model that its result follows.
 */
#include "frames/depth/ShiftTablePool.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kTolerance = 1e-7f;
constexpr uint16_t kNoShift = 0;
constexpr uint16_t kFarShift = 2047;
// Corrected shifts at least this far above raw-plus-offset fail the simple mask.
constexpr float kSimpleMaskLimit = 3.0f;
// Stands for a shift above the last full grid layer; being the largest float, it fails the upper
// limit test like a depth that is too great.
constexpr float kBeyondGrid = 3.4028235e38f;

// Depth (metres), left and right radius (pixels of a 320 × 240 image) of the pattern's reach.
struct CoverageRow {
    float depth, left, right;
};
// Rows must stay in order of rising depth, because the search in ShiftCoverage::build stops at the
// first row that is not nearer.
constexpr CoverageRow kCoverage[] = {
    {0.38f, 151, 173}, {0.47f, 156, 173}, {0.68f, 168, 180}, {0.96f, 184, 200},
    {1.19f, 184, 200}, {1.51f, 180, 158}, {1.95f, 173, 154}, {2.45f, 173, 154},
    {2.83f, 168, 151}, {2.91f, 168, 151}, {3.54f, 168, 151}, {3.67f, 170, 151},
    {4.1f, 170, 151},
};

// NaN equals NaN here; otherwise a record with a NaN field would never find its entry and each
// call would add another.
bool sameFloat(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }
bool sameDouble(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Compares with keyModel rather than parameters, since the parameters hold a truncated reference
// distance: 120.5 is stored there as 120 and would not match its own record.
bool matches(const ShiftToDepthTableEntry& e, const DepthImageMetadata& r)
{
    const ShiftToDepthParameters& p = e.parameters;
    return sameFloat(e.keyModel.cmosAndEmitterDistance, r.shiftModel.cmosAndEmitterDistance) &&
           sameFloat(e.keyModel.planePixelSize, r.shiftModel.planePixelSize) &&
           sameFloat(e.keyModel.referencePlaneDistance, r.shiftModel.referencePlaneDistance) &&
           p.pixelSizeFactor == r.pixelSizeFactor &&
           sameDouble(p.depthOffset, double(r.depthOffset)) &&
           KV::intrinsicsNearlyEqual(e.intrinsics, r.intrinsics, kTolerance);
}

// An integer that a float may not hold: NaN and out-of-range values become 0.
int32_t truncatedOrZero(float v)
{
    // The bounds are the largest float below 2^31 and its negative. Converting a value outside the
    // integer range is undefined, so the test has to come first.
    return (v > -2147483520.0f && v < 2147483520.0f) ? int32_t(v) : 0;
}

} // namespace

void ShiftCoverage::build(const KV::Intrinsics& in, const ProjectorShiftModel& model)
{
    intrinsics = in;
    minDepth = kMinDepth;
    maxDepth = kMaxDepth;
    const double k0 = model.k0(), k1 = model.k1(), v = model.depthOffset();
    // The shifts at 380 and 4100 mm bound the table. With k0 = -360000, k1 = -1101.5 and no offset
    // they are 154 and 1014, which makes 861 entries.
    const float first = std::round(float(k0 / (380.0 - v) - k1));
    const float last = std::round(float(k0 / (4100.0 - v) - k1));
    leftRadiusSquared.clear();
    rightRadiusSquared.clear();
    // A positive test, so NaN from an unusable model fails it as well. The radius tables then stay
    // empty, which convertShiftCorrected checks before indexing.
    if (!(first >= 0 && last >= first && last <= 65535)) {
        firstShift = lastShift = 0;
        return;
    }
    firstShift = uint16_t(first);
    lastShift = uint16_t(last);
    const size_t count = size_t(lastShift - firstShift) + 1;
    leftRadiusSquared.resize(count);
    rightRadiusSquared.resize(count);
    const size_t rows = sizeof(kCoverage) / sizeof(kCoverage[0]);
    for (size_t i = 0; i < count; ++i) {
        const double s = double(firstShift) + double(i);
        float d = float((k0 / (s + k1) + v) * 0.001);
        d = std::isnan(d) ? kMaxDepth : std::min(std::max(d, kMinDepth), kMaxDepth);
        // Finds the first row at or beyond d, or the last row. For d = 0.425 the rows are 0.38 and
        // 0.47, so f = 0.5 and the left radius is (151 + 156) / 2 = 153.5.
        size_t upper = 0;
        while (upper + 1 < rows && kCoverage[upper].depth < d)
            ++upper;
        const size_t lower = upper > 0 ? upper - 1 : 0;
        const CoverageRow& a = kCoverage[lower];
        const CoverageRow& b = kCoverage[upper];
        // The rows coincide only at the first one, where the division would be by zero.
        const float f = upper == lower ? 0.0f : (d - a.depth) / (b.depth - a.depth);
        const float left = a.left + f * (b.left - a.left);
        const float right = a.right + f * (b.right - a.right);
        // Kept squared, so that each pixel can be compared with dx² + dy² without a square root.
        leftRadiusSquared[i] = left * left;
        rightRadiusSquared[i] = right * right;
    }
}

ShiftModel ShiftToDepthTableEntry::parameterShiftModel() const
{
    return {float(parameters.emitterToCameraDistance), float(parameters.zeroPlaneDistance),
            float(parameters.zeroPlanePixelSize)};
}

KV::Intrinsics padIntrinsicsForBorder(const KV::Intrinsics& in)
{
    KV::Intrinsics r = in;
    // Negative, so subtracting it adds: 320 × 240 becomes 244 rows with the centre moved by 2, and
    // other widths get 8 more rows and a move of 4.
    const float g = in.width == 320 ? -2.0f : -4.0f;
    r.height = int32_t(float(in.height) - 2 * g);
    r.cx = in.cx - g;
    r.cy = in.cy - g;
    return r;
}

KV::Intrinsics intrinsicsForFullSensor(const KV::Intrinsics& in)
{
    KV::Intrinsics r = in;
    // A whole factor: 4 for a width of 320, 2 for 640. A width of 0 gives 0 instead of a division
    // by zero.
    const int32_t d = in.width > 0 ? ProjectorShiftModel::kModelWidth / in.width : 0;
    r.width = ProjectorShiftModel::kModelWidth;
    r.height = ProjectorShiftModel::kModelHeight;
    r.fx = in.fx * float(d);
    r.fy = in.fy * float(d);
    r.cx = in.cx * float(d);
    // The padded 244 or 488 rows scale to 976, and 24 centres them in 1024. For a width of 320
    // this makes cy·4 + 8 + 24, which agrees with the 32 rows that correctShift adds to y.
    r.cy = in.cy * float(d) + 24;
    return r;
}

void ShiftToDepthTableEntry::buildCorrectionGrid()
{
    const KV::Intrinsics padded = padIntrinsicsForBorder(intrinsics);
    // Created first, because the number of layers and the coverage both follow from its k0 and k1.
    model = std::make_shared<ProjectorShiftModel>(intrinsicsForFullSensor(padded),
                                                  parameterShiftModel(),
                                                  parameters.pixelSizeFactor,
                                                  float(parameters.depthOffset));
    const double k0 = model->k0(), k1 = model->k1(), v = model->depthOffset();
    auto depthOf = [&](int32_t s) { return float(k0 / (double(s) + k1) + v); };
    // n becomes the last shift before the depth turns negative at the pole of the curve. With k0 =
    // -360000, k1 = -1101.5 and no offset, shift 1101 gives 720000 mm and 1102 gives -720000, so n
    // = 1101. If the search limit is reached first, as with NaN depths, n is 0 and there are no
    // layers.
    int32_t n = 0;
    if (!(depthOf(1) < 0)) {
        int32_t i = 1;
        while (i < kMaxLayerSearch && !(depthOf(i + 1) < 0))
            ++i;
        n = i < kMaxLayerSearch ? i : 0;
    }
    layers = n / kShiftStep;
    // Filled with NaN so that the early return for a narrow image leaves a grid that rejects
    // pixels instead of one that holds arbitrary values.
    grid.assign(size_t(kLayerStride) * size_t(layers), kNaN);
    coverage.build(intrinsics, *model);
    if (layers == 0 || intrinsics.width < kGridColumns)
        return;
    const int32_t cell = intrinsics.width / kGridColumns;
    const float scale = float(ProjectorShiftModel::kModelWidth) / float(padded.width);
    // Rows and columns run to the limit inclusive, since nodes are the corners of cells and the
    // last cell needs its far edge.
    for (int32_t l = 0; l < layers; ++l)
        for (int32_t j = 0; j <= kGridRows; ++j)
            for (int32_t k = 0; k <= kGridColumns; ++k) {
                // A node whose point on the reference plane falls outside the image becomes NaN,
                // which later voids the cells touching it.
                bool outOfRange = false;
                const float s = model->correctShift(float(kShiftStep * l), float(k * cell),
                                                    float(j * cell), scale, outOfRange);
                grid[size_t(l) * kLayerStride + size_t(j) * (kGridColumns + 1) + size_t(k)] =
                    outOfRange ? kNaN : s;
            }
}

ShiftToDepthTablePool& ShiftToDepthTablePool::instance()
{
    static ShiftToDepthTablePool pool;
    return pool;
}

ShiftToDepthTableEntry& ShiftToDepthTablePool::tablesFor(const DepthImageMetadata& r,
                                                         bool withCorrection)
{
    // Held during building too, so two threads asking for the same new record do not both build
    // it; other lookups wait meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_entries)
        if (matches(*entry, r)) {
            // An entry first made for plain conversion gets its grid here. The model pointer
            // doubles as the mark that the grid has been built.
            if (withCorrection && !entry->model)
                entry->buildCorrectionGrid();
            return *entry;
        }
    // Filled before it joins the list, so an exception while building leaves no half-made entry
    // for later lookups.
    auto entry = std::make_unique<ShiftToDepthTableEntry>();
    ShiftToDepthParameters& p = entry->parameters;
    p.emitterToCameraDistance = r.shiftModel.cmosAndEmitterDistance;
    p.zeroPlanePixelSize = r.shiftModel.planePixelSize;
    p.zeroPlaneDistance = truncatedOrZero(r.shiftModel.referencePlaneDistance);
    p.pixelSizeFactor = r.pixelSizeFactor;
    p.depthOffset = r.depthOffset;
    entry->intrinsics = r.intrinsics;
    entry->keyModel = r.shiftModel;
    // A record the tables cannot be built from (no model, factor 0) keeps empty tables: every
    // conversion through it gives NaN.
    entry->tables.build(p);
    if (withCorrection)
        entry->buildCorrectionGrid();
    m_entries.push_back(std::move(entry));
    return *m_entries.back();
}

size_t ShiftToDepthTablePool::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

ShiftModel convertShiftWithTable(const ShiftToDepthTableEntry& entry, const uint16_t* raw,
                                 int32_t width, int32_t height, float* millimetres, float* shifts)
{
    const float* table = entry.tables.shiftToDepth();
    // Without a table the size is 0, so the bound test turns each pixel into NaN and the null
    // pointer is not read.
    const uint32_t size = table ? entry.tables.shiftTableSize() : 0;
    const size_t count = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
    for (size_t i = 0; i < count; ++i) {
        const uint16_t s = raw[i];
        const float mm = (s != kNoShift && s != kFarShift && s < size) ? table[s] : kNaN;
        millimetres[i] = mm;
        // The table can hold NaN inside its range, so the shift follows the depth result and both
        // images have the same holes.
        shifts[i] = std::isnan(mm) ? kNaN : float(s);
    }
    return entry.parameterShiftModel();
}

ShiftModel convertShiftWithColumnCorrection(const ShiftToDepthTableEntry& entry,
                                            const uint16_t* raw, int32_t width, int32_t height,
                                            float columnOffset, float columnSlope,
                                            float* millimetres, float* shifts)
{
    const ShiftToDepthParameters& p = entry.parameters;
    // Brings the correction to the scale of a 1280-wide image. At width 640, offset 0.5 and slope
    // 0.001, column 100 gets (0.1 + 0.5)·2 = 1.2 added to its shifts.
    const float f = width == 640 ? 2.0f : 4.0f;
    std::vector<float> offsets(size_t(std::max(width, 0)));
    for (int32_t x = 0; x < width; ++x)
        offsets[size_t(x)] = (float(x) * columnSlope + columnOffset) * f;
    const float K = float(p.parameterCoefficient), C = float(p.constantShift);
    const float a = float(p.pixelSizeFactor);
    const float P = float(p.zeroPlanePixelSize), Z = float(p.zeroPlaneDistance);
    const float D = float(p.emitterToCameraDistance), S = float(p.shiftScale);
    const float v = float(p.depthOffset);
    const float maxDepth = float(p.maxDepthCutoff), minDepth = float(p.minDepthCutoff);
    const uint32_t tableSize = uint32_t(std::max(p.shiftTableSize, 0));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            const uint16_t s = raw[i];
            const float t = float(s) + offsets[size_t(x)];
            const float m = ((t - K * C * (1 / a)) * (1 / K) - 0.375f) * (P * a);
            // m is the offset on the reference plane: 0 gives the plane's own distance Z, and
            // depth grows without limit as m nears D. With Z = 120, D = 7.5 and m = 2.5 the
            // bracket is 60 + 120 = 180.
            const float depth = (m * Z / (D - m) + Z) * S + v;
            // The special values and the table bound apply to the raw shift, not to t. The negated
            // depth tests also reject NaN.
            if (s == kNoShift || s == kFarShift || s >= tableSize || !(depth <= maxDepth) ||
                !(depth >= minDepth)) {
                millimetres[i] = shifts[i] = kNaN;
            } else {
                millimetres[i] = depth;
                shifts[i] = t;
            }
        }
    return entry.parameterShiftModel();
}

ShiftModel convertShiftCorrected(const ShiftToDepthTableEntry& entry, const uint16_t* raw,
                                 int32_t width, int32_t height, float columnOffset,
                                 float columnSlope, float* millimetres, float* shifts,
                                 uint8_t* mask, bool coverageMask)
{
    // The entry must come from tablesFor with correction. Otherwise, or for an empty image, the
    // outputs and the mask are left untouched.
    if (!entry.model || width <= 0 || height <= 0)
        return entry.model ? entry.model->shiftModel() : entry.parameterShiftModel();
    const ProjectorShiftModel& model = *entry.model;
    const double k0 = model.k0(), k1 = model.k1(), v = model.depthOffset();
    const ShiftToDepthParameters& p = entry.parameters;
    // The depth cutoffs become shift limits once, so pixels can be tested before their depth is
    // computed. With k0 = -360000, k1 = -1101.5 and no offset, 400 and 4000 mm would give 201.5
    // and 1011.5.
    const float sMin = float(k0 / (double(p.minDepthCutoff) - v) - k1);
    const float sMax = float(k0 / (double(p.maxDepthCutoff) - v) - k1);
    const float W = float(width);
    const ShiftCoverage& cov = entry.coverage;
    const int32_t columns = ShiftToDepthTableEntry::kGridColumns;
    const int32_t rows = ShiftToDepthTableEntry::kGridRows;
    const size_t stride = ShiftToDepthTableEntry::kLayerStride;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const size_t i = size_t(y) * size_t(width) + size_t(x);
            const uint16_t s = raw[i];
            const float t = float(s) + (float(x) * columnSlope + columnOffset) * (1280.0f / W);
            // Set up front, so that each continue below leaves the pixel empty and masked out.
            millimetres[i] = shifts[i] = kNaN;
            mask[i] = 0;
            if (s == kNoShift || s == kFarShift || !(t >= 0) || !(t < 2048))
                continue;
            const float u = t / ShiftToDepthTableEntry::kShiftStep;
            const float pc = float(x) * columns / W;
            // Divided by the width as well, because the grid's cells are square: the same number
            // of pixels in both directions.
            const float qc = float(y) * columns / W;
            const int32_t U = int32_t(std::floor(u));
            const int32_t I = int32_t(std::floor(pc));
            const int32_t J = int32_t(std::floor(qc));
            float G;
            // The layer above U is needed for interpolation. With no layers at all this holds for
            // each pixel, so the empty grid is not read.
            if (U >= entry.layers - 1) {
                G = kBeyondGrid;
            } else if (J + 1 > rows || I + 1 > columns) {
                // Frames taller than 3:4 reach past the grid's rows: no correction there.
                continue;
            } else {
                const float fu = u - float(U), fp = pc - float(I), fq = qc - float(J);
                G = 0;
                // Trilinear blend of eight nodes whose weights sum to 1. With fu = 0.25 and fp =
                // fq = 0.5, the four nodes of the lower layer weigh 0.1875 each and those of the
                // upper layer 0.0625.
                for (int du = 0; du < 2; ++du)
                    for (int dq = 0; dq < 2; ++dq)
                        for (int dp = 0; dp < 2; ++dp) {
                            const float w = (dp ? fp : 1 - fp) * (dq ? fq : 1 - fq) *
                                            (du ? fu : 1 - fu);
                            // A NaN node makes the sum NaN even at weight 0, so a pixel exactly on
                            // a cell's edge can be lost to a neighbour.
                            G += w * entry.grid[size_t(U + du) * stride +
                                                size_t(J + dq) * (columns + 1) + size_t(I + dp)];
                        }
            }
            // NaN needs its own test, since both comparisons are false for it.
            if (std::isnan(G) || G < sMin || G >= sMax)
                continue;
            shifts[i] = G;
            millimetres[i] = float(k0 / (double(G) + k1) + v);
            if (coverageMask) {
                // Depth and shift are already written at this point; only the mask stays 0 when
                // there is no coverage table.
                if (cov.leftRadiusSquared.empty())
                    continue;
                // Rounded to the nearest shift and clamped to the table's ends. If the table runs
                // from 154 to 1014, G = 100.2 uses index 0 and G = 1020 uses index 860.
                const int32_t r = std::min(int32_t(G + 0.5f), int32_t(cov.lastShift));
                const size_t index = size_t(std::max(r, int32_t(cov.firstShift)) - cov.firstShift);
                const std::vector<float>& table =
                    float(x) < cov.intrinsics.cx ? cov.leftRadiusSquared : cov.rightRadiusSquared;
                // Scaled to 320 × 240, the unit of the radii: 200 pixels from the centre at width
                // 640 count as 100, and 100² is below 153.5², so such a pixel on the centre row is
                // covered at that radius.
                const float dx = (float(x) - cov.intrinsics.cx) * 320 / float(cov.intrinsics.width);
                const float dy = (float(y) - cov.intrinsics.cy) * 240 / float(cov.intrinsics.height);
                mask[i] = table[index] > dx * dx + dy * dy ? 255 : 0;
            } else {
                // One-sided: a correction that lowers the shift passes, however large it is.
                mask[i] = G - t < kSimpleMaskLimit ? 255 : 0;
            }
        }
    // Its plane pixel size comes from the intrinsics and the reference distance, whereas the other
    // two conversions return the one from the record.
    return model.shiftModel();
}
