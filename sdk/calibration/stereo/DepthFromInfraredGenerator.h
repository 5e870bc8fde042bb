#pragma once

// Depth from a side-by-side 16-bit infrared stereo image with OpenCV's block matcher. The matcher
// and the working images are created on the first frame and reused; the matcher's disparity count
// and block size stay those of the first frame. Calls are serialised by the generator's mutex.

#include "calibration/stereo/StereoMatchConfig.h"

#include <memory>
#include <mutex>

class PixelImage;

namespace bv {

class DepthFromInfraredGenerator
{
public:
    DepthFromInfraredGenerator();
    virtual ~DepthFromInfraredGenerator();

    // Copies the configuration; re-applies the matcher settings once the matcher exists.
    void setConfig(const StereoMatchConfig& config);
    const StereoMatchConfig& config() const { return m_config; }

    // Splits the side-by-side image (two halves of width × height) and block-matches the halves
    // into disparity (16-bit, four fractional bits, width + 2N columns with N border columns on
    // each side). False, leaving disparity untouched, when the image is empty or its halves are
    // not width × height.
    bool computeDisparityFromSideBySide(PixelImage& disparity, const PixelImage& infrared);
    // Millimetre depth (width × height floats, NaN where unmatched) from such a disparity image,
    // with numerator scale·fx·baseline; with a step above 1, only every step-th pixel of every
    // step-th row ((width / step) × (height / step)), each the value the whole image would hold.
    // False when the disparity image does not fit the config or the step is below 1.
    bool depthFromDisparity(PixelImage& depth, const PixelImage& disparity, float fx,
                            float baseline, int step = 1);

private:
    struct Workspace;

    void initializeLocked();
    void configureMatcherLocked();
    int unmatchableColumnsLocked(int n) const;

    StereoMatchConfig m_config;
    bool m_initialized = false;
    std::mutex m_mutex;
    std::unique_ptr<Workspace> m_workspace;
};

} // namespace bv
