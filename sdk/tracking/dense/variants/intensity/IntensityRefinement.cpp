/*
 * Solves for the pose between the frame reference's camera and the live camera by repeated least
 * squares, from the coarsest pyramid level down to level 0. refine() drives the levels and folds
 * each solved step into its estimate; iterate() builds the terms, has weightTerms() balance them,
 * adds the priors and solves one 6×6 system. The state carries the anchoring window, the model's
 * weak flag and the smoothed frame weight from frame to frame, so a result depends on earlier
 * frames. Anchoring has to be updated before the weighting, which reads the countdown and weight
 * it may have changed.
 */
#include "tracking/dense/variants/intensity/IntensityRefinement.h"

#include "base/estimation/SharedDecompositions.h"
#include "tracking/dense/variants/intensity/TrackingKeyframe.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cfloat>

namespace bv {

namespace {

// Below a match cost of 1 the weight divisor falls linearly to this value, beyond it as 1/a².
constexpr double kMatchCostSlope = 0.75;
// Has to stay 1 − kMatchCostSlope, so that both branches of matchCostFactor() give 0.25 at a cost
// of 1; changing one constant alone makes the frame weight jump there.
constexpr double kMatchCostFar = 0.25;

// Scales both sides by the same factor: the step this term would choose on its own stays the same,
// and just its pull against the other terms changes. A factor of 0 removes the term.
void scaleTerm(double H[36], double b[6], double s)
{
    for (int32_t i = 0; i < 36; ++i)
        H[i] *= s;
    for (int32_t i = 0; i < 6; ++i)
        b[i] *= s;
}

bool hasDepthView(const TrackingKeyframe& keyframe)
{
    return keyframe.depthFrame.width > 0 && keyframe.depthFrame.height > 0;
}

// refine() leaves level 0 right after an iteration flagged last, so the anchoring and weight
// updates guarded by this run at most once per refinement.
bool isFinalIteration(const PhotometricLevelRequest& request)
{
    return request.lastIteration && request.finestLevel;
}

} // namespace

void IntensityRefinementState::reset(const LiveIntensityTrackerConfig* configuration)
{
    framePose = Pose3f::identity();
    modelPose = Pose3f::identity();
    frameTime = -1.0;
    config = configuration;
    orientationAvailable = 0;
    const float identity[4] = {0, 0, 0, 1};
    std::copy(identity, identity + 4, imuOrientation);
    stateAvailable = 0;
    statePose = Pose3f::identity();
    std::fill(stateGravity, stateGravity + 3, NAN);
    std::fill(predictedGravity, predictedGravity + 3, NAN);
    liveDepthUsable = 1;
    anchorCountdown = 0;
    modelTooClose = 0;
    anchorReset = 0;
    modelWeak = 0;
    f2fWeight = NAN;
    depthAligner.reset();
}

// A cost of 0.4 gives 1 − 0.75 · 0.4 = 0.7, and a cost of 2 gives 0.25 / 4 = 0.0625. weightTerms()
// divides by the result, so a cost of 2 raises the frame weight sixteenfold while a cost of 0
// leaves it alone.
double IntensityRefinement::matchCostFactor(float a)
{
    if (std::isnan(a))
        return 1.0;
    if (a < 1.0f)
        return 1.0 - kMatchCostSlope * double(a);
    return kMatchCostFar / (double(a) * double(a));
}

// Class 0 closes the window and class 1 opens a full one, both marking the model weak. Any other
// class opens the window only when it follows a weak match, so a run of good matches does not
// restart the countdown. Both weak cases clear f2fWeight, which makes weightTerms(), later in the
// same iteration, begin a new average.
void IntensityRefinement::updateAnchoring(IntensityRefinementState& state, int32_t matchClass)
{
    const LiveIntensityTrackerConfig& config = *state.config;
    switch (matchClass) {
    case 0:
        state.anchorReset = 0;
        state.modelWeak = 1;
        state.anchorCountdown = 0;
        state.f2fWeight = NAN;
        break;
    case 1:
        state.anchorReset = 0;
        state.anchorCountdown = config.anchorWindow;
        state.modelWeak = 1;
        state.f2fWeight = NAN;
        break;
    default:
        if (state.modelWeak) {
            state.anchorCountdown = config.anchorWindow;
            state.anchorReset = 0;
        }
        state.modelWeak = 0;
        break;
    }
}

DepthTermResult IntensityRefinement::depthTerm(IntensityRefinementState& state,
                                               const PhotometricLevelRequest& request,
                                               const TrackingKeyframe& liveKeyframe,
                                               const TrackingKeyframe& modelKeyframe)
{
    const LiveIntensityTrackerConfig& config = *state.config;
    // The depth limits are copied once, when the aligner is made; a later change of the
    // configuration reaches it after reset() has dropped the aligner.
    if (!state.depthAligner) {
        state.depthAligner = std::make_unique<DenseAligner>(std::vector<int32_t>());
        state.depthAligner->maxDepth = config.maxDepth;
        state.depthAligner->minDepth = config.minDepth;
    }
    DepthTermResult result;
    float H[36] = {}, g[6] = {};
    int32_t n = 0;
    const DenseTrackingFrame& live = liveKeyframe.depthFrame;
    const DenseTrackingFrame& model = modelKeyframe.depthFrame;
    // A level that either pyramid lacks leaves H at zero and the count at 0. iterate() then finds
    // a determinant of 0 and treats the term as not well conditioned, though it still counts as
    // computed.
    if (request.level >= 0 && request.level < live.levelCount && request.level < model.levelCount) {
        // B takes points from the frame reference's camera into the model view's camera. The
        // inverted estimate takes live points into the frame reference's camera, so the two
        // together bring live depth to the model view.
        const Pose3f B = state.modelPose.inversed() * state.framePose;
        n = state.depthAligner->accumulateNormalEquationsScalar(
            live, model, request.level, request.estimate.inversed(), B, H, g,
            config.depthTermInterpolate != 0, config.depthTermUndistort != 0, config.depthTermRobustKind, NAN);
    }
    for (int32_t i = 0; i < 36; ++i)
        result.H[i] = double(H[i]);
    for (int32_t i = 0; i < 6; ++i)
        result.b[i] = double(g[i]);
    result.accepted = n;
    result.qualityClass = depthTermClass(n, config.minDepthCount, config.goodDepthCount, config.borderFraction);
    result.computed = 1;
    return result;
}

void IntensityRefinement::weightTerms(IntensityRefinementState& state, PhotometricTermResult& frame,
                                      const DepthTermResult& depth, PhotometricTermResult& model,
                                      float matchCost, const PhotometricLevelRequest& request)
{
    const LiveIntensityTrackerConfig& config = *state.config;
    if (depth.wellConditioned && model.computed) {
        if (model.wellConditioned) {
            double w = 1.0;
            if (state.anchorCountdown > 0) {
                if (depth.qualityClass < 2) {
                    w = kModelTermFloor;
                } else {
                    // Fades the model term in as the window runs out: with an anchorWindow of 10,
                    // a countdown of 10 gives 0.001, 5 gives 0.5005 and 1 gives about 0.9.
                    const double d = std::max(0.0, double(state.anchorCountdown) / double(config.anchorWindow));
                    w = (1.0 - d) + kModelTermFloor * d;
                }
            }
            // Brings the model matrix to the scale of the depth matrix, so that w compares like
            // with like: eigenvalues of 200 and 50 multiply the model term by 4.
            const double s = config.noEigenNormalisation ? 1.0 : depth.largestEigenvalue / model.largestEigenvalue;
            scaleTerm(model.H, model.b, w * s);
        } else {
            scaleTerm(model.H, model.b, 0.0);
        }
    }
    // Normalised by the depth term's largest eigenvalue only when that is known: an
    // ill-conditioned depth term must not turn the frame term (and the whole system) NaN.
    const bool depthScaled = !config.noEigenNormalisation && depth.computed && depth.wellConditioned &&
                             !std::isnan(depth.largestEigenvalue);
    const double b = depthScaled ? depth.largestEigenvalue / frame.largestEigenvalue : 1.0;

    // The weight is chosen on the last iteration but applied below on the others too, so the
    // coarser levels and earlier iterations run with the value left by a previous frame.
    if (isFinalIteration(request)) {
        double c = 1.0;
        const bool anchored = state.anchorCountdown > 0;
        if (depth.wellConditioned) {
            const bool good = depth.qualityClass == 2;
            c = anchored ? (good ? config.f2fWeightDepthGoodAnchored : config.f2fWeightDepthWeakAnchored)
                         : (good ? config.f2fWeightDepthGood : config.f2fWeightDepthWeak);
        } else {
            if (model.wellConditioned) {
                const bool good = model.coverageClass == 2;
                c = anchored ? (good ? config.f2fWeightModelGoodAnchored : config.f2fWeightModelWeakAnchored)
                             : (good ? config.f2fWeightModelGood : config.f2fWeightModelWeak);
            }
            // Without a usable depth term the match cost counts as well: a higher cost has a
            // smaller factor, and dividing by it shifts weight towards the frame term.
            c /= matchCostFactor(matchCost);
        }
        // A tenth of the new choice enters per update: an old weight of 1.0 and c = 2.0 give 1.1.
        // After NaN, c is taken whole.
        state.f2fWeight = std::isnan(state.f2fWeight)
                              ? float(c)
                              : float(kWeightSmoothing * double(state.f2fWeight) + (1.0 - kWeightSmoothing) * c);
    }
    if (depth.wellConditioned || model.wellConditioned) {
        // Before the first weight of a run (NaN) the frame term keeps its own scale.
        const double weight = std::isnan(state.f2fWeight) ? 1.0 : double(state.f2fWeight);
        scaleTerm(frame.H, frame.b, weight * b);
    }
}

// The order of the terms matters: the depth term's class may open the anchoring window, and the
// window helps decide whether the model term is computed. When the summed matrix is close to
// singular, the terms are still returned for the caller, with updateNorm 0.
IntensityIterationResult IntensityRefinement::iterate(IntensityRefinementState& state,
                                                      const PhotometricLevelRequest& request,
                                                      TrackingKeyframe& frameKeyframe,
                                                      TrackingKeyframe& modelKeyframe,
                                                      const TrackingKeyframe& liveKeyframe)
{
    const LiveIntensityTrackerConfig& config = *state.config;
    IntensityIterationResult result;
    result.frameTerm = DepthRefinement::photometricTerm(frameKeyframe, liveKeyframe, request, false,
                                                        config.intensityMargin);

    const DenseTrackingFrame& modelFrame = modelKeyframe.depthFrame;
    state.modelTooClose = uint8_t(hasDepthView(modelKeyframe) && modelFrame.meanDepth > 0.0f &&
                                  modelFrame.meanDepth < config.minModelDepth);
    // Treated like a match of class 0, except that f2fWeight keeps its running average.
    if (state.modelTooClose) {
        state.anchorReset = 0;
        state.modelWeak = 1;
        state.anchorCountdown = 0;
    }
    if (hasDepthView(modelKeyframe) && !state.modelTooClose && state.liveDepthUsable) {
        result.depthTerm = depthTerm(state, request, liveKeyframe, modelKeyframe);
        const double d = determinant6(result.depthTerm.H);
        result.depthTerm.wellConditioned = uint8_t(!std::isnan(d) && d > kMinDeterminant);
        if (result.depthTerm.wellConditioned)
            result.depthTerm.largestEigenvalue = largestEigenvalue6(result.depthTerm.H);
        if (isFinalIteration(request))
            updateAnchoring(state, result.depthTerm.qualityClass);
    }

    // With usable live depth, the model's intensity takes part only inside the anchoring window.
    // Without it this term is the sole link to the model view, so the countdown is not asked.
    const bool modelCandidate =
        config.useModelPhotometric && modelKeyframe.hasIntensity() &&
        (!state.liveDepthUsable || (state.anchorCountdown > 0 && result.depthTerm.computed));
    if (modelCandidate) {
        result.modelTerm = DepthRefinement::photometricTerm(modelKeyframe, liveKeyframe, request, true,
                                                            config.intensityMargin);
        if (!result.depthTerm.computed && isFinalIteration(request))
            updateAnchoring(state, result.modelTerm.coverageClass);
    }
    weightTerms(state, result.frameTerm, result.depthTerm, result.modelTerm, modelKeyframe.matchCost, request);

    double H[36] = {}, g[6] = {};
    auto add = [&](const double* termH, const double* termB) {
        addNormalMatrix(H, termH);
        for (int32_t i = 0; i < 6; ++i)
            g[i] += termB[i];
    };
    add(result.frameTerm.H, result.frameTerm.b);
    if (result.depthTerm.computed)
        add(result.depthTerm.H, result.depthTerm.b);
    if (result.modelTerm.computed)
        add(result.modelTerm.H, result.modelTerm.b);
    float qRef[4], qT[4];
    quaternionOfPose(state.framePose, qRef);
    quaternionOfPose(request.estimate, qT);
    if (config.useOrientationPrior && state.orientationAvailable) {
        double priorH[36] = {}, priorB[6] = {};
        orientationPriorTerm(qRef, qT, state.imuOrientation, priorH, priorB);
        add(priorH, priorB);
    }
    if (config.useGravityDirectionPrior && state.stateAvailable) {
        double priorH[36] = {}, priorB[6] = {};
        float qState[4];
        quaternionOfPose(state.statePose, qState);
        const double w = 1.0 / (double(config.gravityDirectionSigma) * double(config.gravityDirectionSigma));
        gravityPriorTerm(qRef, qT, qState, state.stateGravity, state.predictedGravity, w, priorH, priorB);
        add(priorH, priorB);
    }

    // NaN needs its own test, because it compares false with the threshold and would go on to the
    // solver. partialPivLu() expects an invertible matrix and does not report a singular one.
    const double det = determinant6(H);
    if (std::isnan(det) || det < kMinDeterminant)
        return result; // success 0, identity increment
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> Hm(H);
    const Eigen::Map<const Eigen::Matrix<double, 6, 1>> gm(g);
    const Eigen::Matrix<double, 6, 1> x = Hm.partialPivLu().solve(-gm);
    float twist[6];
    // updateNorm is the largest absolute component, not a Euclidean length: (0.001, −0.02, 0, 0,
    // 0, 0) gives 0.02. Starting from DBL_MIN keeps it above 0 after a solved iteration.
    double largest = DBL_MIN;
    for (int32_t i = 0; i < 6; ++i) {
        twist[i] = float(x(i));
        largest = std::max(largest, std::fabs(x(i)));
    }
    result.increment = poseFromTwist(twist);
    result.updateNorm = largest;
    result.success = 1;
    return result;
}

// The estimate takes points from the frame reference's camera into the live camera. Without a
// configuration the result is success 0 and the identity.
IntensityRefinementResult IntensityRefinement::refine(IntensityRefinementState& state,
                                                      TrackingKeyframe& frameKeyframe,
                                                      TrackingKeyframe& modelKeyframe,
                                                      const TrackingKeyframe& liveKeyframe, const Pose3f& T0)
{
    IntensityRefinementResult out;
    if (!state.config)
        return out;
    const LiveIntensityTrackerConfig& config = *state.config;
    const std::vector<int32_t> schedule = config.iterationsPerLevel;
    Pose3f e = T0;
    const int32_t N = frameKeyframe.levelCount;
    IntensityIterationResult last;
    bool converged = false;
    PhotometricLevelRequest request;
    // The level number also indexes the schedule: {10, 5, 4} allows ten iterations on level 0 and
    // four on level 2. Levels past its end are passed over.
    for (int32_t i = N - 1; i >= 0; --i) {
        request.level = i;
        request.finestLevel = uint8_t(i == 0);
        request.coarsestLevel = uint8_t(i == N - 1);
        request.mask = CameraImage();
        double previousScore = -DBL_MAX;
        bool lastIteration = false;
        if (i == 0 && config.keyframeOptions.keepPixelListA && state.liveDepthUsable &&
            !liveKeyframe.levels.empty() && liveKeyframe.levels[0].intensity && !frameKeyframe.levels.empty())
            rasterizeFootprint(request.mask, frameKeyframe.levels[0].depth, *liveKeyframe.levels[0].intensity,
                                    liveKeyframe.extrinsics * e);
        const int32_t count = i < int32_t(schedule.size()) ? schedule[size_t(i)] : 0;
        for (int32_t k = 0; k < count; ++k) {
            request.firstIteration = uint8_t(k == 0);
            request.lastIteration = uint8_t(lastIteration || k == count - 1);
            request.estimate = e;
            IntensityIterationResult r = iterate(state, request, frameKeyframe, modelKeyframe, liveKeyframe);
            if (!r.success) {
                out.updateNorm = r.updateNorm;
                out.frameTerm = std::move(r.frameTerm);
                out.depthTerm = r.depthTerm;
                out.modelTerm = std::move(r.modelTerm);
                out.T = e;
                return out;
            }
            e = e * r.increment.inversed();
            const bool small = r.updateNorm < config.minUpdate;
            converged = r.updateNorm < config.convergedUpdate;
            const bool wasLast = request.lastIteration != 0;
            last = std::move(r);
            if (wasLast)
                break;
            // A higher score is the better one, and a step that lowers it is still kept. Coarser
            // levels stop at once on a worse score or a small step; level 0 runs one more
            // iteration flagged last, because the anchoring and weight updates depend on that
            // flag.
            const bool worse = previousScore > last.frameTerm.score;
            previousScore = last.frameTerm.score;
            if (worse || small) {
                if (i > 0)
                    break;
                lastIteration = true;
            }
        }
    }
    out.success = 1;
    out.converged = uint8_t(converged);
    // The window is used up only by successful refinements without usable live depth whose model
    // is not weak: from 30, a converged one leaves 26 and another leaves 29. The count may fall
    // below 0, which predictedPose() tells apart from 0.
    if (!state.modelWeak && !state.liveDepthUsable)
        state.anchorCountdown -= converged ? kConvergedCountdownStep : 1;
    out.updateNorm = last.updateNorm;
    out.frameTerm = std::move(last.frameTerm);
    out.depthTerm = last.depthTerm;
    out.modelTerm = std::move(last.modelTerm);
    out.T = e;
    return out;
}

} // namespace bv
