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

// Residuals of every sample at the offset; false when a sample leaves the image.
bool evaluateResiduals(const PatchCandidate& candidate, const PatchLevelRecord& level,
                       const CameraImage& image, double offsetX, double offsetY,
                       std::vector<double>& residuals)
{
    const double gain = std::isnan(level.gain) ? 1.0 : level.gain;
    const int32_t black = image.metadata.blackLevel();
    const double blackLevel = level.subtractBlackLevel && black > 0 ? black : 0.0;
    residuals.resize(candidate.samples.size());
    for (size_t i = 0; i < candidate.samples.size(); ++i) {
        const double x = level.livePosition.first + level.warpedOffsets[i].first + offsetX;
        const double y = level.livePosition.second + level.warpedOffsets[i].second + offsetY;
        if (!patchSampleInside(image, x, y))
            return false;
        const double live = sampleBilinear(image, x - 0.5, y - 0.5) - blackLevel;
        residuals[i] = live * gain - candidate.samples[i];
    }
    return true;
}

double sumOfSquares(const std::vector<double>& values)
{
    double sum = 0.0;
    for (double v : values)
        sum += v * v;
    return sum;
}

double patchError(int32_t measure, const std::vector<double>& residuals,
                  const PatchCandidate& candidate)
{
    const double n = static_cast<double>(residuals.size());
    if (measure == kPatchErrorMeanAbsolute) {
        double sum = 0.0;
        for (double r : residuals)
            sum += std::fabs(r);
        return sum / n;
    }
    if (measure == kPatchErrorZeroMeanSquared || measure == kPatchErrorCorrelation) {
        double meanResidual = 0.0;
        for (double r : residuals)
            meanResidual += r;
        meanResidual /= n;
        if (measure == kPatchErrorZeroMeanSquared) {
            double sum = 0.0;
            for (double r : residuals)
                sum += (r - meanResidual) * (r - meanResidual);
            return sum / n;
        }
        // The live samples are reference + residual.
        double meanRef = 0.0;
        for (double s : candidate.samples)
            meanRef += s;
        meanRef /= n;
        const double meanLive = meanRef + meanResidual;
        double cross = 0.0, refVar = 0.0, liveVar = 0.0;
        for (size_t i = 0; i < residuals.size(); ++i) {
            const double a = candidate.samples[i] - meanRef;
            const double b = candidate.samples[i] + residuals[i] - meanLive;
            cross += a * b;
            refVar += a * a;
            liveVar += b * b;
        }
        const double denominator = std::sqrt(refVar * liveVar);
        return denominator > 0.0 ? 1.0 - cross / denominator : 1.0;
    }
    return sumOfSquares(residuals) / n;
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

double meanIntensity(const CameraImage& image, const std::vector<uint8_t>& table)
{
    if (image.width <= 0 || image.height <= 0 || !image.holdsRows(image.width))
        return std::numeric_limits<double>::quiet_NaN();
    const uint8_t type = image.metadata.imageType;
    const bool mapped = type == ImageMetadata::kColorImage || type == ImageMetadata::kMonochromeImage;
    const int32_t black = image.metadata.blackLevel();
    double sum = 0.0;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* row = image.pixels.data() + y * image.stride;
        for (int32_t x = 0; x < image.width; ++x) {
            const int32_t value = mapped ? tableValue(table.data(), table.size(), row[x]) : row[x];
            sum += black < 0 ? value : std::max(0, value - black);
        }
    }
    return sum / (double(image.width) * double(image.height));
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
// (live intensity - black level) × gain - reference sample; the step solves the reference
// gradients' moment matrix, its diagonal scaled by (1 + damping), against the sum of residual ×
// reference gradient, and the offset decreases by the step. The damping falls by 10 after an
// improvement of the sum of squares (the first evaluation counts as one) and rises by 10
// otherwise, the offset then returning to the last accepted one.
void alignPatchTranslation(PatchAlignmentResult& result, const PatchCandidate& candidate,
                           const PatchLevelRecord& level, const CameraImage& image,
                           const PatchAlignerSettings& settings)
{
    result.converged = false;
    const size_t n = candidate.samples.size();
    if (n == 0 || candidate.gradients.size() != n || level.warpedOffsets.size() != n ||
        !image.holdsRows(image.width) || image.width <= 0 || image.height <= 0) {
        result.status = kPatchAlignmentBadInput;
        return;
    }
    const std::array<double, 4>& h = candidate.gradientMoments;
    std::vector<double> residuals;
    std::vector<double> acceptedResiduals;
    double acceptedX = result.offsetX, acceptedY = result.offsetY;
    double offsetX = acceptedX, offsetY = acceptedY;
    double bestCost = std::numeric_limits<double>::infinity();
    double damping = kStartDamping;
    double gradX = 0.0, gradY = 0.0;
    int32_t nonImproving = 0;
    bool first = true;
    result.status = kPatchAlignmentIterationLimit;
    for (int32_t iteration = 0; iteration < settings.maxIterations; ++iteration) {
        result.iterations = iteration + 1;
        if (!evaluateResiduals(candidate, level, image, offsetX, offsetY, residuals)) {
            result.status = kPatchAlignmentLeftImage;
            break;
        }
        const double cost = sumOfSquares(residuals);
        if (first || cost < bestCost) {
            if (first)
                result.initialCost = cost;
            first = false;
            bestCost = cost;
            acceptedX = offsetX;
            acceptedY = offsetY;
            acceptedResiduals.swap(residuals);
            damping *= kDampingDecrease;
            nonImproving = 0;
            gradX = gradY = 0.0;
            for (size_t i = 0; i < n; ++i) {
                gradX += acceptedResiduals[i] * candidate.gradients[i].first;
                gradY += acceptedResiduals[i] * candidate.gradients[i].second;
            }
        } else {
            damping *= kDampingIncrease;
            if (++nonImproving > kMaxNonImprovingSteps) {
                result.status = kPatchAlignmentStalled;
                break;
            }
        }
        const double a = h[0] * (1.0 + damping), b = h[1], c = h[2], d = h[3] * (1.0 + damping);
        const double det = a * d - b * c;
        if (!(std::fabs(det) > kSingularDeterminant)) {
            result.status = kPatchAlignmentBadInput;
            break;
        }
        const double stepX = (d * gradX - b * gradY) / det;
        const double stepY = (a * gradY - c * gradX) / det;
        offsetX = acceptedX - stepX;
        offsetY = acceptedY - stepY;
        if (std::fabs(stepX) < settings.thresholdX && std::fabs(stepY) < settings.thresholdY) {
            result.status = kPatchAlignmentConverged;
            result.converged = true;
            break;
        }
    }
    result.offsetX = acceptedX;
    result.offsetY = acceptedY;
    if (!acceptedResiduals.empty()) {
        result.finalCost = bestCost;
        result.error = patchError(level.errorMeasure, acceptedResiduals, candidate);
    }
}

} // namespace slam
} // namespace bv
