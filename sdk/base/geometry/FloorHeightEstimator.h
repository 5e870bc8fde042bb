#pragma once

// Finds the floor in one point image. Given 3-D points in the camera frame (metres) and the
// gravity direction in the same frame, it measures every point's height along gravity, keeps the
// image cells that are flat across gravity, builds a histogram of their heights, takes the first
// significant peak counted from the far end along gravity (the lowest horizontal surface), checks
// that hardly any points lie beyond it, and returns the floor plane with the number of points
// that support it.
//
// One instance keeps its working images between calls; it is not safe to call from two threads
// at once.

#include <cstdint>
#include <vector>

namespace bv {

struct FloorHeightSettings {
    float varianceFactor = 1e-5f;  // a cell is flat when its spread < varianceFactor·(depth/1.2)²
    int32_t cellSize = 20;         // cell edge, pixels
    int32_t binCount = 240;        // height histogram bins
    float binWidth = 0.01f;        // metres per bin
    float kernelSigma = 1.2f;      // smoothing sigma, bins
    float peakFraction = 0.01f;    // a peak needs this fraction of the pixel count
    float cellTolerance = 0.04f;   // cell mean height to the peak height, metres
    float inlierTolerance = 0.04f; // point height to the peak height, metres
    float belowFloorFactor = 0.08f; // metres below the floor per metre of depth still tolerated
    bool skipCells = false;        // carried with the settings; the estimate does not read it
    int32_t rowStep = 2;           // cell rows and pixel rows visited by the inlier pass
    int32_t spare = 0;             // carried with the settings; the estimate does not read it
};

class FloorHeightEstimator
{
public:
    // Weights below this end the smoothing kernel.
    static constexpr float kKernelCutoff = 0.01f;
    // More than this fraction of the checked pixels below the floor rejects it.
    static constexpr float kMaxBelowFloorFraction = 0.01f;
    // Cells need this many valid points.
    static constexpr int32_t kMinCellPoints = 3;
    // Depth at which the flatness threshold equals varianceFactor, metres.
    static constexpr float kFlatnessReferenceDepth = 1.2f;

    // Configured with the default settings.
    FloorHeightEstimator();
    explicit FloorHeightEstimator(const FloorHeightSettings& settings);

    // Takes the settings and builds the smoothing kernel: w_c = exp(−c²/(2σ²))/(σ·√(2π)) for
    // c = 0, 1, ... until the first weight below kKernelCutoff (dropped); K is the number kept
    // minus one and the kernel is w_K … w_0 … w_K (w_0 alone when even it is below the cut-off). Throws std::invalid_argument for a non-positive
    // cell size, bin count, bin width, sigma or row step.
    void configure(const FloorHeightSettings& settings);

    // points: width × height pixels of x, y, z (z the depth; a NaN marks an invalid pixel).
    // gravity: the direction heights are measured along (callers pass a unit vector).
    // plane: (g_x, g_y, g_z, −H) with H the floor's height along g (points q on the floor satisfy
    // u·q = H, u = g/|g|); four NaN when no floor is found. count: 0, the inlier count when the
    // below-floor test fails, else rowStep² × inliers.
    void estimate(float plane[4], int32_t& count, const float* points, int32_t width,
                  int32_t height, const float gravity[3]);

    const FloorHeightSettings& settings() const { return m_settings; }
    const std::vector<float>& kernel() const { return m_kernel; }
    int32_t kernelHalfWidth() const { return m_kernelHalfWidth; }
    // The raw and smoothed histograms of the last estimate.
    const std::vector<float>& histogram() const { return m_histogram; }
    const std::vector<float>& smoothedHistogram() const { return m_smoothed; }

private:
    // First pass: heights, per-cell flatness and the histogram. False without any valid point.
    bool measureCells(const float* points, int32_t width, int32_t height, const float u[3]);
    // The peak height (step 4); false without one.
    bool findPeak(int32_t width, int32_t height, float& peakHeight) const;

    FloorHeightSettings m_settings;
    std::vector<float> m_kernel;
    int32_t m_kernelHalfWidth = 0;
    std::vector<float> m_heightImage;
    std::vector<float> m_cellStats; // per cell: spread, negated mean height (NaN when unused)
    std::vector<float> m_histogram;
    std::vector<float> m_smoothed;
    int32_t m_cellsAcross = 0;
    int32_t m_cellsDown = 0;
};

} // namespace bv
