#pragma once

// Distances between two histograms of equal length (the first's length counts; the second is
// read for as many values), summed in single precision, and small helpers of the plane and
// height matching: time conversions and a scalar fusion step.

#include <cstdint>
#include <vector>

class ColorFrameData;
struct ImageMetadata;

// The kinds by which matchers choose their distance.
enum HistogramDistanceKind : int32_t {
    kHistogramL1 = 0,
    kHistogramCenteredL1 = 1,
    kHistogramCosine = 2,
    kHistogramCorrelation = 3,
};

// Σ |aᵢ − bᵢ|; 0 when empty.
float histogramDistanceL1(const std::vector<float>& a, const float* b);
// Σ |(aᵢ − ā) − (bᵢ − b̄)|; 0 when empty.
float histogramDistanceCenteredL1(const std::vector<float>& a, const float* b);
// 1 − Σ aᵢbᵢ / √(Σ aᵢ² · Σ bᵢ²); NaN when the root is below 1e-8 or the input is empty.
float histogramDistanceCosine(const std::vector<float>& a, const float* b);
// 1 − the correlation coefficient; NaN when either histogram is constant or the input is empty.
float histogramDistanceCorrelation(const std::vector<float>& a, const float* b);

using HistogramDistance = float (*)(const std::vector<float>&, const float*);
// The distance of a kind 0-3; null for any other kind, which a caller must refuse.
HistogramDistance histogramDistanceOfKind(int32_t kind);

double millisecondsToSeconds(int64_t milliseconds);
// The frame's exposure time stamp in whole milliseconds (truncated toward zero).
int64_t frameTimeMilliseconds(const ColorFrameData& frame);
// The same for a camera image's metadata: the mid-exposure time when the camera's timing is
// known, else the time stamp; 0 when there is no finite time.
int64_t frameTimeMilliseconds(const ImageMetadata& metadata);
// One scalar Kalman step: x := (r·x + P·z) / (P + r), P := P·r / (P + r).
void fuseScalarEstimate(float& estimate, float& variance, float measurement,
                        float measurementVariance);
