#pragma once

// The alignment of one frame of the live intensity tracker: coarse-to-fine Gauss-Newton for T,
// the pose that maps live depth-camera points into the frame reference's camera. Every
// iteration sums up to five 6×6 terms: the frame term (live intensity against the previous
// tracked image with model depth), the depth term (live depth against the model view's depth,
// only while the live depth is usable), the model term (live intensity against the model view
// textured by stored keyframes) and the IMU orientation and gravity-direction priors.
//
// The terms are balanced by a smoothed frame-term weight chosen by the model match's class and
// an anchoring window: after a weak or new model match the model terms dominate for anchorWindow
// frames, afterwards the frame term does. A term whose largest eigenvalue is unknown (not well
// conditioned) leaves the frame term's normalisation at 1, so the model term alone may still fix
// the pose.
//
// Runs on the tracking thread with the front references locked.

#include "tracking/dense/alignment/DenseAligner.h"
#include "tracking/dense/refinement/DepthRefinement.h"
#include "tracking/dense/variants/intensity/LiveIntensityTrackerConfig.h"

#include <cmath>
#include <cstdint>
#include <memory>

namespace bv {

struct TrackingKeyframe;

struct IntensityRefinementState {
    Pose3f framePose;  // world from the frame reference's camera
    Pose3f modelPose;  // world from the model view's camera
    double frameTime = -1.0;
    const LiveIntensityTrackerConfig* config = nullptr;
    uint8_t orientationAvailable = 0;
    float imuOrientation[4] = {0, 0, 0, 1}; // (x, y, z, w)
    uint8_t stateAvailable = 0;
    Pose3f statePose = Pose3f::identity();
    float stateGravity[3] = {NAN, NAN, NAN};
    float predictedGravity[3] = {NAN, NAN, NAN};
    uint8_t liveDepthUsable = 1;
    int32_t anchorCountdown = 0;
    uint8_t modelTooClose = 0;
    uint8_t anchorReset = 0;
    uint8_t modelWeak = 0;
    float f2fWeight = NAN;
    std::unique_ptr<DenseAligner> depthAligner; // made on first use

    // Back to the start for config: identity poses, no priors, counters 0, weight NaN, aligner
    // dropped.
    void reset(const LiveIntensityTrackerConfig* config);
};

struct IntensityIterationResult {
    uint8_t success = 0;
    uint8_t converged = 0;
    double updateNorm = 0;
    Pose3f increment = Pose3f::identity();
    PhotometricTermResult frameTerm;
    DepthTermResult depthTerm;
    PhotometricTermResult modelTerm;
};

struct IntensityRefinementResult {
    uint8_t success = 0;
    uint8_t converged = 0;
    double updateNorm = 0;
    PhotometricTermResult frameTerm;
    DepthTermResult depthTerm;
    PhotometricTermResult modelTerm;
    Pose3f T = Pose3f::identity(); // live depth camera to frame reference camera
};

class IntensityRefinement
{
public:
    static constexpr float kCoverageLow = 0.1f;
    static constexpr float kCoverageHigh = 0.2f;
    static constexpr double kMinDeterminant = 1e-5;
    static constexpr float kModelTermFloor = 0.001f;
    static constexpr double kWeightSmoothing = 0.9;
    static constexpr int32_t kConvergedCountdownStep = 4;

    // Refines T from T0 against the two references; the live keyframe needs its intensity
    // pyramid. A failed iteration at any level ends the refinement with success and converged 0.
    static IntensityRefinementResult refine(IntensityRefinementState& state, TrackingKeyframe& frameKeyframe,
                                            TrackingKeyframe& modelKeyframe, const TrackingKeyframe& liveKeyframe,
                                            const Pose3f& T0);
    static IntensityIterationResult iterate(IntensityRefinementState& state,
                                            const PhotometricLevelRequest& request,
                                            TrackingKeyframe& frameKeyframe, TrackingKeyframe& modelKeyframe,
                                            const TrackingKeyframe& liveKeyframe);
    // Point-to-plane term of the live depth against the model view's depth at the request's level.
    static DepthTermResult depthTerm(IntensityRefinementState& state, const PhotometricLevelRequest& request,
                                     const TrackingKeyframe& liveKeyframe, const TrackingKeyframe& modelKeyframe);
    // Scales the model and frame terms in place; on the finest level's last iteration updates
    // f2fWeight from the match classes and the model keyframe's match cost.
    static void weightTerms(IntensityRefinementState& state, PhotometricTermResult& frame,
                            const DepthTermResult& depth, PhotometricTermResult& model, float matchCost,
                            const PhotometricLevelRequest& request);
    // The frame-weight divisor of a texturing keyframe's match cost a: 1 for NaN, 1 − 0.75 a
    // below 1, 0.25 / a² from 1 on (continuous at 1).
    static double matchCostFactor(float a);

private:
    // The anchoring window's reaction to a model match of class matchClass (finest level, last
    // iteration).
    static void updateAnchoring(IntensityRefinementState& state, int32_t matchClass);
};

} // namespace bv
