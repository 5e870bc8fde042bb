// The sparse tracker's own defaults and the preset table built over the catalogue.

#include "tracking/dense/config/TrackerOptionSet.h"

#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include <vector>

namespace bv {

using kvjson::Json;
namespace key = trackeropt;
namespace words = trackerwords;

namespace {

// Members of the sparse overrides object (the catalogue's last-but-one option) that the sparse
// defaults and the presets set.
constexpr const char* kFeatureSet = "featureSet";
constexpr const char* kCameraSetup = "cameraSetup";
constexpr const char* kEqualise = "equalise";
constexpr const char* kUseMask = "useMask";
constexpr const char* kDenseInit = "denseInit";
constexpr const char* kFastInit = "fastInit";
constexpr const char* kInertialModel = "inertialModel";

// Values of the sparse defaults.
constexpr int kSparseThreads = 5;
constexpr int kSparseWindowKeyframes = 4;
constexpr int kSparseMaxKeyframes = 20;
constexpr int kSparseMapPoints = 50;
constexpr double kSparseGyroscopeNoise = 0.085;
constexpr double kSparsePriorWeight = 0.5;
constexpr float kSparseMaxPriorAge = 5.0f;
// The values of the fused preset.
constexpr int kFusedMaxKeyframes = 10;

Json sparseOverrides()
{
    return Json(Json::object{
        {kFeatureSet, Json("default")},
        {kCameraSetup, Json("mono")},
        {"undistort", Json(true)},
        {kEqualise, Json(false)},
        {kUseMask, Json(false)},
        {kDenseInit, Json(false)},
        {kFastInit, Json(false)},
        {"keyframeCulling", Json(true)},
        {"maxTrackAge", Json(30)},
        {"timestamps", Json(true)},
        {"asyncMapping", Json(true)},
    });
}

OptionSet presetSparseBasic()
{
    const Json overrides(Json::object{
        {"minObservations", Json(6)},
        {"minCovisible", Json(6)},
        {"maxPointsPerFrame", Json(1000)},
        {"maxMapPoints", Json(-1)},
        {"maxLinesPerFrame", Json(1000)},
        {kEqualise, Json(false)},
        {kUseMask, Json(false)},
        {kFastInit, Json(false)},
        {"lineFeatures", Json(false)},
        {"planeFeatures", Json(false)},
        {"relocaliser", Json("keyframe")},
        {kFeatureSet, Json("default")},
        {kCameraSetup, Json("mono")},
        {kDenseInit, Json(true)},
        {"loopDebug", Json(false)},
        {"mapDebug", Json(false)},
    });
    return OptionSet(std::vector<Option>{
        makeBoolOption(key::kSparseBackgroundMapping, false),
        makeBoolOption(key::kSparseDepthCheck, false),
        makeLiteralStringOption(key::kSparseRecoveryMode, words::kSparseRecoveryModeWords[1].word),
        makeJsonOption(key::kSparseOverrides, overrides),
    });
}

OptionSet presetSparseInertial(const OptionSet& basic)
{
    const Json overrides(Json::object{
        {"inertial", Json(true)},
        {kInertialModel, Json("preintegrated")},
        {"imuStreams", Json(Json::array{Json("gyroscope"), Json("accelerometer")})},
        {"gravityMagnitudeScale", Json(0.2678)},
        {"biasModel", Json("randomWalk")},
        {"inertialInit", Json(true)},
        {"inertialWindow", Json(100)},
        {"inertialOptimise", Json(true)},
    });
    const OptionSet extra(std::vector<Option>{
        makeFloatOption(key::kPostFilterImpactNoiseScale, 0.05f),
        makeFloatOption(key::kPostFilterImpactDecaySeconds, 3.0f),
        makeFloatOption(key::kPostFilterImpactThreshold, 3.0f),
        makeJsonOption(key::kSparseOverrides, overrides),
    });
    return OptionSet::extendedWith(basic, extra);
}

OptionSet presetSparseInertialAlternate(const OptionSet& inertial)
{
    const Json overrides(Json::object{{kInertialModel, Json("continuous")}});
    return OptionSet::extendedWith(
        inertial, OptionSet(std::vector<Option>{makeJsonOption(key::kSparseOverrides, overrides)}));
}

OptionSet presetSparseInertialFused(const OptionSet& inertial)
{
    const Json overrides(Json::object{
        {"fusedOutput", Json(true)},
        {"fusedDebug", Json(false)},
        {"fusedAlpha", Json(0.8)},
        {"fusedBeta", Json(0.25)},
        {"fusedGamma", Json(0.05)},
        {"fusedReset", Json(Json::object{{"enabled", Json(true)}, {"frames", Json(3)}})},
        {"fusedChecks", Json(Json::object{{"gravity", Json(true)}, {"velocity", Json(true)}})},
    });
    return OptionSet::extendedWith(
        inertial,
        OptionSet(std::vector<Option>{
            makeBoolOption(key::kPostFilterEnabled, false),
            makeBoolOption(key::kSparseOwnFilter, true),
            makeIntOption(key::kSparseMaxKeyframes, kFusedMaxKeyframes),
            makeLiteralStringOption(key::kSparseInertialMode,
                                    words::kSparseInertialModeWords[1].word),
            makeJsonOption(key::kSparseOverrides, overrides),
        }));
}

} // namespace

OptionSet buildSparseTrackerExtraOptions()
{
    return OptionSet(std::vector<Option>{makeJsonOption(
        key::kSparseOverrides, Json(Json::object{{"tuning", Json(Json::object{})}}))});
}

OptionSet buildSparseTrackerOptionSet()
{
    OptionSet set(std::vector<Option>{
        makeLiteralStringOption(key::kTrackerKind, words::kSparseTrackerKind),
        makeLiteralStringOption(key::kTrackingMode, words::kTrackingModeWords[0].word),
        makeIntOption(key::kSparseThreads, kSparseThreads),
        makeBoolOption(key::kSparseMarginalise, true),
        makeBoolOption(key::kSparseFixedLag, true),
        makeLiteralStringOption(key::kSparseInertialInit, words::kSparseInertialInitWords[2].word),
        makeIntOption(key::kSparseWindowKeyframes, kSparseWindowKeyframes),
        makeLiteralStringOption(key::kSparseMotionPrior, words::kSparseMotionPriorWords[3].word),
        makeBoolOption(key::kSparsePlaneDetection, true),
        makeBoolOption(key::kSparseDepthCheck, true),
        makeIntOption(key::kSparseMaxKeyframes, kSparseMaxKeyframes),
        makeBoolOption(key::kSparseSharedMap, true),
        makeIntOption(key::kSparseMapPoints, kSparseMapPoints),
        makeLiteralStringOption(key::kSparseInitialiser, words::kSparseInitialiserWords[0].word),
        makeBoolOption(key::kSparseExternalReady, true),
        makeLiteralStringOption(key::kSparseBiasMode, words::kSparseBiasModeWords[2].word),
        makeDoubleOption(key::kSparseGyroscopeNoise, kSparseGyroscopeNoise),
        makeBoolOption(key::kSparseEstimateGyroscopeBias, true),
        makeBoolOption(key::kSparseEstimateAccelerometerBias, true),
        makeBoolOption(key::kSparseEstimateScale, true),
        makeDoubleOption(key::kSparsePriorWeight, kSparsePriorWeight),
        makeFloatOption(key::kSparseMaxPriorAge, kSparseMaxPriorAge),
        makeJsonOption(key::kSparseOverrides, sparseOverrides()),
    });
    set.merge(buildSparseTrackerExtraOptions(), true);
    return set;
}

Json defaultSparseTrackerOptionsJson() { return buildSparseTrackerOptionSet().toJson(); }

OptionSet buildTrackerPresetTable()
{
    OptionSet table = buildTrackerOptionSet();
    table.merge(buildSparseTrackerOptionSet(), true);
    table.merge(OptionSet(std::vector<Option>{makeLiteralStringOption(
                    key::kSparseWindowMatchMode, words::kSparseWindowMatchModeWords[2].word)}),
                true);

    const OptionSet basic = presetSparseBasic();
    table.setVariant(words::kPresetSparseBasic, basic);
    const OptionSet inertial = presetSparseInertial(basic);
    table.setVariant(words::kPresetSparseInertial, inertial);
    table.setVariant(words::kPresetSparseInertialAlternate,
                     presetSparseInertialAlternate(inertial));
    table.setVariant(words::kPresetSparseInertialFused, presetSparseInertialFused(inertial));
    return table;
}

Json trackerPresetOptionsJson(const std::string& presetName)
{
    return buildTrackerPresetTable().withVariant(presetName).toJson();
}

} // namespace bv
