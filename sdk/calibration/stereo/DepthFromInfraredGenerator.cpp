#include "calibration/stereo/DepthFromInfraredGenerator.h"

#include "frames/images/CameraImage.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace bv {

namespace {

constexpr int kUniquenessRatio = 4;
constexpr int kPreFilterCap = 1;
constexpr int kSpeckleRange = 3;
constexpr double kSpeckleWindowPerBlockArea = 1.1;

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
    ws.matcher->compute(ws.leftPadded, ws.rightPadded, ws.disparity);

    disparity.allocate(ws.disparity.cols, ws.disparity.rows, 2);
    for (int y = 0; y < ws.disparity.rows; ++y)
        std::memcpy(disparity.pixels.data() + y * disparity.stride, ws.disparity.ptr(y),
                    size_t(ws.disparity.cols) * 2);
    return true;
}

bool DepthFromInfraredGenerator::depthFromDisparity(PixelImage& depth, const PixelImage& disparity,
                                                    float fx, float baseline)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const int w = m_config.width, h = m_config.height;
    const int n = std::abs(m_config.maxDisparity + 1 - m_config.minDisparity);
    if (!m_config.isValid() || disparity.width < w + 2 * n ||
        disparity.stride < int64_t(disparity.width) * 2 ||
        disparity.pixels.size() < uint64_t(disparity.stride) * uint64_t(disparity.height))
        return false;
    depth.allocate(w, h, 4);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int rows = std::min(disparity.height, h);
    const float k = float(m_config.scale) * fx * baseline;
    for (int y = 0; y < h; ++y) {
        float* out = reinterpret_cast<float*>(depth.pixels.data() + y * depth.stride);
        if (y >= rows) {
            std::fill(out, out + w, nan);
            continue;
        }
        const int16_t* in =
            reinterpret_cast<const int16_t*>(disparity.pixels.data() + y * disparity.stride) + n;
        disparityRowToDepth(in, out, w, k, m_config.minDisparity);
    }
    return true;
}

} // namespace bv
