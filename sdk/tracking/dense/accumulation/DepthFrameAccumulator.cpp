/*
 * Fuses depth frames into one canvas, the image of an output camera placed at the first frame's
 * pose. begin() picks that camera, clears the images and writes the first frame straight in.
 * addFrame() first brings each later frame into the reference view in m_registered, by one of
 * three registration methods, and then passes the finite pixels inside the region of interest to
 * fuseSample(). Depths are in millimetres in the images but in metres in poses, boxes and range
 * settings, so conversions sit where the two meet. The functions at the end turn the result into a
 * depth frame and compare poses by rotation.
 */
#include "tracking/dense/accumulation/DepthFrameAccumulator.h"

#include "base/geometry/PoseHelpers.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/depth/DepthRegistration.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Depths at or below this (metres) count as no measurement.
constexpr float kMinimumDepthMetres = 1e-5f;
// The z-buffer keeps a new depth no more than this much farther than the stored one (mm).
constexpr float kZBufferToleranceMm = 0.05f;
// Noise-model fusion: squared normalised errors are clamped here and weighted (1 − e/16)^16.
constexpr float kNoiseErrorLimit = 16.0f;
constexpr float kDefaultNoiseOffsetBase = 0.5f;
constexpr float kDefaultNoiseOffsetDepth = 300.0f;
constexpr float kMillimetresPerMetre = 1000.0f;

bool hasDistortion(const KV::Intrinsics& in)
{
    return !in.k1k2k3p1p2AreZero();
}

// Both ends of the box are included: origin -1 with size 2 accepts -1 to 1 on that axis. The
// negated test makes a NaN coordinate count as outside.
bool insideBox(const BVVector3<float>& p, const std::array<float, 3>& origin,
               const std::array<float, 3>& size)
{
    const float v[3] = {p.x, p.y, p.z};
    for (int i = 0; i < 3; ++i)
        if (!(origin[size_t(i)] <= v[i] && v[i] <= origin[size_t(i)] + size[size_t(i)]))
            return false;
    return true;
}

// Input pixel (i, j) undistorted: from the map, or the pixel centre without distortion.
void undistortedCentre(const UndistortionMap& map, int32_t i, int32_t j, float& x, float& y)
{
    if (map.noDistortion || map.undistortedPositions.empty()) {
        x = float(i) + 0.5f;
        y = float(j) + 0.5f;
        return;
    }
    // Positions are stored row by row as x, y pairs: in a map 640 wide, pixel (3, 2) starts at (2
    // * 640 + 3) * 2 = 2566.
    const size_t k = (size_t(j) * size_t(map.intrinsics.width) + size_t(i)) * 2;
    x = map.undistortedPositions[k];
    y = map.undistortedPositions[k + 1];
}

void fillNaN(DepthImage& image)
{
    for (int32_t y = 0; y < image.height; ++y)
        std::fill(image.row(y), image.row(y) + image.width, kNaN);
}

} // namespace

// With this offset the error slope * depth + offset is 0.5 mm at a depth of 300 mm, whatever the
// slope.
float defaultNoiseOffset(float slope)
{
    return kDefaultNoiseOffsetBase - kDefaultNoiseOffsetDepth * slope;
}

// Negative sizes become 0, and every value is set to fill, so nothing of the earlier content
// survives even when the size stays the same.
void FloatImage::resize(int32_t w, int32_t h, float fill)
{
    width = std::max(0, w);
    height = std::max(0, h);
    values.assign(size_t(width) * size_t(height), fill);
}

DepthFrameAccumulator::DepthFrameAccumulator(const DepthAccumulatorSettings& settings)
    : m_settings(settings)
{
    m_referencePose.setNaN();
}

void DepthFrameAccumulator::reset()
{
    // The emptied image gets its size back in prepareCanvas() at the next begin().
    m_registered.resetTo(0, 0);
    m_referencePose.setNaN();
    m_meanDepth = 0.0f;
    m_meanDepthCount = 0;
    m_started = false;
}

void DepthFrameAccumulator::chooseOutputCamera(const DepthImage& input)
{
    const KV::Intrinsics& in = input.metadata.intrinsics;
    if (m_settings.targetIntrinsics.isValid()) {
        m_output = m_settings.targetIntrinsics;
    } else {
        const float s = m_settings.fieldOfViewScale;
        KV::Intrinsics out = in;
        // A scale that is not positive (or NaN) gives an empty canvas.
        const bool usable = s > 0.0f && input.width > 0 && input.height > 0;
        // The size is cut to whole pixels, and the ratios below use the cut size: 641 pixels at
        // scale 0.5 give 320, so ratioX is 320 / 641 and not exactly 0.5.
        out.width = usable ? int32_t(float(input.width) * s) : 0;
        out.height = usable ? int32_t(float(input.height) * s) : 0;
        const float ratioX = float(out.width) / float(input.width);
        const float ratioY = float(out.height) / float(input.height);
        // One factor serves both axes, so rounding of the two sizes can't change the ratio of fx
        // to fy. Dividing by s then undoes the resize: 640x480 at scale 0.5 becomes 320x240 with
        // fx about as before and cx halved, which crops the view instead of shrinking the picture.
        const float f = std::min(ratioX, ratioY);
        out.fx = f * in.fx / s;
        out.fy = f * in.fy / s;
        out.cx = ratioX * in.cx;
        out.cy = ratioY * in.cy;
        // The first frame is written at undistorted positions, so the derived camera must carry no
        // distortion of its own.
        out.setZeroDistortion();
        m_output = out;
    }
    m_settings.outputWidth = m_output.width;
    m_settings.outputHeight = m_output.height;
}

void DepthFrameAccumulator::prepareCanvas(const DepthImage& input)
{
    const int32_t w = m_output.width, h = m_output.height;
    // The canvas inherits the first frame's metadata, which is where timestamp() later finds the
    // time of the run.
    DepthImageMetadata metadata = input.metadata;
    metadata.intrinsics = m_output;
    metadata.recordedIntrinsics = m_output;
    for (DepthImage* image : {&m_accumulated, &m_registered}) {
        if (image->width != w || image->height != h)
            image->resetTo(w, h);
        fillNaN(*image);
        // The shift conversion of the input does not describe fused millimetres.
        image->setConversion(metadata, ShiftModel{kNaN, kNaN, kNaN}, -1, kNaN, nullptr);
    }
    // A NaN weight marks a pixel that has had no sample, which fuseSample() tests for. Counts
    // start at 0 instead because they are added to.
    m_weightImage.resize(w, h, kNaN);
    if (m_settings.countImageEnabled)
        m_countImage.resize(w, h, 0.0f);
}

void DepthFrameAccumulator::updateMeanDepth(float millimetres)
{
    // A running mean needs no sum of all samples: with a mean of 1000 over 2 samples, a new 1300
    // gives (2 * 1000 + 1300) / 3 = 1100.
    m_meanDepth = (float(m_meanDepthCount) * m_meanDepth + millimetres) / float(m_meanDepthCount + 1);
    ++m_meanDepthCount;
}

void DepthFrameAccumulator::begin(DepthFrameData& frame, const Pose3f& pose,
                                  std::shared_ptr<const DepthRoiBoxes> roiBoxes,
                                  bool trackMeanDepth)
{
    // The millimetre image must be prepared before its size and intrinsics are read below.
    frame.prepareMillimeters();
    const DepthImage& input = frame.millimeterImage;
    m_referencePose = pose;
    m_trackMeanDepth = trackMeanDepth;
    chooseOutputCamera(input);

    if (roiBoxes && !m_roiBoxes)
        m_roiBoxes = std::move(roiBoxes);
    if (m_roiBoxes && m_roiBoxes->hasSecondBox) {
        if (!m_roiMask || m_roiMask->width != m_output.width ||
            m_roiMask->height != m_output.height) {
            m_roiMask = std::make_shared<ByteImage>();
            m_roiMask->width = m_output.width;
            m_roiMask->height = m_output.height;
        }
        // The mask starts each run at 0 and is only ever set to 1 afterwards, where a point of
        // that canvas pixel falls in the second box. It must be cleared before the loop below,
        // which already marks it.
        m_roiMask->values.assign(size_t(m_output.width) * size_t(m_output.height), 0);
    }
    prepareCanvas(input);
    m_started = true;
    m_frameCount = 1;
    if (input.width <= 0 || input.height <= 0)
        return;

    const KV::Intrinsics& in = input.metadata.intrinsics;
    const auto map = UndistortionMapCache::instance().mapFor(in, false);
    // Both cameras share one pose, so a pixel maps by scale and shift alone, without its depth.
    // With equal focal lengths, in.cx 320 and m_output.cx 160, sx is 1 and ox is -160, so x =
    // 400.5 lands at 240.5, in canvas column 240.
    const float sx = m_output.fx / in.fx, sy = m_output.fy / in.fy;
    const float ox = m_output.cx - sx * in.cx, oy = m_output.cy - sy * in.cy;
    const float minMm = m_settings.minDepth * kMillimetresPerMetre;
    const float maxMm = m_settings.maxDepth * kMillimetresPerMetre;
    for (int32_t j = 0; j < input.height; ++j) {
        const float* row = input.row(j);
        for (int32_t i = 0; i < input.width; ++i) {
            float x, y;
            undistortedCentre(*map, i, j, x, y);
            // The undistorted position is already a pixel-centre coordinate: it maps to the
            // canvas pixel containing it, as the splat of later frames does.
            const float fu = x * sx + ox, fv = y * sy + oy;
            if (!(fu >= 0.0f && fv >= 0.0f && fu < float(m_output.width) &&
                  fv < float(m_output.height)))
                continue;
            const int32_t u = int32_t(fu), v = int32_t(fv);
            const float z = row[i];
            // The comparisons are negated so that a NaN depth fails them and is skipped along with
            // depths out of range.
            if (!(z > kMinimumDepthMetres) || !(z > minMm && z < maxMm))
                continue;
            if (m_roiBoxes && !isInsideRoi(float(u), float(v), z / kMillimetresPerMetre, true))
                continue;
            *m_accumulated.pixelAt(u, v) = z;
            // Weight 0 means the pixel has a depth but no weight yet: in noise-model fusion the
            // next sample that agrees with it replaces it outright.
            m_weightImage.at(u, v) = 0.0f;
            if (m_settings.countImageEnabled)
                m_countImage.at(u, v) += 1.0f;
            if (m_trackMeanDepth)
                updateMeanDepth(z);
        }
    }
}

void DepthFrameAccumulator::addFrame(DepthFrameData& frame, const Pose3f& pose)
{
    // The frame is counted even if nothing of it can be placed, for example with a NaN pose or an
    // empty canvas.
    ++m_frameCount;
    frame.prepareMillimeters();
    if (!m_started || m_accumulated.width <= 0)
        return;
    const DepthImage& input = frame.millimeterImage;
    // Takes points from the new frame's camera to the world and on into the reference camera.
    const Pose3f rel = m_referencePose.inversed() * pose;
    // The registration methods write only the pixels they reach, so without this clearing the
    // previous frame's depths would be fused again.
    fillNaN(m_registered);
    // A pose with NaN places nothing.
    if (input.width > 0 && input.height > 0 && !rel.hasNaN()) {
        if (m_settings.vectorisedRegistration)
            vectorisedRegistration(input, rel);
        else if (m_settings.backwardWarp)
            backwardWarp(input, rel);
        else
            forwardSplat(input, rel);
    }
    for (int32_t v = 0; v < m_registered.height; ++v) {
        const float* row = m_registered.row(v);
        for (int32_t u = 0; u < m_registered.width; ++u) {
            const float x = row[u];
            if (!std::isfinite(x))
                continue;
            // The mask is not marked here, because fuseSample() marks it from the fused depth and
            // not from the single sample.
            if (!m_roiBoxes ||
                isInsideRoi(float(u), float(v), x / kMillimetresPerMetre, false))
                fuseSample(u, v, x);
        }
    }
}

// Moves each input pixel as a 3D point into the reference camera and stores its depth in the
// canvas pixel it hits. Pixels that no point hits stay NaN and get no sample from this frame.
void DepthFrameAccumulator::forwardSplat(const DepthImage& input, const Pose3f& rel)
{
    const auto map = UndistortionMapCache::instance().mapFor(input.metadata.intrinsics, true);
    if (map->rays.size() < size_t(input.width) * size_t(input.height) * 3)
        return;
    const float minMm = m_settings.minDepth * kMillimetresPerMetre;
    const float maxMm = m_settings.maxDepth * kMillimetresPerMetre;
    for (int32_t j = 0; j < input.height; ++j) {
        const float* row = input.row(j);
        for (int32_t i = 0; i < input.width; ++i) {
            const float z = row[i] / kMillimetresPerMetre;
            if (!(z > kMinimumDepthMetres))
                continue;
            // Each ray has three floats and is scaled by the depth in metres, the unit of the
            // pose's translation.
            const float* ray = &map->rays[(size_t(j) * size_t(input.width) + size_t(i)) * 3];
            const BVVector3<float> q = rel * BVVector3<float>{z * ray[0], z * ray[1], z * ray[2]};
            const float fu = m_output.fx * q.x / q.z + m_output.cx;
            const float fv = m_output.fy * q.y / q.z + m_output.cy;
            // This also rejects the NaN or infinite positions that a q.z of 0 gives, before the
            // conversion to int32_t, which is undefined for values out of range.
            if (!(fu >= 0.0f && fv >= 0.0f && fu < float(m_output.width) &&
                  fv < float(m_output.height)))
                continue;
            const float depth = kMillimetresPerMetre * q.z;
            if (!(minMm <= depth && depth <= maxMm))
                continue;
            float& stored = *m_registered.pixelAt(int32_t(fu), int32_t(fv));
            // With the test on, nearer surfaces win: over a stored 1000 mm, 1000.04 still replaces
            // it but 1000.1 is dropped. With it off, the last point written wins.
            if (m_settings.zBufferTest && !std::isnan(stored) &&
                depth > stored + kZBufferToleranceMm)
                continue;
            stored = depth;
        }
    }
}

// Goes the other way from forwardSplat(): each canvas pixel looks up its place in the input and
// interpolates there, so neighbouring canvas pixels may read the same input samples.
void DepthFrameAccumulator::backwardWarp(const DepthImage& input, const Pose3f& rel)
{
    const KV::Intrinsics& in = input.metadata.intrinsics;
    const Pose3f toInput = rel.inversed();
    const bool outputDistorted = hasDistortion(m_output);
    const bool fullModel = !in.k3p1p2AreZero();
    for (int32_t v = 0; v < m_output.height; ++v) {
        for (int32_t u = 0; u < m_output.width; ++u) {
            // Pixel centres lie at half coordinates, so column 0 is looked up at 0.5.
            float x = float(u) + 0.5f, y = float(v) + 0.5f;
            if (outputDistorted)
                KV::Intrinsics::undistortPixel(x, y, m_output);
            const BVVector3<float> p =
                toInput * BVVector3<float>{(x - m_output.cx) / m_output.fx,
                                           (y - m_output.cy) / m_output.fy, 1.0f};
            float s = in.fx * p.x / p.z + in.cx, t = in.fy * p.y / p.z + in.cy;
            // distortPixel() is used only when k3, p1 or p2 is set. Otherwise the k1 and k2 terms
            // are applied inline, and with both at 0 the factor is 1.
            if (fullModel) {
                KV::Intrinsics::distortPixel(s, t, in);
            } else {
                const float nx = p.x / p.z, ny = p.y / p.z, r2 = nx * nx + ny * ny;
                const float radial = 1.0f + in.k1 * r2 + in.k2 * r2 * r2;
                s = in.fx * nx * radial + in.cx;
                t = in.fy * ny * radial + in.cy;
            }
            const float fs = std::floor(s), ft = std::floor(t);
            // Interpolation also reads the next column and row, so in an input 640 wide the last
            // usable fs is 638, which reads 638 and 639.
            if (!(fs >= 0.0f && ft >= 0.0f && fs < float(input.width - 1) &&
                  ft < float(input.height - 1)))
                continue;
            const int32_t is = int32_t(fs), it = int32_t(ft);
            // A NaN in any of the four neighbours makes the result NaN, even at weight 0, and
            // addFrame() then skips the pixel.
            const float a = s - fs, b = t - ft;
            const float* r0 = input.row(it);
            const float* r1 = input.row(it + 1);
            *m_registered.pixelAt(u, v) = (1 - b) * ((1 - a) * r0[is] + a * r0[is + 1]) +
                                          b * ((1 - a) * r1[is] + a * r1[is + 1]);
        }
    }
}

void DepthFrameAccumulator::vectorisedRegistration(const DepthImage& input, const Pose3f& rel)
{
    float extrinsics[7];
    rel.toTranslationAndQuaternion(extrinsics);
    RayTables& tables = RayTablePool::instance().tablesFor(input.metadata.intrinsics);
    const DepthConversionParameters conversion{input.shiftModel, input.pixelSizeFactor,
                                               input.depthOffset};
    // The buffers are members, so their storage can be reused from frame to frame.
    std::vector<float>& millimetres = m_projectedMillimetres;
    projectDepthIntoCamera(tables, input, conversion, m_output, extrinsics, millimetres,
                           m_projectedShifts, false);
    if (millimetres.size() < size_t(m_output.width) * size_t(m_output.height))
        return;
    const float minMm = m_settings.minDepth * kMillimetresPerMetre;
    const float maxMm = m_settings.maxDepth * kMillimetresPerMetre;
    for (int32_t v = 0; v < m_output.height; ++v)
        for (int32_t u = 0; u < m_output.width; ++u) {
            const float d = millimetres[size_t(v) * size_t(m_output.width) + size_t(u)];
            // A NaN or out-of-range depth fails this test and leaves the NaN that addFrame()
            // filled in.
            if (minMm <= d && d <= maxMm)
                *m_registered.pixelAt(u, v) = d;
        }
}

// Merges one registered depth in millimetres into its pixel. A pixel without a valid depth takes
// the sample as it is; otherwise a plain average is used when counts are kept, and noise-model
// weights when they are not.
void DepthFrameAccumulator::fuseSample(int32_t u, int32_t v, float x)
{
    if (u < 0 || v < 0 || u >= m_accumulated.width || v >= m_accumulated.height ||
        m_weightImage.values.size() != size_t(m_accumulated.width) * size_t(m_accumulated.height))
        return;
    // Every sample that gets here enters the mean, including one that receives weight 0 below.
    if (m_trackMeanDepth)
        updateMeanDepth(x);
    float& depth = *m_accumulated.pixelAt(u, v);
    float& weight = m_weightImage.at(u, v);
    // A first sample, or the first after a conflict invalidated the pixel: it starts afresh
    // (fusing into the NaN would keep the pixel invalid for the rest of the run).
    if (std::isnan(weight) || std::isnan(depth)) {
        weight = 0.0f;
        depth = x;
        if (m_settings.countImageEnabled)
            m_countImage.at(u, v) += 1.0f;
    } else if (m_settings.countImageEnabled) {
        float& count = m_countImage.at(u, v);
        // Averages all samples equally: a count of 2 at 1000 mm and a new 1003 give (2000 + 1003)
        // / 3 = 1001.
        depth = (count * depth + x) / (count + 1.0f);
        count += 1.0f;
    } else {
        // The defaults are written back to the settings, so they are worked out once. The slope
        // must come first because the offset is derived from it.
        if (std::isnan(m_settings.noiseSlope))
            m_settings.noiseSlope = kDefaultNoiseSlope;
        if (std::isnan(m_settings.noiseOffset))
            m_settings.noiseOffset = defaultNoiseOffset(m_settings.noiseSlope);
        const float sigma = m_settings.noiseSlope * x + m_settings.noiseOffset;
        const float e = std::min(kNoiseErrorLimit, (x - depth) * (x - depth) / (sigma * sigma));
        // With sigma 2 mm, a sample 4 mm off has e = 4 and weight 0.75^16, about 0.01; from 8 mm
        // on, e is held at 16 and the weight is 0.
        const float w = std::pow(1.0f - e / kNoiseErrorLimit, kNoiseErrorLimit);
        const float wOld = weight;
        // If both weights are 0 the quotient would be 0 / 0, so the pixel is made invalid
        // explicitly and its next sample starts it afresh.
        depth = (wOld == 0.0f && w == 0.0f) ? kNaN : (wOld * depth + w * x) / (wOld + w);
        // The new sample's weight replaces the old one and is not added to it. An outlier thus
        // leaves the depth unchanged but sets the weight to 0, and a second outlier in a row
        // invalidates the pixel.
        weight = w;
    }
    // Pixels already marked are skipped, which saves the projection into the world.
    if (m_roiBoxes && m_roiBoxes->hasSecondBox && m_roiMask && m_roiMask->at(u, v) == 0 &&
        !std::isnan(depth)) {
        const BVVector3<float> p =
            worldPointAt(float(u) + 0.5f, float(v) + 0.5f, depth / kMillimetresPerMetre);
        if (insideBox(p, m_roiBoxes->secondOrigin, m_roiBoxes->secondSize))
            m_roiMask->at(u, v) = 1;
    }
}

BVVector3<float> DepthFrameAccumulator::worldPointAt(float x, float y, float depth) const
{
    return m_referencePose * backprojectPixel(x, y, m_output, depth, true);
}

// Takes pixel indices, not centres: the half pixel is added here. Only the first box decides the
// result; the second matters just for the mask.
bool DepthFrameAccumulator::isInsideRoi(float u, float v, float depthMetres, bool markMask)
{
    if (!m_roiBoxes)
        return true;
    const BVVector3<float> p = worldPointAt(u + 0.5f, v + 0.5f, depthMetres);
    const bool inside = insideBox(p, m_roiBoxes->firstOrigin, m_roiBoxes->firstSize);
    if (markMask && inside && m_roiBoxes->hasSecondBox && m_roiMask &&
        insideBox(p, m_roiBoxes->secondOrigin, m_roiBoxes->secondSize)) {
        const int32_t mu = int32_t(u), mv = int32_t(v);
        if (mu >= 0 && mv >= 0 && mu < m_roiMask->width && mv < m_roiMask->height)
            m_roiMask->at(mu, mv) = 1;
    }
    return inside;
}

std::unique_ptr<DepthFrameData> DepthFrameAccumulator::makeDepthFrame() const
{
    return depthFrameFromFused(m_accumulated, m_settings.registeredKind != 0);
}

std::unique_ptr<DepthFrameData> depthFrameFromFused(const DepthImage& fused, bool registered)
{
    auto frame = std::make_unique<DepthFrameData>();
    frame->metadata = fused.metadata;
    frame->metadata.depthSource = registered ? kDepthSourceShiftRecorded : kDepthSourceShift;
    frame->millimeterImage.copyFrom(fused);
    // Set after the copy, so that the image carries the same depthSource as the frame.
    frame->millimeterImage.metadata = frame->metadata;
    frame->markChanged();
    return frame;
}

double DepthFrameAccumulator::timestamp() const
{
    const ExposureTiming timing = m_accumulated.metadata.computeExposureTiming();
    // The middle of the exposure is preferred when its timing is known; the plain metadata
    // timestamp is the fallback.
    return timing.kind != 0 ? timing.midExposure : m_accumulated.metadata.timestamp;
}

// depth is measured along the optical axis and sets the unit of the result: 100 pixels right of cx
// with fx 500 at depth 2 gives x = 0.4.
BVVector3<float> backprojectPixel(float x, float y, const KV::Intrinsics& in, float depth,
                                  bool undistort)
{
    if (undistort && hasDistortion(in))
        KV::Intrinsics::undistortPixel(x, y, in);
    return {(x - in.cx) * depth / in.fx, (y - in.cy) * depth / in.fy, depth};
}

namespace {

// The optical axis of pose's rotation projected on the horizontal x-z plane, normalised; false
// when it is (nearly) vertical.
bool headingOf(const Pose3f& pose, double& hx, double& hz)
{
    float r[9];
    // Works on a copy, so the caller's pose keeps its rotation as it was.
    std::copy(pose.m, pose.m + 9, r);
    orthonormalizeRotation3fInPlace(r);
    hx = r[6];
    hz = r[8];
    const double length = std::sqrt(hx * hx + hz * hz);
    // Prevents a division by almost 0 when the axis is vertical, and a NaN length also ends here.
    if (!(length > 1e-9))
        return false;
    hx /= length;
    hz /= length;
    return true;
}

} // namespace

bool poseChangedBeyond(const Pose3f& a, const Pose3f& b, float angleThresholdDegrees,
                       bool headingOnly)
{
    // Cosines are compared instead of angles. The cosine falls as the angle grows up to 180
    // degrees, so a threshold cosine above the measured one means a larger turn.
    const double threshold = std::cos(double(angleThresholdDegrees) * M_PI / 180.0);
    double ax, az, bx, bz;
    // If either heading is undefined, the test falls through to the full rotation below.
    if (headingOnly && headingOf(a, ax, az) && headingOf(b, bx, bz))
        return threshold > ax * bx + az * bz;
    // This sum is the trace of the relative rotation, 1 + 2 * cos(angle). A turn of 10 degrees
    // gives about 2.97 and a cosine of 0.985; a 15 degree threshold is 0.966, so no change is
    // reported. Roll about the optical axis counts here too.
    double trace = 0.0;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            trace += double(a.r(r, c)) * double(b.r(r, c));
    const double cosine = std::min(1.0, (trace - 1.0) / 2.0);
    return threshold > cosine;
}
