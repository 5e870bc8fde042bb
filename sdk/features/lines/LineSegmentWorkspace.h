#pragma once

// The reusable buffers and steps of one LineSegmentDetector (internal to the detector).

#include "features/lines/LineSegmentDetector.h"

#include <vector>

namespace bv {

class LineSegmentDetector::Workspace
{
public:
    explicit Workspace(const Parameters& parameters);

    void detect(const uint8_t* pixels, int32_t width, int32_t height, int64_t stride,
                std::vector<ImageLineSegment>& segments);
    void fitChain(const std::vector<ChainPixel>& chain, std::vector<ImageLineSegment>& segments);

    int32_t anchorSpacing() const { return m_spacing; }
    int32_t fitWindow() const { return m_window; }
    const std::vector<ChainPixel>& anchors() const { return m_anchors; }

private:
    // A fitted line a x + b y + c = 0 (a² + b² = 1; NaN when unset) and its mean absolute
    // residual over the fitted pixels.
    struct LineFit {
        double error;
        float a, b, c;
    };
    // Running sums of a fit over chain positions [begin, end): u is the major coordinate, v the
    // other.
    struct FitSums {
        double suu = 0, su = 0, count = 0, suv = 0, sv = 0;
        bool xMajor = true;
        int32_t begin = 0, end = 0;
    };
    struct Candidate {
        int32_t start;  // chain position
        int32_t length; // chain pixels
        float a, b, c;  // NaN: fit again on output
        FitSums sums;
    };

    void fitToImage(int32_t width, int32_t height);
    void computeGradients(const uint8_t* pixels, int64_t stride);
    void findAnchors();
    bool isAnchor(int32_t x, int32_t y) const;
    int sectorAt(int32_t x, int32_t y) const;
    void traceChain(ChainPixel anchor);
    void walkEdge(ChainPixel from, int direction, int anchorSector,
                  std::vector<ChainPixel>& walked);
    void fitSegments(std::vector<ImageLineSegment>& segments);
    // Fits chain positions [first, first + n): afresh, or continuing sums (incremental mode).
    LineFit fit(int32_t first, int32_t n, FitSums& sums, bool fresh) const;
    LineFit fitLine(int32_t first, int32_t n) const;
    LineFit fitLineIncremental(int32_t first, int32_t n, FitSums& sums, bool fresh) const;
    LineFit lineFromSums(const FitSums& sums, int32_t first, int32_t n) const;
    void addToSums(FitSums& sums, int32_t from, int32_t to) const;

    size_t at(int32_t x, int32_t y) const { return size_t(y) * size_t(m_width) + size_t(x); }
    bool onBorder(int32_t x, int32_t y) const
    {
        return x == 0 || y == 0 || x == m_width - 1 || y == m_height - 1;
    }

    Parameters m_parameters;
    int32_t m_spacing;
    int32_t m_window;
    int32_t m_shift;
    int32_t m_width = 0;
    int32_t m_height = 0;
    std::vector<float> m_gradients; // gx, gy per pixel
    std::vector<float> m_magnitudes;
    std::vector<uint8_t> m_visited;
    std::vector<ChainPixel> m_anchors;
    std::vector<ChainPixel> m_chain;
    std::vector<ChainPixel> m_forward;
    std::vector<ChainPixel> m_backward;
    std::vector<Candidate> m_candidates;
};

} // namespace bv
