/*
 * Turns a depth image into the data one side of an ICP step needs. A setter stores level-0 depth,
 * clamps the region and clears the prepared flags; prepare then does the costly work on demand.
 * Its steps run in a fixed order because later ones read what earlier ones wrote: level-0 normals,
 * pose and intrinsics, coarser levels, valid counts, random samples, and last the samples' normals
 * and points moved by the pose. The live side stops after the counts. The referenceSide flag
 * decides whether a pixel also needs a normal to count as valid.
 */
#include "tracking/dense/variants/icp/IcpFrame.h"

#include "base/geometry/PoseHelpers.h"
#include "tracking/dense/variants/icp/DepthNormalEstimator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace bv {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The frame's linear congruential sequence: state = state × a + c (32-bit), and a draw
// u = ((state >> 16) & 0x7fff) / 32768 in [0, 1).
constexpr uint32_t kRandomMultiplier = 214013u;
constexpr uint32_t kRandomIncrement = 2531011u;
constexpr uint32_t kRandomMask = 0x7fffu;
constexpr float kRandomScale = 1.0f / 32768.0f;

// The self-comparison rejects NaN, the mark of a hole; the threshold rejects zero and negative
// values.
bool validDepth(float millimetres) { return millimetres == millimetres && millimetres > IcpFrame::kMinValidDepthMm; }

// The 2 × 2 mean of a depth image into one of half the size (integer division); a NaN anywhere
// in a block gives NaN.
void halveDepth(const DepthImage& in, DepthImage& out)
{
    // An odd last column or row is dropped: a width of 5 gives 2, made from columns 0 to 3. Holes
    // have to be NaN to void their block, since a zero is averaged in like a measurement: 0, 1000,
    // 1000 and 1000 give 750.
    const int32_t w = in.width / 2;
    const int32_t h = in.height / 2;
    if (out.width != w || out.height != h || out.stride != int64_t(w) * 4)
        out.resetTo(w, h);
    out.metadata = in.metadata;
    for (int32_t y = 0; y < h; ++y) {
        const float* a = in.row(2 * y);
        const float* b = in.row(2 * y + 1);
        float* o = out.row(y);
        for (int32_t x = 0; x < w; ++x)
            o[x] = 0.25f * (a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]);
    }
}

// The same for three-float normals (not normalised here).
void halveNormals(const NormalImage& in, NormalImage& out)
{
    out.width = in.width / 2;
    out.height = in.height / 2;
    out.values.resize(size_t(out.width) * size_t(out.height) * 3);
    for (int32_t y = 0; y < out.height; ++y)
        for (int32_t x = 0; x < out.width; ++x) {
            const float* a = in.at(2 * x, 2 * y);
            const float* b = in.at(2 * x + 1, 2 * y);
            const float* c = in.at(2 * x, 2 * y + 1);
            const float* d = in.at(2 * x + 1, 2 * y + 1);
            float* o = out.at(x, y);
            for (int k = 0; k < 3; ++k)
                o[k] = 0.25f * (a[k] + b[k] + c[k] + d[k]);
        }
}

// out = R · v for a column-major rotation.
void rotate(const float* r, const float* v, float* out)
{
    // The input is read into locals before the first write, so out may be the same array as v.
    const float x = v[0], y = v[1], z = v[2];
    out[0] = r[0] * x + r[3] * y + r[6] * z;
    out[1] = r[1] * x + r[4] * y + r[7] * z;
    out[2] = r[2] * x + r[5] * y + r[8] * z;
}

} // namespace

IcpFrame::IcpFrame() : meanDepth(kNaN), pose(Pose3f::identity()) {}

IcpFrame::~IcpFrame() = default;

// The common part of both setters. Only level 0 is filled here; coarser levels and the sample
// lists keep their old contents until prepare rebuilds them, so they must not be read in between.
void IcpFrame::setCommon(const DepthImage& millimetres, int32_t frameWidth, int32_t frameHeight,
                         int32_t levels, const IcpRegion* givenRegion)
{
    levelCount = std::max(levels, 1);
    depthPyramid.resize(size_t(levelCount));
    levelSamples.resize(size_t(levelCount));
    DepthImage& level0 = depthPyramid[0];
    meanDepth = kNaN;
    if (millimetres.width > 0 && millimetres.height > 0) {
        // assign packs the rows, whatever the source's stride.
        level0.assign(millimetres);
        // Reads depthPyramid[0], so it has to follow the copy. The mean lands in meanDepth; the
        // returned pixel count is not needed here.
        computeMeanDepth();
    } else {
        level0.resetTo(std::max(frameWidth, 0), std::max(frameHeight, 0));
        level0.metadata = millimetres.metadata;
        for (int32_t y = 0; y < level0.height; ++y)
            std::fill(level0.row(y), level0.row(y) + level0.width, kNaN);
    }
    // The pyramid is built on the image actually held, so no level reads past its pixels.
    width = level0.width;
    height = level0.height;
    region = IcpRegion{0, width, 0, height};
    if (givenRegion) {
        // Each end is clamped to start no lower than its begin, so a reversed region becomes empty
        // instead of negative. With a width of 640, columns 600 to 700 become 600 to 640.
        region.xBegin = std::clamp(givenRegion->xBegin, 0, width);
        region.xEnd = std::clamp(givenRegion->xEnd, region.xBegin, width);
        region.yBegin = std::clamp(givenRegion->yBegin, 0, height);
        region.yEnd = std::clamp(givenRegion->yEnd, region.yBegin, height);
    }
    // New pixels void the results of both sides; with a flag left set, prepare would return early
    // and keep the previous image's data.
    preparedLive = 0;
    preparedReference = 0;
}

// Normals are not computed here: estimateNormals leaves them to prepare, so a frame that never
// serves as a reference does not pay for them. The raw image is copied because the estimator reads
// it only then.
void IcpFrame::setFromSensorDepth(const DepthImage& raw, const DepthImage& millimetres,
                                  int32_t frameWidth, int32_t frameHeight, int32_t levels,
                                  std::shared_ptr<DepthNormalEstimator> estimator,
                                  const IcpRegion* givenRegion)
{
    normalEstimator = std::move(estimator);
    sourceDepth.assign(raw);
    setCommon(millimetres, frameWidth, frameHeight, levels, givenRegion);
    estimateNormals = 1;
}

void IcpFrame::setFromRenderedDepth(const DepthImage& millimetres, const NormalImage& normals,
                                    int32_t frameWidth, int32_t frameHeight, int32_t levels,
                                    const IcpRegion* givenRegion)
{
    normalEstimator.reset();
    // Has to come before the normals are checked, as it sets the width and height they are
    // compared with.
    setCommon(millimetres, frameWidth, frameHeight, levels, givenRegion);
    normalsPyramid.resize(size_t(levelCount));
    NormalImage& level0 = normalsPyramid[0];
    if (normals.width == width && normals.height == height &&
        normals.values.size() == size_t(width) * size_t(height) * 3) {
        level0 = normals;
    } else {
        level0.width = width;
        level0.height = height;
        level0.values.assign(size_t(width) * size_t(height) * 3, kNaN);
    }
    estimateNormals = 0;
    referenceSide = 1;
}

IcpRegion IcpFrame::regionAt(int32_t level) const
{
    // Both ends round down: columns 10 to 101 become 5 to 50 at level 1 and 2 to 25 at level 2.
    const int32_t scale = 1 << level;
    return IcpRegion{region.xBegin / scale, region.xEnd / scale, region.yBegin / scale,
                     region.yEnd / scale};
}

// The mean goes to the member and the count is the return value. Depths of 1000, 2000 and 3000 mm
// set meanDepth to 2 and return 3. Without a pyramid it returns 0 and leaves meanDepth as it was.
float IcpFrame::computeMeanDepth()
{
    if (depthPyramid.empty())
        return 0.0f;
    const DepthImage& level0 = depthPyramid[0];
    double sum = 0.0;
    int64_t count = 0;
    for (int32_t y = 0; y < level0.height; y += 2) {
        const float* row = level0.row(y);
        for (int32_t x = 0; x < level0.width; x += 2)
            if (validDepth(row[x])) {
                sum += row[x];
                ++count;
            }
    }
    meanDepth = count > 0 ? float(sum * kMetresPerMillimetre / double(count)) : kNaN;
    return float(count);
}

bool IcpFrame::isValidReferencePixel(int32_t level, int32_t x, int32_t y) const
{
    // A sample needs a normal and a depth: a normal beside a hole (a raw value without a depth)
    // would put a NaN point into the normal equations.
    const float n0 = normalsPyramid[size_t(level)].at(x, y)[0];
    // Only the first component of the normal is tested, so an unusable normal must have NaN there.
    return n0 == n0 && validDepth(depthPyramid[size_t(level)].row(y)[x]);
}

// Sampling divides by these counts, so both have to apply the same test to the same region. A
// frame prepared as live and later as reference is counted again, because pixels without a normal
// then drop out.
void IcpFrame::countValidPixels()
{
    for (int32_t level = 0; level < levelCount; ++level) {
        const IcpRegion r = regionAt(level);
        const DepthImage& depth = depthPyramid[size_t(level)];
        const int32_t xEnd = std::min(r.xEnd, depth.width);
        const int32_t yEnd = std::min(r.yEnd, depth.height);
        int64_t valid = 0;
        for (int32_t y = r.yBegin; y < yEnd; ++y)
            for (int32_t x = r.xBegin; x < xEnd; ++x)
                valid += referenceSide ? isValidReferencePixel(level, x, y) : validDepth(depth.row(y)[x]);
        // A float holds whole numbers exactly up to 16,777,216, far above usual depth image sizes.
        levelSamples[size_t(level)].validCount = float(valid);
    }
}

void IcpFrame::sampleReferencePixels(float sampleFraction, int32_t minSamples)
{
    for (int32_t level = 0; level < levelCount; ++level) {
        IcpLevelSamples& s = levelSamples[size_t(level)];
        s.pixels.clear();
        s.depths.clear();
        s.normals.clear();
        const float valid = s.validCount;
        if (!(valid > 0.0f))
            continue;
        // With 10,000 valid pixels, a fraction of 0.05 and a minimum of 1000, the target is
        // max(1000, 500) = 1000 and the probability 0.1. With only 400 valid pixels the target is
        // capped at 400 and the probability is 1.
        const float target =
            std::min(valid, std::max(float(minSamples), std::floor(valid * sampleFraction)));
        const float probability = target / valid;
        const IcpRegion r = regionAt(level);
        const DepthImage& depth = depthPyramid[size_t(level)];
        const NormalImage& normals = normalsPyramid[size_t(level)];
        const int32_t xEnd = std::min(r.xEnd, depth.width);
        const int32_t yEnd = std::min(r.yEnd, depth.height);
        // Pixels are kept by separate draws, so the number kept scatters around the target; the
        // slack avoids most regrowth.
        s.pixels.reserve(size_t(target * 1.2f) + 16);
        for (int32_t y = r.yBegin; y < yEnd; ++y)
            for (int32_t x = r.xBegin; x < xEnd; ++x) {
                if (!isValidReferencePixel(level, x, y))
                    continue;
                // The sequence advances once per valid pixel, so holes use up no draws. From a
                // seed of 0 the first state is 2531011, whose upper half is 38, giving a draw of
                // 38 / 32768, about 0.0012.
                randomSeed = randomSeed * kRandomMultiplier + kRandomIncrement;
                const float draw = float((randomSeed >> 16) & kRandomMask) * kRandomScale;
                // The largest draw is 32767 / 32768, so a probability of 1 keeps every valid
                // pixel.
                if (!(probability > draw))
                    continue;
                // Column and row are narrowed to 16 bits, which limits a level to 32,768 pixels a
                // side.
                s.pixels.push_back(IcpPixel{int16_t(x), int16_t(y), x + y * depth.width});
                s.depths.push_back(depth.row(y)[x]);
                const float* n = normals.at(x, y);
                s.normals.insert(s.normals.end(), n, n + 3);
            }
    }
}

// A call for a side already prepared ignores its arguments, a new pose included. Preparing the
// reference side marks the live side as done too, since it builds the same depth pyramid and
// intrinsics.
void IcpFrame::prepare(float sampleFraction, int32_t minSamples, const Pose3f* givenPose,
                       bool asReference)
{
    if (asReference ? preparedReference : preparedLive)
        return;
    if (depthPyramid.empty())
        return;
    // Must be set before countValidPixels, which reads it to choose the validity test.
    referenceSide = asReference ? 1 : 0;
    if (asReference) {
        normalsPyramid.resize(size_t(levelCount));
        if (estimateNormals) {
            NormalImage& level0 = normalsPyramid[0];
            if (normalEstimator)
                normalEstimator->computeNormals(sourceDepth.floatView(), level0);
            // Normals of another size than the depth (no raw image, another camera) are unusable.
            if (level0.width != width || level0.height != height) {
                level0.width = width;
                level0.height = height;
                level0.values.assign(size_t(width) * size_t(height) * 3, kNaN);
            }
        }
    }
    // A missing pose or one with NaN becomes identity. The rotation is made orthonormal again so
    // that turning a unit normal keeps its length.
    pose = givenPose && !givenPose->hasNaN() ? *givenPose : Pose3f::identity();
    orthonormalizeRotation3fInPlace(pose.m);

    const KV::Intrinsics& camera = depthPyramid[0].metadata.intrinsics;
    perLevelK.resize(size_t(levelCount));
    perLevelDistortion.resize(size_t(levelCount));
    perLevelK[0] = {camera.fx, 0, 0, 0, camera.fy, 0, camera.cx, camera.cy, 1};
    for (int32_t level = 0; level < levelCount; ++level) {
        if (level > 0) {
            perLevelK[size_t(level)] = perLevelK[size_t(level - 1)];
            // Scales the first eight entries, zeros included, and leaves the homogeneous 1 alone:
            // fx 600 and cx 320 become 300 and 160. Because pixel centres lie at + 0.5, cx halves
            // exactly, without an offset.
            for (int k = 0; k < 8; ++k)
                perLevelK[size_t(level)][size_t(k)] *= 0.5f;
            perLevelK[size_t(level)][8] = 1.0f;
        }
        // The same at each level: the coefficients act on normalised coordinates, which do not
        // depend on resolution.
        perLevelDistortion[size_t(level)] = {camera.k1, camera.k2, camera.p1, camera.p2, camera.k3};
    }

    // Goes from fine to coarse, as each level is averaged from the one before it.
    for (int32_t level = 1; level < levelCount; ++level) {
        halveDepth(depthPyramid[size_t(level - 1)], depthPyramid[size_t(level)]);
        if (asReference)
            halveNormals(normalsPyramid[size_t(level - 1)], normalsPyramid[size_t(level)]);
    }
    countValidPixels();
    if (!asReference) {
        preparedLive = 1;
        return;
    }
    sampleReferencePixels(sampleFraction, minSamples);

    const bool rotateNormals = givenPose != nullptr && !givenPose->hasNaN();
    for (int32_t level = 0; level < levelCount; ++level) {
        IcpLevelSamples& s = levelSamples[size_t(level)];
        for (size_t i = 0; i < s.size(); ++i) {
            float* n = s.normals.data() + 3 * i;
            if (rotateNormals) {
                float turned[3];
                rotate(pose.m, n, turned);
                std::copy(turned, turned + 3, n);
            }
            if (level > 0) {
                // The mean of differing unit normals is shorter than 1: two of (1, 0, 0) and two
                // of (0, 1, 0) give (0.5, 0.5, 0), of length 0.707. Level 0 was not averaged and
                // is left as supplied.
                const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                for (int k = 0; k < 3; ++k)
                    n[k] /= length;
            }
        }
        const float* K = perLevelK[size_t(level)].data();
        s.points.resize(s.size() * 3);
        for (size_t i = 0; i < s.size(); ++i) {
            const float z = s.depths[i] * kMetresPerMillimetre;
            // Back-projects the pixel centre: column + 0.5 − cx equals column − (cx − 0.5). For
            // column 319, cx 320, fx 600 and z = 2 m, x is −0.5 / 600 · 2, about −0.0017 m.
            const float camera3[3] = {(float(s.pixels[i].column) - (K[6] - 0.5f)) / K[0] * z,
                                      (float(s.pixels[i].row) - (K[7] - 0.5f)) / K[4] * z, z};
            float* p = s.points.data() + 3 * i;
            rotate(pose.m, camera3, p);
            for (int k = 0; k < 3; ++k)
                p[k] += pose.m[9 + k];
        }
    }
    preparedLive = 1;
    preparedReference = 1;
}

} // namespace bv
