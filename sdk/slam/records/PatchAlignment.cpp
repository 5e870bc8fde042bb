#include "slam/records/PatchAlignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace bv {
namespace slam {

namespace {

constexpr double kStartDamping = 1.0;
constexpr double kDampingDecrease = 0.1;
constexpr double kDampingIncrease = 10.0;
constexpr int32_t kMaxNonImprovingSteps = 4;
constexpr double kSingularDeterminant = 1e-12;
constexpr double kScoreEpsilon = 0.001;

// The photometric model of one alignment: s = (I - offset) × gain.
struct PatchPhotometry {
    double offset = 0.0;
    double gain = 1.0;
};

PatchPhotometry photometryOf(const PatchLevelRecord& level, const CameraImage& image)
{
    PatchPhotometry p;
    p.gain = std::isnan(level.gain) ? 1.0 : level.gain;
    // A black level of -1 means none.
    p.offset = level.subtractBlackLevel ? double(std::max(0, image.metadata.blackLevel())) : 0.0;
    return p;
}

// Sample i's position: centre plus offset in single precision, plus the shift in double, the sum
// rounded to single precision.
void samplePosition(const PatchLevelRecord& level, size_t i, double shiftX, double shiftY,
                    double& x, double& y)
{
    const float baseX = level.livePosition.first + level.warpedOffsets[i].first;
    const float baseY = level.livePosition.second + level.warpedOffsets[i].second;
    x = double(float(double(baseX) + shiftX));
    y = double(float(double(baseY) + shiftY));
}

// The live samples at the shift; false as soon as one leaves the image.
bool sampleLive(const PatchLevelRecord& level, const CameraImage& image, const PatchPhotometry& p,
                double shiftX, double shiftY, std::vector<double>& samples)
{
    samples.resize(level.warpedOffsets.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        double x = 0.0, y = 0.0;
        samplePosition(level, i, shiftX, shiftY, x, y);
        if (!patchSampleInside(image, x, y))
            return false;
        samples[i] = (sampleBilinear(image, x - 0.5, y - 0.5) - p.offset) * p.gain;
    }
    return true;
}

double meanOf(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values)
        sum += v;
    return sum / double(values.size());
}

// sqrt(Σ (v - mean)² / n).
double spreadOf(const std::vector<double>& values, double mean)
{
    double sum = 0.0;
    for (double v : values)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / double(values.size()));
}

double znccCost(const std::vector<double>& t, const std::vector<double>& s)
{
    const double n = double(t.size());
    const double meanT = meanOf(t), meanS = meanOf(s);
    double cross = 0.0;
    for (size_t i = 0; i < t.size(); ++i)
        cross += (s[i] - meanS) * (t[i] - meanT);
    const double z = cross / (spreadOf(t, meanT) * n * spreadOf(s, meanS) + kScoreEpsilon);
    return (1.0 - z) * 0.5;
}

double normalisedCorrelation(const std::vector<double>& t, const std::vector<double>& s)
{
    const double n = double(t.size());
    double cross = 0.0;
    for (size_t i = 0; i < t.size(); ++i)
        cross += s[i] * t[i];
    return cross / (spreadOf(s, meanOf(s)) * spreadOf(t, meanOf(t)) * n + kScoreEpsilon);
}

double meanAbsoluteDifference(const std::vector<double>& t, const std::vector<double>& s)
{
    double sum = 0.0;
    for (size_t i = 0; i < t.size(); ++i)
        sum += std::fabs(t[i] - s[i]);
    return sum / double(t.size());
}

} // namespace

void PatchAlignmentResult::reset(double initialX, double initialY)
{
    *this = PatchAlignmentResult();
    offsetX = initialX;
    offsetY = initialY;
}

std::vector<PatchOffset> makePatchTemplate(int32_t halfSize)
{
    std::vector<PatchOffset> offsets;
    if (halfSize < 0)
        return offsets;
    const size_t side = 2 * static_cast<size_t>(halfSize) + 1;
    offsets.reserve(side * side);
    for (int32_t dy = -halfSize; dy <= halfSize; ++dy)
        for (int32_t dx = -halfSize; dx <= halfSize; ++dx)
            offsets.emplace_back(static_cast<float>(dx), static_cast<float>(dy));
    return offsets;
}

double sampleBilinear(const CameraImage& image, double x, double y)
{
    const int32_t x0 = static_cast<int32_t>(std::floor(x));
    const int32_t y0 = static_cast<int32_t>(std::floor(y));
    const double fx = x - x0;
    const double fy = y - y0;
    const int32_t x1 = x0 + 1 < image.width ? x0 + 1 : x0;
    const int32_t y1 = y0 + 1 < image.height ? y0 + 1 : y0;
    const uint8_t* row0 = image.pixels.data() + static_cast<int64_t>(y0) * image.stride;
    const uint8_t* row1 = image.pixels.data() + static_cast<int64_t>(y1) * image.stride;
    const double top = row0[x0] + fx * (row0[x1] - row0[x0]);
    const double bottom = row1[x0] + fx * (row1[x1] - row1[x0]);
    return top + fy * (bottom - top);
}

bool patchSampleInside(const CameraImage& image, double x, double y)
{
    return x >= 0.5 && y >= 0.5 && x <= image.width - 1 && y <= image.height - 1;
}

bool cutReferencePatch(PatchCandidate& candidate, const CameraImage& image, int32_t halfSize)
{
    candidate.samples.clear();
    candidate.gradients.clear();
    candidate.gradientMoments = {};
    candidate.meanIntensity = 0.0;
    if (halfSize < 0 || image.width <= 0 || image.height <= 0 ||
        !image.holdsRows(image.width))
        return false;
    const double scale = candidate.levelScale;
    const double cx = candidate.keypoint.x / scale;
    const double cy = candidate.keypoint.y / scale;
    const double reach = halfSize + 1.0; // the gradient stencil reaches one pixel further
    if (!patchSampleInside(image, cx - reach, cy - reach) ||
        !patchSampleInside(image, cx + reach, cy + reach))
        return false;
    const std::vector<PatchOffset> offsets = makePatchTemplate(halfSize);
    candidate.samples.reserve(offsets.size());
    candidate.gradients.reserve(offsets.size());
    double sum = 0.0;
    for (const PatchOffset& o : offsets) {
        const double x = cx + o.first - 0.5;
        const double y = cy + o.second - 0.5;
        const double value = sampleBilinear(image, x, y);
        const double gx = 0.5 * (sampleBilinear(image, x + 1.0, y) - sampleBilinear(image, x - 1.0, y));
        const double gy = 0.5 * (sampleBilinear(image, x, y + 1.0) - sampleBilinear(image, x, y - 1.0));
        candidate.samples.push_back(value);
        candidate.gradients.emplace_back(gx, gy);
        candidate.gradientMoments[0] += gx * gx;
        candidate.gradientMoments[1] += gx * gy;
        candidate.gradientMoments[2] += gx * gy;
        candidate.gradientMoments[3] += gy * gy;
        sum += value;
    }
    candidate.meanIntensity = sum / static_cast<double>(offsets.size());
    return true;
}

namespace {

uint8_t tableValue(const uint8_t* table, size_t tableSize, uint8_t value)
{
    if (value >= tableSize)
        throw std::out_of_range("invalid vector<T> subscript");
    return table[value];
}

} // namespace

float meanIntensityAboveBlackLevel(const CameraImage& image, const std::vector<uint8_t>& table)
{
    if (image.width <= 0 || image.height <= 0 || !image.holdsRows(image.width))
        return std::numeric_limits<float>::quiet_NaN();
    const uint8_t type = image.metadata.imageType;
    const bool mapped = type == ImageMetadata::kColorImage || type == ImageMetadata::kMonochromeImage;
    // Raw bytes: an image of kind 0 or without a kind; other kinds are not intensities.
    const bool raw = type == 0 || type == ImageMetadata::kUnsetImageType;
    const int32_t black = std::max(0, image.metadata.blackLevel());
    double sum = 0.0; // exact for any image size, unlike a running float sum
    if (mapped || raw) {
        for (int32_t y = 0; y < image.height; ++y) {
            const uint8_t* row = image.pixels.data() + y * image.stride;
            for (int32_t x = 0; x < image.width; ++x) {
                const int32_t value = mapped ? tableValue(table.data(), table.size(), row[x]) : row[x];
                sum += std::max(0, value - black);
            }
        }
    }
    return float(sum / (double(image.width) * double(image.height)));
}

double meanIntensity(const CameraImage& image, const std::vector<uint8_t>& table)
{
    return meanIntensityAboveBlackLevel(image, table);
}

std::shared_ptr<CameraImage> remapThroughTable(const CameraImage& image, const uint8_t* table,
                                               size_t tableSize)
{
    auto out = std::make_shared<CameraImage>();
    out->allocate8bit(image.width, image.height);
    out->metadata = image.metadata;
    if (!image.holdsRows(image.width))
        return out;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.pixels.data() + y * image.stride;
        uint8_t* outRow = out->pixels.data() + y * out->stride;
        for (int32_t x = 0; x < image.width; ++x)
            outRow[x] = tableValue(table, tableSize, row[x]);
    }
    return out;
}

// Inverse compositional Levenberg-Marquardt on a 2-D translation. Per sample the residual is
// (live intensity - offset) × gain - reference sample; the gradient sums residual × reference
// gradient. An evaluation at or below the best cost so far becomes the best (shift, gradient,
// cost) and divides the damping by 10; any other multiplies it by 10 and counts a failure. Each
// iteration then solves the reference gradients' moment matrix, its diagonal scaled by
// (1 + damping), against the best gradient, and the next shift is the best one minus that step.
// The loop ends converged when both step components are below the thresholds, stalled after
// more than four failures in a row, or at the iteration limit.
bool alignPatchTranslation(PatchAlignmentResult& result, const PatchCandidate& candidate,
                           const PatchLevelRecord& level, const CameraImage& image,
                           const PatchAlignerSettings& settings)
{
    const size_t n = candidate.samples.size();
    if (n == 0 || candidate.gradients.size() != n || level.warpedOffsets.size() != n ||
        !image.holdsRows(image.width) || image.width <= 0 || image.height <= 0 ||
        settings.maxIterations <= 0) {
        result.status = kPatchAlignmentBadInput;
        return false;
    }
    const PatchPhotometry photometry = photometryOf(level, image);
    const std::array<double, 4>& h = candidate.gradientMoments;
    std::vector<double> live;
    double shiftX = std::isnan(result.offsetX) ? 0.0 : result.offsetX;
    double shiftY = std::isnan(result.offsetY) ? 0.0 : result.offsetY;
    double bestX = shiftX, bestY = shiftY;
    double bestGradX = 0.0, bestGradY = 0.0;
    double bestCost = std::numeric_limits<double>::quiet_NaN();
    double firstCost = std::numeric_limits<double>::quiet_NaN();
    double damping = kStartDamping;
    double stepX = 0.0, stepY = 0.0;
    int32_t failures = 0;
    int32_t iterations = 0;
    bool converged = false;
    int32_t status = kPatchAlignmentIterationLimit;
    for (;;) {
        if (!sampleLive(level, image, photometry, shiftX, shiftY, live)) {
            result.status = kPatchAlignmentLeftImage;
            return false;
        }
        double gradX = 0.0, gradY = 0.0, cost = 0.0;
        for (size_t i = 0; i < n; ++i) {
            const double r = live[i] - candidate.samples[i];
            gradX += r * candidate.gradients[i].first;
            gradY += r * candidate.gradients[i].second;
            cost += r * r;
        }
        if (std::isnan(firstCost))
            firstCost = cost;
        if (std::isnan(bestCost) || cost <= bestCost) {
            bestX = shiftX;
            bestY = shiftY;
            bestGradX = gradX;
            bestGradY = gradY;
            bestCost = cost;
            failures = 0;
            damping *= kDampingDecrease;
        } else {
            ++failures;
            damping *= kDampingIncrease;
        }
        const double a = h[0] * (1.0 + damping), b = h[1], c = h[2], d = h[3] * (1.0 + damping);
        const double det = a * d - b * c;
        if (!(std::fabs(det) > kSingularDeterminant)) {
            status = kPatchAlignmentBadInput; // no texture to align: keep the best shift
            break;
        }
        stepX = (d * bestGradX - b * bestGradY) / det;
        stepY = (a * bestGradY - c * bestGradX) / det;
        shiftX = bestX - stepX;
        shiftY = bestY - stepY;
        if (std::fabs(stepX) < settings.thresholdX && std::fabs(stepY) < settings.thresholdY) {
            converged = true;
            status = kPatchAlignmentConverged;
            break;
        }
        if (failures > kMaxNonImprovingSteps) {
            status = kPatchAlignmentStalled;
            break;
        }
        if (++iterations >= settings.maxIterations)
            break;
    }

    result.initialCost = firstCost;
    result.finalCost = bestCost;
    result.offsetX = bestX;
    result.offsetY = bestY;
    result.iterations = iterations;
    result.stepX = stepX;
    result.stepY = stepY;
    result.converged = converged;
    result.status = status;
    switch (level.errorMeasure) {
    case kPatchErrorMeanSquared:
        result.error = bestCost / double(n);
        break;
    case kPatchErrorNormalisedCorrelation:
        sampleLive(level, image, photometry, bestX, bestY, live);
        result.error = normalisedCorrelation(candidate.samples, live);
        break;
    case kPatchErrorZnccCost:
        result.error = patchZnccCost(candidate.samples, level, bestX, bestY, image,
                                     photometry.offset, photometry.gain);
        break;
    case kPatchErrorMeanAbsolute:
        result.error = patchMeanAbsoluteDifference(candidate.samples, level, bestX, bestY, image,
                                                   photometry.offset, photometry.gain);
        break;
    default:
        break; // another measure leaves the error as it was
    }
    return true;
}

namespace {

// The live samples of a score: every sample position must lie inside the image.
bool scoreSamples(const std::vector<double>& templateValues, const PatchLevelRecord& level,
                  double offsetX, double offsetY, const CameraImage& image,
                  double intensityOffset, double gain, std::vector<double>& live)
{
    if (templateValues.empty() || templateValues.size() != level.warpedOffsets.size())
        return false;
    PatchPhotometry p;
    p.offset = intensityOffset;
    p.gain = std::isnan(gain) ? 1.0 : gain;
    return sampleLive(level, image, p, offsetX, offsetY, live);
}

} // namespace

double patchZnccCost(const std::vector<double>& templateValues, const PatchLevelRecord& level,
                     double offsetX, double offsetY, const CameraImage& image,
                     double intensityOffset, double gain)
{
    std::vector<double> live;
    if (!scoreSamples(templateValues, level, offsetX, offsetY, image, intensityOffset, gain, live))
        return std::numeric_limits<double>::quiet_NaN();
    return znccCost(templateValues, live);
}

double patchMeanAbsoluteDifference(const std::vector<double>& templateValues,
                                   const PatchLevelRecord& level, double offsetX, double offsetY,
                                   const CameraImage& image, double intensityOffset, double gain)
{
    std::vector<double> live;
    if (!scoreSamples(templateValues, level, offsetX, offsetY, image, intensityOffset, gain, live))
        return std::numeric_limits<double>::quiet_NaN();
    return meanAbsoluteDifference(templateValues, live);
}

} // namespace slam
} // namespace bv
