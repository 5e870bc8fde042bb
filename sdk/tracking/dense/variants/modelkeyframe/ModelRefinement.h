#pragma once

// The pose refinement of one frame of the model keyframe tracker: coarse-to-fine Gauss-Newton for
// E, the transform of points of the frame reference's camera into the live camera. Every
// iteration sums up to four 6×6 terms:
//   - the frame term: the frame reference's photometric keyframe against the live intensity;
//   - the model depth term: point-to-plane ICP of the live depth against the model frame (the
//     model mesh rendered at a recent pose, its reference points given in the frame reference's
//     camera);
//   - the model photometric term: while anchoring, the model frame's intensity projected from a
//     stored keyframe against the live intensity;
//   - the IMU orientation prior and the gravity-direction prior.
// Once the model depth term is usable (well-conditioned with enough correspondences) it sets the
// scale: the frame term is scaled to λmodel / λF times the smoothed frame-term weight f2fWeight,
// the model photometric term to λmodel / λM times a weight that grows as the anchoring countdown
// runs out (λ the largest eigenvalue of each matrix).
//
// Each iteration solves H x = −b and moves E := E ∘ exp(x)⁻¹. A total system whose determinant is
// NaN or below 1e-5 fails the refinement at once.
//
// Runs on the tracking thread; raises and logs nothing.

#include "tracking/dense/photometric/PhotometricResiduals.h"
#include "tracking/dense/variants/icp/IcpAligner.h"
#include "tracking/dense/variants/modelkeyframe/ModelKeyframeTrackerConfig.h"
#include "tracking/dense/variants/modelkeyframe/ModelTrackingFrame.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace bv {

// What the refinement keeps across frames; the track step writes the poses, priors and time of
// each frame and the anchoring fields on its own paths.
struct ModelRefinementState {
    Pose3f framePose;   // world-from-camera pose of the frame reference
    Pose3f modelPose;   // pose at which the model frame was rendered
    double frameTime = -1.0;
    const ModelKeyframeTrackerConfig* config = nullptr;
    uint8_t orientationAvailable = 0;
    float imuOrientation[4] = {0, 0, 0, 1}; // (x, y, z, w)
    uint8_t stateAvailable = 0;
    float stateGravity[3] = {NAN, NAN, NAN};     // in the motion model state's camera
    float predictedGravity[3] = {NAN, NAN, NAN}; // predicted in the live camera
    Pose3f statePose = Pose3f::identity();
    uint8_t modelWeak = 0;      // the last model match was weak or lost, or the view too close
    int32_t anchorCountdown = 0; // the model terms dominate while positive; keeps falling below 0
    uint8_t modelTooClose = 0;
    uint8_t anchorReset = 0;    // the countdown was restarted by an external pose
    float f2fWeight = NAN;      // smoothed frame-term weight; NaN: unset
    std::shared_ptr<IcpAligner> aligner; // made on first use
    std::vector<IcpCorrespondence> correspondences;

    // Back to the initial values, the aligner dropped.
    void reset();
};

// A 6×6 normal system in doubles (H row-major, b the gradient side: the solution is −H⁻¹b).
struct NormalSystem6 {
    double H[36] = {};
    double b[6] = {0, 0, 0, 0, 0, 0};
};

struct ModelStepResult {
    uint8_t computed = 0;
    uint8_t solved = 0;
    uint8_t modelTermUsed = 0;
    double updateSize = 0;
    Pose3f increment = Pose3f::identity();
    NormalSystem6 total;
    NormalSystem6 modelDepth;
    NormalSystem6 modelPhotometric;
    NormalSystem6 orientationPrior;
    NormalSystem6 gravityPrior;
    PhotometricTermResult frameTerm;
    int32_t correspondences = 0; // of the model depth term
    uint8_t tracked = 0;
    uint8_t converged = 0;
};

// One iteration's request: the photometric level request (level, flags, estimate, mask).
using RefinementIteration = PhotometricLevelRequest;

class ModelRefinement
{
public:
    static constexpr double kMinDeterminant = 1e-5;
    static constexpr float kCoverageLow = 0.1f;
    static constexpr float kCoverageHigh = 0.2f;
    static constexpr int32_t kConvergedCountdownStep = 4;
    static constexpr float kWeightSmoothing = 0.9f;
    static constexpr float kModelPhotometricFloor = 0.001f;

    // Refines E from E0 against the frame reference rf and the model frame mf (null, or without
    // an ICP part: no model terms) for the live frame live. E is written only when the result is
    // tracked. iterationsRun, when given, counts the iterations.
    static ModelStepResult refine(ModelRefinementState& state, ModelTrackingFrame& rf,
                                  ModelTrackingFrame* mf, const ModelTrackingFrame& live,
                                  const Pose3f& E0, Pose3f& E, int32_t* iterationsRun = nullptr);
    static ModelStepResult step(ModelRefinementState& state, ModelTrackingFrame& rf,
                                ModelTrackingFrame* mf, const ModelTrackingFrame& live,
                                const RefinementIteration& it);
    // The model depth term at it.estimate into result.modelDepth; returns the correspondence
    // count. On the final iteration of the finest level it judges the match (lost, weak, good)
    // and updates the anchoring fields.
    static int32_t modelDepthTerm(ModelRefinementState& state, const ModelTrackingFrame& mf,
                                  const RefinementIteration& it, const ModelTrackingFrame& live,
                                  ModelStepResult& result);
    // Judges a final model match of count correspondences, inner of them away from the border.
    static void judgeModelMatch(ModelRefinementState& state, int32_t count, int32_t inner);
};

} // namespace bv
