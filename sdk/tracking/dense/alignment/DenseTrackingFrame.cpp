/*
 * Turns a depth image and an optional shift image into level-0 images and mapping constants, then
 * on request into what one side of an alignment consumes. build replaces level 0 and clears the
 * ready flags, so prepareLevels has to run again before coarse levels, normals or samples match
 * the new image. The reference side goes from mask to pyramids to normals, the live side from mask
 * to pyramid to valid counts to random samples. Invalid pixels travel as NaN, and validBox, set in
 * build, bounds both the counting and the sampling.
 */
#include "tracking/dense/alignment/DenseTrackingFrame.h"

#include "frames/depth/DefaultShiftModel.h"
#include "frames/images/CameraImage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaNd = std::numeric_limits<double>::quiet_NaN();
constexpr float kMillimetresToMetres = 0.001f;
// The Sobel sums of the normals weigh the centre row twice: 1/8 turns them into a gradient.
constexpr float kSobelScale = 0.125f;
// Linear congruential step of the sampling generator and the scale of its 15-bit draw.
constexpr uint32_t kRandomMultiplier = 214013u;
constexpr uint32_t kRandomIncrement = 2531011u;
constexpr float kRandomRange = 32768.0f;
// The pixel-size factor and depth offset by which depth known only in millimetres (no shift
// model) maps to shifts, beside the default model: those a shift frame built from millimetres
// gets.
constexpr int32_t kDefaultPixelSizeFactor = 1;
constexpr float kDefaultDepthOffset = 0.0f;

// Whether the image's buffer holds all of its rows.
bool holdsPixels(const DepthImage& image)
{
    if (image.width <= 0 || image.height <= 0 || image.stride < int64_t(image.width) * 4)
        return false;
    // The stride is in bytes and the last row needs no padding: width 3, stride 16 and height 2
    // ask for 16 + 12 = 28 bytes, not 32.
    return image.pixels.size() >= uint64_t(image.stride) * uint64_t(image.height - 1) +
                                      uint64_t(image.width) * 4;
}

void fillNaN(DepthImage& image)
{
    for (int32_t y = 0; y < image.height; ++y)
        std::fill(image.row(y), image.row(y) + image.width, kNaN);
}

// Levels 1 and up as 2×2 means of the level above.
void buildPyramid(std::vector<DepthImage>& levels, int32_t levelCount)
{
    // Each level is computed from the one before it, so level 0 must be final, mask included,
    // before this runs.
    levels.resize(size_t(levelCount));
    for (size_t k = 1; k < levels.size(); ++k)
        levels[k - 1].halfSizeMeanInto(levels[k]);
}

} // namespace

DenseTrackingFrame::DenseTrackingFrame()
    : shiftScale(kNaNd), shiftOffset(kNaNd), depthOffset(kNaNd), shiftSlope(kNaN),
      emitterDistance(kNaN), referencePlaneDistance(kNaN), planePixelSize(kNaN), meanDepth(kNaN),
      coverage(kNaN)
{
}

DenseTrackingFrame::~DenseTrackingFrame() = default;

void DenseTrackingFrame::build(const DepthImage& shiftSource, const DepthImage& depth,
                               const DepthImage& sizeSource, int32_t levels)
{
    width = std::max(sizeSource.metadata.intrinsics.width, 0);
    height = std::max(sizeSource.metadata.intrinsics.height, 0);
    levelCount = std::max(levels, 1);
    // Without a model the depth is still compared, as shifts of the default model; a shift
    // source of such depth carries no shifts to use.
    const bool hasModel = !std::isnan(depth.shiftModel.cmosAndEmitterDistance);
    const ShiftModel& model = hasModel ? depth.shiftModel : kDefaultShiftModel;
    emitterDistance = model.cmosAndEmitterDistance;
    referencePlaneDistance = model.referencePlaneDistance;
    planePixelSize = model.planePixelSize;
    pixelSizeFactor = hasModel ? depth.pixelSizeFactor : kDefaultPixelSizeFactor;
    depthOffset = hasModel ? depth.depthOffset : kDefaultDepthOffset;
    const double p1 = emitterDistance, p2 = referencePlaneDistance, p3 = planePixelSize;
    const double n = pixelSizeFactor;
    // With p1 = 6.5, p2 = 90, p3 = 0.078 and n = 1, K1 is −300000 and K2 about −1134.83: a depth
    // of 1000 mm gives −300 + 1134.83 ≈ 834.8 and 2000 mm about 984.8, so the shift rises with
    // depth.
    shiftScale = -40.0 * p1 * p2 / (n * p3);
    shiftOffset = -800.0 / n - 4.0 * p1 / (n * p3) - 1.5;
    // The derivative of the shift by depth is this value over (z − z0)².
    shiftSlope = float(40.0 * p1 * p2 / (n * p3));

    depthLevels.resize(size_t(levelCount));
    DepthImage& depth0 = depthLevels[0];
    if (holdsPixels(depth)) {
        depth0.copyFrom(depth);
        float sum = 0;
        int32_t count = 0;
        // Reads every second pixel of every second row; with no valid pixel among them, 0 / 0
        // leaves the mean NaN.
        for (int32_t y = 0; y < depth.height; y += 2) {
            const float* row = depth.row(y);
            for (int32_t x = 0; x < depth.width; x += 2)
                if (isValidDepthValue(row[x])) {
                    sum += row[x];
                    ++count;
                }
        }
        meanDepth = sum * kMillimetresToMetres / float(count);
    } else {
        // Depth without its full buffer becomes an all-NaN level, so later passes find no valid
        // pixel instead of reading past the buffer.
        depth0.allocate(width, height);
        fillNaN(depth0);
    }

    shiftLevels.resize(size_t(levelCount));
    DepthImage& shift0 = shiftLevels[0];
    if (hasModel && holdsPixels(shiftSource)) {
        shift0.copyFrom(shiftSource);
        // A ready shift image is not scanned for its extent: the box is the whole frame, and
        // counting and sampling clip it to each level.
        validBox = PixelBox{0, width, 0, height};
    } else {
        shift0.allocate(width, height);
        shift0.metadata = depth.metadata;
        int32_t minX = std::numeric_limits<int32_t>::max(), maxX = 0;
        int32_t minY = std::numeric_limits<int32_t>::max(), maxY = 0;
        for (int32_t y = 0; y < height; ++y) {
            float* out = shift0.row(y);
            // A depth image smaller than the size source has no depth beyond its own edges.
            const float* in = y < depth0.height ? depth0.row(y) : nullptr;
            for (int32_t x = 0; x < width; ++x) {
                const float z = in && x < depth0.width ? in[x] : kNaN;
                if (!isValidDepthValue(z)) {
                    out[x] = kNaN;
                    continue;
                }
                out[x] = shiftOfDepth(z);
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
        if (maxX > 0 && maxY > 0)
            validBox = PixelBox{minX, std::min(maxX + 1, width), minY, std::min(maxY + 1, height)};
        else
            validBox = PixelBox{};
    }
    // Until the next prepareLevels the coarse levels, normals and samples still belong to the
    // previous image.
    liveReady = 0;
    referenceReady = 0;
}

void DenseTrackingFrame::prepareLevels(float sampleFraction, int32_t minSamples, bool reference)
{
    // Once a side is ready, a changed sampleFraction or minSamples has no effect until the next
    // build.
    if (reference ? referenceReady : liveReady)
        return;
    lastSide = reference ? 1 : 0;
    if (depthLevels.empty() || shiftLevels.empty())
        return;
    // Masking has to precede the pyramids, or the coarse levels would average depth that the mask
    // excludes.
    applyValidityMask();
    if (reference) {
        buildPyramid(shiftLevels, levelCount);
        buildNormals();
    }
    buildPyramid(depthLevels, levelCount);
    if (reference) {
        // This path draws no samples: a caller that needs levelSamples has to request the live
        // side before the reference side.
        liveReady = 1;
        referenceReady = 1;
        return;
    }
    countValidPixels();
    sampleLevels(sampleFraction, minSamples);
    liveReady = 1;
    referenceReady = 0;
}

// The depth image's mask governs both images: a 0 byte turns the pixel into NaN, other values
// leave it alone. A missing mask, or one too short for its rows, masks nothing.
void DenseTrackingFrame::applyValidityMask()
{
    DepthImage& depth0 = depthLevels[0];
    DepthImage& shift0 = shiftLevels[0];
    const std::shared_ptr<CameraImage> mask = depth0.mask;
    if (!mask || mask->width <= 0 || mask->height <= 0 || mask->stride < mask->width ||
        mask->pixels.size() < uint64_t(mask->stride) * uint64_t(mask->height - 1) +
                                  uint64_t(mask->width))
        return;
    // Only the area that the mask and each image both cover: a mask larger than the image must
    // not write past the image's rows.
    auto applyTo = [&](DepthImage& image) {
        const int32_t w = std::min(mask->width, image.width);
        const int32_t h = std::min(mask->height, image.height);
        if (!holdsPixels(image))
            return;
        for (int32_t y = 0; y < h; ++y) {
            const uint8_t* m = mask->pixels.data() + int64_t(y) * mask->stride;
            float* out = image.row(y);
            for (int32_t x = 0; x < w; ++x)
                if (m[x] == 0)
                    out[x] = kNaN;
        }
    };
    applyTo(depth0);
    applyTo(shift0);
}

// Treats the shift image as a surface whose normal is (dq/du, dq/dv, −1) scaled to unit length. A
// ramp of 2 shifts a column gives gx = 16, a = 2, b = 0 and the normal (0.894, 0, −0.447).
void DenseTrackingFrame::buildNormals()
{
    normalLevels.resize(depthLevels.size());
    for (size_t k = 0; k < normalLevels.size() && k < shiftLevels.size(); ++k) {
        const DepthImage& s = shiftLevels[k];
        NormalImage& normals = normalLevels[k];
        if (normals.width != s.width || normals.height != s.height) {
            normals.width = s.width;
            normals.height = s.height;
            // Edge pixels lack a full 3×3 neighbourhood and are not written below: their NaN comes
            // from this fill and lasts while the size stays the same.
            normals.values.assign(size_t(s.width) * size_t(s.height) * 3, kNaN);
        }
        for (int32_t r = 1; r + 1 < s.height; ++r) {
            const float* above = s.row(r - 1);
            const float* here = s.row(r);
            const float* below = s.row(r + 1);
            for (int32_t c = 1; c + 1 < s.width; ++c) {
                // One NaN among the eight neighbours is enough to make the normal NaN; the centre
                // pixel itself is not read.
                const float gx = 2 * (here[c + 1] - here[c - 1]) + (above[c + 1] - above[c - 1]) +
                                 (below[c + 1] - below[c - 1]);
                const float gy = 2 * (below[c] - above[c]) + (below[c - 1] - above[c - 1]) +
                                 (below[c + 1] - above[c + 1]);
                float* n = normals.at(c, r);
                const float a = gx * kSobelScale;
                const float b = gy * kSobelScale;
                // NaN gradients fail both comparisons and give NaN normals as well.
                if (!(std::abs(a) <= kMaxShiftGradient && std::abs(b) <= kMaxShiftGradient)) {
                    n[0] = n[1] = n[2] = kNaN;
                    continue;
                }
                const float length = std::sqrt(a * a + b * b + 1.0f);
                n[0] = a / length;
                n[1] = b / length;
                n[2] = -1.0f / length;
            }
        }
    }
}

void DenseTrackingFrame::countValidPixels()
{
    validCounts.assign(size_t(levelCount), 0);
    for (int32_t k = 0; k < levelCount && size_t(k) < depthLevels.size(); ++k) {
        const DepthImage& level = depthLevels[size_t(k)];
        // The box shrinks with the level, rounding down at both ends: at level 2 a box from 5 to
        // 101 becomes 1 to 25, end exclusive.
        const int32_t d = 1 << k;
        const int32_t y1 = std::min(validBox.yEnd / d, level.height);
        const int32_t x1 = std::min(validBox.xEnd / d, level.width);
        int32_t count = 0;
        for (int32_t y = validBox.yBegin / d; y < y1; ++y) {
            const float* row = level.row(y);
            for (int32_t x = validBox.xBegin / d; x < x1; ++x)
                count += isValidDepthValue(row[x]) ? 1 : 0;
        }
        validCounts[size_t(k)] = count;
    }
}

void DenseTrackingFrame::sampleLevels(float sampleFraction, int32_t minSamples)
{
    levelSamples.resize(size_t(levelCount));
    for (int32_t k = 0; k < levelCount; ++k) {
        std::vector<DepthSample>& list = levelSamples[size_t(k)];
        const int32_t valid = size_t(k) < validCounts.size() ? validCounts[size_t(k)] : 0;
        if (size_t(k) >= depthLevels.size() || valid <= 0) {
            list.clear();
            continue;
        }
        const DepthImage& level = depthLevels[size_t(k)];
        const int32_t d = 1 << k;
        const int32_t W = level.width, H = level.height;
        // With 10000 valid pixels, a fraction of 0.05 and minSamples 1000, the target is 1000, the
        // capacity 2000 and p = 0.1.
        const int32_t target =
            std::min(std::max(minSamples, int32_t(float(valid) * sampleFraction)), valid);
        const size_t capacity = size_t(std::max(target, 0)) * 2;
        list.resize(capacity);
        float p = float(target) / float(valid);
        // The product is the sample count expected if every pixel were valid: 640 × 480 at p = 0.5
        // would give 153600, so p drops to 60000 / 307200 ≈ 0.195.
        if (float(W) * p * float(H) > kSampleLimit)
            p = kSampleCap / (float(W) * float(H));
        size_t appended = 0;
        // Must be the same box as in countValidPixels, because p is relative to the count taken
        // there.
        const int32_t y1 = std::min(validBox.yEnd / d, H);
        const int32_t x1 = std::min(validBox.xEnd / d, W);
        for (int32_t y = validBox.yBegin / d; y < y1 && appended < capacity; ++y) {
            const float* row = level.row(y);
            for (int32_t x = validBox.xBegin / d; x < x1; ++x) {
                if (!isValidDepthValue(row[x]))
                    continue;
                // The seed advances for valid pixels only and carries on across levels and builds.
                // From seed 0 the first step gives 2531011, whose bits 16 to 30 are 38, so u ≈
                // 0.0012.
                sampleSeed = sampleSeed * kRandomMultiplier + kRandomIncrement;
                const float u = float((sampleSeed >> 16) & 0x7fffu) / kRandomRange;
                // u stays below 1, so p = 1 keeps each valid pixel until the list is full.
                if (p > u) {
                    list[appended++] = DepthSample{uint16_t(x), uint16_t(y), y * W + x, row[x]};
                    // A lucky draw stops at the list's capacity rather than growing it.
                    if (appended == capacity)
                        break;
                }
            }
        }
        list.resize(appended);
    }
}
