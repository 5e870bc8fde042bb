/*
 * Turns a loosely written options section into a ready place recogniser. Resolution layers
 * defaults, preset and caller values into one complete object; the record readers then pull each
 * value out by text number, and the constructors receive the filled records. The readers depend on
 * resolution having run first, because an absent key makes them throw. No state is shared between
 * calls: createPlaceRecognizer fills local records, so an exception halfway discards them.
 */
#include "engine/options/EngineOptionsParser.h"

#include "engine/options/EngineOptionReaders.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"
#include "features/lsh/LshParameterLimits.h"
#include "frames/rectification/StereoRectification.h"
#include "mapping/places/PassivePlaceRecognizer.h"
#include "reloc/keyframes/MultiSessionKeyframeIndex.h"
#include "reloc/relocalizer/Relocalizer.h"

#include <cstdint>
#include <string>

namespace bv {

using kvjson::Json;

namespace {
namespace sectionparsing {

// The preset name assumed when the caller gives none. placeRecognitionPresetOverlay answers it
// with an empty object, so resolution carries on with the plain defaults.
constexpr int kNoPreset = 337;

std::string key(int text) { return textTableEntry(text); }

// Lenient: a string reads as 0 and 2.9 as 2. Options for which such input must be refused go
// through readIntInRange instead.
int32_t readInt(const Json& s, int text) { return jsonRequiredNumber(s, key(text)); }
float readFloat(const Json& s, int text) { return requireFloatOption(s, key(text)); }
bool readBool(const Json& s, int text) { return requireBoolOption(s, key(text)); }
// The 32-bit integer option widened with its sign into a 64-bit count.
uint64_t readWideCount(const Json& s, int text) { return static_cast<uint64_t>(int64_t(readInt(s, text))); }
// A count the estimation stores unsigned: a negative value would become a count of billions (its
// sample buffers could not be allocated), so it is refused.
uint32_t readCount(const Json& s, int text)
{
    // Read as signed first, since the sign can no longer be tested after the cast: -1 would become
    // 4294967295.
    const int32_t value = readInt(s, text);
    if (value < 0)
        throwOptionInvalidValue(key(text), std::to_string(value));
    return static_cast<uint32_t>(value);
}
// A whole number from `low` to `high`, for options that size allocations (the keyframe pool, the
// features per keyframe, the LSH tables): a string, a boolean, a fraction or a value outside the
// range is refused with the key and its range.
int32_t readIntInRange(const Json& s, int text, int32_t low, int32_t high)
{
    const std::string name = key(text);
    const Json& value = s[name];
    // Tested before the number check, so that an absent option is reported as missing and not as a
    // wrong value.
    if (value.isNull())
        throwOptionMissingValue(name);
    const std::string range = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (!value.isNumber())
        throwOptionInvalidValue(name, value.dump() + " is not a number; " + range + " is needed");
    const double number = value.numberValue();
    // The negated range test also refuses NaN, for which both comparisons are false. It has to
    // stand before the cast, so that int32_t only receives values it can hold. For a range of 1 to
    // 10, 11 fails the range, while 2.5 passes it but fails the second test because the cast gives
    // 2.
    if (!(number >= double(low) && number <= double(high)) || number != double(int32_t(number)))
        throwOptionInvalidValue(name, value.dump() + " is outside " + range);
    return int32_t(number);
}
int32_t readEnum(const Json& s, int text, std::initializer_list<int> values, int32_t current, OutsideValue outside)
{
    return readEnumOption(s, key(text), values, current, outside);
}

// Shared by both sections: the defaults, the preset's overlay without a key check (every key of
// an overlay is declared), then the caller's values with the key and mandatory checks.
Json resolveSection(const Json& section, const Json& defaults, int presetKey,
                   Json (*overlayOf)(const std::string&))
{
    // Null and other non-objects become an empty object, so the lookup and the merge below can
    // count on an object.
    const Json caller = section.isObject() ? section : Json(Json::object{});
    const std::string name = jsonRequiredString(caller, key(presetKey), Json(key(kNoPreset)));
    const Json overlay = overlayOf(name);
    // Null stands for an unknown name, so a preset that changes nothing must return an empty
    // object, not null.
    if (overlay.isNull())
        throwOptionInvalidValue(key(presetKey), name);
    // The inner call lays the preset over the defaults and the outer one lays the caller's values
    // over that result. With preset 394 and a caller value of 250 for text 287, the default 200
    // becomes 300 and then 250. The last argument is false inside and true outside, so only the
    // caller's keys are checked, after the preset has had its chance to fill mandatory values.
    return applyJsonDefaults(caller, applyJsonDefaults(overlay, defaults, false), true);
}

} // namespace sectionparsing
} // namespace

Json EngineOptionsParser::resolvePlaceRecognitionOptions(const Json& section)
{
    using namespace sectionparsing;
    return resolveSection(section, placeRecognitionDefaults(), placerecognition::kPresetKey,
                          placeRecognitionPresetOverlay);
}

Json EngineOptionsParser::resolveDenseMapperOptions(const Json& section)
{
    using namespace sectionparsing;
    return resolveSection(section, denseMapperDefaults(), densemapper::kPresetKey, denseMapperPresetOverlay);
}

// Needs a section from resolvePlaceRecognitionOptions, whose defaults supply each key read here.
// Fields are assigned one by one, so after an exception the caller's records may be partly changed
// and should be dropped.
void EngineOptionsParser::readKeyframeIndexSettings(const Json& resolved, KeyframeIndexSettings& index,
                                                    KeyframeMatchSettings& match)
{
    using namespace sectionparsing;
    const Json& s = resolved;
    // The list position is what gets stored: text 133 gives 0, 154 gives 1 and 153 gives 2. The
    // order must therefore follow the numbering of the field, not that of the texts.
    index.featureKind = readEnum(s, 435, {133, 154, 153}, index.featureKind, OutsideValue::Keep);
    // Both size what the index keeps per keyframe and in all.
    index.poolCapacity =
        readIntInRange(s, 287, KeyframeIndexSettings::kMinPoolCapacity, KeyframeIndexSettings::kMaxPoolCapacity);
    index.poolTranslationCell = readFloat(s, 771);
    index.poolRotationCell = readFloat(s, 498);
    index.minDepth = readFloat(s, 311);
    index.maxDepth = readFloat(s, 282);
    index.featureCount =
        readIntInRange(s, 283, KeyframeIndexSettings::kMinFeatureCount, KeyframeIndexSettings::kMaxFeatureCount);
    index.extractorSpatialFilter = readBool(s, 826);
    index.extractorFilterParam1 = readInt(s, 290);
    index.extractorFilterParam2 = readInt(s, 289);
    // The limits the saved keypoint sets' indexes obey.
    index.lshTableCount = readIntInRange(s, 377, LshParameterLimits::kMinTableNumber, LshParameterLimits::kMaxTableNumber);
    index.lshKeySize = readIntInRange(s, 201, LshParameterLimits::kMinKeySize, LshParameterLimits::kMaxKeySize);
    index.lshProbeLevel =
        readIntInRange(s, 326, LshParameterLimits::kMinMultiProbeLevel, LshParameterLimits::kMaxMultiProbeLevel);
    index.extractorPerKeypointGravity = readBool(s, 849);

    match.keyframePolicy = readEnum(s, 432, {338, 769, 770}, match.keyframePolicy, OutsideValue::Keep);
    // From here an unlisted text is an error for the input mode and the solver kind, whereas the
    // policy above falls back to the value already in the record.
    match.inputMode = readEnum(s, 409, {781, 782, 783}, match.inputMode, OutsideValue::Reject);
    match.solverKind = readEnum(s, 410, {784, 785, 128}, match.solverKind, OutsideValue::Reject);
    match.maxDescriptorDistance = readInt(s, 276);
    match.ratioThreshold = readFloat(s, 274);
    match.ransacIterations = readWideCount(s, 293);
    match.inlierDistance3d = readFloat(s, 416);
    match.stopCount3d = readWideCount(s, 425);
    match.minInliers3d = readWideCount(s, 314);
    match.inlierDistance2d = readFloat(s, 415);
    match.stopCount2d = readWideCount(s, 424);
    match.minInliers2d = readWideCount(s, 313);
    match.denseCheck = readBool(s, 803);
    match.minTrackingQuality = readFloat(s, 380);
}

// Fills both records from one flat section. Several keys serve more than one field, so changing
// one option can affect training and estimation together.
void EngineOptionsParser::readRelocalizerSettings(const Json& resolved, RelocalizerSettings& training,
                                                  RelocalizerSecondarySettings& estimation)
{
    using namespace sectionparsing;
    const Json& s = resolved;
    training.trainingMethod = readEnum(s, 767, {512, 412}, training.trainingMethod, OutsideValue::Reject);
    training.treeCount = readInt(s, 371);
    training.maxFramesPerTree = readInt(s, 286);
    training.splitCriterion = readEnum(s, 766, {279, 308}, training.splitCriterion, OutsideValue::Reject);
    training.maxTreeDepth = readInt(s, 294);
    training.samplesPerFrame = readInt(s, 372);
    training.minDepth = readFloat(s, 316);
    training.maxDepth = readFloat(s, 291);
    // Ten texts map to 0 to 9; the default, text 517, is third in the list and is stored as 2.
    training.featureKind = readEnum(s, 844, {516, 331, 517, 332, 513, 328, 514, 515, 329, 330},
                                    training.featureKind, OutsideValue::Reject);
    training.featurePoolSize = readInt(s, 370);
    training.candidateFeaturesPerNode = readInt(s, 373);
    training.colorOffsetSpread = readFloat(s, 266);
    training.depthOffsetSpread = readFloat(s, 272);
    training.modeKernelSigma = readFloat(s, 297);
    training.modeSeekingStarts = readInt(s, 299);
    training.modeSeekingMaxRounds = readInt(s, 298);
    training.modeSeekingStop = readFloat(s, 296);
    training.maxLeafSamples = readInt(s, 285);
    training.modesPerLeaf = readInt(s, 284);

    // No option feeds this field, so it is false whatever the caller's record held before.
    estimation.unusedFlag = false;
    estimation.hypothesisCount = readCount(s, 422);
    estimation.rigidityTolerance = readFloat(s, 280);
    // The same two keys as the training depth limits, so both records end up with one depth range.
    estimation.minDepth = readFloat(s, 316);
    estimation.maxDepth = readFloat(s, 291);
    estimation.maxRounds = readCount(s, 420);
    estimation.batchSize = readCount(s, 423);
    estimation.inlierDistance = readFloat(s, 418);
    estimation.dropFailedHypotheses = readBool(s, 91);
    estimation.averagingMinHypotheses = readCount(s, 421);
    estimation.averagingMaxHypotheses = readCount(s, 419);
    estimation.addGravityVariant = readBool(s, 417);
    estimation.maxGravityAngle = readFloat(s, 135);
    estimation.finalInlierDistance = readFloat(s, 136);
    // Text 314 is also the keyframe index's minInliers3d. The section holds a single value for it,
    // 30 by default, so a caller who wants another minimum for the relocaliser must set it
    // explicitly.
    estimation.minFinalInliers = readCount(s, 314);
    // Shares text 803 with the keyframe index's denseCheck; its default is true.
    estimation.refineWithMap = readBool(s, 803);
    estimation.maxRefineTranslation = readFloat(s, 278);
    estimation.maxRefineRotation = readFloat(s, 277);
}

std::unique_ptr<PlaceRecognizer> EngineOptionsParser::createPlaceRecognizer(const Json& section)
{
    using namespace sectionparsing;
    using namespace placerecognition;
    const Json resolved = resolvePlaceRecognitionOptions(section);
    // Read from the resolved section, not from the caller's, because the type may come from the
    // preset alone. The defaults leave it null.
    const std::string type = jsonRequiredString(resolved, key(kTypeKey), Json());
    // Both index types take the same two records and options; only the class built from them
    // differs.
    if (type == key(kKeyframeIndexType) || type == key(kMultiSessionIndexType)) {
        // Default-constructed on purpose of reading: fields without an option, and listed options
        // that keep their current value, end up with what the record itself starts with.
        KeyframeIndexSettings index;
        KeyframeMatchSettings match;
        readKeyframeIndexSettings(resolved, index, match);
        if (type == key(kMultiSessionIndexType))
            return std::make_unique<MultiSessionKeyframeIndex>(index, match);
        return std::make_unique<KeyframeIndex>(index, match);
    }
    if (type == key(kRelocalizerType)) {
        RelocalizerSettings training;
        RelocalizerSecondarySettings estimation;
        readRelocalizerSettings(resolved, training, estimation);
        return std::make_unique<reloc::Relocalizer>(training, estimation);
    }
    // Takes nothing from the section but the type, yet the section has already been resolved, so
    // an undeclared key fails here too.
    if (type == key(kPassiveType))
        return std::make_unique<PassivePlaceRecognizer>(SharedRendererSettings::engineDefaults(),
                                                        SharedRendererParameter::engineDefaults());
    // This call has to throw, since the function has no value to return after it.
    throwOptionInvalidValue(key(kTypeKey), type);
}

} // namespace bv
