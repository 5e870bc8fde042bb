// The sparse tracker's own defaults and the preset table built over the catalogue.

#include "tracking/dense/config/TrackerOptionSet.h"

#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include "base/options/TextTable.h"

#include <vector>

namespace bv {

using kvjson::Json;
namespace key = trackeropt;
namespace words = trackerwords;

namespace {

// Members of the sparse configuration group (the catalogue's last-but-one option) that the sparse
// defaults and the presets set: keys of the sparse configuration's main section, by their numbers
// in the text table.
std::string sparseKey(int text) { return textTableEntry(text); }
// These numbers are plain ints that sparseKey() turns into strings, and some give member names
// while others give member values: kTriangulationMode is a key, kTriangulationOptimal the text
// stored under it. The compiler cannot tell them apart, so a swapped pair builds a valid object
// with the wrong member.
constexpr int kTriangulationMode = 873;  // an enumeration: its names are texts too
constexpr int kTriangulationOptimal = 875;
constexpr int kDepthFusionMode = 886;
constexpr int kDepthFusionOn = 888;
constexpr int kKeyframeCullingSwitch = 889;
constexpr int kDenseInitSwitch = 893;
constexpr int kEqualiseSwitch = 38;
constexpr int kFastInitSwitch = 39;
constexpr int kMaskSwitch = 830;
constexpr int kAsyncMappingSwitch = 910;
constexpr int kTrackAge = 911;
constexpr int kTimestampSwitch = 908;
constexpr int kUndistortSwitch = 773;
// Left out of sparseOverrides(): buildSparseTrackerExtraOptions() adds this member in a separate
// merge.
constexpr int kFlags = 1009;
constexpr int kInertialModel = 971;
constexpr int kInertialModelPreintegrated = 972;
constexpr int kInertialModelContinuous = 973;

// Values of the sparse defaults.
constexpr int kSparseThreads = 5;
constexpr int kSparseWindowKeyframes = 4;
constexpr int kSparseMaxKeyframes = 20;
constexpr int kSparseMapPoints = 50;
constexpr double kSparseGyroscopeNoise = 0.085;
constexpr double kSparsePriorWeight = 0.5;
// A float, unlike the two doubles above, because its option is built with makeFloatOption; the
// constant's type has to follow the option's kind.
constexpr float kSparseMaxPriorAge = 5.0f;
// The values of the fused preset.
constexpr int kFusedMaxKeyframes = 10;

// Builds the default value of kSparseOverrides. buildSparseTrackerOptionSet() stores it as one
// JSON option, so these members are not options of their own and do not add to the option count.
Json sparseOverrides()
{
    return Json(Json::object{
        {sparseKey(kDepthFusionMode), Json(sparseKey(kDepthFusionOn))},
        {sparseKey(kTriangulationMode), Json(sparseKey(kTriangulationOptimal))},
        {sparseKey(kUndistortSwitch), Json(true)},
        {sparseKey(kEqualiseSwitch), Json(false)},
        {sparseKey(kMaskSwitch), Json(false)},
        {sparseKey(kDenseInitSwitch), Json(false)},
        {sparseKey(kFastInitSwitch), Json(false)},
        {sparseKey(kKeyframeCullingSwitch), Json(true)},
        {sparseKey(kTrackAge), Json(30)},
        {sparseKey(kTimestampSwitch), Json(true)},
        {sparseKey(kAsyncMappingSwitch), Json(true)},
    });
}

// Base of the whole preset chain. Against the sparse defaults it turns kSparseDepthCheck off and
// kDenseInitSwitch on. Other members, such as kEqualiseSwitch and kDepthFusionMode, repeat the
// default value, which pins them: changing sparseOverrides() alone does not change them under this
// preset.
OptionSet presetSparseBasic()
{
    // Counts, switches and choices of the main section at the values this preset keeps.
    const Json overrides(Json::object{
        {sparseKey(1114), Json(6)},
        {sparseKey(1115), Json(6)},
        {sparseKey(1116), Json(1000)},
        {sparseKey(1117), Json(-1)},
        {sparseKey(1118), Json(1000)},
        {sparseKey(kEqualiseSwitch), Json(false)},
        {sparseKey(kMaskSwitch), Json(false)},
        {sparseKey(kFastInitSwitch), Json(false)},
        {sparseKey(1000), Json(false)},
        {sparseKey(998), Json(false)},
        {sparseKey(1027), Json(sparseKey(1023))},
        {sparseKey(kDepthFusionMode), Json(sparseKey(kDepthFusionOn))},
        {sparseKey(kTriangulationMode), Json(sparseKey(kTriangulationOptimal))},
        {sparseKey(kDenseInitSwitch), Json(true)},
        {sparseKey(986), Json(false)},
        {sparseKey(987), Json(false)},
    });
    // Index 1 of the recovery table is the word "restart". The option stores the word, not its
    // integer; the integer is looked up only when the option is read.
    return OptionSet(std::vector<Option>{
        makeBoolOption(key::kSparseBackgroundMapping, false),
        makeBoolOption(key::kSparseDepthCheck, false),
        makeLiteralStringOption(key::kSparseRecoveryMode, words::kSparseRecoveryModeWords[1].word),
        makeJsonOption(key::kSparseOverrides, overrides),
    });
}

// Takes the finished basic set and returns it extended, so the result holds the basic choices as
// well as its own. Both sets carry kSparseOverrides, here with different members, such as the
// inertial model and the list of two sensors.
OptionSet presetSparseInertial(const OptionSet& basic)
{
    const Json overrides(Json::object{
        {sparseKey(996), Json(true)},
        {sparseKey(kInertialModel), Json(sparseKey(kInertialModelPreintegrated))},
        {sparseKey(1035), Json(Json::array{Json("gyroscope"), Json("accelerometer")})},
        {sparseKey(866), Json(0.2678)},
        {sparseKey(967), Json(sparseKey(968))},
        {sparseKey(997), Json(true)},
        {sparseKey(1119), Json(100)},
        {sparseKey(999), Json(true)},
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
    // Names the same member as the inertial preset, with the continuous model where that one has
    // the preintegrated model. It is the single difference between the two presets.
    const Json overrides(
        Json::object{{sparseKey(kInertialModel), Json(sparseKey(kInertialModelContinuous))}});
    return OptionSet::extendedWith(
        inertial, OptionSet(std::vector<Option>{makeJsonOption(key::kSparseOverrides, overrides)}));
}

// Extends the inertial preset, not the alternate one, so it starts from the preintegrated model.
// It lowers kSparseMaxKeyframes from the sparse default of 20 to 10, and switches
// kPostFilterEnabled off while switching kSparseOwnFilter on; the two belong together when either
// is changed.
OptionSet presetSparseInertialFused(const OptionSet& inertial)
{
    const Json overrides(Json::object{
        {sparseKey(1298), Json(true)},
        {sparseKey(1299), Json(false)},
        {sparseKey(894), Json(0.8)},
        {sparseKey(1562), Json(0.25)},
        {sparseKey(576), Json(0.05)},
        {sparseKey(1113), Json(Json::object{{sparseKey(1112), Json(true)}, {sparseKey(1111), Json(3)}})},
        {sparseKey(1067), Json(Json::object{{sparseKey(1071), Json(true)}, {sparseKey(1084), Json(true)}})},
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
        key::kSparseOverrides, Json(Json::object{{sparseKey(kFlags), Json(Json::object{})}}))});
}

// Table entries are picked by position, not by value: kSparseMotionPriorWords[3] is
// "imuAndVelocity" and kSparseBiasModeWords[2] is "calibrated". Reordering a word table therefore
// changes these defaults without any error.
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
    // The extra set holds kSparseOverrides, a key already present above, so the set stays at 23
    // options and the overrides object gains the kFlags member with an empty object.
    set.merge(buildSparseTrackerExtraOptions(), true);
    return set;
}

Json defaultSparseTrackerOptionsJson() { return buildSparseTrackerOptionSet().toJson(); }

OptionSet buildTrackerPresetTable()
{
    OptionSet table = buildTrackerOptionSet();
    // The catalogue leaves the tracker kind without a default; this merge supplies "sparse". It
    // has to follow the catalogue, whose values it replaces.
    table.merge(buildSparseTrackerOptionSet(), true);
    // Position 2 is the word "mapped". This default is set on the table only, so
    // defaultSparseTrackerOptionsJson() does not contain it.
    table.merge(OptionSet(std::vector<Option>{makeLiteralStringOption(
                    key::kSparseWindowMatchMode, words::kSparseWindowMatchModeWords[2].word)}),
                true);

    // The sets are built in order of dependence: basic, then inertial from basic, then the
    // alternate and fused ones from inertial. Each registered variant already contains what it
    // builds on, so applying one name is enough, and a change to basic reaches all four presets.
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
    // The whole catalogue and all presets are rebuilt on each call, so a caller that needs the
    // result repeatedly should keep it.
    return buildTrackerPresetTable().withVariant(presetName).toJson();
}

} // namespace bv
