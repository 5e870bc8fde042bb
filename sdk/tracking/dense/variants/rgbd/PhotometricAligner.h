#pragma once

// Photometric alignment of the RGB-D dense tracker: estimates the rigid motion between a prepared
// reference RgbdTrackingFrame and a live one by minimising Huber-weighted intensity residuals of
// the reference's selected points projected into the live image, coarse to fine, with
// Gauss-Newton steps on a twist (rotation first). Two optional terms tie the rotation to the
// motion model: a rotation prior and an IMU direction term.
//
// The estimate E is live-from-reference: a point in reference depth-camera coordinates maps to
// live depth-camera coordinates. Each step solves H·x = g and moves E ← E ∘ exp(x)⁻¹ (inverse
// compositional: the Jacobians are the reference's, fixed). The photometric normal equations are
// accumulated by the photometric keyframe's accumulation over the same point arrays.
//
// Writes the reference level's residual and weight scratch arrays: the caller holds whatever
// lock guards the reference frame.

#include "base/geometry/Pose3.h"
#include "frames/images/CameraImage.h"
#include "tracking/dense/variants/rgbd/RgbdTrackingFrame.h"

#include <cmath>
#include <cstdint>

namespace bv {

struct RgbdTrackerConfig;

struct AlignmentResult {
    bool ok = false;          // the step produced an increment
    bool lowOverlap = false;
    double logLikelihood = 0;
    int32_t count = 0;        // points that entered the photometric sum
    double maxUpdate = 0;     // largest |component| of the step (at least the smallest double)
    Pose3f increment = Pose3f::identity();
    double g[6] = {};
    double H[36] = {};
    double gPhoto[6] = {}, gRotation[6] = {}, gImu[6] = {};
    double HPhoto[36] = {}, HRotation[36] = {}, HImu[36] = {};
    double sigma = 0;         // robust residual scale, grey levels
    double meanDepth = 0;     // metres, of the validly projected points
    float validFraction = 0;
    int32_t validCount = 0;
    // Of the validly projected points, the fraction whose residual is within kInlierResidual of
    // the median: the histogram clamps larger residuals into its end bins, so on a wrong motion
    // whose residuals mostly leave its range σ can come out as small as on a perfect one.
    float inlierFraction = 0;
    bool ran = false;
    bool converged = false;
};

// Where a step stands in the coarse-to-fine schedule.
struct AlignmentIteration {
    bool lastIteration = false;
    bool firstIteration = false;
    bool finestLevel = false;
    bool coarsestLevel = false;
    int32_t level = 0;
    int32_t iteration = 0;
};

struct ResidualStatistics {
    double sigma = 0;
    double meanDepth = 0;
    int32_t validCount = 0;
    float validFraction = 0;
    float inlierFraction = 0; // see AlignmentResult
};

struct PhotometricAlignerConstants {
    static constexpr float kHistogramMinimum = -30.0f;
    static constexpr float kHistogramMaximum = 30.0f;
    static constexpr float kHistogramBinWidth = 0.5f;
    static constexpr float kMinimumScale = 0.25f;
    // Grey levels: a residual within this counts as fitting (well-aligned frames of real
    // recordings have σ of 2 to 5).
    static constexpr float kInlierResidual = 20.0f;
    static constexpr float kMinProjectedDepth = 0.01f; // metres
    static constexpr float kImageMargin = 2.0f;        // pixels kept clear of the border
    static constexpr float kRadiusTolerance = 1.01f;   // of the largest undistorted corner radius
    static constexpr double kMinDeterminant = 1e-5;
    static constexpr double kPriorStep = 0.01;          // radians, finite-difference step
    static constexpr double kRotationPriorWeight = 1e4;
    static constexpr float kResidualGreyScale = 0.0625f; // residual to debug grey (× 255)
    static constexpr int kResidualViewVerbosity = 2;
};

class PhotometricAligner
{
public:
    explicit PhotometricAligner(const RgbdTrackerConfig* config) : m_config(config) {}

    // The whole alignment from E0; `estimate` receives the final E (unchanged when a step fails).
    AlignmentResult align(RgbdTrackingFrame& reference, const RgbdTrackingFrame& live,
                          const Pose3f& initialEstimate, Pose3f& estimate);
    // One Gauss-Newton increment at E.
    AlignmentResult step(RgbdTrackingFrame& reference, const RgbdTrackingFrame& live,
                         const Pose3f& E, const AlignmentIteration& iteration);
    // Residuals of the reference level's points projected through E into the live level: writes
    // each point's residual (live − reference intensity) and weight (1 valid, 0 not); draws the
    // residual view into debugImage when given. σ is 0 with fewer than two valid residuals.
    ResidualStatistics photometricResiduals(RgbdPyramidLevel& reference,
                                            const RgbdTrackingFrame& live, int32_t level,
                                            const Pose3f& E, CameraImage* debugImage);

    // A fresh state that keeps the configuration.
    void resetState();

    // Refreshed by the tracker every frame.
    Pose3f referencePose = Pose3f::identity();
    float predictedOrientation[4] = {0, 0, 0, 1}; // x, y, z, w
    float stateDirection[3] = {NAN, NAN, NAN};
    float predictedDirection[3] = {NAN, NAN, NAN};
    Pose3f statePose = Pose3f::identity();
    // Survives frames; see RgbdDenseTracker.
    bool tooCloseLatch = false;

private:
    // Angle in degrees of the rotation-prior or direction residual for a rotation E.
    double rotationPriorAngle(const float qE[4]) const;
    double directionAngle(const float qE[4]) const;
    // The term's 6×6 matrix and gradient from the angle function by forward differences.
    template <typename AngleOf>
    void priorTerm(const Pose3f& E, double weight, const AngleOf& angleOf, double H[36],
                   double g[6]) const;

    const RgbdTrackerConfig* m_config;
    CameraImage m_residualImage;
};

} // namespace bv
