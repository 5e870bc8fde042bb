#include "slam/tracker/SparseTrackerBuilder.h"

#include "slam/backend/KeyframeCandidates.h"
#include "slam/tracker/SparseConfigOptions.h"
#include "slam/world/PosePrediction.h"

#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionReaders.h"
#include "tracking/dense/config/TrackerOptionWords.h"
#include "tracking/dense/policies/PolicySelection.h"

#include "base/Paths.h"
#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace bv {

using kvjson::Json;
namespace key = trackeropt;
namespace words = trackerwords;

namespace {

// Degrees to radians for the gyroscope bias prior.
constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr std::size_t kGridSizeElements = 2;
constexpr std::size_t kTripleElements = 3;
// Values of the recovery and motion-prior words (TrackerOptionWords.h).
constexpr int32_t kRecoveryRestart = 1;
constexpr int32_t kMotionPriorConstantVelocity = 1;
constexpr int32_t kMotionPriorImu = 2;
// Frames after a relocalisation that the local map's hold alone does not make keyframes.
constexpr int32_t kLocalMapHoldFramesAfterRelocalisation = 1;
constexpr int32_t kMotionPriorImuAndVelocity = 3;

template <std::size_t N>
WordValueMap mapOf(const words::WordValue (&table)[N])
{
    std::vector<std::pair<std::string, int32_t>> pairs;
    pairs.reserve(N);
    for (const words::WordValue& entry : table)
        pairs.emplace_back(entry.word, entry.value);
    return buildWordValueMap(pairs);
}

// The accepted-word tables of the sparse rows, built on first use and shared read-only.
struct SparseWordTables {
    WordValueMap windowMatchMode = mapOf(words::kSparseWindowMatchModeWords);
    WordValueMap descriptor = mapOf(words::kSparseDescriptorWords);
    WordValueMap cameraModel = mapOf(words::kSparseCameraModelWords);
    WordValueMap matcher = mapOf(words::kSparseMatcherWords);
    WordValueMap biasMode = mapOf(words::kSparseBiasModeWords);
    WordValueMap optimiser = mapOf(words::kSparseOptimiserWords);
    WordValueMap initialiser = mapOf(words::kSparseInitialiserWords);
    WordValueMap featureMode = mapOf(words::kSparseFeatureModeWords);
    WordValueMap inertialInit = mapOf(words::kSparseInertialInitWords);
    WordValueMap recoveryMode = mapOf(words::kSparseRecoveryModeWords);
    WordValueMap inertialMode = mapOf(words::kSparseInertialModeWords);
    WordValueMap statusMode = mapOf(words::kSparseStatusModeWords);
    WordValueMap initialiserDepth = mapOf(words::kSparseInitialiserDepthWords);
    WordValueMap imuModel = mapOf(words::kSparseImuModelWords);
    WordValueMap loopDetector = mapOf(words::kSparseLoopDetectorWords);
    WordValueMap motionPrior = mapOf(words::kSparseMotionPriorWords);
    WordCallbackMap keyframePolicy = keyframePolicies();

    static WordCallbackMap keyframePolicies()
    {
        std::vector<std::pair<std::string, KeyframePolicy>> pairs;
        for (const words::WordValue& entry : words::kSparseKeyframePolicyWords)
            pairs.emplace_back(entry.word,
                               keyframePolicyByName(entry.word, key::kSparseKeyframePolicy));
        return buildWordCallbackMap(pairs);
    }

    static const SparseWordTables& instance()
    {
        static const SparseWordTables tables;
        return tables;
    }
};

// A number, or a "nan" text in any capitalisation, as one element of an array row.
double arrayNumber(const Json& element, const std::string& optionKey)
{
    if (element.isNumber())
        return element.numberValue();
    if (element.isString())
        return static_cast<double>(jsonToFloat(element, optionKey));
    throwOptionInvalidValue(optionKey, element.dump());
}

// The array member under the key, which must hold at least `count` elements.
const Json::array& arrayOfAtLeast(const Json& object, const std::string& optionKey,
                                  std::size_t count)
{
    const Json& value = requireMember(object, optionKey);
    if (!value.isArray() || value.arrayItems().size() < count)
        throwOptionInvalidValue(optionKey, value.dump());
    return value.arrayItems();
}

std::array<double, 3> tripleOf(const Json& object, const std::string& optionKey)
{
    const Json::array& items = arrayOfAtLeast(object, optionKey, kTripleElements);
    return {arrayNumber(items[0], optionKey), arrayNumber(items[1], optionKey),
            arrayNumber(items[2], optionKey)};
}

// The reader of one tracker configuration.
class SparseRows
{
public:
    explicit SparseRows(const Json& options) : m_options(options) {}

    bool flag(const char* optionKey) const { return requireBoolOption(m_options, optionKey); }
    int32_t integer(const char* optionKey) const { return requireIntOption(m_options, optionKey); }
    float single(const char* optionKey) const { return requireFloatOption(m_options, optionKey); }
    // A number read in single precision and kept as a double.
    double singleAsDouble(const char* optionKey) const { return single(optionKey); }
    double number(const char* optionKey) const { return requireDoubleOption(m_options, optionKey); }
    int32_t word(const char* optionKey, const WordValueMap& table) const
    {
        const std::string text = requireStringOption(m_options, optionKey);
        const int32_t* value = lookupWordValue(table, text);
        if (!value)
            throwOptionInvalidValue(optionKey, text);
        return *value;
    }
    std::string text(const char* optionKey) const { return requireStringOption(m_options, optionKey); }
    KeyframePolicy policy(const char* optionKey, const WordCallbackMap& table) const
    {
        const std::string text = requireStringOption(m_options, optionKey);
        const KeyframePolicy* value = lookupWordCallback(table, text);
        if (!value)
            throwOptionInvalidValue(optionKey, text);
        return *value;
    }
    // A number read in single precision and truncated toward zero; a value outside the 32-bit
    // range (or NaN) has no integer and is refused.
    int32_t truncated(const char* optionKey) const
    {
        const float value = single(optionKey);
        constexpr float kLimit = 2147483648.0f;  // 2^31
        if (!(value > -kLimit - 1.0f && value < kLimit))
            throwOptionInvalidValue(optionKey, std::to_string(value));
        return static_cast<int32_t>(value);
    }

private:
    const Json& m_options;
};

void readEngineMembers(const Json& engineOptions, SparseConfig& c)
{
    if (engineOptions.hasMember(kSparseReferenceMeshTripleKey)) {
        const std::array<double, 3> triple = tripleOf(engineOptions, kSparseReferenceMeshTripleKey);
        c.miscValue2 = triple[0];
        c.miscValue3 = triple[1];
        c.miscValue4 = triple[2];
    }
}

void readEnginePath(const Json& engineOptions, SparseConfig& c)
{
    if (engineOptions.hasMember(kSparseReferenceMeshPathKey))
        c.miscValue1 =
            resolveSmartPath(requireStringOption(engineOptions, kSparseReferenceMeshPathKey));
}

// The recovery and motion-prior rows as the World acts on them. "restart" keeps the lost frame's
// pose and relocalises: a lost frame is first searched for in the existing map, and only a loss
// that outlasts that search restarts the map, from the last tracked pose. With either recovery a
// frame the local map holds on too small a share of inliers is searched for in the map rather than
// called tracked: on a fast turn such a frame is held by a few chance matches (5 to 12 % of its
// local-map matches on the slow TUM stretch taken three frames at a time) and its pose is up to 11
// degrees off. With either recovery the window frees the newest keyframe
// (localBaNewestKeyframeFree) and the motion model predicts across a new keyframe
// (motionModelAcrossNewKeyframe): together they leave 2 high frames of the TUM stretches 5 cm or 3
// degrees off rather than 3, and no jump over 5 cm, taken one to three frames at a time, where
// either alone leaves two high frames off at two frames a step or a 6 cm jump at three. The motion
// priors choose the live-pose prediction: "constantVelocity" the motion model of the recent frames,
// "imu" and "imuAndVelocity" the IMU from the previous frame, which falls back to the motion model
// without IMU samples. "relocalise" and "none" keep the configuration's own loss switches.
void applyRecoveryAndMotionPrior(SparseConfig& c)
{
    c.checkLocalMapInlierShare = true;
    c.localBaNewestKeyframeFree = true;
    c.motionModelAcrossNewKeyframe = true;
    c.motionModelAfterRelocalisation = true;
    if (c.recoveryMode == kRecoveryRestart) {
        c.keepPoseOnLoss = true;
        c.relocaliseOnLoss = true;
        c.keyframesFromLocalMapHold = true;
        c.searchFarShiftOnSmallShare = true;
        c.localMapHoldKeyframeFramesAfterRelocalisation = kLocalMapHoldFramesAfterRelocalisation;
    }
    switch (c.motionPrior) {
    case kMotionPriorConstantVelocity:
        c.posePredictionPolicy = slam::kPoseFromMotionModel;
        break;
    case kMotionPriorImu:
    case kMotionPriorImuAndVelocity:
        c.posePredictionPolicy = slam::kPoseFromImu;
        break;
    default:
        break;
    }
}

// The sparse configuration group, which must be an object, through the configuration's option
// sections.
void applySparseGroup(const Json& group, SparseConfig& c)
{
    if (!group.isObject())
        throwOptionInvalidValue(key::kSparseOverrides, group.dump());
    applySparseConfigOptions(group, c);
}

} // namespace

WordValueMap buildWordValueMap(const std::vector<std::pair<std::string, int32_t>>& pairs)
{
    WordValueMap map;
    for (const auto& pair : pairs)
        map.emplace(pair.first, pair.second);
    return map;
}

WordCallbackMap buildWordCallbackMap(
    const std::vector<std::pair<std::string, KeyframePolicy>>& pairs)
{
    WordCallbackMap map;
    for (const auto& pair : pairs)
        map.emplace(pair.first, pair.second);
    return map;
}

const int32_t* lookupWordValue(const WordValueMap& map, const std::string& word)
{
    const auto it = map.find(word);
    return it == map.end() ? nullptr : &it->second;
}

const KeyframePolicy* lookupWordCallback(const WordCallbackMap& map, const std::string& word)
{
    const auto it = map.find(word);
    return it == map.end() ? nullptr : &it->second;
}

void readSparseConfig(const Json& engineOptions, const Json& trackerOptions, SparseConfig& c)
{
    const SparseWordTables& t = SparseWordTables::instance();
    const SparseRows r(trackerOptions);

    c.synchronousReferenceUpdate = r.flag(key::kSynchronousReferenceUpdate);
    c.withoutImu = !r.flag(key::kSparseUseImu);
    c.depthCheck = r.flag(key::kSparseDepthCheck);
    c.ownFilter = r.flag(key::kSparseOwnFilter);
    c.holdOnLoss = r.flag(key::kSparseHoldOnLoss);
    c.extrinsicsWeight = r.singleAsDouble(key::kSparseExtrinsicsWeight);
    c.maxLandmarks = static_cast<int64_t>(r.integer(key::kSparseMaxLandmarks));
    c.policySettings.windowMatchCountMode = r.word(key::kSparseWindowMatchMode, t.windowMatchMode);
    c.descriptor = r.word(key::kSparseDescriptor, t.descriptor);
    c.cameraModel = r.word(key::kSparseCameraModel, t.cameraModel);

    const Json::array& grid =
        arrayOfAtLeast(trackerOptions, key::kSparseGridSize, kGridSizeElements);
    for (const Json& element : {grid[0], grid[1]})
        if (!element.isNumber())
            throwOptionInvalidValue(key::kSparseGridSize, element.dump());
    c.gridCellWidth = grid[0].intValue();
    c.gridCellHeight = grid[1].intValue();

    c.matcher = r.word(key::kSparseMatcher, t.matcher);
    c.timeOffsetEstimation = r.flag(key::kSparseTimeOffsetEstimation);
    c.rollingShutter = r.flag(key::kSparseRollingShutter);
    c.firstCamera = r.flag(key::kSparseFirstCamera);
    c.secondCamera = r.flag(key::kSparseSecondCamera);
    c.thirdCamera = r.flag(key::kSparseThirdCamera);
    c.fourthCamera = r.flag(key::kSparseFourthCamera);
    c.trackLost = r.flag(key::kSparseTrackLost);
    c.relocalisation = r.flag(key::kSparseRelocalisation);
    if (c.relocalisation)
        c.withRelocaliser = r.flag(key::kSparseWithRelocaliser);
    c.refinePose = r.flag(key::kSparseRefinePose);

    SparseConfig::OptionCopies& copies = c.optionCopies;
    copies.matcher = c.matcher;
    copies.timeOffsetEstimation = c.timeOffsetEstimation;
    copies.rollingShutter = c.rollingShutter;
    copies.firstCamera = c.firstCamera;
    copies.secondCamera = c.secondCamera;
    copies.thirdCamera = c.thirdCamera;
    copies.relocalisation = c.relocalisation;
    copies.withRelocaliser = c.withRelocaliser;
    copies.refinePose = c.refinePose;

    c.fifthCamera = r.flag(key::kSparseFifthCamera);
    copies.carriedMode = c.carriedMode;
    c.depthInit = r.flag(key::kSparseDepthInit);
    c.relocaliseLost = r.flag(key::kSparseRelocaliseLost);
    c.relocaliseInit = r.flag(key::kSparseRelocaliseInit);
    c.stereo = r.flag(key::kSparseStereo);
    c.stereoRectified = r.flag(key::kSparseStereoRectified);
    c.stereoDepth = r.flag(key::kSparseStereoDepth);
    c.baselineScale = r.singleAsDouble(key::kSparseBaselineScale);
    c.lines = r.flag(key::kSparseLines);
    c.serialise = r.flag(key::kSparseSerialise);
    c.maxFrameGap = r.integer(key::kSparseMaxFrameGap);
    c.minParallax = r.integer(key::kSparseMinParallax);
    c.biasMode = r.word(key::kSparseBiasMode, t.biasMode);
    c.gyroscopeNoise = r.singleAsDouble(key::kSparseGyroscopeNoise);
    c.accelerometerNoise = r.singleAsDouble(key::kSparseAccelerometerNoise);
    c.imuRate = r.singleAsDouble(key::kSparseImuRate);
    c.optimiser = r.word(key::kSparseOptimiser, t.optimiser);
    c.optimiserSeed = r.integer(key::kSparseOptimiserSeed);
    c.mapPoints = r.integer(key::kSparseMapPoints);
    c.estimateAccelerometerBias = r.flag(key::kSparseEstimateAccelerometerBias);
    c.initialiser = r.word(key::kSparseInitialiser, t.initialiser);
    c.featureMode = r.word(key::kSparseFeatureMode, t.featureMode);
    c.featureCount = r.integer(key::kSparseFeatureCount);
    c.inertialInit = r.word(key::kSparseInertialInit, t.inertialInit);
    c.inertialLevels = r.integer(key::kSparseInertialLevels);
    c.pyramidScale = r.singleAsDouble(key::kSparsePyramidScale);
    c.robustKernel = r.flag(key::kSparseRobustKernel);
    c.useGyroscope = r.flag(key::kSparseUseGyroscope);
    c.useAccelerometer = r.flag(key::kSparseUseAccelerometer);
    c.useScale = r.flag(key::kSparseUseScale);
    c.backgroundMapping = r.flag(key::kSparseBackgroundMapping);
    c.useGravity = r.flag(key::kSparseUseGravity);
    c.useVelocity = r.flag(key::kSparseUseVelocity);
    c.useBias = r.flag(key::kSparseUseBias);
    c.fuseLandmarks = r.flag(key::kSparseFuseLandmarks);
    c.depthPoints = r.flag(key::kSparseDepthPoints);
    c.minInlierRatio = r.singleAsDouble(key::kSparseMinInlierRatio);
    c.marginalise = r.flag(key::kSparseMarginalise);
    c.globalBundle = r.flag(key::kSparseGlobalBundle);
    c.fixedLag = r.flag(key::kSparseFixedLag);
    c.recoveryMode = r.word(key::kSparseRecoveryMode, t.recoveryMode);
    c.inertialMode = r.word(key::kSparseInertialMode, t.inertialMode);
    c.maxKeyframes = r.integer(key::kSparseMaxKeyframes);
    c.statusMode = r.word(key::kSparseStatusMode, t.statusMode);
    c.gravityWeight = r.singleAsDouble(key::kSparseGravityWeight);
    c.velocityWeight = r.singleAsDouble(key::kSparseVelocityWeight);
    c.planeDetection = r.flag(key::kSparsePlaneDetection);
    c.mapSaving = r.flag(key::kSparseMapSaving);
    c.mapLoading = r.flag(key::kSparseMapLoading);
    c.mapMerging = r.flag(key::kSparseMapMerging);
    c.resetOnJump = r.flag(key::kSparseResetOnJump);
    c.resetOnStill = r.flag(key::kSparseResetOnStill);
    c.resetOnLoss = r.flag(key::kSparseResetOnLoss);
    c.trackRecover = r.flag(key::kSparseTrackRecover);
    c.outlierRejection = r.flag(key::kSparseOutlierRejection);
    c.trackReset = r.flag(key::kSparseTrackReset);
    c.sharedMap = r.flag(key::kSparseSharedMap);
    c.cullKeyframes = r.flag(key::kSparseCullKeyframes);
    c.cullPoints = r.flag(key::kSparseCullPoints);
    c.estimateTimeOffset = r.flag(key::kSparseEstimateTimeOffset);
    c.estimateScale = r.flag(key::kSparseEstimateScale);
    c.priorWeight = r.single(key::kSparsePriorWeight);
    c.maxPriorAge = r.single(key::kSparseMaxPriorAge);
    c.weightedPrior = r.flag(key::kSparseWeightedPrior);
    c.undistortPoints = r.flag(key::kSparseUndistortPoints);
    c.subpixel = r.flag(key::kSparseSubpixel);
    c.rotationInvariant = r.flag(key::kSparseRotationInvariant);
    c.scaleInvariant = r.flag(key::kSparseScaleInvariant);
    c.initialiserDepth = r.word(key::kSparseInitialiserDepth, t.initialiserDepth);
    c.keyframePolicy = r.policy(key::kSparseKeyframePolicy, t.keyframePolicy);
    c.keyframeCandidateMaker = slam::boundKeyframeCandidateMaker(
        r.text(key::kSparseKeyframePolicy), c.policySettings, key::kSparseKeyframePolicy);
    c.threads = r.integer(key::kSparseThreads);
    c.policySettings.trackedCountLimit = r.integer(key::kRatioKeyframeTrackedLimit);
    c.localMapping = r.flag(key::kSparseLocalMapping);
    // The tracker's local mapping includes the window optimisation after each keyframe.
    c.keyframeOptimizationStageEnabled = c.localMapping;
    c.estimateGyroscopeBias = r.flag(key::kSparseEstimateGyroscopeBias);
    c.imuModel = r.word(key::kSparseImuModel, t.imuModel);
    c.loopDetector = r.word(key::kSparseLoopDetector, t.loopDetector);
    c.loopInterval = r.integer(key::kSparseLoopInterval);
    c.loopVerify = r.flag(key::kSparseLoopVerify);
    c.loopGlobal = r.flag(key::kSparseLoopGlobal);
    c.maxMatches = r.truncated(key::kSparseMaxMatches);
    c.maxReprojectionError = r.single(key::kSparseMaxReprojectionError);
    c.minKeyframes = r.integer(key::kSparseMinKeyframes);
    c.windowKeyframes = r.integer(key::kSparseWindowKeyframes);
    c.minTracked = r.integer(key::kSparseMinTracked);
    c.loopClosure = r.flag(key::kSparseLoopClosure);
    c.policySettings.keyframeFrameGap = r.integer(key::kSparseKeyframeInterval);
    c.debugMatches = r.flag(key::kSparseDebugMatches);
    c.motionPrior = r.word(key::kSparseMotionPrior, t.motionPrior);
    c.refineStructure = r.flag(key::kSparseRefineStructure);
    c.externalReady = r.flag(key::kSparseExternalReady);
    c.lowLatency = r.flag(key::kSparseLowLatency);
    c.stillThreshold = r.number(key::kSparseStillThreshold);
    readEngineMembers(engineOptions, c);
    c.modelRenderOption = r.flag(key::kModelRenderOption);
    c.dropFrames = r.flag(key::kSparseDropFrames);
    readEnginePath(engineOptions, c);
    applySparseGroup(requireMember(trackerOptions, key::kSparseOverrides), c);
    applyRecoveryAndMotionPrior(c);
    // The catalogue's trackers weigh measured depth however it comes: a recording or an RGB-D
    // source other than the structured-light sensor gives metric depth without a shift model,
    // and without depth terms the live solve leaves the translation along its weakest direction,
    // and the window the map's scale, to the images alone.
    c.depthTermsWithoutShiftModel = true;
}

std::unique_ptr<SparseTracker> buildSparseTracker(const Json& engineOptions,
                                                  const Json& trackerOptions,
                                                  const TrackerBuildArgs& args)
{
    SparseConfig config;
    readSparseConfig(engineOptions, trackerOptions, config);
    // A tracker given the renderer of the scene it tracks in takes the scene's depth.
    if (args.shared)
        config.miscValue7 = config.miscValue8 = true;
    auto tracker = std::make_unique<SparseTracker>(config, args.shared);
    const bool priorMode = requireBoolOption(trackerOptions, key::kSparseBiasPriorMode);
    tracker->setSynchronousImuIntake(config.synchronousReferenceUpdate);

    const std::array<double, 3> second =
        tripleOf(trackerOptions, key::kSparseAccelerometerBiasPrior);
    std::array<double, 3> first = tripleOf(trackerOptions, key::kSparseGyroscopeBiasPriorDegrees);
    for (double& value : first)
        value *= kDegreesToRadians;
    tracker->setImuBiasPriors(first, second, priorMode);
    return tracker;
}

} // namespace bv
