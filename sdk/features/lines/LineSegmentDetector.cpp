/*
 * Forwards detection and chain fitting to a workspace that owns the working buffers, and keeps the
 * parameters that workspace was built from. The two are replaced together: construction and
 * copying build a new workspace from the parameters, since the workspace takes its spacing, window
 * and thresholds from them once. Moving hands the workspace over, so a moved-from detector has
 * none and may only be destroyed or assigned to before its next use.
 */
#include "features/lines/LineSegmentDetector.h"

#include "features/lines/LineSegmentWorkspace.h"
#include "frames/images/CameraImage.h"

namespace bv {

namespace {

// Image widths at which the SLAM world's minimum segment length grows, and the factors.
constexpr int32_t kNarrowImageWidth = 650;
constexpr int32_t kWideImageWidth = 1300;
constexpr float kNarrowLengthFactor = 1.0f;
constexpr float kMediumLengthFactor = 2.0f;
constexpr float kWideLengthFactor = 4.0f;

} // namespace

LineSegmentDetector::Parameters LineSegmentDetector::slamWorldParameters(float gradientThreshold,
                                                                         float minLength,
                                                                         int32_t imageWidth)
{
    Parameters p;
    p.gradientThreshold = gradientThreshold;
    const float factor = imageWidth > kWideImageWidth     ? kWideLengthFactor
                         : imageWidth <= kNarrowImageWidth ? kNarrowLengthFactor
                                                           : kMediumLengthFactor;
    // The scaled length also widens the anchor raster and the first fit window: a minimum of 20 at
    // width 1280 becomes 40, which gives a spacing of 20 and a window of 30.
    p.minLength = minLength * factor;
    p.mergeSegments = false;
    p.maxMergeGap = 3;
    p.maxFitError = 0.5f;
    p.maxOutlierDistance = 1.0f;
    p.maxConsecutiveOutliers = 3;
    p.windowShift = 2;
    p.incrementalFit = true;
    return p;
}

LineSegmentDetector::LineSegmentDetector(const Parameters& parameters)
    : m_parameters(parameters), m_workspace(std::make_unique<Workspace>(parameters))
{
}

LineSegmentDetector::LineSegmentDetector(const LineSegmentDetector& other)
    : LineSegmentDetector(other.m_parameters)
{
}

LineSegmentDetector& LineSegmentDetector::operator=(const LineSegmentDetector& other)
{
    if (this != &other) {
        m_parameters = other.m_parameters;
        // Must follow the parameter assignment, because the workspace is built from m_parameters.
        m_workspace = std::make_unique<Workspace>(m_parameters);
    }
    return *this;
}

LineSegmentDetector::LineSegmentDetector(LineSegmentDetector&&) noexcept = default;
LineSegmentDetector& LineSegmentDetector::operator=(LineSegmentDetector&&) noexcept = default;
// Destructor and moves are defaulted here, not in the header, because unique_ptr needs the
// complete Workspace type to delete it.
LineSegmentDetector::~LineSegmentDetector() = default;

void LineSegmentDetector::detect(const CameraImage& grey, std::vector<ImageLineSegment>& segments)
{
    if (!grey.holdsRows(grey.width))
        return;
    detect(grey.pixels.data(), grey.width, grey.height, grey.stride, segments);
}

void LineSegmentDetector::detect(const uint8_t* pixels, int32_t width, int32_t height,
                                 int64_t stride, std::vector<ImageLineSegment>& segments)
{
    // The workspace refuses a null pointer, too small an image and a stride below the width, but
    // cannot check the buffer's size: the caller must provide every row in full.
    m_workspace->detect(pixels, width, height, stride, segments);
}

void LineSegmentDetector::fitChain(const std::vector<ChainPixel>& chain,
                                   std::vector<ImageLineSegment>& segments)
{
    m_workspace->fitChain(chain, segments);
}

int32_t LineSegmentDetector::anchorSpacing() const { return m_workspace->anchorSpacing(); }
int32_t LineSegmentDetector::fitWindow() const { return m_workspace->fitWindow(); }

const std::vector<LineSegmentDetector::ChainPixel>& LineSegmentDetector::lastAnchors() const
{
    // The reference points into the workspace: the next detection changes the list, and assigning
    // to or destroying the detector ends its life.
    return m_workspace->anchors();
}

} // namespace bv
