#pragma once

// Straight line segments of an 8-bit grey image by edge drawing, for the sparse SLAM's line
// features. Gradients and their magnitudes are computed once; anchors (strong local maxima of
// the magnitude across the edge) are picked on a sparse raster of rows and columns; from each
// anchor an edge is traced through the strongest neighbouring pixels whose gradient points the
// same way; each traced chain is cut into segments by least-squares line fits. A segment's
// endpoints are its first and last chain pixels projected onto its fitted line.
//
// A detector keeps its buffers between calls and is not re-entrant: the SLAM world calls it from
// its own dispatch queue only.

#include "features/lines/ImageLineSegment.h"

#include <cstdint>
#include <memory>
#include <vector>

class CameraImage;

namespace bv {

class LineSegmentDetector
{
public:
    struct Parameters {
        // A pixel whose squared gradient magnitude is not above this is no edge.
        float gradientThreshold = 0.0f;
        // Pixels; also sets the anchor raster spacing (half of it) and the first fit window
        // (three quarters of it).
        float minLength = 20.0f;
        // Merge consecutive collinear segments of a chain separated by at most maxMergeGap chain
        // pixels.
        bool mergeSegments = false;
        int32_t maxMergeGap = 3;
        // Pixels: bound on the mean absolute residual of a fit.
        float maxFitError = 0.5f;
        // Pixels: distance from the line above which a chain pixel is an outlier.
        float maxOutlierDistance = 1.0f;
        // Outliers in a row that end a segment's extension.
        int32_t maxConsecutiveOutliers = 3;
        // Chain pixels by which a badly fitting first window moves on.
        int32_t windowShift = 2;
        // Refit from running sums (only the added pixels) instead of from scratch.
        bool incrementalFit = true;
    };

    // A pixel of a traced chain: column x and row y (growing downwards).
    struct ChainPixel {
        int32_t x;
        int32_t y;
    };

    // The settings of the SLAM world's detector: the gradient threshold and the minimum length
    // of its configuration, the length multiplied by 4 for images wider than 1300 pixels, by 1
    // up to 650 pixels and by 2 between; no merging, gap 3, fit error 0.5, outlier distance 1,
    // three outliers, shift 2, incremental fit.
    static Parameters slamWorldParameters(float gradientThreshold, float minLength,
                                          int32_t imageWidth);

    explicit LineSegmentDetector(const Parameters& parameters);
    // A copy takes the parameters and a new, empty workspace.
    LineSegmentDetector(const LineSegmentDetector& other);
    LineSegmentDetector& operator=(const LineSegmentDetector& other);
    LineSegmentDetector(LineSegmentDetector&&) noexcept;
    LineSegmentDetector& operator=(LineSegmentDetector&&) noexcept;
    ~LineSegmentDetector();

    // Appends the segments of the 8-bit image to segments (the list is not emptied). An image
    // smaller than 3 × 3 pixels, or whose buffer does not hold its rows, gives none.
    void detect(const CameraImage& grey, std::vector<ImageLineSegment>& segments);
    void detect(const uint8_t* pixels, int32_t width, int32_t height, int64_t stride,
                std::vector<ImageLineSegment>& segments);

    // Cuts one chain of pixels into segments as detect() does with each traced chain, appending
    // them to segments.
    void fitChain(const std::vector<ChainPixel>& chain, std::vector<ImageLineSegment>& segments);

    const Parameters& parameters() const { return m_parameters; }
    // Rows and columns between the scanned ones, and pixels in the first fit window (both at
    // least 1 and 2 whatever the minimum length).
    int32_t anchorSpacing() const;
    int32_t fitWindow() const;
    // The anchors of the last detect(), in scan order (a pixel found by the row and the column
    // pass is listed twice, traced once).
    const std::vector<ChainPixel>& lastAnchors() const;

    class Workspace;

private:
    Parameters m_parameters;
    std::unique_ptr<Workspace> m_workspace;
};

} // namespace bv
