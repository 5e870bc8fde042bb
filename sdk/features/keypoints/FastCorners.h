#pragma once

// FAST corners (features from accelerated segment test) of an 8-bit image on a ring of 16, 12 or
// 8 pixels around each candidate: a corner has more than half its ring plus one, contiguous,
// all darker than centre − t or all brighter than centre + t. Corners are scored by the
// threshold score (the strongest contiguous arc) or by the mean ring difference, thinned by
// strict 3 × 3 suppression and optionally moved to the peak of a quadratic fitted to the 3 × 3
// scores.

#include "features/keypoints/KeyPoint.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class CameraImage;

namespace bv {

// How the 3 × 3 peak fit found its peak.
enum class PeakFitStatus : int32_t {
    Flat = 0,     // the fitted surface has a zero Hessian determinant: no offset
    Corner = 1,   // no maximum (saddle or minimum): the best window corner
    Edge = 2,     // the maximum lies outside the window: the best of two border points
    Interior = 3, // the maximum lies inside the window
};

// Fits a quadratic surface to the nine scores of a 3 × 3 window, given column by column (left
// column top-down, then the centre and the right column; s<column><row>), and returns the
// surface's value at its peak within the window. dx and dy (each in [-1, 1]) are the peak's
// offset from the centre along x and y; all three outputs are always written. Integer
// arithmetic within 32 bits for scores in 0 … 255.
float fitPeak3x3(int32_t s00, int32_t s01, int32_t s02, int32_t s10, int32_t s11, int32_t s12,
                 int32_t s20, int32_t s21, int32_t s22, float& dx, float& dy,
                 PeakFitStatus& status);

// Entries of a ring walk: ring[k mod n] for k = 0 … 24, as byte offsets from the centre pixel.
constexpr int kFastRingWalk = 25;

// The ring walk of an n-pixel ring (n = 16, 12 or 8) in an image of the given row stride.
void makeFastRingWalk(int32_t ringSize, ptrdiff_t stride, ptrdiff_t (&walk)[kFastRingWalk]);

// Threshold score of a pixel that passed the segment test at threshold t on the n-pixel ring
// (n = 16, 12 or 8): the largest of t and the strengths of every arc of n / 2 + 1 contiguous
// ring pixels (an arc's strength: its smallest darkening, or its smallest brightening), minus
// one. At most 254. The scalar form walks arc starts in pairs and skips pairs that cannot beat
// the best so far; the vector form takes eight arc starts at a time (SSE2) and ignores t. For
// a pixel that passed the test both give the same value, which is at least t.
template <int N>
int32_t fastCornerScore(const uint8_t* centre, const ptrdiff_t (&walk)[kFastRingWalk],
                        int32_t threshold);
template <int N>
int32_t fastCornerScoreVector(const uint8_t* centre, const ptrdiff_t (&walk)[kFastRingWalk],
                              int32_t threshold);

// Mean absolute difference between the centre and its n ring pixels, truncated (n = 16, 12, 8).
template <int N>
int32_t meanRingDifference(const uint8_t* centre, const ptrdiff_t (&walk)[kFastRingWalk]);

// A rectangle of image pixels: columns x … x + width − 1, rows y … y + height − 1.
struct PixelRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// Replaces the list by the corners of the rectangle's rows 3 … height − 4 and columns
// 3 … width − 4, row by row from the top and left to right, in rectangle coordinates: x, y the
// column and row (plus the fitted offset when refined), size 7, angle -1, octave 0, response the
// score (the fitted score when refined, 0 when suppression is off). threshold is clamped to
// 0 … 255. pattern: 0 = 8-pixel ring, 1 = 12, 2 = 16; scoreKind: 0 = threshold score, 1 = mean
// ring difference; useVectorPath allows the SSE2 forms, and on the 16-pixel ring a 32-column
// quick test where the processor has AVX2 (same output, faster). With
// requireSubPixelFit (and refinement on) only corners whose fit finds an interior peak remain.
// Another pattern or scoreKind leaves the list as it was. Throws bv::exception when the
// rectangle does not lie inside the image or the image's buffer does not hold the pixels read;
// std::bad_alloc when memory runs out.
void detectFastCorners(const CameraImage& image, const PixelRect& rect,
                       std::vector<KeyPoint>& keypoints, int32_t threshold, bool nonMaxSuppression,
                       bool useVectorPath, int32_t pattern, int32_t scoreKind,
                       bool subPixelRefinement, bool requireSubPixelFit);

// The detector's settings and its entry points.
struct FastCornerDetector {
    bool useVectorPath = true;      // allow the SSE2 (and AVX2) forms
    int32_t threshold = 0;          // segment-test threshold, clamped to 0 … 255
    bool nonMaxSuppression = false; // score corners and keep only strict 3 × 3 maxima
    int32_t pattern = 2;            // 0 = 8-pixel ring, 1 = 12, 2 = 16
    int32_t scoreKind = 0;          // 0 = threshold score, 1 = mean ring difference
    bool subPixelRefinement = false; // move corners to the fitted 3 × 3 peak
    bool requireSubPixelFit = false; // with refinement: keep only interior peaks

    FastCornerDetector(int32_t threshold_, bool nonMaxSuppression_)
        : threshold(threshold_), nonMaxSuppression(nonMaxSuppression_)
    {
    }

    // The corners of the whole image, then, when the mask holds pixels, only those on a non-zero
    // mask byte (filterKeypointsByMask).
    void detect(const CameraImage& image, std::vector<KeyPoint>& keypoints,
                const CameraImage& mask) const;
    // The corners of a rectangle, in rectangle coordinates (the caller adds its origin).
    void detectInRect(const CameraImage& image, const PixelRect& rect,
                      std::vector<KeyPoint>& keypoints) const;
};

} // namespace bv
