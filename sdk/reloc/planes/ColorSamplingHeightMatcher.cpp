#include "reloc/planes/ColorSamplingHeightMatcher.h"

#include "base/Exception.h"
#include "base/geometry/PoseHelpers.h"
#include "base/profiling/SteadyClock.h"
#include "calibration/kernels/SobelGradients.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/ColorFrameTiming.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "reloc/planes/ColorSamplingSearch.h"
#include "reloc/planes/ColorSamplingViews.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace planes {

namespace {

constexpr float kGradientScale = 0.125f; // Sobel response to intensity per pixel
// A peak is a line, not a surface, when the larger spread eigenvalue exceeds the smaller this
// many times.
constexpr double kElongationRatio = 10.0;
// The weights view: a full bar at this smoothed weight.
constexpr float kFullWeightBar = 100.0f;

void writeGradients(const CameraImage& image, SamplingFrame& frame)
{
    PixelImage gx, gy;
    sobelGradients(image, gx, gy);
    const size_t n = size_t(image.width) * size_t(image.height);
    frame.gradientX.resize(n);
    frame.gradientY.resize(n);
    for (int32_t y = 0; y < image.height; ++y) {
        const auto* rx = reinterpret_cast<const int16_t*>(gx.pixels.data() + int64_t(y) * gx.stride);
        const auto* ry = reinterpret_cast<const int16_t*>(gy.pixels.data() + int64_t(y) * gy.stride);
        for (int32_t x = 0; x < image.width; ++x) {
            frame.gradientX[size_t(y) * size_t(image.width) + size_t(x)] = float(rx[x]) * kGradientScale;
            frame.gradientY[size_t(y) * size_t(image.width) + size_t(x)] = float(ry[x]) * kGradientScale;
        }
    }
}

} // namespace

ColorSamplingHeightMatcher::ColorSamplingHeightMatcher(const Config& config)
    : m_latestReference(m_references.end()), m_random(0), m_config(config)
{
    m_patchDistance = histogramDistanceOfKind(config.costFunction);
    if (!m_patchDistance)
        throwNamedException("PlaneHeightMatcher", "costFunction " + std::to_string(config.costFunction) +
                                                      " is not a patch distance (0 to 3)");
    if (config.histogramWeighting != 0 && config.histogramWeighting != 1)
        throwNamedException("PlaneHeightMatcher",
                            "histogramWeighting " + std::to_string(config.histogramWeighting) +
                                " is neither 0 (entries) nor 1 (confident entries)");
}

void ColorSamplingHeightMatcher::processFrame(const CameraImage& image, const Pose3f& pose,
                                              const CameraImage& mask)
{
    processImages(image, CameraImage(), pose, mask);
}

void ColorSamplingHeightMatcher::processMultiCameraFrame(const MultiCameraColorFrame& frame,
                                                         const Pose3f& pose, const CameraImage& mask)
{
    if (frame.cameraCount() < 2)
        return;
    const MultiCameraColorFrame::Camera& first = frame.cameraAt(0);
    const MultiCameraColorFrame::Camera& second = frame.cameraAt(1);
    if (!first || !second)
        return;
    const KV::Intrinsics& in = first->metadata.intrinsics;
    std::shared_ptr<CameraImage> a, b;
    if (in.k1k2k3p1p2AreZero() && in.cx > 0.0f) {
        a = first->sharedImage();
        b = second->sharedImage();
    } else {
        const std::shared_ptr<ColorFrameData> ua = first->undistortedPayload(false);
        const std::shared_ptr<ColorFrameData> ub = second->undistortedPayload(false);
        if (ua)
            a = ua->sharedImage();
        if (ub)
            b = ub->sharedImage();
    }
    if (!a || !b)
        return;
    processImages(*a, *b, pose, mask);
}

void ColorSamplingHeightMatcher::processImages(const CameraImage& image, const CameraImage& secondImage,
                                               const Pose3f& pose, const CameraImage& mask)
{
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    // The histogram's range is anchored at the first frame and never changes, so it waits for a
    // frame with a pose; an image that does not hold its rows is no frame at all.
    if ((!m_histogram && pose.hasNaN()) || !isUsableGreyImage(image))
        return;
    const double t0 = nowInMilliseconds();
    if (!m_histogram)
        m_histogram = std::make_unique<EntryHistogram>(pose.m[10] + m_config.histogramLowOffset,
                                                       pose.m[10] + m_config.histogramHighOffset,
                                                       m_config.histogramBinWidth);

    auto frame = std::make_shared<SamplingFrame>();
    const bool rig = isUsableGreyImage(secondImage);
    frame->kind = rig ? SamplingFrame::kRigFrame : SamplingFrame::kSingleImage;
    frame->key = frameTimeMilliseconds(image.metadata);
    frame->midExposure = midExposureSeconds(image.metadata);
    frame->image.copyFrom(image);
    if (mask.width == image.width && mask.height == image.height && mask.holdsRows(mask.width))
        frame->mask.copyFrom(mask);
    frame->pose = pose;
    frame->inversePose = pose.inversed();
    if (rig) {
        frame->secondImage.copyFrom(secondImage);
        const float* e = secondImage.metadata.cameraPose;
        frame->secondCameraOffset =
            Pose3f::fromTranslationAndQuaternion({e[0], e[1], e[2]}, {e[3], e[4], e[5], e[6]}).inversed();
    }
    writeGradients(frame->image, *frame);
    m_current = frame;

    m_histogramChanged = false;
    updateReferences();
    const double t1 = nowInMilliseconds();

    const bool full = m_frameCounter >= m_config.fullSearchPeriod;
    if (full)
        m_frameCounter = 0;
    m_lastFullSearch = full;
    for (auto& [key, reference] : m_references) {
        if (key == frame->key) {
            if (frame->kind == SamplingFrame::kRigFrame)
                matchSecondCamera(*reference);
            continue;
        }
        if (hasMovedBeyond(frame->inversePose, reference->frame->pose, m_config.newReferenceDistance,
                           m_config.newReferenceAngleDegrees))
            matchReference(*reference, *frame, full);
    }

    const double t2 = nowInMilliseconds();
    double t3 = kNaN, t4 = kNaN;
    if (m_histogramChanged) {
        std::vector<int32_t> peaks;
        findHistogramPeaks(peaks);
        t3 = nowInMilliseconds();
        updatePlanesFromPeaks(peaks);
        t4 = nowInMilliseconds();
    }
    ++m_frameCounter;
    if (m_config.recordTimings) {
        m_timings.doubleSeries(planeTimingSeries::kPreparation).push_back(t1 - t0);
        m_timings.doubleSeries(planeTimingSeries::kReferences).push_back(t2 - t1);
        m_timings.doubleSeries(planeTimingSeries::kPeakSearch).push_back(t3 - t2);
        m_timings.doubleSeries(planeTimingSeries::kPlaneUpdate).push_back(t4 - t3);
    }
}

void ColorSamplingHeightMatcher::removeReferenceEntries(int64_t referenceKey)
{
    for (EntryBin& bin : m_histogram->bins)
        for (auto it = bin.begin(); it != bin.end();)
            it = it->first.referenceKey == referenceKey ? bin.erase(it) : std::next(it);
}

void ColorSamplingHeightMatcher::updateReferences()
{
    const SamplingFrame& current = *m_current;
    if (!m_references.empty()) {
        const auto oldest = m_references.begin();
        if (oldest->second->frame->midExposure < current.midExposure - m_config.referenceWindowSeconds) {
            removeReferenceEntries(oldest->first);
            m_references.erase(oldest);
            m_histogramChanged = true;
        }
    }
    m_latestReference = m_references.empty() ? m_references.end() : std::prev(m_references.end());
    if (m_references.empty()) {
        addReference();
        return;
    }
    if (m_config.referencePolicy != 0 && m_config.referencePolicy != 1)
        return;
    const SamplingFrame& latest = *m_latestReference->second->frame;
    const bool moved = hasMovedBeyond(current.inversePose, latest.pose, m_config.newReferenceDistance,
                                      m_config.newReferenceAngleDegrees);
    if (m_config.referencePolicy == 1 &&
        latest.midExposure < current.midExposure - m_config.referenceRefreshSeconds) {
        addReference();
        return;
    }
    if (moved)
        addReference();
}

void ColorSamplingHeightMatcher::addReference()
{
    // Two frames with one key would share their observations' keys: the first one stays.
    if (m_references.count(m_current->key) != 0)
        return;
    auto reference = std::make_shared<ReferenceKeyframe>();
    reference->frame = m_current;
    ColorSamplingSearch{*this}.placeSamples(*reference);
    m_latestReference = m_references.emplace(m_current->key, std::move(reference)).first;
}

void ColorSamplingHeightMatcher::matchReference(ReferenceKeyframe& reference, const SamplingFrame& current,
                                                bool full)
{
    if (full)
        ColorSamplingSearch{*this}.searchReference(reference, current);
    else
        ColorSamplingSearch{*this}.refineReference(reference, current);
    showViews(reference, current, full);
}

void ColorSamplingHeightMatcher::showViews(const ReferenceKeyframe& reference, const SamplingFrame& frame,
                                           bool full) const
{
    if (m_config.debugImages &&
        (m_config.debugReferenceKeyMs < 0 || int64_t(m_config.debugReferenceKeyMs) == reference.frame->key))
        showMatchViews(m_config, *m_histogram, reference, frame, full);
}

void ColorSamplingHeightMatcher::matchSecondCamera(ReferenceKeyframe& reference)
{
    const SamplingFrame& own = *reference.frame;
    SamplingFrame second;
    second.kind = SamplingFrame::kSingleImage;
    second.key = own.key;
    second.midExposure = own.midExposure;
    second.image.copyFrom(own.secondImage);
    second.pose = own.pose * own.secondCameraOffset.inversed();
    second.inversePose = second.pose.inversed();
    if (second.pose.hasNaN())
        return;
    ColorSamplingSearch{*this}.searchReference(reference, second);
    showViews(reference, second, true);
}

void ColorSamplingHeightMatcher::findHistogramPeaks(std::vector<int32_t>& peaks)
{
    const EntryHistogram& h = *m_histogram;
    const int32_t n = int32_t(h.bins.size());
    std::vector<float> weights(size_t(n), 0.0f);
    const bool confident = m_config.histogramWeighting == 1;
    const float threshold = confident ? m_config.minPeakWeight : m_config.minPeakCount;
    for (int32_t i = 1; i + 1 < n; ++i) {
        if (!confident) {
            weights[size_t(i)] = float(h.bins[size_t(i)].size());
            continue;
        }
        const float centre = h.lowest + (float(i) + 0.5f) * h.binWidth;
        for (const auto& [key, entry] : h.bins[size_t(i)]) {
            const auto reference = m_references.find(key.referenceKey);
            if (reference == m_references.end() || size_t(key.sample) >= reference->second->samples.size())
                continue;
            const auto& bins = reference->second->samples[size_t(key.sample)].heights->bins;
            if (size_t(i) >= bins.size())
                continue;
            if (isTightEstimate(bins[size_t(i)], centre))
                weights[size_t(i)] += 1.0f;
        }
    }
    const std::vector<float> smoothed = smoothHeightBins(weights);

    peaks = selectPeakBins(smoothed, m_config.peaksPerUpdate, threshold);
    if (m_config.debugImages)
        showHistogramViews(h, smoothed, peaks, kFullWeightBar);
}

std::vector<int32_t> selectPeakBins(const std::vector<float>& smoothed, int32_t count, float threshold)
{
    std::vector<bool> taken(smoothed.size(), false);
    std::vector<int32_t> peaks;
    peaks.reserve(size_t(std::max(count, 0)));
    for (int32_t p = 0; p < count; ++p) {
        const int32_t bin = selectPeakBin(smoothed, taken, threshold);
        if (bin < 0)
            break;
        peaks.push_back(bin);
        taken[size_t(bin)] = true;
    }
    return peaks;
}

int32_t selectPeakBin(const std::vector<float>& smoothed, const std::vector<bool>& taken, float threshold)
{
    const int32_t n = int32_t(smoothed.size());
    float best = -std::numeric_limits<float>::infinity();
    for (int32_t i = 1; i + 1 < n; ++i)
        if (!taken[size_t(i)])
            best = std::max(best, smoothed[size_t(i)]);
    if (!(threshold <= best))
        return -1;
    std::vector<int32_t> tied;
    for (int32_t i = 1; i + 1 < n; ++i)
        if (!taken[size_t(i)] && smoothed[size_t(i)] == best)
            tied.push_back(i);
    if (tied.size() == 1)
        return tied.front();
    // Widen the neighbourhood until one tied bin has the largest sum; once it covers every bin
    // the sums can no longer change, and the first tied bin is taken.
    for (int32_t r = 1; r < n; ++r) {
        double largest = -1.0;
        int32_t first = -1, reaching = 0;
        for (int32_t l : tied) {
            double sum = 0;
            for (int32_t k = std::max(0, l - r); k <= std::min(l + r, n - 1); ++k)
                sum += smoothed[size_t(k)];
            if (sum > largest) {
                largest = sum;
                first = l;
                reaching = 1;
            } else if (sum == largest) {
                ++reaching;
            }
        }
        if (reaching == 1)
            return first;
    }
    return tied.front();
}

void ColorSamplingHeightMatcher::updatePlanesFromPeaks(const std::vector<int32_t>& peaks)
{
    for (int32_t b : peaks) {
        const EntryBin& bin = m_histogram->bins[size_t(b)];
        if (bin.empty())
            continue;
        float minX = INFINITY, maxX = -INFINITY, minZ = INFINITY, maxZ = -INFINITY;
        for (const auto& [key, e] : bin) {
            minX = std::min(minX, e.x), maxX = std::max(maxX, e.x);
            minZ = std::min(minZ, e.z), maxZ = std::max(maxZ, e.z);
        }
        const WeightedBinMean mean = weightedBinMean(bin);
        const float meanX = mean.x, meanY = mean.height, meanZ = mean.z;
        DetectedPlane plane;
        plane.height = meanY;
        plane.variance = mean.variance;
        // The frame looks along world +y from the mean point with world +z as its up: its x axis
        // is world x and its y axis world −z, so the rectangle's sides follow the X and Z extents.
        plane.frame = lookAtPose({meanX, meanY, meanZ}, {meanX, meanY + 1.0f, meanZ}, {0.0f, 0.0f, 1.0f})
                          .inversed();
        plane.extentX = maxX - minX;
        plane.extentZ = maxZ - minZ;
        const bool elongated = isPeakElongated(b);

        int32_t found = -1;
        float closest = INFINITY;
        for (size_t i = 0; i < m_planes.size(); ++i) {
            const float d = std::fabs(m_planes[i].height - meanY);
            if (d < m_config.planeMergeDistance && d < closest) {
                closest = d;
                found = int32_t(i);
            }
        }
        if (elongated || (found >= 0 && !m_config.updatePlanes))
            continue;
        commitPlaneInliers(b, meanY);
        if (bin.empty())
            continue;
        for (const auto& entry : bin)
            plane.keys.push_back(entry.first);
        PlaneRecord record;
        if (found < 0) {
            ++m_planeIdCounter;
            m_planes.push_back(plane);
            record.id = uint64_t(m_planeIdCounter);
        } else {
            m_planes[size_t(found)] = plane;
            record.id = uint64_t(found);
        }
        if (!m_sink)
            continue;
        record.plane = {0.0, -1.0, 0.0, double(plane.height)};
        record.pose = plane.frame;
        record.extent1 = plane.extentX;
        record.extent2 = plane.extentZ;
        record.footprints = collectPatchFootprints(b);
        if (found < 0)
            m_sink->add(record);
        else
            m_sink->addOrUpdate(record);
    }
}

bool ColorSamplingHeightMatcher::isPeakElongated(int32_t b) const
{
    const EntryBin& bin = m_histogram->bins[size_t(b)];
    std::vector<std::array<double, 2>> points;
    for (const auto& [key, e] : bin) {
        const auto reference = m_references.find(key.referenceKey);
        if (reference == m_references.end() || size_t(key.sample) >= reference->second->samples.size())
            continue;
        const WorldPoint p = ColorSamplingSearch{const_cast<ColorSamplingHeightMatcher&>(*this)}
                                 .unprojectSample(*reference->second, size_t(key.sample), e.height);
        points.push_back({p[0], p[2]});
    }
    if (points.empty())
        return false;
    double mx = 0, mz = 0;
    for (const auto& p : points)
        mx += p[0], mz += p[1];
    mx /= double(points.size());
    mz /= double(points.size());
    double a = 0, b2 = 0, c = 0;
    for (const auto& p : points) {
        const double dx = p[0] - mx, dz = p[1] - mz;
        a += dx * dx;
        b2 += dx * dz;
        c += dz * dz;
    }
    // Eigenvalues of [[a, b], [b, c]].
    const double mean = 0.5 * (a + c);
    const double root = std::sqrt(std::max(0.0, 0.25 * (a - c) * (a - c) + b2 * b2));
    const double larger = mean + root, smaller = mean - root;
    return larger > kElongationRatio * smaller;
}

void ColorSamplingHeightMatcher::commitPlaneInliers(int32_t b, float planeHeight)
{
    for (const EntryKey& key : keepPlaneEntries(*m_histogram, b, planeHeight, m_config.inlierBand)) {
        const auto reference = m_references.find(key.referenceKey);
        if (reference == m_references.end() || size_t(key.sample) >= reference->second->samples.size())
            continue;
        SamplePoint& sample = reference->second->samples[size_t(key.sample)];
        auto& bins = sample.heights->bins;
        if (size_t(b) < bins.size()) {
            sample.finalHeight = bins[size_t(b)].mean;
            sample.finalVariance = bins[size_t(b)].variance;
        }
        for (size_t i = 0; i < bins.size(); ++i)
            if (i != size_t(b))
                bins[i].clear();
    }
}

std::vector<std::array<WorldPoint, 4>> ColorSamplingHeightMatcher::collectPatchFootprints(int32_t b) const
{
    std::vector<std::array<WorldPoint, 4>> quads;
    const float d = float(int32_t(float(m_config.patchSize) * 0.5f));
    for (const auto& [key, e] : m_histogram->bins[size_t(b)]) {
        const auto reference = m_references.find(key.referenceKey);
        if (reference == m_references.end() || size_t(key.sample) >= reference->second->samples.size())
            continue;
        const SamplingFrame& frame = *reference->second->frame;
        const PixelPoint p = reference->second->samples[size_t(key.sample)].position;
        std::array<WorldPoint, 4> quad;
        const PixelPoint corners[4] = {
            {p[0] - d, p[1] - d}, {p[0] + d, p[1] - d}, {p[0] - d, p[1] + d}, {p[0] + d, p[1] + d}};
        for (int k = 0; k < 4; ++k)
            quad[size_t(k)] = unprojectPixelAtHeight(frame.pose, frame.image.metadata.intrinsics, corners[k],
                                                     e.height);
        quads.push_back(quad);
    }
    return quads;
}

} // namespace planes
} // namespace bv
