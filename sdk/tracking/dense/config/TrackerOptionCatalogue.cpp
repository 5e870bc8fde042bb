// The catalogue of tracker options: one entry per option, grouped as the builders that read them
// (kind and common settings, the pose-filter wrapper, the dense and multi-tracker settings, the
// sparse tracker configuration). Row comments number the entries in catalogue order.

#include "tracking/dense/config/TrackerOptionSet.h"

#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include "base/options/TextTable.h"

#include <cmath>
#include <limits>
#include <vector>

namespace bv {

using kvjson::Json;
namespace key = trackeropt;
namespace words = trackerwords;

namespace {

constexpr const char* kTrackerSetName = "Tracker";
const float kNanF = std::numeric_limits<float>::quiet_NaN();

Option b(const char* k, bool v) { return makeBoolOption(k, v); }
Option i(const char* k, int v) { return makeIntOption(k, v); }
Option f(const char* k, float v) { return makeFloatOption(k, v); }
Option d(const char* k, double v) { return makeDoubleOption(k, v); }
Option s(const char* k, const char* v) { return makeLiteralStringOption(k, v); }
Option j(const char* k, const Json& v) { return makeJsonOption(k, v); }

const Json kEmptyArray = Json(Json::array{});
const Json kEmptyObject = Json(Json::object{});
const Json kNanTriple =
    Json(Json::array{Json(double(kNanF)), Json(double(kNanF)), Json(double(kNanF))});

// The catalogue's own sparse configuration group: two choices of the sparse configuration's main
// section at their default names and its string option (keys and names are text-table entries).
Json sparseOverridesDefault()
{
    return Json(Json::object{{textTableEntry(1043), Json(textTableEntry(1041))},
                             {textTableEntry(870), Json("sparse")},
                             {textTableEntry(840), Json(textTableEntry(68))}});
}

std::vector<Option> kindAndCommonOptions() // rows 1-7
{
    Option preset(key::kPreset, kTrackerOptionDescription,
                  OptionValue::selector(words::kDefaultPreset));
    Option kind(key::kTrackerKind, kTrackerOptionDescription, OptionValue());
    return {
        preset,
        s(key::kName, "tracker"),
        i(key::kVersion, 1),
        kind,
        b(key::kSynchronousReferenceUpdate, true),
        s(key::kTrackingMode, words::kTrackingModeWords[1].word),
        s(key::kPoseHistoryMode, words::kPoseHistoryModeWords[0].word),
    };
}

std::vector<Option> wrapperOptions() // rows 8-21
{
    return {
        b(key::kPostFilterEnabled, false),
        f(key::kPostFilterNoiseScale, 1.0f),
        f(key::kPostFilterImpactNoiseScale, kNanF),
        f(key::kPostFilterImpactDecaySeconds, kNanF),
        f(key::kPostFilterImpactThreshold, kNanF),
        j(key::kPostFilterNoiseOverrides, kEmptyArray),
        b(key::kPostFilterEstimateExtrinsics, false),
        f(key::kPostFilterExtrinsicsSigma, kNanF),
        b(key::kPostFilterVelocityMeasurement, false),
        d(key::kPostFilterPreviousPoseSigma, 0.2),
        b(key::kPostFilterPredictThroughGaps, false),
        b(key::kInertialSmoother, false),
        b(key::kUseRgbdDenseTracker, false),
        b(key::kPostFilterAnswerDuringWarmUp, false),
    };
}

std::vector<Option> denseAndMultiOptions() // rows 22-107
{
    return {
        b(key::kMotionPrediction, true), // 22
        b(key::kVelocityPrediction, false),
        s(key::kQualityMode, words::kQualityModeWords[0].word),
        b(key::kAsynchronousReferenceUpdate, true),
        b(key::kModelDepthOnly, false),
        b(key::kModelRenderOption, false),
        d(key::kMaxDepth, 10.0),
        d(key::kMinDepth, 0.0),
        d(key::kSampleFraction, 0.2), // 30
        d(key::kSampleFractionScale, 1.0),
        d(key::kSampleFractionNormalMode0, 0.3),
        d(key::kSampleFractionNormalMode1, 0.18),
        d(key::kSampleFractionAccurateMode0, 0.8),
        d(key::kSampleFractionAccurateMode1, 0.8),
        d(key::kSampleFractionFast, 0.1),
        s(key::kLookupMode, words::kFalseDefaultText),
        s(key::kWeightingMode, words::kFalseDefaultText),
        i(key::kAnchorFrames, 80),
        b(key::kUseDistortion, true), // 40
        b(key::kFixedTermScale, false),
        s(key::kReferenceSelector, words::kReferenceSelectorWords[0].word),
        s(key::kDepthNoiseScale, words::kNanText),
        f(key::kMinRefreshIntervalMs, 0.0f),
        b(key::kKeyframeRegisterDepth, false),
        b(key::kKeyframeKeepPixelList, false),
        d(key::kFrameWeightScale, 1.0),
        d(key::kFrameWeightGood, 1.0),
        d(key::kFrameWeightPoor, 2.0),
        d(key::kFrameWeightGoodAnchored, 0.01), // 50
        d(key::kFrameWeightPoorAnchored, 0.1),
        d(key::kConvergedUpdate, 0.0002),
        f(key::kIntensityMargin, 0.0f),
        d(key::kMinModelDepth, 0.4),
        i(key::kDebugFirstFrame, -1),
        i(key::kDebugLastFrame, -1),
        s(key::kDebugScale, words::kNanText),
        b(key::kUprightClampHeight, false),
        b(key::kUprightAnchorFloor, false),
        b(key::kUprightAlignGravity, false), // 60
        b(key::kLogStatus, true),
        b(key::kLogTiming, true),
        j(key::kMultiReference, kEmptyObject),
        j(key::kMultiSecondary, kEmptyObject),
        j(key::kMultiTertiary, kEmptyObject),
        s(key::kMultiSwitchPolicy, words::kPolicyFrameThreshold),
        b(key::kMultiCrossFeeding, false),
        s(key::kLabel, ""),
        s(key::kModelPath, ""),
        s(key::kDeviceModel, "unknown"), // 70
        j(key::kDatasetCameras, kEmptyArray),
        d(key::kDatasetTimeOffset, 0.0),
        b(key::kDatasetLoop, false),
        j(key::kDatasetStreams, kEmptyArray),
        b(key::kDatasetRealTime, false),
        s(key::kDatasetPath, ""),
        s(key::kDatasetFormat, "auto"),
        b(key::kDatasetVerbose, false),
        s(key::kIcpVariant, "pointToPlane"),
        i(key::kRatioKeyframeTrackedLimit, 100), // 80
        s(key::kFeatureDetector, "fast"),
        b(key::kInputDepth, true),
        b(key::kInputColor, true),
        b(key::kInputImu, true),
        b(key::kInputGyroscope, true),
        b(key::kInputAccelerometer, true),
        b(key::kInputMagnetometer, true),
        b(key::kInputTimestamps, true),
        s(key::kInputProfile, "default"),
        b(key::kInputUndistort, true), // 90
        b(key::kInputMirror, false),
        b(key::kInputFlip, false),
        b(key::kInputDepthFilter, true),
        b(key::kInputColorFilter, true),
        b(key::kInputRecord, false),
        s(key::kRecordingFormat, "none"),
        i(key::kFrameRate, 15),
        i(key::kMaxFeatures, 1000),
        i(key::kMaxCandidates, 1200),
        i(key::kPyramidLevels, 5), // 100
        i(key::kWindowSize, 7),
        i(key::kMinTrackLength, 4),
        i(key::kFrameStride, 1),
        d(key::kPyramidScale, 1.3),
        i(key::kCropLeft, 0),
        i(key::kCropTop, 0),
        i(key::kCropMargin, 0), // 107
    };
}

std::vector<Option> sparseOptions() // rows 108-228
{
    return {
        s(key::kSparseWindowMatchMode, words::kSparseWindowMatchModeWords[1].word), // 108
        s(key::kSparseDescriptor, words::kSparseDescriptorWords[0].word),
        s(key::kSparseKeyframePolicy, words::kSparseKeyframePolicyWords[2].word), // 110
        i(key::kSparseKeyframeInterval, 15),
        s(key::kSparseFeatureMode, words::kSparseFeatureModeWords[3].word),
        i(key::kSparseFeatureCount, 0),
        b(key::kSparseLocalMapping, true),
        s(key::kSparseImuModel, words::kSparseImuModelWords[2].word),
        i(key::kSparseMaxMatches, 50),
        f(key::kSparseMaxReprojectionError, std::numeric_limits<float>::max()),
        i(key::kSparseMinKeyframes, 2),
        i(key::kSparseWindowKeyframes, 12),
        i(key::kSparseMinTracked, 20), // 120
        b(key::kSparseLoopClosure, true),
        i(key::kSparseLoopInterval, 15),
        s(key::kSparseLoopDetector, words::kSparseLoopDetectorWords[0].word),
        b(key::kSparseLoopVerify, true),
        b(key::kSparseLoopGlobal, false),
        s(key::kSparseCameraModel, words::kSparseCameraModelWords[3].word),
        j(key::kSparseGridSize, jsonArrayFromInts(10, 10)),
        s(key::kSparseMatcher, words::kSparseMatcherWords[1].word),
        b(key::kSparseRelocalisation, false),
        b(key::kSparseRelocaliseLost, false), // 130
        b(key::kSparseRelocaliseInit, true),
        s(key::kSparseOptimiser, words::kSparseOptimiserWords[2].word),
        i(key::kSparseOptimiserSeed, 0),
        i(key::kSparseMapPoints, 80),
        s(key::kSparseInitialiser, words::kSparseInitialiserWords[1].word),
        s(key::kSparseInitialiserDepth, words::kSparseInitialiserDepthWords[1].word),
        b(key::kSparseDepthInit, false),
        b(key::kSparseStereo, true),
        b(key::kSparseStereoRectified, false),
        b(key::kSparseStereoDepth, false), // 140
        d(key::kSparseBaselineScale, 1.0),
        b(key::kSparseLines, false),
        b(key::kSparseSerialise, false),
        i(key::kSparseMaxFrameGap, -1),
        i(key::kSparseMinParallax, 3),
        s(key::kSparseBiasMode, words::kSparseBiasModeWords[1].word),
        d(key::kSparseGyroscopeNoise, 0.1),
        d(key::kSparseAccelerometerNoise, 0.001),
        i(key::kSparseImuRate, 25),
        s(key::kSparseInertialInit, words::kSparseInertialInitWords[1].word), // 150
        i(key::kSparseInertialLevels, 4),
        b(key::kSparseUseGyroscope, true),
        b(key::kSparseUseAccelerometer, true),
        b(key::kSparseUseGravity, true),
        b(key::kSparseUseScale, true),
        b(key::kSparseUseVelocity, true),
        b(key::kSparseUseBias, true),
        b(key::kSparseBackgroundMapping, true),
        b(key::kSparseCullKeyframes, true),
        b(key::kSparseCullPoints, true), // 160
        b(key::kSparseFuseLandmarks, true),
        s(key::kSparseVocabulary, "default"),
        s(key::kSparseRecoveryMode, words::kSparseRecoveryModeWords[0].word),
        s(key::kSparseStatusMode, words::kSparseStatusModeWords[0].word),
        b(key::kSparseUndistortPoints, true),
        b(key::kSparseSubpixel, true),
        b(key::kSparseRotationInvariant, false),
        b(key::kSparseScaleInvariant, true),
        d(key::kSparsePyramidScale, 1.6),
        s(key::kSparseMaskProfile, "none"), // 170
        b(key::kSparseMaskEdges, false),
        b(key::kSparseDebugMatches, false),
        s(key::kSparseMotionPrior, words::kSparseMotionPriorWords[0].word),
        b(key::kSparseRefinePose, true),
        b(key::kSparseRefineStructure, false),
        b(key::kSparseUseImu, true),
        d(key::kSparseMinInlierRatio, 0.333),
        b(key::kSparseDebugTiming, false),
        b(key::kSparseTimeOffsetEstimation, false),
        b(key::kSparseRollingShutter, false), // 180
        b(key::kSparseFirstCamera, true),
        b(key::kSparseSecondCamera, true),
        b(key::kSparseThirdCamera, true),
        b(key::kSparseFourthCamera, false),
        b(key::kSparseFifthCamera, true),
        b(key::kSparseTrackLost, true),
        b(key::kSparseTrackRecover, true),
        b(key::kSparseTrackReset, false),
        b(key::kSparseOutlierRejection, false),
        b(key::kSparseRobustKernel, false), // 190
        b(key::kSparseMarginalise, false),
        b(key::kSparseFixedLag, false),
        b(key::kSparseGlobalBundle, false),
        b(key::kSparsePlaneDetection, false),
        b(key::kSparseMapSaving, true),
        b(key::kSparseMapLoading, false),
        b(key::kSparseMapMerging, false),
        b(key::kSparseDepthPoints, false),
        b(key::kSparseDepthCheck, false),
        b(key::kSparseOwnFilter, false), // 200
        b(key::kSparseHoldOnLoss, false),
        b(key::kSparseWithRelocaliser, false),
        b(key::kSparseSharedMap, false),
        d(key::kSparseExtrinsicsWeight, 1.0),
        s(key::kSparseInertialMode, words::kSparseInertialModeWords[0].word),
        i(key::kSparseMaxKeyframes, 10000),
        b(key::kSparseEstimateGyroscopeBias, false),
        b(key::kSparseEstimateAccelerometerBias, false),
        b(key::kSparseEstimateTimeOffset, false),
        b(key::kSparseEstimateScale, false), // 210
        b(key::kSparseExternalReady, false),
        d(key::kSparseGravityWeight, 5.0),
        d(key::kSparseVelocityWeight, 1.0),
        b(key::kSparseWeightedPrior, false),
        d(key::kSparsePriorWeight, 0.5),
        f(key::kSparseMaxPriorAge, kNanF),
        b(key::kSparseResetOnJump, false),
        b(key::kSparseResetOnStill, false),
        b(key::kSparseResetOnLoss, false),
        j(key::kSparseAccelerometerBiasPrior, kNanTriple), // 220
        j(key::kSparseGyroscopeBiasPriorDegrees, kNanTriple),
        b(key::kSparseBiasPriorMode, false),
        b(key::kSparseDropFrames, false),
        i(key::kSparseThreads, 0),
        b(key::kSparseLowLatency, false),
        d(key::kSparseStillThreshold, 0.25),
        j(key::kSparseOverrides, sparseOverridesDefault()),
        i(key::kSparseMaxLandmarks, 16), // 228
    };
}

} // namespace

Option makeBoolOption(const std::string& k, bool value, const std::string& description)
{
    return Option(k, description, OptionValue(value));
}

Option makeIntOption(const std::string& k, int value, const std::string& description)
{
    return Option(k, description, OptionValue(value));
}

Option makeFloatOption(const std::string& k, float value, const std::string& description)
{
    return Option(k, description, OptionValue(value));
}

Option makeDoubleOption(const std::string& k, double value, const std::string& description)
{
    return Option(k, description, OptionValue(value));
}

Option makeLiteralStringOption(const std::string& k, const char* value,
                               const std::string& description)
{
    return Option(k, description, OptionValue(value));
}

Option makeJsonOption(const std::string& k, const Json& value, const std::string& description)
{
    return Option(k, description, OptionValue(value));
}

OptionSet buildTrackerOptionSet()
{
    // Adding the preset entry makes its key the selector and registers the empty built-in
    // preset under its default.
    OptionSet set(kTrackerSetName);
    set.addOptions(kindAndCommonOptions());
    for (const Option& option : wrapperOptions())
        set.setOption(option);
    set.addOptions(denseAndMultiOptions());
    set.addOptions(sparseOptions());
    return set;
}

Json defaultTrackerOptionsJson() { return buildTrackerOptionSet().toJson(); }

} // namespace bv
