#include "tracking/dense/refinement/DepthRefinement.h"

#include "base/estimation/SharedDecompositions.h"
#include "base/geometry/Rotations.h"
#include "base/visual/VisualLogger.h"

#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>

namespace {

constexpr double kOrientationPriorWeight = 1e4;
constexpr float kPriorStep = 0.01f;
constexpr double kRadiansToDegrees = 180.0 / M_PI;
constexpr float kExposureTolerance = 0.01f;
constexpr int32_t kWeightVerbosity = 1;
constexpr uint8_t kFootprint = 255;

using Quaternion = std::array<float, 4>; // x, y, z, w

Quaternion product(const Quaternion& a, const Quaternion& b)
{
    return {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
            a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
            a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
            a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
}

Quaternion inverse(const Quaternion& q)
{
    const float n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (n == 0.0f)
        return {0, 0, 0, 0};
    return {-q[0] / n, -q[1] / n, -q[2] / n, q[3] / n};
}

Quaternion load(const float q[4])
{
    return {q[0], q[1], q[2], q[3]};
}

// The unit quaternion of the rotation of the twist with step on rotation component k.
Quaternion perturbation(int32_t k)
{
    float twist[6] = {0, 0, 0, 0, 0, 0};
    twist[k] = kPriorStep;
    float q[4];
    quaternionOfPose(poseFromTwist(twist), q);
    return load(q);
}

// Fills H = w J Jᵀ and b = −w e0 J for J = (J0, J1, J2, 0, 0, 0) of an angle error function.
template <typename Error>
void priorTerm(const Quaternion& qRef, const Quaternion& qT, double w, const Error& error,
               double H[36], double b[6])
{
    const double e0 = error(product(qRef, inverse(qT)));
    double J[6] = {0, 0, 0, 0, 0, 0};
    for (int32_t k = 0; k < 3; ++k) {
        const Quaternion qk = product(qRef, inverse(product(qT, inverse(perturbation(k)))));
        J[k] = (e0 - error(qk)) / double(kPriorStep);
    }
    for (int32_t r = 0; r < 6; ++r) {
        b[r] = -w * e0 * J[r];
        for (int32_t c = 0; c < 6; ++c)
            H[r * 6 + c] = w * J[r] * J[c];
    }
}

bool isNearIdentity(const Pose3f& pose, float tolerance)
{
    Pose3f nearest = pose;
    nearest.orthonormalize();
    for (int32_t i = 0; i < 3; ++i)
        if (!(std::fabs(nearest.r(i, i) - 1.0f) <= tolerance))
            return false;
    for (int32_t i = 9; i < 12; ++i)
        if (!(std::fabs(pose.m[i]) <= tolerance))
            return false;
    return true;
}

void scaleTerm(double H[36], double b[6], double s)
{
    for (int32_t i = 0; i < 36; ++i)
        H[i] *= s;
    for (int32_t i = 0; i < 6; ++i)
        b[i] *= s;
}

} // namespace

void rasterizeFootprint(CameraImage& mask, const DepthImage& depth, const CameraImage& liveImage,
                        const Pose3f& pose)
{
    mask.allocate8bit(liveImage.width, liveImage.height);
    std::fill(mask.pixels.data(), mask.pixels.data() + size_t(mask.stride) * size_t(mask.height),
              uint8_t(0));
    const KV::Intrinsics& di = depth.metadata.intrinsics;
    const KV::Intrinsics& li = liveImage.metadata.intrinsics;
    for (int32_t r = 0; r < depth.height; ++r)
        for (int32_t c = 0; c < depth.width; ++c) {
            const float d = depth.row(r)[c];
            if (!(d == d && d > PhotometricKeyframe::kValidDepth))
                continue;
            const float z = d * 0.001f;
            const BVVector3<float> p = pose * BVVector3<float>{(float(c) + 0.5f - di.cx) / di.fx * z,
                                                               (float(r) + 0.5f - di.cy) / di.fy * z, z};
            if (!(p.z > 0))
                continue;
            const float u = li.fx * p.x / p.z + li.cx, v = li.fy * p.y / p.z + li.cy;
            if (u >= 0 && v >= 0 && u < float(mask.width) && v < float(mask.height))
                mask.pixels.data()[int32_t(v) * mask.stride + int32_t(u)] = kFootprint;
        }
}

int32_t depthTermClass(int32_t n, int32_t minCount, int32_t goodCount, float borderFraction)
{
    const float e = 1.0f - 2.0f * borderFraction;
    const float e2 = e * e;
    if (n < minCount || e2 * float(minCount) > float(n))
        return 0;
    if (n < goodCount || float(n) < e2 * float(goodCount))
        return 1;
    return 2;
}

void quaternionOfPose(const Pose3f& pose, float q[4])
{
    Pose3f nearest = pose;
    nearest.orthonormalize();
    const BVVector4<float> v = quaternionFromRotationMatrix3f(nearest.rotation());
    q[0] = v.x;
    q[1] = v.y;
    q[2] = v.z;
    q[3] = v.w;
}

void orientationPriorTerm(const float qRef[4], const float qT[4], const float qImu[4],
                          double H[36], double b[6])
{
    const Quaternion imu = load(qImu);
    auto error = [&](const Quaternion& q) {
        const float c = std::fabs(q[0] * imu[0] + q[1] * imu[1] + q[2] * imu[2] + q[3] * imu[3]);
        return c >= 1.0f ? 0.0 : 2.0 * std::acos(double(c)) * kRadiansToDegrees;
    };
    priorTerm(load(qRef), load(qT), kOrientationPriorWeight, error, H, b);
}

void gravityPriorTerm(const float qRef[4], const float qT[4], const float qState[4],
                      const float gState[3], const float gPredicted[3], double w, double H[36],
                      double b[6])
{
    const Quaternion state = load(qState);
    auto error = [&](const Quaternion& q) {
        const Quaternion relative = product(inverse(q), state);
        const BVVector4<float> qr{relative[0], relative[1], relative[2], relative[3]};
        const BVMatrix3<float> R = rotationMatrixFromQuaternion3f(qr);
        float c = 0;
        for (int32_t i = 0; i < 3; ++i)
            c += (R(i, 0) * gState[0] + R(i, 1) * gState[1] + R(i, 2) * gState[2]) * gPredicted[i];
        if (c >= 1.0f)
            return 0.0;
        return std::acos(double(c)) * kRadiansToDegrees; // NaN stays NaN
    };
    priorTerm(load(qRef), load(qT), w, error, H, b);
}

bool exposureChanged(const CameraImage& reference, const CameraImage& live)
{
    const float gainA = reference.metadata.gain(), gainB = live.metadata.gain();
    const double exposureA = reference.metadata.exposureDuration;
    const double exposureB = live.metadata.exposureDuration;
    const float g = gainA / gainB;
    const float x = float(exposureA) / float(exposureB);
    if (std::isnan(g) || std::isnan(x))
        return false;
    const bool gainsChanged = !std::isnan(gainA) && !std::isnan(gainB) &&
                              (g < 1.0f - kExposureTolerance || g > 1.0f + kExposureTolerance);
    const bool exposuresChanged = !std::isnan(exposureA) && !std::isnan(exposureB) &&
                                  (x < 1.0f - kExposureTolerance || x > 1.0f + kExposureTolerance);
    return gainsChanged || exposuresChanged;
}

PhotometricTermResult DepthRefinement::photometricTerm(PhotometricKeyframe& reference,
                                                       const PhotometricKeyframe& live,
                                                       const PhotometricLevelRequest& request,
                                                       bool centreResiduals, float intensityMargin)
{
    PhotometricTermResult result;
    PhotometricOptions options;
    options.centreResiduals = centreResiduals;
    options.intensityMargin = intensityMargin;
    options.keepResiduals = false;
    photometricLevelStep(kCoverageLow, kCoverageHigh, request, reference, live, request.estimate,
                         result, options, nullptr, nullptr);
    return result;
}

DepthTermResult DepthRefinement::depthTerm(const DenseTrackingFrame& modelDepth,
                                           const DenseTrackingFrame& liveDepth,
                                           const PhotometricLevelRequest& request, const Pose3f& B,
                                           std::unique_ptr<DenseAligner>& aligner,
                                           const DepthRefinementConfig& config)
{
    DepthTermResult result;
    result.computed = 1;
    if (!aligner) {
        aligner = std::make_unique<DenseAligner>(std::vector<int32_t>());
        aligner->maxDepth = config.maxDepth;
        aligner->minDepth = config.minDepth;
    }
    const Pose3f Tk = request.estimate.inversed();
    float H[36] = {}, g[6] = {};
    int32_t n = 0;
    if (request.level >= 0 && request.level < liveDepth.levelCount &&
        request.level < modelDepth.levelCount) {
        if (isNearIdentity(B, kIdentityTolerance))
            n = aligner->accumulateNormalEquationsDirect(liveDepth, modelDepth, request.level, Tk, H, g,
                                                         config.useDistortion != 0,
                                                         config.depthNoiseScale);
        else
            n = aligner->accumulateNormalEquations(liveDepth, modelDepth, request.level, Tk, B, H, g,
                                                   config.useDistortion != 0, config.depthNoiseScale);
    }
    result.qualityClass =
        depthTermClass(n, config.minDepthCount, config.goodDepthCount, config.outlierFraction);
    for (int32_t i = 0; i < 36; ++i)
        result.H[i] = double(H[i]);
    for (int32_t i = 0; i < 6; ++i)
        result.b[i] = double(g[i]);
    result.accepted = n;
    const double d = determinant6(result.H);
    result.wellConditioned = uint8_t(!std::isnan(d) && d > kMinDeterminant);
    if (result.wellConditioned)
        result.largestEigenvalue = largestEigenvalue6(result.H);
    return result;
}

void DepthRefinement::weightTerms(DepthRefinementState& state, const RefinementInputs& inputs,
                                  PhotometricTermResult& frame, const DepthTermResult& depth,
                                  PhotometricTermResult& model,
                                  const PhotometricLevelRequest& request)
{
    const DepthRefinementConfig& config = *state.config;
    if (depth.wellConditioned && model.computed) {
        if (!model.wellConditioned) {
            scaleTerm(model.H, model.b, 0.0);
        } else {
            float w1 = 1.0f;
            if (state.anchorCountdown > 0) {
                if (depth.qualityClass < 2) {
                    w1 = kModelTermFloor;
                } else {
                    const float r = std::max(0.0f, float(state.anchorCountdown) / float(config.anchorFrames));
                    w1 = (1.0f - r) + kModelTermFloor * r;
                }
            }
            const double s = config.fixedTermScale ? 1.0 : depth.largestEigenvalue / model.largestEigenvalue;
            scaleTerm(model.H, model.b, s * double(w1));
        }
    }
    const double f = config.fixedTermScale || !depth.computed
                         ? 1.0
                         : depth.largestEigenvalue / frame.largestEigenvalue;
    if (request.lastIteration && request.finestLevel) {
        float c = 1.0f;
        if (depth.wellConditioned) {
            if (state.anchorCountdown <= 0) {
                if (depth.qualityClass == 1)
                    c = config.frameWeightPoor;
                else if (depth.qualityClass == 2)
                    c = config.frameWeightGood;
                if (config.speedScaledWeight) {
                    const float* w = inputs.angularVelocity;
                    const float speed = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
                    const float scaled = kSpeedWeightFactor * c * speed;
                    if (!std::isnan(scaled))
                        c = std::max(c, scaled);
                }
            } else {
                if (depth.qualityClass == 1)
                    c = config.frameWeightPoorAnchoring;
                else if (depth.qualityClass == 2)
                    c = config.frameWeightGoodAnchoring;
            }
        }
        state.frameWeight = std::isnan(state.frameWeight)
                                ? c
                                : float(kWeightSmoothing * state.frameWeight + (1 - kWeightSmoothing) * c);
        bv::VisualLogger& logger = bv::VisualLogger::instance();
        if (logger.verbosity() > kWeightVerbosity) {
            char text[64];
            std::snprintf(text, sizeof(text), " F2FWeight=%.4f", double(state.frameWeight));
            logger.logValue(text, "TrackerWeights", "Tracker");
        }
    }
    // Before the first weight of a run (NaN) the frame term keeps weight 1 rather than turning
    // the whole system NaN.
    const double weight = std::isnan(state.frameWeight) ? 1.0 : double(state.frameWeight);
    if (depth.wellConditioned && depth.qualityClass > 0)
        scaleTerm(frame.H, frame.b, weight * f);
}

RefinementIterationResult DepthRefinement::iterate(DepthRefinementState& state,
                                                   const RefinementInputs& inputs,
                                                   const PhotometricLevelRequest& request)
{
    RefinementIterationResult result;
    if (!state.config || !inputs.frameReference || !inputs.live)
        return result; // nothing to refine against: invalid
    const DepthRefinementConfig& config = *state.config;
    PhotometricKeyframe& frameReference = *inputs.frameReference;
    const PhotometricKeyframe& live = *inputs.live;
    const CameraImage* liveImage = live.levels.empty() ? nullptr : live.levels[0].intensity.get();
    const CameraImage* frameImage =
        frameReference.levels.empty() ? nullptr : frameReference.levels[0].intensity.get();
    state.exposureChanged = uint8_t(frameImage && liveImage && exposureChanged(*frameImage, *liveImage));
    if (state.exposureChanged && request.firstIteration && request.coarsestLevel && inputs.modelDepth) {
        state.anchorCountdown = kExposureAnchorFrames;
        state.frameWeight = config.exposureChangeWeight;
    }
    result.frameTerm = photometricTerm(frameReference, live, request, state.exposureChanged != 0,
                                       config.intensityMargin);

    state.modelTooNear = uint8_t(inputs.modelDepth && inputs.modelDepth->meanDepth > 0 &&
                                 inputs.modelDepth->meanDepth < config.modelNearLimit);
    if (state.modelTooNear) {
        state.modelPoor = 1;
        state.anchorCountdown = 0;
        state.anchorReset = 0;
    }
    if (inputs.liveDepth && inputs.modelDepth && !state.modelTooNear) {
        const Pose3f B = state.referencePoseB.inversed() * state.referencePoseA;
        result.depthTerm = depthTerm(*inputs.modelDepth, *inputs.liveDepth, request, B,
                                     state.aligner, config);
        if (request.lastIteration && request.finestLevel && result.depthTerm.computed) {
            switch (result.depthTerm.qualityClass) {
            case 0:
                state.anchorReset = 0;
                state.anchorCountdown = 0;
                state.frameWeight = NAN;
                state.modelPoor = 1;
                break;
            case 1:
                state.anchorReset = 0;
                state.anchorCountdown = config.anchorFrames;
                state.frameWeight = NAN;
                state.modelPoor = 1;
                break;
            default:
                if (state.modelPoor) {
                    state.anchorCountdown = config.anchorFrames;
                    state.anchorReset = 0;
                }
                state.modelPoor = 0;
                break;
            }
        }
    }
    if (inputs.modelKeyframe && state.closeStoredKeyframe.load() && state.anchorCountdown > 0 &&
        result.depthTerm.wellConditioned && result.depthTerm.qualityClass >= 1) {
        const CameraImage* modelImage =
            inputs.modelKeyframe->levels.empty() ? nullptr : inputs.modelKeyframe->levels[0].intensity.get();
        if (modelImage && liveImage && !exposureChanged(*modelImage, *liveImage))
            result.modelTerm = photometricTerm(*inputs.modelKeyframe, live, request, false,
                                               config.intensityMargin);
    }
    weightTerms(state, inputs, result.frameTerm, result.depthTerm, result.modelTerm, request);

    float qRef[4], qT[4];
    quaternionOfPose(state.referencePoseA, qRef);
    quaternionOfPose(request.estimate, qT);
    if (config.useOrientationPrior)
        orientationPriorTerm(qRef, qT, state.imuOrientation, result.orientationH, result.orientationB);
    if (config.useGravityDirectionPrior) {
        float qState[4];
        quaternionOfPose(state.statePose, qState);
        const double w = 1.0 / (double(config.gravityDirectionSigma) * config.gravityDirectionSigma);
        gravityPriorTerm(qRef, qT, qState, state.stateGravity, state.predictedGravity, w,
                         result.gravityH, result.gravityB);
    }

    // A term that is not well conditioned is left out: its scale would be NaN, and the others
    // may fix the pose alone.
    std::fill(result.H, result.H + 36, 0.0);
    std::fill(result.b, result.b + 6, 0.0);
    auto add = [&](const double* H, const double* b) {
        addNormalMatrix(result.H, H);
        for (int32_t i = 0; i < 6; ++i)
            result.b[i] += b[i];
    };
    if (result.frameTerm.wellConditioned)
        add(result.frameTerm.H, result.frameTerm.b);
    if (result.depthTerm.wellConditioned)
        add(result.depthTerm.H, result.depthTerm.b);
    if (result.modelTerm.wellConditioned)
        add(result.modelTerm.H, result.modelTerm.b);
    add(result.orientationH, result.orientationB);
    add(result.gravityH, result.gravityB);

    const double d = determinant6(result.H);
    if (std::isnan(d) || d < kMinDeterminant) {
        result.valid = result.solved = 0;
        result.increment = Pose3f::identity();
        return result;
    }
    const Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>> H(result.H);
    const Eigen::Map<const Eigen::Matrix<double, 6, 1>> b(result.b);
    const Eigen::Matrix<double, 6, 1> x = H.partialPivLu().solve(-b);
    float twist[6];
    double largest = DBL_MIN;
    for (int32_t i = 0; i < 6; ++i) {
        twist[i] = float(x(i));
        largest = std::max(largest, std::fabs(x(i)));
    }
    result.increment = poseFromTwist(twist);
    result.updateSize = largest;
    result.anyModelInfo = uint8_t(result.depthTerm.wellConditioned || result.modelTerm.wellConditioned);
    result.valid = result.solved = 1;
    return result;
}

RefinementIterationResult DepthRefinement::refine(DepthRefinementState& state,
                                                  const RefinementInputs& inputs,
                                                  const Pose3f& initialT, Pose3f& outT)
{
    if (!state.config || !inputs.frameReference || !inputs.live)
        return RefinementIterationResult();
    const DepthRefinementConfig& config = *state.config;
    Pose3f T = initialT;
    RefinementIterationResult last;
    bool converged = false;
    const int32_t L = inputs.frameReference->levelCount;
    PhotometricLevelRequest request;
    for (int32_t l = L - 1; l >= 0; --l) {
        request.level = l;
        request.finestLevel = uint8_t(l == 0);
        request.coarsestLevel = uint8_t(l == L - 1);
        double best = -DBL_MAX;
        bool stop = false;
        request.mask = CameraImage();
        const PhotometricKeyframe& live = *inputs.live;
        if (l == 0 && config.keyframeOptions.keepPixelListA && !live.levels.empty() &&
            live.levels[0].intensity && !inputs.frameReference->levels.empty())
            rasterizeFootprint(request.mask, inputs.frameReference->levels[0].depth,
                               *live.levels[0].intensity, live.extrinsics * T);
        const int32_t count = l < int32_t(config.iterationsPerLevel.size())
                                  ? config.iterationsPerLevel[size_t(l)]
                                  : 0;
        for (int32_t k = 0; k < count; ++k) {
            request.firstIteration = uint8_t(k == 0);
            request.lastIteration = uint8_t(stop || k + 1 == count);
            request.estimate = T;
            if (state.trace)
                state.trace->push_back({l, request.firstIteration, request.lastIteration});
            RefinementIterationResult r = iterate(state, inputs, request);
            if (!r.valid) {
                r.converged = 0;
                return r;
            }
            T = T * r.increment.inversed();
            converged = r.updateSize < config.convergedUpdate;
            last = std::move(r);
            if (stop)
                break;
            const double previous = best;
            best = last.frameTerm.score;
            if (best < previous || last.updateSize < config.minUpdate) {
                if (l > 0)
                    break;
                stop = true;
            }
        }
    }
    last.converged = uint8_t(converged);
    if (last.valid) {
        outT = T;
        if (!state.modelPoor && last.anyModelInfo)
            state.anchorCountdown -= converged ? kConvergedCountdownStep : 1;
    }
    return last;
}
