/*
 * Aligns a live frame to the frame reference and the model view by iterative least squares, from
 * the coarsest level to the finest. refine runs the iterations, and step sums the photometric,
 * model depth and prior terms into one 6x6 system and solves it for a pose increment. On a frame's
 * final iteration the model match is judged and the frame term's weight is updated.
 * ModelRefinementState carries that verdict, the anchoring countdown and the weight into the next
 * frame, so frames have to be refined in order with the same state.
 */
#include "tracking/dense/variants/modelkeyframe/ModelRefinement.h"

#include "tracking/dense/refinement/DepthRefinement.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace bv {

namespace {

// Scaling H and b together leaves the term's own solution unchanged and alters only its pull
// against the other terms.
void scaleSystem(double H[36], double b[6], double s)
{
    for (int32_t i = 0; i < 36; ++i)
        H[i] *= s;
    for (int32_t i = 0; i < 6; ++i)
        b[i] *= s;
}

void addSystem(NormalSystem6& total, const double H[36], const double b[6])
{
    addNormalMatrix(total.H, H);
    for (int32_t i = 0; i < 6; ++i)
        total.b[i] += b[i];
}

// A matrix the weighting may divide by: determinant above the minimum and every entry finite.
bool isUsableMatrix(const double H[36])
{
    for (int32_t i = 0; i < 36; ++i)
        if (!std::isfinite(H[i]))
            return false;
    const double d = determinant6(H);
    return !std::isnan(d) && d > ModelRefinement::kMinDeterminant;
}

} // namespace

// Returns the state to that of a tracker that has seen no frame, but keeps the configuration
// pointer, without which refine does nothing. Dropping the aligner makes the next model term
// create one for the camera in use by then.
void ModelRefinementState::reset()
{
    framePose = Pose3f();
    modelPose = Pose3f();
    frameTime = -1.0;
    orientationAvailable = 0;
    const float identity[4] = {0.0f, 0.0f, 0.0f, 1.0f};
    std::copy(identity, identity + 4, imuOrientation);
    stateAvailable = 0;
    std::fill(stateGravity, stateGravity + 3, NAN);
    std::fill(predictedGravity, predictedGravity + 3, NAN);
    statePose = Pose3f::identity();
    modelWeak = 0;
    anchorCountdown = 0;
    modelTooClose = 0;
    anchorReset = 0;
    // NaN marks the weight as unset: the next update takes its target directly instead of
    // smoothing towards it.
    f2fWeight = NAN;
    aligner.reset();
    correspondences.clear();
}

void ModelRefinement::judgeModelMatch(ModelRefinementState& state, int32_t count, int32_t inner)
{
    const ModelKeyframeTrackerConfig& config = *state.config;
    const float b = config.borderFraction;
    // Share of the image area left inside the border. With the default border of 0.15 it is 0.7 *
    // 0.7 = 0.49, so a good match needs 1000 correspondences, at least 490 of them inside; 1200
    // with only 300 inside is weak.
    const float q = (1.0f - 2.0f * b) * (1.0f - 2.0f * b);
    if (count < config.minDepthCount || float(inner) < q * float(config.minDepthCount)) {
        // Lost.
        state.anchorReset = 0;
        state.anchorCountdown = 0;
        state.modelWeak = 1;
        state.f2fWeight = NAN;
    } else if (count < config.goodDepthCount || float(inner) < q * float(config.goodDepthCount)) {
        // Weak: the anchoring restarts once the match is good again.
        state.anchorReset = 0;
        state.anchorCountdown = config.anchorWindow;
        state.modelWeak = 1;
        state.f2fWeight = NAN;
    } else {
        // Only the change from weak to good restarts the window. While the match stays good, the
        // countdown is left to refine.
        if (state.modelWeak) {
            state.anchorCountdown = config.anchorWindow;
            state.anchorReset = 0;
        }
        state.modelWeak = 0;
    }
}

int32_t ModelRefinement::modelDepthTerm(ModelRefinementState& state, const ModelTrackingFrame& mf,
                                        const RefinementIteration& it,
                                        const ModelTrackingFrame& live, ModelStepResult& result)
{
    const ModelKeyframeTrackerConfig& config = *state.config;
    const IcpFrame& model = mf.icp;
    const IcpFrame& liveIcp = live.icp;
    // Made on first use from the camera of the model's finest level and then kept, so the far
    // limit is read only at this point until a reset drops the aligner.
    if (!state.aligner) {
        const KV::Intrinsics camera = model.depthLevel(0).metadata.intrinsics;
        state.aligner = std::make_shared<IcpAligner>(std::vector<int32_t>(), camera);
        state.aligner->maxDepth = config.maxDepth;
    }
    std::vector<IcpCorrespondence>& buffer = state.correspondences;
    buffer.clear();
    // If the level is missing or a frame is not prepared, the buffer stays empty and the system
    // zero. On the final iteration that counts as a lost model, since zero correspondences are
    // below the minimum.
    const bool levelExists = it.level >= 0 && it.level < model.levels() &&
                             it.level < liveIcp.levels() && model.preparedAsReference() &&
                             liveIcp.preparedAsLive();
    // The association re-projects the model's pixels from the camera the model was rendered in;
    // the reference points were placed in the frame reference's camera by pose.
    if (levelExists)
        state.aligner->findCorrespondences(buffer, liveIcp, model, it.level,
                                           it.estimate * model.pose, config.useDistortion);
    const int32_t n = int32_t(buffer.size());
    // Judged once per frame, on the last iteration of the finest level, when the estimate has had
    // all its earlier corrections.
    if (it.lastIteration && it.finestLevel) {
        const int32_t w = liveIcp.width;
        const int32_t h = liveIcp.height;
        const float b = config.borderFraction;
        const int32_t x0 = int32_t(float(w) * b), x1 = int32_t(float(w) * (1.0f - b));
        const int32_t y0 = int32_t(float(h) * b), y1 = int32_t(float(h) * (1.0f - b));
        int32_t inner = 0;
        for (const IcpCorrespondence& c : buffer)
            inner += (c.column > x0 && c.column < x1 && c.row > y0 && c.row < y1) ? 1 : 0;
        judgeModelMatch(state, n, inner);
    }
    float H[36] = {}, g[6] = {};
    if (levelExists)
        state.aligner->accumulateNormalEquations(buffer, liveIcp, model, it.level,
                                                 it.estimate.inversed(), H, g,
                                                 config.weightingMode, config.useDistortion);
    // The aligner's system is solved as H δ = g with the update on the left of live-to-reference;
    // here the solution is −H⁻¹b on the right of its inverse: the same step with b = −g.
    for (int32_t i = 0; i < 36; ++i)
        result.modelDepth.H[i] = double(H[i]);
    for (int32_t i = 0; i < 6; ++i)
        result.modelDepth.b[i] = -double(g[i]);
    return n;
}

ModelStepResult ModelRefinement::step(ModelRefinementState& state, ModelTrackingFrame& rf,
                                      ModelTrackingFrame* mf, const ModelTrackingFrame& live,
                                      const RefinementIteration& it)
{
    const ModelKeyframeTrackerConfig& config = *state.config;
    ModelStepResult R;
    R.frameTerm = DepthRefinement::photometricTerm(rf, live, it, false, config.intensityMargin);

    const bool hasModelView = mf && mf->hasIcpFrame();
    // With minModelDepth at NaN the comparison is false, which is how the check is switched off.
    state.modelTooClose = uint8_t(hasModelView && mf->icp.meanDepth > 0.0f &&
                                  mf->icp.meanDepth < config.minModelDepth);
    // Marking the model weak means that a later good match opens a new anchoring window.
    if (state.modelTooClose) {
        state.modelWeak = 1;
        state.anchorCountdown = 0;
        state.anchorReset = 0;
    }
    int32_t n = 0;
    if (hasModelView && !state.modelTooClose) {
        R.modelTermUsed = 1;
        n = modelDepthTerm(state, *mf, it, live, R);
    }
    R.correspondences = n;
    const bool usable =
        R.modelTermUsed && isUsableMatrix(R.modelDepth.H) && n >= config.minDepthCount;
    // The largest eigenvalue serves as the strength of a term; the model depth term sets the scale
    // the two photometric terms are brought to.
    const double lambdaModel = usable ? largestEigenvalue6(R.modelDepth.H) : NAN;

    if (usable && mf->hasModelIntensity && state.anchorCountdown > 0 && mf->hasIntensity()) {
        PhotometricTermResult model =
            DepthRefinement::photometricTerm(*mf, live, it, false, config.intensityMargin);
        std::copy(model.H, model.H + 36, R.modelPhotometric.H);
        std::copy(model.b, model.b + 6, R.modelPhotometric.b);
        if (isUsableMatrix(R.modelPhotometric.H)) {
            const double lambdaM = largestEigenvalue6(R.modelPhotometric.H);
            double w2 = kModelPhotometricFloor;
            if (n >= config.goodDepthCount) {
                // The weight grows as anchoring proceeds. With a window of 80, a countdown of 80
                // gives F = 1 and just the floor, 40 gives halfway between the floor and 1, and
                // near 0 it approaches 1. Below the good count it stays at the floor.
                const double F =
                    std::max(0.0, double(state.anchorCountdown) / double(config.anchorWindow));
                w2 = (1.0 - F) + kModelPhotometricFloor * F;
            }
            // Makes the term's largest eigenvalue w2 times that of the model depth term:
            // eigenvalues of 400 for the depth and 100 here, with w2 = 0.5, give a factor of 2 and
            // a result of 200.
            scaleSystem(R.modelPhotometric.H, R.modelPhotometric.b, lambdaModel / lambdaM * w2);
        } else {
            R.modelPhotometric = NormalSystem6();
        }
    }

    const double lambdaF = largestEigenvalue6(R.frameTerm.H);
    // The weight changes once per frame, so earlier iterations work with the one left by the
    // previous frame. The model has already been judged in this same step: a weak or lost match
    // has just unset the weight, and its target then applies at once.
    if (R.modelTermUsed && it.lastIteration && it.finestLevel) {
        float target = 1.0f;
        if (usable) {
            const bool good = n >= config.goodDepthCount;
            if (state.anchorCountdown > 0)
                target = good ? config.f2fWeightDepthGoodAnchored : config.f2fWeightDepthWeakAnchored;
            else
                target = good ? config.f2fWeightDepthGood : config.f2fWeightDepthWeak;
        }
        state.f2fWeight = std::isnan(state.f2fWeight)
                              ? target
                              : kWeightSmoothing * state.f2fWeight + (1.0f - kWeightSmoothing) * target;
    }
    // A frame term without a positive eigenvalue (no points: a textureless view) keeps its own
    // scale instead of turning the system NaN; so does an unset weight.
    if (usable && std::isfinite(lambdaF) && lambdaF > 0.0 && !std::isnan(state.f2fWeight))
        scaleSystem(R.frameTerm.H, R.frameTerm.b, lambdaModel / lambdaF * double(state.f2fWeight));

    // The priors are computed after the scaling and keep their own strength; one that is switched
    // off adds only zeros.
    if (config.useOrientationPrior || config.useGravityDirectionPrior) {
        float qRef[4], qE[4];
        quaternionOfPose(state.framePose, qRef);
        quaternionOfPose(it.estimate, qE);
        if (config.useOrientationPrior)
            orientationPriorTerm(qRef, qE, state.imuOrientation, R.orientationPrior.H,
                                 R.orientationPrior.b);
        if (config.useGravityDirectionPrior) {
            float qState[4];
            quaternionOfPose(state.statePose, qState);
            // The information weight is the inverse variance: a sigma of 0.1 gives about 100.
            const double sigma = double(config.gravityDirectionSigma);
            gravityPriorTerm(qRef, qE, qState, state.stateGravity, state.predictedGravity,
                             1.0 / (sigma * sigma), R.gravityPrior.H, R.gravityPrior.b);
        }
    }

    addSystem(R.total, R.frameTerm.H, R.frameTerm.b);
    addSystem(R.total, R.modelDepth.H, R.modelDepth.b);
    addSystem(R.total, R.modelPhotometric.H, R.modelPhotometric.b);
    addSystem(R.total, R.orientationPrior.H, R.orientationPrior.b);
    addSystem(R.total, R.gravityPrior.H, R.gravityPrior.b);

    const double d = determinant6(R.total.H);
    // A singular or NaN system gives no usable step; with computed at 0, refine ends the frame as
    // not tracked.
    if (std::isnan(d) || d < kMinDeterminant) {
        R.computed = R.solved = 0;
        R.increment = Pose3f::identity();
        return R;
    }
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> H(R.total.H);
    const Eigen::Map<const Eigen::Matrix<double, 6, 1>> b(R.total.b);
    const Eigen::Matrix<double, 6, 1> x = H.ldlt().solve(-b);
    float twist[6];
    double largest = DBL_MIN;
    for (int32_t i = 0; i < 6; ++i) {
        twist[i] = float(x(i));
        largest = std::max(largest, std::fabs(x(i)));
    }
    if (!std::isfinite(largest)) {
        R.increment = Pose3f::identity();
        return R;
    }
    R.increment = poseFromTwist(twist);
    // The size is the largest absolute component of the twist, rotation and translation alike;
    // refine compares it with both update thresholds.
    R.updateSize = largest;
    R.computed = R.solved = 1;
    return R;
}

// Writes E only when the frame was refined to the end, so the caller's pose survives a failure.
// iterationsRun is added to, not reset.
ModelStepResult ModelRefinement::refine(ModelRefinementState& state, ModelTrackingFrame& rf,
                                        ModelTrackingFrame* mf, const ModelTrackingFrame& live,
                                        const Pose3f& E0, Pose3f& E, int32_t* iterationsRun)
{
    ModelStepResult last;
    if (!state.config)
        return last;
    const ModelKeyframeTrackerConfig& config = *state.config;
    Pose3f estimate = E0;
    const std::vector<int32_t> iterations = config.iterationsPerLevel;
    bool converged = true;
    const int32_t levelCount = rf.levelCount;
    RefinementIteration it;
    // Level 0 is the finest. The default schedule of 3, 5, 10 allows 10 iterations on level 2,
    // then 5, then 3; a level beyond the schedule gets none.
    for (int32_t l = levelCount - 1; l >= 0; --l) {
        it.level = l;
        it.finestLevel = uint8_t(l == 0);
        it.coarsestLevel = uint8_t(l == levelCount - 1);
        double previousScore = -DBL_MAX;
        bool lastFlag = false;
        // Only the finest level may carry a footprint mask. It is drawn once, at the pose the
        // level starts from, and not redrawn as the estimate moves.
        it.mask = CameraImage();
        if (l == 0 && config.keyframeOptions.keepPixelListA && !rf.levels.empty() &&
            !live.levels.empty() && live.levels[0].intensity)
            rasterizeFootprint(it.mask, rf.levels[0].depth, *live.levels[0].intensity,
                               live.extrinsics * estimate);
        const int32_t count = l < int32_t(iterations.size()) ? iterations[size_t(l)] : 0;
        for (int32_t j = 0; j < count; ++j) {
            it.firstIteration = uint8_t(j == 0);
            it.lastIteration = uint8_t(lastFlag || j + 1 == count);
            it.estimate = estimate;
            ModelStepResult R = step(state, rf, mf, live, it);
            if (iterationsRun)
                ++*iterationsRun;
            if (!R.computed) {
                R.tracked = 0;
                R.converged = 0;
                return R;
            }
            // The inverse of E * I⁻¹ is I * E⁻¹, so this puts the increment on the left of the
            // live-to-reference pose.
            estimate = estimate * R.increment.inversed();
            // Keeps the verdict of the latest iteration only. With the default limits an update of
            // 0.00015 counts as converged but is still too large to end the level.
            converged = R.updateSize < double(config.convergedUpdate);
            last = std::move(R);
            if (lastFlag)
                break;
            const double score = last.frameTerm.score;
            // A falling score or a tiny update ends a coarse level, with the step just taken kept.
            // The finest level runs one more iteration if its count allows, flagged as the last,
            // because the model verdict and the weight update depend on that flag. The first
            // iteration cannot stop on its score, since the previous one starts at the lowest
            // value.
            if (score < previousScore || last.updateSize < double(config.minUpdate)) {
                if (l > 0)
                    break;
                lastFlag = true;
            }
            previousScore = score;
        }
    }
    // A reference without levels (or a schedule of no iterations) refines nothing: not tracked.
    if (!last.computed)
        return last;
    // Only a good match uses up the anchoring window, and a converged frame counts for
    // kConvergedCountdownStep. The countdown may drop below zero, which the tests for a positive
    // value treat as finished.
    if (!state.modelWeak && last.modelTermUsed)
        state.anchorCountdown -= converged ? kConvergedCountdownStep : 1;
    last.tracked = 1;
    last.converged = uint8_t(converged);
    E = estimate;
    return last;
}

} // namespace bv
