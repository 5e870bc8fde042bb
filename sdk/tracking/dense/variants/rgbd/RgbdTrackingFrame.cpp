/*
 * Turns a depth frame and its intensity image into a pyramid of 3D points, each with intensity,
 * gradients and six motion derivatives for photometric alignment. build() fills level 0, the depth
 * statistics and the camera relation; initLevels() derives coarser intrinsics and images;
 * prepare() then makes coarse depth, vertices, gradients, points and Jacobians. build() must run
 * before prepare(), and the levelsReady flag tells prepare() whether the image levels still have
 * to be made. Selection and Jacobians share one float block per level, so points must be stored
 * before derivatives are computed.
 */
#include "tracking/dense/variants/rgbd/RgbdTrackingFrame.h"

#include "base/visual/VisualLogger.h"
#include "calibration/kernels/SobelGradients.h"
#include "frames/depth/DepthFrameData.h"
#include "tracking/dense/variants/rgbd/RgbdTrackerConfig.h"
#include "tracking/dense/photometric/GridSampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bv {

namespace {

// Point arrays are sized up to a multiple of this, while the count of usable points is cut down to
// one.
constexpr int32_t kLanes = 4;
// The row sits above the low 16 bits and the column within them: row 2, column 3 is stored as
// 131075. Columns must therefore stay below 65536.
constexpr int32_t kPixelRowShift = 16;
// Verbosity from which the selected pixels are recorded.
constexpr int kPixelListVerbosity = 2;
// Pyramid steps move the depth principal point by a quarter pixel (2 × 2 block centres).
constexpr float kHalfStepCentreShift = 0.25f;
// The thinning generator: state = state × a + c (32-bit), u = ((state >> 16) & 0x7fff) / 32768.
constexpr uint32_t kThinningMultiplier = 214013u;
constexpr uint32_t kThinningIncrement = 2531011u;
// The 15-bit draw divided by this lies in [0, 1); its largest value is 32767 / 32768.
constexpr float kThinningRange = 32768.0f;

// Rounds up for non-negative counts: 0 stays 0, 5 becomes 8 and 8 stays 8.
int32_t roundUpToLanes(int32_t count) { return (count + kLanes - 1) / kLanes * kLanes; }

bool validDepth(float millimetres)
{
    // The self-comparison is false for NaN, so NaN is rejected along with readings at or below the
    // limit.
    return millimetres == millimetres && millimetres > RgbdTrackingFrame::kValidDepth;
}

// min(a, b) that returns b only when b < a: a NaN a stays, a NaN b is never taken.
float minKeepingFirst(float a, float b) { return b < a ? b : a; }

} // namespace

RgbdFrameSettings RgbdFrameSettings::from(const RgbdTrackerConfig& config)
{
    RgbdFrameSettings s;
    s.depthDiscontinuityRatio = config.depthDiscontinuityRatio;
    s.randomSubsampling = config.randomSubsampling;
    s.samplingFraction = config.samplingFraction;
    return s;
}

// One block holds all the per-point arrays one after another. Pointers into it taken before this
// call may dangle, so fetch them afterwards. The zero fill matters: selectPoints() leaves the
// gradients untouched when none are available, and they must then read as 0.
void RgbdPyramidLevel::allocatePoints(int32_t count)
{
    allocatedPoints = roundUpToLanes(std::max(count, 0));
    points.assign(size_t(kPointArrayCount) * size_t(allocatedPoints), 0.0f);
}

void RgbdPyramidLevel::copyFrom(const RgbdPyramidLevel& other)
{
    if (this == &other)
        return;
    depthIntrinsics = other.depthIntrinsics;
    intensityIntrinsics = other.intensityIntrinsics;
    depth.assign(other.depth);
    // This copies the shared pointer, not the pixels, so both levels refer to the same image and a
    // change to its pixels shows in both.
    intensity = other.intensity;
    gradientX.copyFrom(other.gradientX);
    gradientY.copyFrom(other.gradientY);
    points = other.points;
    allocatedPoints = other.allocatedPoints;
    pointCount = other.pointCount;
    selection.copyFrom(other.selection);
    vertices = other.vertices;
    modelFilled.copyFrom(other.modelFilled);
    selectedPixels = other.selectedPixels;
}

// Width and height round down, so an odd last row or column is dropped. The distortion terms are
// carried over unchanged because they act on normalised coordinates. With width 640 and cx 320 the
// result is width 320 and cx 160.25.
KV::Intrinsics halvedDepthIntrinsics(const KV::Intrinsics& in)
{
    KV::Intrinsics out = in;
    out.width = in.width / 2;
    out.height = in.height / 2;
    out.fx = in.fx * 0.5f;
    out.fy = in.fy * 0.5f;
    out.cx = in.cx * 0.5f + kHalfStepCentreShift;
    out.cy = in.cy * 0.5f + kHalfStepCentreShift;
    return out;
}

// Image coordinates here put the centre of pixel c at c + 0.5, as the sampling in selectPoints()
// does, so the principal point scales without a shift: cx 320 becomes 160.
KV::Intrinsics halvedIntensityIntrinsics(const KV::Intrinsics& in)
{
    KV::Intrinsics out = in;
    out.width = in.width / 2;
    out.height = in.height / 2;
    out.fx = in.fx * 0.5f;
    out.fy = in.fy * 0.5f;
    out.cx = in.cx * 0.5f;
    out.cy = in.cy * 0.5f;
    return out;
}

// Each target pixel takes the nearest reading of its 2 × 2 block instead of a mean, which would
// invent a depth between two surfaces. A 0 hole beats positive readings: 1200, 0, 1210, 1190 gives
// 0. A NaN in the top-left pixel makes the result NaN.
void minimumHalfDepth(const DepthImage& source, DepthImage& target)
{
    const int32_t w = source.width / 2, h = source.height / 2;
    if (target.width != w || target.height != h || target.pixels.empty())
        target.resetTo(w, h);
    for (int32_t r = 0; r < h; ++r) {
        const float* top = source.row(2 * r);
        const float* bottom = source.row(2 * r + 1);
        float* out = target.row(r);
        for (int32_t c = 0; c < w; ++c)
            out[c] = minKeepingFirst(
                top[2 * c],
                minKeepingFirst(top[2 * c + 1], minKeepingFirst(bottom[2 * c], bottom[2 * c + 1])));
    }
    // This also overwrites the target's intrinsics with those of the source, so they are worked
    // out anew below.
    target.metadata = source.metadata;
    const KV::Intrinsics& in = source.metadata.intrinsics;
    KV::Intrinsics& out = target.metadata.intrinsics;
    if (in.width == w && in.height == h)
        return;
    // Without a positive size there is nothing to scale by, and the division below would be by
    // zero.
    if (!(in.width > 0 && in.height > 0)) {
        out = KV::Intrinsics();
        return;
    }
    // The scale comes from the size recorded in the intrinsics, not from the source image, so the
    // two may differ. For 640-wide intrinsics on a 320-wide image the target is 160 wide and sx is
    // 0.25.
    const float sx = float(w) / float(in.width), sy = float(h) / float(in.height);
    out = in;
    out.width = w;
    out.height = h;
    out.fx = in.fx * sx;
    out.fy = in.fy * sy;
    out.cx = in.cx * sx + kHalfStepCentreShift;
    out.cy = in.cy * sy + kHalfStepCentreShift;
}

void RgbdTrackingFrame::build(const RgbdFrameSettings& newSettings, const DepthFrameData& depth,
                              std::shared_ptr<CameraImage> intensity,
                              const KV::Intrinsics& depthIntrinsics,
                              const KV::Intrinsics& intensityIntrinsics, int32_t newLevelCount)
{
    settings = newSettings;
    timestamp = depth.metadata.computeExposureTiming().midExposure;
    // The camera kind has to be read here, because the pointer is moved into level 0 further down.
    const int32_t camera = intensity ? int32_t(intensity->metadata.cameraKind) : -1;
    registeredToDepth = depth.metadata.isRegisteredTo(camera);
    depthToIntensity = depth.metadata.referencePose(camera);
    // Without a recorded pose the two cameras are taken to coincide.
    if (depthToIntensity.hasNaN())
        depthToIntensity = Pose3f::identity();
    levelCount = std::max(newLevelCount, 1);
    levels.resize(size_t(levelCount));
    // A frame object can be built repeatedly and resize() keeps existing levels, so the points and
    // intrinsics of an earlier build are cleared here.
    for (size_t i = 1; i < levels.size(); ++i) {
        levels[i].depthIntrinsics = KV::Intrinsics();
        levels[i].intensityIntrinsics = KV::Intrinsics();
        levels[i].pointCount = 0;
    }
    RgbdPyramidLevel& level0 = levels[0];
    level0.depth.assign(depth.millimeterImage);
    // Must follow the depth copy, so that the intrinsics passed in are the ones that stay.
    level0.depth.metadata.intrinsics = depthIntrinsics;
    level0.depthIntrinsics = depthIntrinsics;
    level0.intensityIntrinsics = intensityIntrinsics;
    level0.intensity = std::move(intensity);
    // Drops the mask of a previous build. A new mask has to be set after build() and before
    // prepare() to affect the selection.
    level0.modelFilled = CameraImage();
    level0.pointCount = 0;

    // Summed in double, since a float total over a whole image would lose the low digits of each
    // reading.
    double sum = 0;
    int64_t valid = 0;
    for (int32_t r = 0; r < level0.depth.height; ++r) {
        const float* row = level0.depth.row(r);
        for (int32_t c = 0; c < level0.depth.width; ++c)
            if (validDepth(row[c])) {
                sum += row[c];
                ++valid;
            }
    }
    const int64_t pixels = int64_t(level0.depth.width) * level0.depth.height;
    // With no valid pixel the mean is NaN, and any ordering comparison with it is false. Two valid
    // readings of 1000 and 2000 mm beside two holes give 1.5 m and a valid fraction of 0.5.
    meanDepth = valid > 0 ? float(sum / double(valid)) * kMillimetresToMetres : NAN;
    validDepthFraction = pixels > 0 ? float(double(valid) / double(pixels)) : 0.0f;
    levelsReady = false;
}

void RgbdTrackingFrame::initLevels()
{
    // Each level is derived from the one before it, so the loop has to run from fine to coarse.
    for (int32_t i = 1; i < levelCount; ++i) {
        const RgbdPyramidLevel& previous = levels[size_t(i - 1)];
        RgbdPyramidLevel& level = levels[size_t(i)];
        level.depthIntrinsics = halvedDepthIntrinsics(previous.depthIntrinsics);
        level.intensityIntrinsics = halvedIntensityIntrinsics(previous.intensityIntrinsics);
        // A new image is allocated instead of reusing the old one, which a frame made by
        // copyFrom() may still share.
        auto image = std::make_shared<CameraImage>();
        if (previous.intensity && previous.intensity->width > 0)
            previous.intensity->halfSizeInto(*image);
        // Without a source picture the level gets an image object that was never filled, so users
        // test the width as well as the pointer.
        level.intensity = std::move(image);
    }
    levelsReady = true;
}

bool RgbdTrackingFrame::hasImage() const
{
    return !levels.empty() && levels[0].intensity && levels[0].intensity->width > 0;
}

// The steps depend on each other: coarse depth needs the finer depth, vertices need depth, point
// selection needs vertices and gradients, and Jacobians need the stored points.
void RgbdTrackingFrame::prepare()
{
    if (levels.empty())
        return;
    if (!levelsReady)
        initLevels();
    for (int32_t i = 1; i < levelCount; ++i) {
        minimumHalfDepth(levels[size_t(i - 1)].depth, levels[size_t(i)].depth);
        // Replaces the intrinsics that minimumHalfDepth() derived, so that the depth image and its
        // level agree.
        levels[size_t(i)].depth.metadata.intrinsics = levels[size_t(i)].depthIntrinsics;
    }
    for (RgbdPyramidLevel& level : levels) {
        unprojectDepthMillimetersToPoints(level.depth, level.depthIntrinsics, level.vertices, {});
        // Depth at or below the validity limit unprojects to a point; it is no measurement.
        for (int32_t r = 0; r < level.depth.height; ++r) {
            const float* row = level.depth.row(r);
            for (int32_t c = 0; c < level.depth.width; ++c)
                if (!validDepth(row[c])) {
                    float* p = level.vertices.at(c, r);
                    // selectPoints() tests z alone, so z has to be NaN here for the pixel to be
                    // passed over.
                    p[0] = p[1] = p[2] = NAN;
                }
        }
    }
    for (int32_t i = 0; i < levelCount; ++i) {
        RgbdPyramidLevel& level = levels[size_t(i)];
        if (level.intensity && level.intensity->width > 0)
            sobelGradients(*level.intensity, level.gradientX, level.gradientY);
        selectPoints(i);
        computeJacobians(i);
    }
}

// Works in three passes: mark candidate pixels, thin them at random to the wanted share, then
// store the position, intensity and gradients of those that land inside the intensity image.
void RgbdTrackingFrame::selectPoints(int32_t levelIndex)
{
    RgbdPyramidLevel& level = levels[size_t(levelIndex)];
    PointImage& vertices = level.vertices;
    const int32_t w = vertices.width, h = vertices.height;
    level.selection.allocate8bit(w, h);
    if (w > 0 && h > 0)
        std::fill(level.selection.pixels.data(), level.selection.pixels.data() + size_t(w) * size_t(h),
                  uint8_t(0));
    auto selected = [&](int32_t c, int32_t r) -> uint8_t& {
        return level.selection.pixels.data()[r * level.selection.stride + c];
    };
    const CameraImage& filled = level.modelFilled;
    // The mask counts at the finest level alone, and one of another size is ignored.
    const bool useFilled = levelIndex == 0 && filled.width == w && filled.height == h && w > 0;
    const float ratio = settings.depthDiscontinuityRatio;

    int32_t n = 0;
    // The one-pixel border is left out so that the diagonal neighbours always exist.
    for (int32_t r = 1; r < h - 1; ++r)
        for (int32_t c = 1; c < w - 1; ++c) {
            const float z = vertices.at(c, r)[2];
            if (z != z)
                continue;
            // Coarser levels take each pixel with a depth; the edge test below is for level 0.
            bool take = levelIndex > 0;
            // Pixels marked in the mask skip the edge test, so a filled area is kept even where
            // its depth does not join the surroundings smoothly.
            if (!take && useFilled && filled.pixels.data()[r * filled.stride + c] != 0)
                take = true;
            if (!take) {
                take = true;
                const int32_t diagonals[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
                for (const auto& d : diagonals) {
                    const float zn = vertices.at(c + d[0], r + d[1])[2];
                    // The comparison is negated so that a NaN neighbour also rejects the pixel.
                    // With z = 2 m and a ratio of 0.1, a neighbour at 2.15 m passes and one at
                    // 2.25 m does not.
                    if (!(std::fabs(zn - z) <= ratio * z)) {
                        take = false;
                        break;
                    }
                }
            }
            if (take) {
                selected(c, r) = kSelected;
                ++n;
            }
        }

    // The target counts against all pixels of the level, not the candidates. A 320 × 240 level at
    // 0.2 aims for 15360 points; with 51200 candidates the keep ratio is 0.3.
    const int32_t target = int32_t(float(w * h) * settings.samplingFraction);
    int32_t kept = n;
    if (settings.randomSubsampling && n > 0 && float(target) / float(n) < kNoThinningRatio) {
        const float keepRatio = float(target) / float(n);
        // The fixed start value makes the selection repeatable for the same input. The first draw
        // is 38 / 32768, about 0.001, so at a keep ratio of 0.3 the first candidate stays.
        uint32_t state = 0;
        kept = 0;
        for (int32_t r = 1; r < h - 1; ++r)
            for (int32_t c = 1; c < w - 1; ++c) {
                if (!selected(c, r))
                    continue;
                state = state * kThinningMultiplier + kThinningIncrement;
                const float u = float((state >> 16) & 0x7fff) / kThinningRange;
                if (keepRatio >= u)
                    ++kept;
                else
                    selected(c, r) = 0;
            }
    }

    // kept is an upper bound, since points that project outside the image are dropped below.
    level.allocatePoints(kept);
    const bool recordPixels = VisualLogger::instance().verbosity() >= kPixelListVerbosity;
    level.selectedPixels.clear();
    const std::shared_ptr<CameraImage>& image = level.intensity;
    const bool haveImage = image && image->width > 0 && image->height > 0;
    // The size check keeps gradients left from an image of another size from being read.
    const bool haveGradients = haveImage && level.gradientX.width == image->width &&
                               level.gradientX.height == image->height;
    const KV::Intrinsics& di = level.depthIntrinsics;
    const KV::Intrinsics& ii = level.intensityIntrinsics;
    float* ax = level.array(kPointX);
    float* ay = level.array(kPointY);
    float* az = level.array(kPointZ);
    float* ai = level.array(kPointIntensity);
    float* agx = level.array(kPointGradientX);
    float* agy = level.array(kPointGradientY);
    int32_t stored = 0;
    for (int32_t r = 1; r < h - 1 && stored < kept && haveImage; ++r)
        for (int32_t c = 1; c < w - 1 && stored < kept; ++c) {
            if (!selected(c, r))
                continue;
            const float* p = vertices.at(c, r);
            float column, row;
            if (registeredToDepth) {
                // Registered images share their viewing rays, so the focal ratio and the two
                // centres are enough. With fx 500 over 250, cx 320 and 160, column 200 maps to 2 ×
                // 40.5 + 320 = 401.
                column = ii.fx / di.fx * (float(c) + 0.5f - di.cx) + ii.cx;
                row = ii.fy / di.fy * (float(r) + 0.5f - di.cy) + ii.cy;
            } else {
                // Separate cameras need the point moved into the intensity camera, divided by its
                // depth and bent by the radial terms. At r2 = 0.25 with k1 = 0.1 and k2 = 0 the
                // factor f is 1.025.
                const BVVector3<float> q = depthToIntensity * BVVector3<float>{p[0], p[1], p[2]};
                const float a = q.x / q.z, b = q.y / q.z;
                const float r2 = a * a + b * b;
                const float f = 1 + ii.k1 * r2 + ii.k2 * r2 * r2;
                column = ii.fx * f * a + ii.cx;
                row = ii.fy * f * b + ii.cy;
            }
            // Keeps the four pixels of the bilinear sample inside the image after the half-pixel
            // shift below. Written as a negated test so that NaN coordinates are dropped too.
            if (!(column >= 0.5f && row >= 0.5f && column < float(image->width - 1) &&
                  row < float(image->height - 1)))
                continue;
            const uint8_t* grey = image->pixels.data();
            const int64_t stride = image->stride;
            ax[stored] = p[0];
            ay[stored] = p[1];
            az[stored] = p[2];
            ai[stored] = bilinearAt(column - 0.5f, row - 0.5f,
                                  [&](int32_t x, int32_t y) { return float(grey[y * stride + x]); });
            if (haveGradients) {
                agx[stored] = kGradientScale * bilinearAt(column - 0.5f, row - 0.5f, [&](int32_t x, int32_t y) {
                                  return float(int16PixelAt(level.gradientX, x, y));
                              });
                agy[stored] = kGradientScale * bilinearAt(column - 0.5f, row - 0.5f, [&](int32_t x, int32_t y) {
                                  return float(int16PixelAt(level.gradientY, x, y));
                              });
            }
            if (recordPixels)
                level.selectedPixels.push_back((r << kPixelRowShift) | c);
            ++stored;
        }
    // Rounded down to full groups of four: 10 stored points count as 8. The last ones remain in
    // the arrays but are not used, and selectedPixels may be longer than pointCount.
    level.pointCount = stored / kLanes * kLanes;
}

// Computes how a point's intensity changes with a small motion: components 0 to 2 are rotations
// about x, y and z, 3 to 5 are translations along them. It reads the arrays filled by
// selectPoints() and covers pointCount points.
void RgbdTrackingFrame::computeJacobians(int32_t levelIndex)
{
    RgbdPyramidLevel& level = levels[size_t(levelIndex)];
    const float fx = level.intensityIntrinsics.fx;
    const float fy = level.intensityIntrinsics.fy;
    const float* ax = level.array(kPointX);
    const float* ay = level.array(kPointY);
    const float* az = level.array(kPointZ);
    const float* agx = level.array(kPointGradientX);
    const float* agy = level.array(kPointGradientY);
    float* j[6];
    for (int32_t k = 0; k < 6; ++k)
        j[k] = level.array(kPointJ0 + k);
    const Pose3f& e = depthToIntensity;
    for (int32_t i = 0; i < level.pointCount; ++i) {
        const float x = ax[i], y = ay[i], z = az[i];
        if (registeredToDepth) {
            const float a = agx[i] * fx / z, b = agy[i] * fy / z;
            // The translation part is (a, b, c) and the rotation part is the point crossed with
            // it. A point at (0, 0, 2) with gradient (4, 0) and fx 500 gives a = 1000, so j[3] is
            // 1000 and j[1] is 2000.
            const float c = -(b * y + a * x) / z;
            j[0][i] = -z * b + c * y;
            j[1][i] = a * z - c * x;
            j[2][i] = -y * a + b * x;
            j[3][i] = a;
            j[4][i] = b;
            j[5][i] = c;
            continue;
        }
        // p' = R·p + t; the intensity moves by g(d) = a·(d.x − x'/z'·d.z) + b·(d.y − y'/z'·d.z)
        // for a motion d of p' and d = R·(e_k × p) or R·e_k for the six twist components.
        const BVVector3<float> q = e * BVVector3<float>{x, y, z};
        const float a = agx[i] * fx / q.z, b = agy[i] * fy / q.z;
        const float xs = q.x / q.z, ys = q.y / q.z;
        // The motion is given in depth camera axes and rotated into the intensity camera first.
        // With an identity pose this yields the same six values as the registered branch.
        auto g = [&](float dx, float dy, float dz) {
            const float rx = e.r(0, 0) * dx + e.r(0, 1) * dy + e.r(0, 2) * dz;
            const float ry = e.r(1, 0) * dx + e.r(1, 1) * dy + e.r(1, 2) * dz;
            const float rz = e.r(2, 0) * dx + e.r(2, 1) * dy + e.r(2, 2) * dz;
            return a * (rx - xs * rz) + b * (ry - ys * rz);
        };
        j[0][i] = g(0, -z, y);
        j[1][i] = g(z, 0, -x);
        j[2][i] = g(-y, x, 0);
        j[3][i] = g(1, 0, 0);
        j[4][i] = g(0, 1, 0);
        j[5][i] = g(0, 0, 1);
    }
}

// Copies the point data, so the new frame keeps its own after the source is rebuilt; the intensity
// images stay shared between the two frames.
void RgbdTrackingFrame::copyFrom(const RgbdTrackingFrame& other)
{
    if (this == &other)
        return;
    settings = other.settings;
    levelsReady = other.levelsReady;
    levelCount = other.levelCount;
    levels.resize(other.levels.size());
    for (size_t i = 0; i < levels.size(); ++i)
        levels[i].copyFrom(other.levels[i]);
    depthToIntensity = other.depthToIntensity;
    registeredToDepth = other.registeredToDepth;
    timestamp = other.timestamp;
    meanDepth = other.meanDepth;
    validDepthFraction = other.validDepthFraction;
    modelDepth.assign(other.modelDepth);
    modelPoints = other.modelPoints;
}

} // namespace bv
