/*
 * Carries 3D points from a previous frame into a new one and uses them to fill holes in its level
 * 0 depth. mergeModel moves the old points, draws those without a new measurement into modelDepth,
 * rebuilds modelPoints and finally calls fillDepthFromModel. The frame's own points have to be
 * collected before that fill, or filled depth would re-enter the model as fresh measurements.
 * Depth images hold millimetres with NaN for no value, while model points are in metres. zoomOut
 * separately resamples the depth to a shorter or longer focal length.
 */
#include "tracking/dense/variants/rgbd/ReferencePointModel.h"

#include "base/visual/VisualLogger.h"

#include <climits>
#include <cmath>
#include <map>

namespace bv {

namespace {

using C = PointModelConstants;
constexpr float kMetresToMillimetres = 1000.0f;
constexpr int kMergedDepthVerbosity = 2;

bool validDepth(float millimetres)
{
    return millimetres == millimetres && millimetres > RgbdTrackingFrame::kValidDepth;
}

// trunc(value) when it lands in [0, size), else -1 (no conversion of out-of-range floats).
int32_t truncatedIndex(float value, int32_t size)
{
    // The cast truncates towards zero, so without the lower test -3.2 would become -3; values
    // between -1 and 0 map to index 0. The negated form also sends NaN to -1.
    if (!(value > -1.0f && value < float(size)))
        return -1;
    return int32_t(value);
}

void fillNaN(DepthImage& image)
{
    for (int32_t r = 0; r < image.height; ++r) {
        float* row = image.row(r);
        for (int32_t c = 0; c < image.width; ++c)
            row[c] = NAN;
    }
}

} // namespace

// Resamples by nearest pixel about the principal point. With a factor of 0.5, an output pixel 100
// columns right of cx reads the source 200 columns right of it, and pixels whose source lies
// outside stay NaN. Depth values are kept, since changing the focal length does not change Z.
void zoomOut(RgbdTrackingFrame& frame, float factor)
{
    if (frame.levels.empty())
        return;
    RgbdPyramidLevel& level = frame.levels[0];
    const DepthImage& old = level.depth;
    const KV::Intrinsics in = level.depthIntrinsics;
    const int32_t W = old.width, H = old.height;
    DepthImage zoomed;
    zoomed.resetTo(W, H);
    zoomed.metadata = old.metadata;
    fillNaN(zoomed);
    const float fxNew = in.fx * factor, fyNew = in.fy * factor;
    for (int32_t i = 0; i < H; ++i) {
        const int32_t v = truncatedIndex((float(i) + 0.5f - in.cy) / fyNew * in.fy + in.cy, H);
        if (v < 0)
            continue;
        const float* source = old.row(v);
        float* row = zoomed.row(i);
        for (int32_t j = 0; j < W; ++j) {
            const int32_t u = truncatedIndex((float(j) + 0.5f - in.cx) / fxNew * in.fx + in.cx, W);
            if (u >= 0)
                row[j] = source[u];
        }
    }
    level.depthIntrinsics.fx = fxNew;
    level.depthIntrinsics.fy = fyNew;
    zoomed.metadata.intrinsics = level.depthIntrinsics;
    // old is a reference to level.depth, so the move has to come after the last read through it.
    level.depth = std::move(zoomed);
    // Only level 0 was resampled, so whatever was derived from it no longer matches.
    frame.levelsReady = false;
}

// T maps coordinates of the previous frame into this one.
void mergeModel(RgbdTrackingFrame& frame, const RgbdTrackingFrame& previous, const Pose3f& T)
{
    if (frame.levels.empty())
        return;
    RgbdPyramidLevel& level = frame.levels[0];
    DepthImage& D = level.depth;
    const KV::Intrinsics& in = level.depthIntrinsics;
    const int32_t W = D.width, H = D.height;
    frame.modelDepth.resetTo(W, H);
    frame.modelDepth.metadata.intrinsics = in;
    fillNaN(frame.modelDepth);

    std::vector<ModelPoint> carried;
    carried.reserve(previous.modelPoints.size());
    int32_t valid = 0, inconsistent = 0;
    std::map<int32_t, int32_t> ages;
    for (const ModelPoint& m : previous.modelPoints) {
        if (m.age < 0)
            continue;
        const BVVector3<float> p = T * BVVector3<float>{m.x, m.y, m.z};
        // Behind or at the camera there is no pixel to project to.
        if (!(p.z >= C::kMinPointDepth))
            continue;
        const int32_t F = truncatedIndex(p.x / p.z * in.fx + in.cx, W);
        const int32_t G = truncatedIndex(p.y / p.z * in.fy + in.cy, H);
        const bool inside = F >= 0 && G >= 0;
        const float raw = inside ? D.row(G)[F] : NAN;
        if (validDepth(raw)) {
            const float f = raw * RgbdTrackingFrame::kMillimetresToMetres;
            ++valid;
            const float s = std::max(C::kMinAgreementDepth, f);
            // The tolerance grows with the square of the depth, and s stops it from shrinking
            // further at close range. The count does not affect this point; it only feeds the
            // decision on the whole merge below.
            if (std::fabs(f - p.z) > C::kAgreementA * s * s + C::kAgreementB * s + C::kAgreementC)
                ++inconsistent;
            continue; // seen again by the new depth: the new measurement replaces it
        }
        if (inside) {
            // A point's footprint is the depth at which it was measured, so footprint / p.z is how
            // many pixels wide it now appears. Measured at 2 m and now at 1 m it spans 2 pixels,
            // giving r = 1 and offsets -1 to 1, unless kMaxSplatPixels caps it. At an unchanged
            // depth r is 0.5 and the offsets are -1 and 0.
            const float r = std::min(C::kMaxSplatPixels, m.footprint / p.z) * 0.5f;
            const int32_t lo = -int32_t(std::ceil(r)), hi = int32_t(std::floor(r));
            const float value = std::trunc(p.z * kMetresToMillimetres);
            for (int32_t a = lo; a <= hi; ++a) {
                const int32_t row = G + a;
                if (row < 0 || row >= H)
                    continue;
                float* out = frame.modelDepth.row(row);
                for (int32_t b = lo; b <= hi; ++b) {
                    const int32_t column = F + b;
                    if (column < 0 || column >= W)
                        continue;
                    // The first half detects a NaN, meaning an empty pixel. Otherwise the nearer
                    // surface wins, whatever order the points come in.
                    if (out[column] != out[column] || out[column] > value)
                        out[column] = value;
                }
            }
        }
        // Points that project outside the image are carried too, so they can fill holes if the
        // camera turns back.
        ModelPoint moved;
        moved.x = p.x;
        moved.y = p.y;
        moved.z = p.z;
        moved.age = m.age + 1;
        moved.footprint = m.footprint;
        carried.push_back(moved);
        ++ages[moved.age];
    }
    // The old model is rejected only when enough points could be compared and too many of them
    // disagreed. With few comparable points it is kept.
    const bool merge = !(valid > C::kMinComparablePoints &&
                         double(inconsistent) / double(valid) > C::kMaxInconsistentFraction);
    if (!merge)
        fillNaN(frame.modelDepth);

    std::vector<ModelPoint>& model = frame.modelPoints;
    model.clear();
    model.reserve(carried.size() + size_t(W) * size_t(H));
    for (int32_t i = 0; i < H; ++i) {
        const float* row = D.row(i);
        for (int32_t j = 0; j < W; ++j) {
            if (!validDepth(row[j]))
                continue;
            ModelPoint own;
            own.z = row[j] * RgbdTrackingFrame::kMillimetresToMetres;
            own.x = (float(j) + 0.5f - in.cx) / in.fx * own.z;
            own.y = (float(i) + 0.5f - in.cy) / in.fy * own.z;
            own.age = 0;
            own.footprint = own.z;
            model.push_back(own);
        }
    }
    // After a rejection the model restarts from this frame's own measurements.
    if (!merge)
        return;
    const int64_t excess = int64_t(model.size()) + int64_t(carried.size()) - C::kMaxModelPoints;
    int32_t cutoff = INT_MAX;
    if (excess > 0) {
        int64_t sum = 0;
        // Walks from the oldest age down until enough points are covered, and drops whole age
        // groups. With an excess of 50, 30 points of age 5 and 40 of age 4, the sum reaches 70 at
        // age 4, so only points younger than 4 stay.
        for (auto it = ages.rbegin(); it != ages.rend(); ++it) {
            sum += it->second;
            if (sum >= excess) {
                cutoff = it->first;
                break;
            }
        }
    }
    for (const ModelPoint& m : carried)
        if (m.age < cutoff)
            model.push_back(m);
    fillDepthFromModel(frame);
}

// Measured depth is never overwritten; modelFilled marks the pixels taken from the model. A second
// call on the same depth would see the filled pixels as measured and clear their marks.
void fillDepthFromModel(RgbdTrackingFrame& frame)
{
    if (frame.levels.empty())
        return;
    RgbdPyramidLevel& level = frame.levels[0];
    DepthImage& D = level.depth;
    const int32_t W = D.width, H = D.height;
    level.modelFilled.allocate8bit(W, H);
    CameraImage& filled = level.modelFilled;
    // If the sizes differ, the marks are still cleared but the depth is left alone.
    const bool haveModel = frame.modelDepth.width == W && frame.modelDepth.height == H;
    for (int32_t i = 0; i < H; ++i) {
        uint8_t* mark = filled.pixels.data() + i * filled.stride;
        std::fill(mark, mark + W, uint8_t(0));
        if (!haveModel)
            continue;
        const float* model = frame.modelDepth.row(i);
        float* row = D.row(i);
        // The negated comparison on row counts NaN as missing, just like a value below
        // kValidDepth.
        for (int32_t j = 0; j < W; ++j)
            if (model[j] == model[j] && model[j] >= RgbdTrackingFrame::kValidDepth &&
                !(row[j] >= RgbdTrackingFrame::kValidDepth)) {
                row[j] = model[j];
                mark[j] = RgbdTrackingFrame::kSelected;
            }
    }
    VisualLogger& logger = VisualLogger::instance();
    if (logger.verbosity() >= kMergedDepthVerbosity) {
        VisualImage image;
        image.pixels = D.pixels.data();
        image.width = W;
        image.height = H;
        image.stride = D.stride;
        logger.showDepthImage(image, "Reference Depth Merged with Model", 0.001f);
    }
}

} // namespace bv
