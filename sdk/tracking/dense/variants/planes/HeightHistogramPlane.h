#pragma once

// A horizontal plane in a set of 3-D points whose second coordinate is the height: the highest
// well-supported peak of a histogram of heights with half-overlapping bins, or a general plane
// fit.

#include "base/geometry/PlaneFitting.h"

#include <cstdint>
#include <vector>

struct HeightHistogramParameters {
    float binWidth = 0.05f;
    float minHeight = -2.0f;
    float maxHeight = 2.0f;
    int32_t minBinCount = 10;
    // A peak needs at least this fraction of the fullest bin's count.
    float peakFraction = 0.3f;
    // Fit the plane to the peak's points instead of taking the horizontal plane at their mean.
    bool refit = false;
};

struct HeightPlaneEstimator {
    HeightHistogramParameters histogram;
    PlaneEquation plane; // the last estimate
};

enum HeightPlaneMode : int32_t {
    kHeightPlaneGeneralFit = 0,
    kHeightPlaneHistogram = 1,
};

// One histogram bin: heights [lower, upper).
struct HeightBin {
    int32_t start = 0;
    double lower = 0.0;
    double upper = 0.0;
    std::vector<int32_t> points;
};

// Mode 0: a robust general fit oriented by the direction (0, −1, 0) of every point; mode 1:
// estimateHeightHistogramPlane. The estimate is stored in the estimator and copied to plane.
PlaneEquation estimateHeightPlane(HeightPlaneEstimator& estimator, PlaneEquation& plane,
                                  const std::vector<PlanePoint>& points, int32_t mode,
                                  std::vector<int32_t>* indices = nullptr);

// The plane of the highest accepted histogram peak: (0, −1, 0, mean height) of its points, or
// their least-squares plane with refit. The zero plane with fewer than ten points, no accepted
// peak or a bin width that is not positive. std::length_error when maxHeight lies below
// minHeight by half a bin width or more. indices, when given, receives the peak's points.
PlaneEquation estimateHeightHistogramPlane(PlaneEquation& plane,
                                           const HeightHistogramParameters& parameters,
                                           const std::vector<PlanePoint>& points,
                                           std::vector<int32_t>* indices = nullptr);
