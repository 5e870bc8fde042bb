/*
 * Turns one depth image and one intensity image into a pyramid of 3-D points with sampled
 * intensities, gradients and motion Jacobians. setFrame installs the inputs and resets the flags;
 * build then runs the steps in a fixed order, since later steps read what earlier ones left in the
 * levels. Edits of level-0 depth through fillDepthHoles or resampleDepthTo reach the points only
 * if they happen after setFrame and before build. The registered flag set in setFrame selects the
 * back-projection, the image lookup and the Jacobian formula, so these branches have to stay
 * consistent with each other.
 */
#include "tracking/dense/photometric/PhotometricKeyframe.h"

#include "calibration/kernels/SobelGradients.h"
#include "frames/color/ColorFrameTiming.h"
#include "tracking/dense/photometric/GridSampling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr float kMillimetresToMetres = 0.001f;
// A pixel is packed as row in the high half and column in the low half: row 3, column 5 gives 3 ×
// 65536 + 5 = 196613. Columns must stay below 65536 and rows below 32768.
constexpr int32_t kPixelRowShift = 16;
// Residual code steps through the point arrays in groups of this size and has its own constant for
// it; the two must agree.
constexpr int32_t kLanes = 4;

int32_t roundUpToLanes(int32_t count)
{
    return (count + kLanes - 1) / kLanes * kLanes;
}

// Exact comparison is intended: coefficients that were never set are plain zeros. A NaN
// coefficient compares unequal and so counts as distortion.
bool distortionIsZero(const KV::Intrinsics& in)
{
    return in.k1 == 0.0f && in.k2 == 0.0f && in.p1 == 0.0f && in.p2 == 0.0f && in.k3 == 0.0f;
}

bool anyDistortion(const KV::Intrinsics& in)
{
    return !distortionIsZero(in);
}

} // namespace

// normalMatrix has no initializer in the class, so it is filled here; NaN marks it as not
// computed.
PhotometricKeyframeLevel::PhotometricKeyframeLevel()
{
    std::fill(normalMatrix, normalMatrix + 36, double(NAN));
}

PhotometricKeyframeLevel::PhotometricKeyframeLevel(const PhotometricKeyframeLevel& other)
{
    *this = other;
}

// Written out by hand, so a new field needs its own line here, or copies will keep the target's
// old value. The move operations are defaulted and pick up new fields by themselves.
PhotometricKeyframeLevel& PhotometricKeyframeLevel::operator=(const PhotometricKeyframeLevel& other)
{
    if (this == &other)
        return *this;
    depth.assign(other.depth);
    intensity = other.intensity;
    gradientX.copyFrom(other.gradientX);
    gradientY.copyFrom(other.gradientY);
    pointArrays = other.pointArrays;
    allocatedPoints = other.allocatedPoints;
    pointCount = other.pointCount;
    std::copy(other.normalMatrix, other.normalMatrix + 36, normalMatrix);
    selectionMask.copyFrom(other.selectionMask);
    pointImage = other.pointImage;
    pixelList = other.pixelList;
    selectedCount = other.selectedCount;
    pixelCount = other.pixelCount;
    return *this;
}

PhotometricKeyframe::PhotometricKeyframe(const PhotometricKeyframe& other)
{
    *this = other;
}

// The same rule as for the level: a new member is copied only if it is listed here. Copying levels
// runs the level's own assignment, so intensity images end up shared between the two keyframes.
PhotometricKeyframe& PhotometricKeyframe::operator=(const PhotometricKeyframe& other)
{
    if (this == &other)
        return *this;
    options = other.options;
    levels = other.levels;
    levelCount = other.levelCount;
    timestamp = other.timestamp;
    extrinsics = other.extrinsics;
    registered = other.registered;
    intensityBuilt = other.intensityBuilt;
    return *this;
}

// Five points give room for eight, and a negative count gives none. The zero fill matters:
// gradients that are never sampled stay 0, and padding entries carry no weight. Pointers obtained
// from array() before this call are no longer valid after it.
void PhotometricKeyframeLevel::allocatePoints(int32_t count)
{
    allocatedPoints = roundUpToLanes(std::max(count, 0));
    pointArrays.assign(size_t(kPointArrayCount) * size_t(allocatedPoints), 0.0f);
}

bool isIdentityPose(const Pose3f& pose, float tolerance)
{
    // Rotation is judged on an orthonormalized copy, so small scale or skew errors do not count
    // against it. Translation is read from the original pose below.
    Pose3f nearest = pose;
    nearest.orthonormalize();
    for (int32_t row = 0; row < 3; ++row)
        for (int32_t column = 0; column < 3; ++column) {
            const float expected = row == column ? 1.0f : 0.0f;
            // Written as a negated "within tolerance" so that a NaN entry makes the pose count as
            // not identity.
            if (!(std::fabs(nearest.r(row, column) - expected) <= tolerance))
                return false;
        }
    for (int32_t i = 9; i < 12; ++i)
        if (!(std::fabs(pose.m[i]) <= tolerance))
            return false;
    return true;
}

void PhotometricKeyframe::setFrame(const PhotometricKeyframeOptions& newOptions,
                                   const DepthImage& depth, std::shared_ptr<CameraImage> intensity,
                                   int32_t newLevelCount, const Pose3f& newExtrinsics)
{
    options = newOptions;
    const bool hasDepth = depth.width > 0 && depth.height > 0;
    // Depth decides the keyframe time when both images are present, because the points come from
    // it; the intensity image's time is used only without depth.
    if (hasDepth)
        timestamp = depth.metadata.computeExposureTiming().midExposure;
    else if (intensity)
        timestamp = computeColorFrameTiming(intensity->metadata).midExposure;
    const int32_t camera = intensity ? int32_t(intensity->metadata.cameraKind) : -1;
    const bool intensityUndistorted = intensity && distortionIsZero(intensity->metadata.intrinsics);
    // The shortcut needs both halves: depth already resampled into the intensity camera's view,
    // and no lens distortion in either image. Then a depth pixel maps to an image position by
    // scale and offset alone, with no 3-D transform.
    registered = uint8_t(hasDepth && depth.metadata.isRegisteredTo(camera) &&
                         distortionIsZero(depth.metadata.intrinsics) && intensityUndistorted);
    levelCount = std::max(newLevelCount, 1);
    // Levels that already exist keep their old contents and buffers here. Apart from level 0's
    // inputs, they hold data of the previous keyframe until build overwrites it.
    levels.resize(size_t(levelCount));
    extrinsics = newExtrinsics;
    if (hasDepth) {
        if (newExtrinsics.hasNaN())
            extrinsics = depth.metadata.referencePose(camera);
        levels[0].depth.copyFrom(depth);
    } else {
        levels[0].depth.resetTo(0, 0);
    }
    // The pointer is moved only now because the camera kind, distortion check and timestamp above
    // still read the image through it.
    levels[0].intensity = std::move(intensity);
    // Marks the coarser images as stale. A caller may run buildIntensityPyramid itself before
    // build, which then skips that step.
    intensityBuilt = 0;
}

void PhotometricKeyframe::buildIntensityPyramid()
{
    for (int32_t k = 1; k < levelCount; ++k) {
        // A fresh image is made for each level instead of reusing the old one, since the old one
        // may be shared with a copied keyframe. Without a finer image the level gets an empty
        // image, not a null pointer, which is why build also checks the width.
        auto image = std::make_shared<CameraImage>();
        if (levels[size_t(k - 1)].intensity)
            levels[size_t(k - 1)].intensity->halfSizeInto(*image);
        levels[size_t(k)].intensity = std::move(image);
    }
    intensityBuilt = 1;
}

// The order matters. Level-0 depth is masked before it is halved, so dropped pixels influence the
// coarser levels too. Point images must exist before selection, gradients before selectPoints
// samples them, and the Jacobians come last because they use the stored points, gradients and
// pointCount.
void PhotometricKeyframe::build()
{
    if (levels.empty())
        return;
    if (!intensityBuilt)
        buildIntensityPyramid();
    if (options.registerDepth)
        registerDepth();
    for (int32_t k = 1; k < levelCount; ++k)
        levels[size_t(k - 1)].depth.halfSizeInto(levels[size_t(k)].depth);
    buildPointImages();
    for (int32_t k = 0; k < levelCount; ++k) {
        PhotometricKeyframeLevel& level = levels[size_t(k)];
        if (level.intensity && level.intensity->width > 0)
            sobelGradients(*level.intensity, level.gradientX, level.gradientY);
        selectPoints(k);
        if (registered)
            computeRegisteredJacobians(k);
        else
            computeJacobians(k);
    }
}

void PhotometricKeyframe::registerDepth()
{
    if (registered || levels.empty())
        return;
    // With coinciding cameras nothing can be hidden from one and visible to the other, so the
    // rasterization is skipped.
    if (isIdentityPose(extrinsics, kIdentityTolerance))
        return;
    DepthImage& depth = levels[0].depth;
    const KV::Intrinsics& in = depth.metadata.intrinsics;
    // m_maskWork is a member so that its buffers can be kept between keyframes. If no mask can be
    // made, the depth stays as it was.
    if (depth.width <= 0 || !bv::rasterizeMaskImage(m_maskWork, depth, in, extrinsics, in, 1))
        return;
    const CameraImage& mask = m_maskWork.mask;
    for (int32_t r = 0; r < depth.height && r < mask.height; ++r) {
        const uint8_t* flags = mask.pixels.data() + r * mask.stride;
        float* row = depth.row(r);
        for (int32_t c = 0; c < depth.width && c < mask.width; ++c)
            if (flags[c])
                row[c] = NAN;
    }
}

// Back-projects every level with the intrinsics of its own depth image, so points of all levels
// are in the same metric depth-camera frame. Pixels without valid depth become NaN in all three
// components.
void PhotometricKeyframe::buildPointImages()
{
    for (PhotometricKeyframeLevel& level : levels) {
        const DepthImage& depth = level.depth;
        const KV::Intrinsics& in = depth.metadata.intrinsics;
        level.pointImage.resize(depth.width, depth.height);
        std::shared_ptr<const UndistortionMap> map;
        // Viewing rays are looked up only for distorted depth that is not registered, and only
        // when the option asks for it; other depth goes through the pinhole formula below.
        if (!registered && options.undistortDepth && anyDistortion(in) && depth.width > 0)
            map = UndistortionMapCache::instance().mapFor(in, true);
        const bool useRays = map && !map->rays.empty();
        for (int32_t r = 0; r < depth.height; ++r) {
            const float* row = depth.row(r);
            for (int32_t c = 0; c < depth.width; ++c) {
                float* p = level.pointImage.at(c, r);
                const float z = row[c] * kMillimetresToMetres;
                // The self-comparison fails for NaN, so NaN, zero, negative and tiny depths are
                // all refused. The test is on the raw millimetre value, before scaling.
                if (!(row[c] == row[c] && row[c] > kValidDepth)) {
                    p[0] = p[1] = p[2] = NAN;
                    continue;
                }
                if (useRays) {
                    // Rays are stored as three floats a pixel, row by row without padding, so the
                    // map has to match this level's width.
                    const float* ray = map->rays.data() + (size_t(r) * size_t(depth.width) + size_t(c)) * 3;
                    p[0] = ray[0] * z;
                    p[1] = ray[1] * z;
                    p[2] = ray[2] * z;
                } else {
                    // Pixel centres lie at +0.5. With cx = 320, fx = 500 and 2000 mm at column
                    // 369, z = 2 and x = (369.5 - 320) / 500 × 2 = 0.198 m.
                    p[0] = (float(c) + 0.5f - in.cx) / in.fx * z;
                    p[1] = (float(r) + 0.5f - in.cy) / in.fy * z;
                    p[2] = z;
                }
            }
        }
    }
}

// Works in three passes over the level: mark usable pixels in selectionMask, thin the marks at
// random towards the target, then project the survivors into the intensity image and store those
// that land on usable pixels. Needs the point image and gradients of this level. Points are stored
// in row order, so the result is repeatable for the same input.
void PhotometricKeyframe::selectPoints(int32_t levelIndex)
{
    PhotometricKeyframeLevel& level = levels[size_t(levelIndex)];
    PointImage& points = level.pointImage;
    const int32_t w = points.width;
    const int32_t h = points.height;
    level.selectionMask.allocate8bit(w, h);
    if (w > 0 && h > 0)
        std::fill(level.selectionMask.pixels.data(),
                  level.selectionMask.pixels.data() + size_t(w) * size_t(h), uint8_t(0));
    level.selectedCount = 0;
    level.pixelCount = w * h;
    // The target counts against the whole image, not against the valid pixels: 100 × 100 pixels at
    // 0.3 aim for 3000 points, however many have depth.
    const int32_t target = int32_t(float(w * h) * options.keepFraction);
    auto maskAt = [&](int32_t c, int32_t r) -> uint8_t& {
        return level.selectionMask.pixels.data()[r * level.selectionMask.stride + c];
    };

    int32_t selected = 0;
    // The outermost pixels are left out so that the four diagonal neighbours always exist.
    for (int32_t r = 1; r < h - 1; ++r)
        for (int32_t c = 1; c < w - 1; ++c) {
            const float z = points.at(c, r)[2];
            if (z != z)
                continue;
            if (options.edgeTest) {
                // The allowed step grows with distance: at z = 2 m and a ratio of 0.1 the limit is
                // 0.2 m, so a neighbour at 2.15 m passes and one at 2.3 m rejects the pixel.
                const float limit = z * options.edgeRatio;
                const int32_t neighbours[4][2] = {{1, 1}, {-1, -1}, {1, -1}, {-1, 1}};
                bool smooth = true;
                for (const auto& d : neighbours) {
                    const float zn = points.at(c + d[1], r + d[0])[2];
                    // A NaN neighbour fails this form of the test as well, so pixels diagonally
                    // next to missing depth are dropped along with those at depth edges.
                    if (!(std::fabs(zn - z) <= limit)) {
                        smooth = false;
                        break;
                    }
                }
                if (!smooth)
                    continue;
            }
            maskAt(c, r) = kSelected;
            ++selected;
        }

    const std::shared_ptr<CameraImage>& image = level.intensity;
    int32_t kept = selected;
    const float ratio = float(target) / float(selected);
    // Testing selected > 0 keeps the division by zero above from having any effect. Near or above
    // the target, thinning is skipped and every marked pixel stays.
    if (options.randomThinning && selected > 0 && ratio < kThinningNoThinRatio) {
        const double seedTime = image ? image->metadata.timestamp : 0.0;
        // Seeding from the image time instead of a global generator makes the same image and depth
        // give the same selection on each run.
        uint32_t seed = std::isfinite(seedTime) ? uint32_t(int64_t(seedTime)) : 0u;
        kept = 0;
        for (int32_t r = 1; r < h - 1; ++r)
            for (int32_t c = 1; c < w - 1; ++c) {
                if (!maskAt(c, r))
                    continue;
                seed = seed * 214013u + 2531011u;
                // Takes 15 bits of the generator state as a number from 0 up to, but not
                // including, 1. The state advances only on marked pixels.
                const float u = float((seed >> 16) & 0x7fff) / 32768.0f;
                // Each mark survives with a probability of about ratio. With 6000 marked and a
                // target of 3000, ratio is 0.5 and roughly, not exactly, 3000 remain; kept holds
                // the true number.
                if (ratio < u)
                    maskAt(c, r) = 0;
                else
                    ++kept;
            }
    }
    level.selectedCount = kept;
    // Room is made for the kept pixels, an upper bound, since the image tests below can only
    // reduce the number stored.
    level.allocatePoints(kept);
    const bool recordPixels = options.keepPixelListA || options.keepPixelListB;
    level.pixelList.assign(recordPixels ? size_t(kept) : 0, 0);

    const bool haveImage = image && image->width > 0 && image->height > 0;
    // The conditional produces a temporary in both cases, and binding it to a const reference
    // keeps it alive until the function ends.
    const KV::Intrinsics& ci = haveImage ? image->metadata.intrinsics : KV::Intrinsics();
    const KV::Intrinsics& di = level.depth.metadata.intrinsics;
    // An attached mask of another size cannot be indexed with this image's coordinates, so it is
    // ignored and the points pass unmasked.
    const CameraImage* validity = haveImage && image->attached && image->attached->width == image->width &&
                                          image->attached->height == image->height
                                      ? image->attached.get()
                                      : nullptr;
    const bool haveGradients = haveImage && level.gradientX.width == image->width &&
                               level.gradientX.height == image->height &&
                               level.gradientY.width == image->width &&
                               level.gradientY.height == image->height;
    float* ax = level.array(kPointX);
    float* ay = level.array(kPointY);
    float* az = level.array(kPointZ);
    float* ai = level.array(kPointIntensity);
    float* agx = level.array(kPointGradientX);
    float* agy = level.array(kPointGradientY);
    int32_t visited = 0;
    int32_t stored = 0;
    for (int32_t r = 1; r < h - 1 && visited < kept; ++r)
        for (int32_t c = 1; c < w - 1 && visited < kept; ++c) {
            if (!maskAt(c, r))
                continue;
            if (recordPixels)
                level.pixelList[size_t(visited)] = (r << kPixelRowShift) | c;
            ++visited;
            // Without an image the marks are still counted and recorded, but no point is stored
            // and pointCount ends at 0.
            if (!haveImage)
                continue;
            const float* p = points.at(c, r);
            float K, L;
            if (registered) {
                // Scale and shift between two pinhole cameras with the same view. With di.fx =
                // 500, di.cx = 320, ci.fx = 1000 and ci.cx = 640, column 419 lands at 640 + 2 ×
                // 99.5 = 839.
                K = ci.cx + ci.fx / di.fx * (float(c) + 0.5f - di.cx);
                L = ci.cy + ci.fy / di.fy * (float(r) + 0.5f - di.cy);
            } else {
                // The general path moves the point into the intensity camera, then applies the
                // radial terms k1 and k2 before scaling to pixels. The live projection in the
                // residual code uses the same model, so both images are sampled alike.
                const BVVector3<float> q = extrinsics * BVVector3<float>{p[0], p[1], p[2]};
                const float a = q.x / q.z;
                const float b = q.y / q.z;
                const float r2 = a * a + b * b;
                const float s = 1 + ci.k1 * r2 + ci.k2 * r2 * r2;
                K = ci.cx + s * a * ci.fx;
                L = ci.cy + s * b * ci.fy;
            }
            // K - 0.5 then lies between 0 and width - 1.5, which leaves a right and a lower
            // neighbour for the bilinear sample. NaN coordinates fail the comparisons and are
            // skipped too.
            if (!(K >= 0.5f && L >= 0.5f && K < float(image->width - 1) && L < float(image->height - 1)))
                continue;
            if (validity &&
                !(validity->pixels.data()[int32_t(L) * validity->stride + int32_t(K)] > kMaskValidAbove))
                continue;
            const uint8_t* grey = image->pixels.data();
            const int64_t stride = image->stride;
            // The point is kept in the depth camera's frame, not as the transformed q; the
            // Jacobians and the residuals apply the extrinsics themselves.
            ax[stored] = p[0];
            ay[stored] = p[1];
            az[stored] = p[2];
            ai[stored] = bv::bilinearAt(K - 0.5f, L - 0.5f, [&](int32_t x, int32_t y) {
                return float(grey[y * stride + x]);
            });
            if (haveGradients) {
                // Gradients are interpolated at the same position as the intensity. The scale of
                // 1/8 turns the Sobel sum into grey levels a pixel: a ramp rising by 4 a pixel
                // sums to 32 and gives 4.
                agx[stored] = kGradientScale * bv::bilinearAt(K - 0.5f, L - 0.5f, [&](int32_t x, int32_t y) {
                                  return float(bv::int16PixelAt(level.gradientX, x, y));
                              });
                agy[stored] = kGradientScale * bv::bilinearAt(K - 0.5f, L - 0.5f, [&](int32_t x, int32_t y) {
                                  return float(bv::int16PixelAt(level.gradientY, x, y));
                              });
            }
            ++stored;
        }
    // Rounds down so that whole groups of four are processed: ten stored points count as eight,
    // and the last two stay in the arrays unused.
    level.pointCount = stored / kLanes * kLanes;
}

// Chain rule for a registered pair, where depth and intensity camera share one frame: image
// gradient times the pinhole derivative gives the gradient g with respect to the 3-D point, and
// the twist Jacobian is (p × g, g). It depends on the reference alone, so it is computed once per
// keyframe.
void PhotometricKeyframe::computeRegisteredJacobians(int32_t levelIndex)
{
    PhotometricKeyframeLevel& level = levels[size_t(levelIndex)];
    const std::shared_ptr<CameraImage>& image = level.intensity;
    const float fx = image ? image->metadata.intrinsics.fx : NAN;
    const float fy = image ? image->metadata.intrinsics.fy : NAN;
    const float* ax = level.array(kPointX);
    const float* ay = level.array(kPointY);
    const float* az = level.array(kPointZ);
    const float* agx = level.array(kPointGradientX);
    const float* agy = level.array(kPointGradientY);
    float* j[6];
    for (int32_t k = 0; k < 6; ++k)
        j[k] = level.array(kPointJ0 + k);
    for (int32_t i = 0; i < level.pointCount; ++i) {
        const float x = ax[i], y = ay[i], z = az[i];
        const float gx = agx[i] * fx / z;
        const float gy = agy[i] * fy / z;
        // Moving along the viewing ray does not change the pixel, so g must be perpendicular to p,
        // which fixes gz. For p = (1, 0, 2), focal length 500 and image gradient (4, 0), g =
        // (1000, 0, -500).
        const float gz = -(gx * x + gy * y) / z;
        // The first three entries are the cross product p × g; for the point (1, 0, 2) with g =
        // (1000, 0, -500) that is (0, 2500, 0). The order, rotation before translation, must match
        // whoever applies the solved twist.
        j[0][i] = y * gz - z * gy;
        j[1][i] = z * gx - x * gz;
        j[2][i] = x * gy - y * gx;
        j[3][i] = gx;
        j[4][i] = gy;
        j[5][i] = gz;
    }
    std::fill(level.normalMatrix, level.normalMatrix + 36, double(NAN));
}

// The same derivation as computeRegisteredJacobians with an extrinsic step in between: the
// gradient is taken at q in the intensity camera, then rotated back, because the motion is
// expressed in the depth camera's frame.
void PhotometricKeyframe::computeJacobians(int32_t levelIndex)
{
    PhotometricKeyframeLevel& level = levels[size_t(levelIndex)];
    const std::shared_ptr<CameraImage>& image = level.intensity;
    const float fx = image ? image->metadata.intrinsics.fx : NAN;
    const float fy = image ? image->metadata.intrinsics.fy : NAN;
    const float* ax = level.array(kPointX);
    const float* ay = level.array(kPointY);
    const float* az = level.array(kPointZ);
    const float* agx = level.array(kPointGradientX);
    const float* agy = level.array(kPointGradientY);
    float* j[6];
    for (int32_t k = 0; k < 6; ++k)
        j[k] = level.array(kPointJ0 + k);
    const Pose3f& e = extrinsics;
    for (int32_t i = 0; i < level.pointCount; ++i) {
        const float x = ax[i], y = ay[i], z = az[i];
        const BVVector3<float> q = e * BVVector3<float>{x, y, z};
        const float gx = agx[i] * fx / q.z;
        const float gy = agy[i] * fy / q.z;
        const float gz = -(gx * q.x + gy * q.y) / q.z;
        // gd = Rᵀ g (column k of R dotted with g).
        float gd[3];
        for (int32_t k = 0; k < 3; ++k)
            gd[k] = e.r(0, k) * gx + e.r(1, k) * gy + e.r(2, k) * gz;
        // The cross product uses the original point, not q, since gd is already in the depth
        // frame. With identity extrinsics this equals the registered formula.
        j[0][i] = y * gd[2] - z * gd[1];
        j[1][i] = z * gd[0] - x * gd[2];
        j[2][i] = x * gd[1] - y * gd[0];
        j[3][i] = gd[0];
        j[4][i] = gd[1];
        j[5][i] = gd[2];
    }
    std::fill(level.normalMatrix, level.normalMatrix + 36, double(NAN));
}

// Only invalid pixels are written, so measured depth is never replaced. The other image is
// addressed in level-0 pixel units without rescaling, so it should come from the same camera at
// the same resolution, free of distortion.
void PhotometricKeyframe::fillDepthHoles(const DepthImage& other)
{
    if (levels.empty())
        return;
    DepthImage& depth = levels[0].depth;
    std::shared_ptr<const UndistortionMap> map;
    if (depth.width > 0 && anyDistortion(depth.metadata.intrinsics))
        map = UndistortionMapCache::instance().mapFor(depth.metadata.intrinsics, false);
    const bool useMap = map && !map->noDistortion && !map->undistortedPositions.empty();
    for (int32_t r = 0; r < depth.height; ++r) {
        float* row = depth.row(r);
        for (int32_t c = 0; c < depth.width; ++c) {
            if (row[c] == row[c] && row[c] >= kValidDepth)
                continue;
            // Without a map the lookup falls on the same pixel: the centre at c + 0.5 truncates
            // back to c.
            float x = float(c) + 0.5f, y = float(r) + 0.5f;
            if (useMap) {
                const size_t index = size_t(r) * size_t(depth.width) + size_t(c);
                const float* p = map->undistortedPositions.data() + index * 2;
                x = p[0];
                y = p[1];
            }
            // Undistorted positions can fall outside the image; such pixels, and NaN positions,
            // stay unfilled.
            if (!(x >= 0 && y >= 0 && x < float(other.width) && y < float(other.height)))
                continue;
            const float value = other.row(int32_t(y))[int32_t(x)];
            if (value == value && value >= kValidDepth)
                row[c] = value;
        }
    }
}

// For each target pixel, follows its viewing ray into the source camera and takes the nearest
// source depth. The value is copied unchanged, which holds only because both cameras are treated
// as having the same pose.
void PhotometricKeyframe::resampleDepthTo(const DepthImage& target)
{
    if (levels.empty())
        return;
    // The result is built in a separate image because level-0 depth is read throughout the loop;
    // it replaces the source only at the end.
    DepthImage copy;
    copy.assign(target);
    const DepthImage& source = levels[0].depth;
    const KV::Intrinsics& t = target.metadata.intrinsics;
    const KV::Intrinsics& s0 = source.metadata.intrinsics;
    for (int32_t r = 0; r < copy.height; ++r) {
        float* row = copy.row(r);
        for (int32_t c = 0; c < copy.width; ++c) {
            const float a = (float(c) + 0.5f - t.cx) / t.fx;
            const float b = (float(r) + 0.5f - t.cy) / t.fy;
            const float r2 = a * a + b * b;
            // The target is taken as a pinhole camera, and the distortion applied is the source's.
            // Without distortion, t.fx = 250, t.cx = 160, s0.fx = 500 and s0.cx = 320, target
            // column 209 gives a = 0.198 and reads source column 419.
            const float s = 1 + s0.k1 * r2 + s0.k2 * r2 * r2;
            const float sx = s * a * s0.fx + s0.cx;
            const float sy = s * b * s0.fy + s0.cy;
            if (!(sx >= 0 && sy >= 0 && sx < float(source.width) && sy < float(source.height)))
                continue;
            const float value = source.row(int32_t(sy))[int32_t(sx)];
            // Where the source has no valid depth, the target's own value stays.
            if (value == value && value > kValidDepth)
                row[c] = value;
        }
    }
    levels[0].depth = std::move(copy);
}
