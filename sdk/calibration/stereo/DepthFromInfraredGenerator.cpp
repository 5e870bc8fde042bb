#include "calibration/stereo/DepthFromInfraredGenerator.h"

#include "frames/images/CameraImage.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace bv {

namespace {

constexpr int kUniquenessRatio = 4;
constexpr int kPreFilterCap = 1;
constexpr int kSpeckleRange = 3;
constexpr double kSpeckleWindowPerBlockArea = 1.1;
// Disparities carry four fractional bits.
constexpr int kDisparityScale = 16;
// Columns kept between the flat border that is left out and the first column that may match.
constexpr int kCutMargin = 16;

} // namespace

struct DepthFromInfraredGenerator::Workspace
{
    cv::Ptr<cv::StereoBM> matcher;
    cv::Mat leftPadded, rightPadded, disparity;
};

DepthFromInfraredGenerator::DepthFromInfraredGenerator() : m_workspace(new Workspace) {}

DepthFromInfraredGenerator::~DepthFromInfraredGenerator() = default;

void DepthFromInfraredGenerator::setConfig(const StereoMatchConfig& config)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = config;
    if (m_initialized)
        configureMatcherLocked();
}

void DepthFromInfraredGenerator::configureMatcherLocked()
{
    cv::StereoBM& matcher = *m_workspace->matcher;
    matcher.setMinDisparity(m_config.minDisparity);
    matcher.setUniquenessRatio(kUniquenessRatio);
    matcher.setPreFilterType(cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE);
    matcher.setPreFilterCap(kPreFilterCap);
    matcher.setPreFilterSize(m_config.blockSize);
    matcher.setSpeckleRange(kSpeckleRange);
    matcher.setSpeckleWindowSize(
        int(double(m_config.blockSize) * double(m_config.blockSize) * kSpeckleWindowPerBlockArea));
}

void DepthFromInfraredGenerator::initializeLocked()
{
    int block = m_config.scale * m_config.blockSize;
    if (block % 2 == 0)
        ++block;
    m_workspace->matcher = cv::StereoBM::create(m_config.disparityCount(), block);
    configureMatcherLocked();
    m_initialized = true;
}

// The left image's first n columns are zero. Where a pixel's matching window and the pre-filter
// windows under it lie wholly in that border, the pre-filtered block is flat, the matcher's
// texture test rejects it, and it can join no speckle region. Such columns, together with the
// columns the matcher leaves unmatched at its own left edge and those whose windows would reach
// past a cut, are left out of the matching: the result is the one of the whole padded pair, for
// less work when the disparity range is mostly negative. The count is a multiple of 16 so that
// the matched images keep their alignment.
int DepthFromInfraredGenerator::unmatchableColumnsLocked(int n) const
{
    const cv::StereoBM& matcher = *m_workspace->matcher;
    if (matcher.getTextureThreshold() <= 0)
        return 0;
    const int matchHalf = matcher.getBlockSize() / 2;
    const int filterHalf = matcher.getPreFilterSize() / 2;
    const int firstMatched =
        std::max(matcher.getNumDisparities() - 1 + matcher.getMinDisparity(), 0);
    const int skip = n - filterHalf - 2 * matchHalf - firstMatched - kCutMargin;
    return skip < kCutMargin ? 0 : skip / kCutMargin * kCutMargin;
}

bool DepthFromInfraredGenerator::computeDisparityFromSideBySide(PixelImage& disparity,
                                                                const PixelImage& infrared)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int w = m_config.width, h = m_config.height;
    if (!m_config.isValid() || infrared.width != 2 * w || infrared.height != h ||
        infrared.stride < int64_t(infrared.width) * 2 ||
        infrared.pixels.size() < uint64_t(infrared.stride) * uint64_t(h))
        return false;
    if (!m_initialized)
        initializeLocked();

    Workspace& ws = *m_workspace;
    const int n = std::abs(m_config.maxDisparity + 1 - m_config.minDisparity);
    const cv::Mat side(h, 2 * w, CV_16UC1, const_cast<uint8_t*>(infrared.pixels.data()),
                       size_t(infrared.stride));
    // Each half goes to 8 bits straight into the middle of its padded image: the zero borders
    // are written once when the padded images are made, and no intermediate copy is taken.
    auto toPadded = [&](cv::Mat& padded, int firstColumn) {
        if (padded.rows != h || padded.cols != w + 2 * n || padded.type() != CV_8UC1)
            padded = cv::Mat::zeros(h, w + 2 * n, CV_8UC1);
        cv::Mat middle = padded.colRange(n, n + w);
        side.colRange(firstColumn, firstColumn + w).convertTo(middle, CV_8U);
    };
    toPadded(ws.leftPadded, 0);
    toPadded(ws.rightPadded, w);
    const int skip = unmatchableColumnsLocked(n);
    const int padded = w + 2 * n;
    ws.matcher->compute(ws.leftPadded.colRange(skip, padded), ws.rightPadded.colRange(skip, padded),
                        ws.disparity);

    disparity.allocate(padded, ws.disparity.rows, 2);
    const int16_t rejected = int16_t((ws.matcher->getMinDisparity() - 1) * kDisparityScale);
    for (int y = 0; y < ws.disparity.rows; ++y) {
        int16_t* row = reinterpret_cast<int16_t*>(disparity.pixels.data() + y * disparity.stride);
        std::fill(row, row + skip, rejected);
        std::memcpy(row + skip, ws.disparity.ptr(y), size_t(ws.disparity.cols) * 2);
    }
    return true;
}

bool DepthFromInfraredGenerator::depthFromDisparity(PixelImage& depth, const PixelImage& disparity,
                                                    float fx, float baseline, int step)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int w = m_config.width, h = m_config.height;
    const int n = std::abs(m_config.maxDisparity + 1 - m_config.minDisparity);
    if (!m_config.isValid() || step < 1 || disparity.width < w + 2 * n ||
        disparity.stride < int64_t(disparity.width) * 2 ||
        disparity.pixels.size() < uint64_t(disparity.stride) * uint64_t(disparity.height))
        return false;
    const int outWidth = w / step, outHeight = h / step;
    depth.allocate(outWidth, outHeight, 4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int rows = std::min(disparity.height, h);
    const float k = float(m_config.scale) * fx * baseline;
    std::vector<int16_t> picked(step > 1 ? size_t(outWidth) : 0);
    for (int y = 0; y < outHeight; ++y) {
        float* out = reinterpret_cast<float*>(depth.pixels.data() + y * depth.stride);
        const int source = y * step;
        if (source >= rows) {
            std::fill(out, out + outWidth, nan);
            continue;
        }
        const int16_t* in =
            reinterpret_cast<const int16_t*>(disparity.pixels.data() + source * disparity.stride) +
            n;
        if (step > 1) {
            // Every step-th disparity, converted as the whole row would convert it.
            for (int x = 0; x < outWidth; ++x)
                picked[size_t(x)] = in[x * step];
            in = picked.data();
        }
        disparityRowToDepth(in, out, outWidth, k, m_config.minDisparity);
    }
    return true;
}

} // namespace bv
