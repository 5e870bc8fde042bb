#pragma once

// The photometric term of the dense trackers: the per-level residual pass of a reference
// keyframe's points against a live intensity image, the Huber-weighted normal equations built on
// it, and the level step that judges the resulting system.
//
// Four points a step over the split point arrays (SSE2 where the processor has it, the plain
// scalar lanes otherwise; both compute the same values in the same order). The arrays hold a
// multiple of four entries, so the last group needs no special case.

#include "base/geometry/Pose3.h"
#include "base/metrics/Histogram.h"
#include "tracking/dense/photometric/PhotometricKeyframe.h"

#include <cstdint>
#include <vector>

// The request of one refinement iteration.
struct PhotometricLevelRequest {
    uint8_t lastIteration = 0;
    uint8_t firstIteration = 0;
    uint8_t finestLevel = 0;
    uint8_t coarsestLevel = 0;
    int32_t level = 0;
    Pose3f estimate;
    CameraImage mask; // empty unless the finest level runs with the pixel list
};

struct PhotometricOptions {
    bool centreResiduals = false;
    float intensityMargin = 0.0f; // grey levels
    bool keepResiduals = false;
};

// One photometric term.
struct PhotometricTermResult {
    uint8_t computed = 0;
    uint8_t wellConditioned = 0;
    double score = 0;  // Gaussian log-likelihood total of the accepted points (larger is better)
    int32_t accepted = 0;
    double b[6] = {0, 0, 0, 0, 0, 0};
    double H[36] = {};
    int32_t coverageClass = 0;
    std::vector<float> residuals;
    double largestEigenvalue = NAN;
    double sigma = 0; // robust scale of the residuals
};

// Which realisation the four-lane passes run.
enum class PhotometricLanes : int32_t { Sse2 = 0, Plain = 1 };

struct PhotometricResidualConstants {
    static constexpr float kHistogramMinimum = -30.0f;
    static constexpr float kHistogramMaximum = 30.0f;
    static constexpr float kHistogramBinWidth = 0.5f;
    static constexpr float kMinimumScale = 0.25f;
    static constexpr float kHuberFactor = 1.345f;
    static constexpr float kInlierWeight = 1e-5f;
    static constexpr double kMinDeterminant = 1e-5;
    static constexpr float kDebugGreyRange = 16.0f;
};

// Robust scale of the level's residuals (0 when fewer than two points project into the live
// image). Writes the level's residual and weight arrays; residualOutput, when given, is sized to
// the level's point count and receives every residual. The debug images (4 bytes a pixel, the
// reference level's size) are drawn when given.
double computePhotometricResiduals(const PhotometricLevelRequest& request,
                                   PhotometricKeyframe& reference, const PhotometricKeyframe& live,
                                   const Pose3f& hypothesis, const PhotometricOptions& options,
                                   std::vector<float>* residualOutput, CameraImage* debugImage,
                                   CameraImage* secondDebugImage,
                                   PhotometricLanes lanes = PhotometricLanes::Sse2);

// Runs the residual pass (keeping the residuals in result.residuals when asked), stores its
// scale in result.sigma and accumulates the Huber-weighted (threshold 1.345 σ) normal matrix H,
// gradient b, log-likelihood score and inlier count of the level into result.
void buildPhotometricNormalEquations(const PhotometricLevelRequest& request,
                                     PhotometricKeyframe& reference,
                                     const PhotometricKeyframe& live, const Pose3f& hypothesis,
                                     PhotometricTermResult& result,
                                     const PhotometricOptions& options, CameraImage* debugImage,
                                     CameraImage* secondDebugImage,
                                     PhotometricLanes lanes = PhotometricLanes::Sse2);

// The accumulation alone over count samples of the point arrays (read from kPointJ0 on, with
// stride the allocated count): gradient, row-major symmetric H, log-likelihood and inlier
// count for noise scale sigma. count ≤ 0 gives zero sums.
void accumulateHuberNormalEquations(const float* const jacobians[6], const float* residuals,
                                    const float* weights, int32_t count, double sigma,
                                    double gradient[6], double hessian[36], double& logLikelihood,
                                    int32_t& inlierCount, PhotometricLanes lanes);

// Normal equations of the level, then conditioning and coverage: class 0 below t0, 1 below t1,
// 2 otherwise (a ratio that is not a number too). Returns the class.
int32_t photometricLevelStep(float t0, float t1, const PhotometricLevelRequest& request,
                             PhotometricKeyframe& reference, const PhotometricKeyframe& live,
                             const Pose3f& hypothesis, PhotometricTermResult& result,
                             const PhotometricOptions& options, CameraImage* debugImage,
                             CameraImage* secondDebugImage);

// target[i] += source[i] for the 36 entries of a 6×6 matrix.
void addNormalMatrix(double target[36], const double source[36]);

// Determinant (LU with partial pivoting) and largest eigenvalue (symmetric) of a row-major 6×6.
double determinant6(const double m[36]);
double largestEigenvalue6(const double m[36]);
