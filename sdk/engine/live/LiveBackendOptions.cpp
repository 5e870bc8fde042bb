/*
 * Turns the back end's JSON options into a typed LiveBackendOptions, checking kinds and ranges on
 * the way. prepare is the entry: it completes the given options with backendDefaults, reads each
 * value through the small typed readers, and builds one tracker section from either of two input
 * forms. Keys are numbers looked up in a text table. The readers throw at the first bad value, so
 * a caller gets either a complete result or an exception. dump goes the other way and writes the
 * parsed settings out as JSON.
 */
#include "engine/live/LiveBackendOptions.h"

#include "engine/options/DenseMapperOptions.h"
#include "engine/options/EngineOptionReaders.h"
#include "engine/options/EngineOptionsParser.h"
#include "engine/options/PlaceRecognitionOptions.h"
#include "engine/trackers/TrackerSetTexts.h"

#include "base/options/JsonOptions.h"
#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace bv {

using kvjson::Json;

namespace {

// The text found here serves both as the JSON key and as the name shown in errors.
std::string key(int number) { return textTableEntry(number); }

// The tracker section's keyframe-model keys and the dense mapper's two distances.
constexpr int kDenseFirstDistanceKey = 242;
constexpr int kDenseSecondDistanceKey = 245;

// How a value shows in an error: a string as its text, a number in its shortest exact form,
// anything else as JSON.
std::string shown(const Json& value)
{
    if (value.isString())
        return value.stringValue();
    if (!value.isNumber())
        return value.dump();
    const double v = value.numberValue();
    char text[32];
    // Tries more digits until the text reads back as the same number: 1.5 prints as 2 with one
    // digit, which fails, then as 1.5 with two, which holds. A NaN equals nothing, so it runs
    // through all the rounds and keeps its last text. Seventeen digits are enough for any finite
    // double, and with sign, point and exponent they fit the buffer.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof(text), "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v)
            break;
    }
    return text;
}

// A mandatory boolean: JSON true or false, or a number (true when not zero). Any other kind (a
// string such as "true" included) is an invalid value rather than a silent false.
bool readBool(const Json& object, int number)
{
    const Json& value = object[key(number)];
    // Null passes this test on purpose, so that an absent value is left to requireBoolOption and
    // is not reported as an invalid one.
    if (!value.isNull() && !value.isBool() && !value.isNumber())
        throwOptionInvalidValue(key(number), shown(value));
    return requireBoolOption(object, key(number));
}

float readFloat(const Json& object, int number) { return requireFloatOption(object, key(number)); }

// The largest pool capacity the live back end takes: every new cell of a pool reserves that many
// entries, and every kept keyframe holds its images.
constexpr int32_t kMostPoolFrames = 10000;

// A mandatory whole number from `least` to `most`: JSON true and false read as 1 and 0; a
// string, a fraction, a number outside the range or any other kind is an invalid value.
int32_t readInt(const Json& object, int number, int32_t least = 0, int32_t most = INT32_MAX)
{
    const Json& value = object[key(number)];
    if (value.isNull())
        throwOptionMissingValue(key(number));
    if (value.isBool())
        return value.boolValue() ? 1 : 0;
    // A value that is not a number becomes NaN, which fails the range test below because that test
    // is written as a negation. One branch thus refuses strings, objects and numbers out of range.
    const double v = value.isNumber() ? value.numberValue() : NAN;
    // 15 passes, while 15.5 is refused since its whole part differs. The range is tested before
    // the cast below, because converting a double that does not fit into int32_t is undefined.
    if (!(v >= double(least) && v <= double(most)) || std::trunc(v) != v)
        throwOptionInvalidValue(key(number), shown(value) + ": a whole number from " + std::to_string(least) +
                                                 " to " + std::to_string(most) + " is required");
    return int32_t(v);
}

// A mandatory float that must be finite and at least `least` (above it when `strictly`).
float readBoundedFloat(const Json& object, int number, float least, bool strictly)
{
    const float v = readFloat(object, number);
    // Finiteness comes first since a NaN would pass both comparisons. With least 0 and strictly
    // set, a value of 0 is refused with the text "0: a finite number above 0 is required".
    if (!std::isfinite(v) || v < least || (strictly && v == least))
        throwOptionInvalidValue(key(number), shown(object[key(number)]) + ": a finite number " +
                                                 (strictly ? "above " : "from ") + shown(Json(double(least))) +
                                                 " is required");
    return v;
}

// A mandatory string (present in the completed options), or, with `optional`, the fallback when
// absent or null. Any other kind is an invalid value.
std::string readString(const Json& object, int number, bool optional, const std::string& fallback = std::string())
{
    const Json& value = object[key(number)];
    if (value.isNull()) {
        if (optional)
            return fallback;
        throwOptionMissingValue(key(number));
    }
    if (!value.isString())
        throwOptionInvalidValue(key(number), value.dump());
    return value.stringValue();
}

// Reads three keys into one pool: the translation cell must be above zero, the rotation cell may
// be zero, and the capacity runs from 1 to kMostPoolFrames.
void readPool(const Json& object, int translation, int rotation, int limit, PoolSettings& pool)
{
    pool.translationCell = readBoundedFloat(object, translation, 0.0f, true);
    pool.rotationCellDegrees = readBoundedFloat(object, rotation, 0.0f, false);
    pool.capacity = readInt(object, limit, 1, kMostPoolFrames);
    // No option feeds this limit, so it is set to NaN for every pool read here.
    pool.maxRotationDegrees = NAN;
}

// The array has no names, so the order is the format: translation cell, rotation cell in degrees,
// capacity, largest rotation.
Json poolJson(const PoolSettings& pool)
{
    return Json(Json::array{Json(double(pool.translationCell)), Json(double(pool.rotationCellDegrees)),
                            Json(pool.capacity), Json(double(pool.maxRotationDegrees))});
}

// Compares the text with the table entries in the order given and returns the index of the first
// match, or outside when none matches. The order of the numbers at the call is therefore what
// defines the mode values.
int32_t positionAmong(const std::string& text, std::initializer_list<int> numbers, int32_t outside)
{
    int32_t position = 0;
    for (int number : numbers) {
        if (text == textTableEntry(number))
            return position;
        ++position;
    }
    return outside;
}

} // namespace

LiveBackendOptions::LiveBackendOptions() = default;

// Each key that prepare reads from the back-end options with a mandatory reader needs an entry
// here; without one, options that leave the key out are refused.
Json LiveBackendFactory::backendDefaults()
{
    // An empty object stands for a tracker section that was not given; prepare tests for exactly
    // that. The dense mapper and place recognition sections default to null instead and are
    // completed by their own resolvers in prepare.
    const Json emptyObject{Json::object{}};
    Json::object d;
    // emplace keeps the value already present, so setting a number a second time has no effect.
    auto set = [&d](int number, Json value) { d.emplace(key(number), std::move(value)); };
    set(kTrackerSectionKey, emptyObject);
    set(kTrackerBoosterKey, emptyObject);
    set(densemapper::kSectionKey, Json());
    set(placerecognition::kSectionKey, Json());
    for (int number : {440, 231, 232})
        set(number, emptyObject);
    // Switches that are off unless the options turn them on; the next list holds those that are on
    // by default.
    for (int number : {74, 75, 25, 260, 261, 263, 264, 95, 1438, 381, 520, 802, 801, 521, 61, 60, 129, 83, 187,
                       225, 134, 1555, 1499, 322, 262})
        set(number, Json(false));
    for (int number : {131, 163, 800, 778, 23, 19, 185, 89, 848})
        set(number, Json(true));
    set(kLoopCloserModeKey, Json(key(90)));
    set(96, Json(""));
    set(1439, Json(""));
    set(1440, emptyObject);
    set(366, Json(0));
    set(268, Json(20.0));
    set(269, Json(2.0));
    set(270, Json(20.0));
    set(271, Json(2.0));
    set(303, Json(4));
    set(kSubmapCorrectionKey, Json(key(442)));
    set(305, Json(0.25));
    set(306, Json(0.75));
    set(307, Json(0.85));
    set(195, Json(0.1));
    set(194, Json(15));
    set(193, Json(300));
    set(191, Json(0.1));
    set(190, Json(15));
    set(189, Json(300));
    set(198, Json(0.1));
    set(197, Json(10));
    set(196, Json(500));
    set(1498, Json(double(NAN)));
    set(kColorPoolModeKey, Json(key(1711)));
    return Json(std::move(d));
}

// prepare runs this before it reads anything and hands the outcome back as completedOptions, so
// callers can see the values that were really used.
Json LiveBackendFactory::resolveBackendOptions(const Json& backEndOptions)
{
    return applyJsonDefaults(backEndOptions, backendDefaults(), true);
}

// The result is the position in the list: the text of entry 90, also the default, gives 0 and that
// of entry 333 gives 2. An unknown text gives -1 and raises no error here.
int32_t LiveBackendFactory::parseLoopCloserMode(const std::string& text)
{
    return positionAmong(text, {90, 15, 333, 334}, -1);
}

// Unlike the loop closer mode, an unknown text falls back to 0, the same mode as the default entry
// 1711.
int32_t LiveBackendFactory::parseColorPoolMode(const std::string& text)
{
    return positionAmong(text, {1711, 1712, 1713}, 0);
}

LiveBackendFactory::Prepared LiveBackendFactory::prepare(const Json& engine, const Json& backEndOptions)
{
    Prepared prepared;
    // From here on, o holds the back-end options with defaults filled in, while engine is read as
    // it was passed. A mandatory key read from engine must therefore be present in it.
    const Json o = resolveBackendOptions(backEndOptions);
    // r and lc are references into prepared, so filling them fills the value that is returned.
    LiveBackendOptions& r = prepared.options;
    LoopCloserOptions& lc = r.loopCloser;

    r.flag1 = readBool(o, 74);
    r.flag2 = readBool(o, 75);
    r.exportMode = readBool(o, 261);
    r.extraPoolEnabled = readBool(o, 262);
    // The key numbers run downwards within a pool: 198 is the translation cell, 197 the rotation
    // cell and 196 the capacity. By default this pool gets 0.1, 10 and 500.
    readPool(o, 198, 197, 196, r.extraPoolSettings);
    readPool(o, 195, 194, 193, r.keyframePoolSettings);
    readPool(o, 191, 190, 189, r.reprocessingPoolSettings);
    lc.refuseWhenQueued = readBool(o, 521);
    lc.autoLoopDetection = readBool(o, 778);
    lc.autoLoopClosing = readBool(o, 23);
    lc.volumeTransformOption = readBool(o, 19);
    lc.freezeFinishedKeyframes = readBool(o, 185);
    r.trackOnDownsampledColor = readBool(o, 848);
    r.rollingShutterCorrection = readBool(o, 25);
    r.poolDecisionFromColorFlags = readBool(engine, 777);
    r.depthFocalScale = readFloat(engine, 82);
    r.useCalibrationExtrinsics = readBool(o, 83);
    r.engineFlag2 = readBool(engine, 18);
    lc.loopClosureDisabled = readBool(o, 381);
    r.noResultProcessing = readBool(o, 260);
    r.flag6 = readBool(o, 263);
    r.flag7 = readBool(o, 264);
    r.poolOnlyMode = readBool(o, 95);
    // Optional: an absent or null value leaves an empty string, but a value of another kind is
    // still refused.
    r.forcedKeyframeFile = readString(engine, 96, true);
    r.learnedDepthEnabled = readBool(o, 1438);
    r.learnedDepthSource = readString(o, 1439, false);
    // The settings are kept as raw JSON and only their outer kind is checked. Anything other than
    // an object is reported as a missing value; the default is an empty object.
    const Json& remote = o[key(1440)];
    if (!remote.isObject())
        throwOptionMissingValue(key(1440));
    r.learnedDepthSettings = remote;
    // An engine without a client id gets kDefaultClientId, so this string does not depend on the
    // key being present.
    r.learnedDepthModelId = readString(engine, kClientIdKey, true, kDefaultClientId);
    r.exportTrackerState = readBool(o, 131);
    lc.keyframeTestDisabled = readBool(o, 520);
    r.warmUpResults = readInt(o, 366);
    r.engineFlag1 = readBool(engine, 64);
    lc.loopCloserMode = parseLoopCloserMode(readString(o, kLoopCloserModeKey, false));
    lc.refuseWhenBusy = readBool(engine, 186);
    // The view changes that start a keyframe or feed a frame: a NaN would never be passed.
    lc.keyframeAngleDegrees = readBoundedFloat(o, 268, 0.0f, false);
    lc.keyframeDistance = readBoundedFloat(o, 269, 0.0f, false);
    lc.keyframeHeadingOnly = readBool(o, 163);
    // The feed thresholds have their own keys, separate from the keyframe thresholds above, though
    // both pairs default to 20 and 2.
    r.feedAngleDegrees = readBoundedFloat(o, 270, 0.0f, false);
    r.feedLoopCloserDisabled = readBool(o, 322);
    r.feedDistance = readBoundedFloat(o, 271, 0.0f, false);
    // Zero is accepted and a negative count refused, as readInt starts at 0 unless told otherwise.
    lc.minLoopKeyframes = readInt(o, 303);
    lc.addToLoopCloserFlag = readBool(o, 225);
    lc.detectKeyframePlanes = readBool(o, 89);
    lc.integrateResults = readBool(o, 187);
    lc.freezeFinishedKeyframes = readBool(o, 185);

    // Only the keyframe index recognises places for the loop closer.
    const Json places = EngineOptionsParser::resolvePlaceRecognitionOptions(o[key(placerecognition::kSectionKey)]);
    const std::string type = readString(places, placerecognition::kTypeKey, false);
    // Checked before the index settings are read, so another type is reported as such and not as
    // some missing index key.
    if (type != textTableEntry(placerecognition::kKeyframeIndexType))
        throwOptionInvalidValue(key(placerecognition::kTypeKey), type);
    EngineOptionsParser::readKeyframeIndexSettings(places, lc.keyframeIndexSettings, lc.keyframeRelocalizationSettings);

    r.flag21 = readBool(o, 802);
    lc.verifyNearLoops = readBool(o, 801);
    lc.verifyFarLoops = readBool(o, 800);
    // The strict ratio comes from the higher key number: 306 defaults to 0.75 and 305, the loose
    // one, to 0.25. These ratios are read without a range check here.
    lc.minInlierRatioStrict = readFloat(o, 306);
    lc.minInlierRatioLoose = readFloat(o, 305);
    lc.minValidInlierRatio = readFloat(o, 307);
    lc.keyframePerResult = readBool(o, 134);
    // NaN unless the options give a height, so code that uses it has to expect NaN.
    lc.groundHeight = readFloat(o, 1498);
    r.flag32 = readBool(o, 1499);
    // Only two texts select a mode. The default, entry 442, gives 1; any other text raises no
    // error and leaves the value that LiveBackendOptions starts with.
    const std::string correction = readString(o, kSubmapCorrectionKey, false);
    if (correction == textTableEntry(429))
        lc.submapCorrectionMode = 0;
    else if (correction == textTableEntry(442))
        lc.submapCorrectionMode = 1;
    lc.forceFinishKeyframes = readBool(engine, 129);
    r.flag29 = readBool(engine, 130);

    // The tracker section: given, or one booster tracker; never both.
    const Json& trackers = o[key(kTrackerSectionKey)];
    const Json& booster = o[key(kTrackerBoosterKey)];
    Json section;
    // Whether a section counts as given depends on its having members: both filled is an invalid
    // value, both empty a missing one, and exactly one filled is accepted.
    if (!trackers.objectItems().empty()) {
        if (!booster.objectItems().empty())
            throwOptionInvalidValue(key(kTrackerBoosterKey), kBothTrackerSections);
        section = trackers;
    } else {
        if (booster.objectItems().empty())
            throwOptionMissingValue(key(kTrackerBoosterKey));
        // The single tracker is wrapped in a list of one, so that both input forms leave here in
        // the same shape.
        section = Json(Json::object{{key(kTrackerListKey), Json(Json::array{booster})}});
    }

    r.colorPoolMode = parseColorPoolMode(readString(o, kColorPoolModeKey, false));

    // Every tracker's keyframe models take the dense mapper's distance limits.
    const Json mapper = EngineOptionsParser::resolveDenseMapperOptions(o[key(densemapper::kSectionKey)]);
    // The section may be null here; resolveDenseMapperOptions runs first, and the two distances
    // are read from its result.
    const double first = readFloat(mapper, kDenseFirstDistanceKey);
    const double second = readFloat(mapper, kDenseSecondDistanceKey);
    // Two nested objects: the outer key names the keyframe-model settings, the inner ones the
    // first mapper distance and the depth limit.
    const Json limits(Json::object{
        {key(trackersettext::kKeyframeModelSettings),
         Json(Json::object{{key(trackersettext::kModelFirstMapperDistance), Json(first)},
                           {key(trackersettext::kModelDepthLimit), Json(second)}})}});
    // The limits are merged at the top of the section, beside the tracker list, and not into the
    // single tracker entries.
    prepared.trackerSection = mergeJson(section, limits);
    // These are the back-end options with defaults only; the merged distance limits are found in
    // trackerSection alone.
    prepared.completedOptions = o;
    return prepared;
}

// Flattens the options and their loop closer part into one object, so a name may occur only once
// across both. A new setting has to be added here by hand to show up. Some entries, such as
// neighbourhoodHops and viewUpdateDistance, are not set by prepare and show their initial values
// after it.
Json LiveBackendFactory::dump(const LiveBackendOptions& r)
{
    const LoopCloserOptions& lc = r.loopCloser;
    // Floats are widened to double, so a setting of 0.1 comes out as about 0.1000000015 and should
    // not be compared with 0.1 exactly.
    auto f = [](float v) { return Json(double(v)); };
    return Json(Json::object{
        {"flag1", r.flag1},
        {"flag2", r.flag2},
        {"noResultProcessing", r.noResultProcessing},
        {"exportMode", r.exportMode},
        {"extraPoolEnabled", r.extraPoolEnabled},
        {"flag6", r.flag6},
        {"flag7", r.flag7},
        {"poolOnlyMode", r.poolOnlyMode},
        {"forcedKeyframeFile", r.forcedKeyframeFile},
        {"learnedDepthEnabled", r.learnedDepthEnabled},
        {"learnedDepthSource", r.learnedDepthSource},
        {"learnedDepthModelId", r.learnedDepthModelId},
        {"learnedDepthSettings", r.learnedDepthSettings},
        {"addToLoopCloserFlag", lc.addToLoopCloserFlag},
        {"loopClosureDisabled", lc.loopClosureDisabled},
        {"keyframeTestDisabled", lc.keyframeTestDisabled},
        {"warmUpResults", r.warmUpResults},
        {"engineFlag1", r.engineFlag1},
        {"loopCloserMode", lc.loopCloserMode},
        {"integrateResults", lc.integrateResults},
        {"refuseWhenBusy", lc.refuseWhenBusy},
        {"autoLoopDetection", lc.autoLoopDetection},
        {"autoLoopClosing", lc.autoLoopClosing},
        {"refuseWhenQueued", lc.refuseWhenQueued},
        {"useCalibrationExtrinsics", r.useCalibrationExtrinsics},
        {"trackOnDownsampledColor", r.trackOnDownsampledColor},
        {"depthFocalScale", f(r.depthFocalScale)},
        {"engineFlag2", r.engineFlag2},
        {"registrationLogDirectory", lc.registrationLogDirectory},
        {"poolDecisionFromColorFlags", r.poolDecisionFromColorFlags},
        {"minLoopKeyframes", lc.minLoopKeyframes},
        {"neighbourhoodHops", lc.neighbourhoodHops},
        {"keyframeAngleDegrees", f(lc.keyframeAngleDegrees)},
        {"keyframeDistance", f(lc.keyframeDistance)},
        {"keyframeHeadingOnly", lc.keyframeHeadingOnly},
        {"feedLoopCloserDisabled", r.feedLoopCloserDisabled},
        {"feedAngleDegrees", f(r.feedAngleDegrees)},
        {"feedDistance", f(r.feedDistance)},
        {"viewUpdateAngleDegrees", f(lc.viewUpdateAngleDegrees)},
        {"viewUpdateDistance", f(lc.viewUpdateDistance)},
        {"flag21", r.flag21},
        {"verifyFarLoops", lc.verifyFarLoops},
        {"verifyNearLoops", lc.verifyNearLoops},
        {"submapCorrectionMode", lc.submapCorrectionMode},
        {"volumeTransformOption", lc.volumeTransformOption},
        {"minInlierRatioStrict", f(lc.minInlierRatioStrict)},
        {"minInlierRatioLoose", f(lc.minInlierRatioLoose)},
        {"minValidInlierRatio", f(lc.minValidInlierRatio)},
        {"reprocessingPoolSettings", poolJson(r.reprocessingPoolSettings)},
        {"keyframePoolSettings", poolJson(r.keyframePoolSettings)},
        {"extraPoolSettings", poolJson(r.extraPoolSettings)},
        {"rollingShutterCorrection", r.rollingShutterCorrection},
        {"freezeFinishedKeyframes", lc.freezeFinishedKeyframes},
        {"detectKeyframePlanes", lc.detectKeyframePlanes},
        {"forceFinishKeyframes", lc.forceFinishKeyframes},
        {"flag29", r.flag29},
        {"exportTrackerState", r.exportTrackerState},
        {"keyframePerResult", lc.keyframePerResult},
        {"groundHeight", f(lc.groundHeight)},
        {"flag32", r.flag32},
        {"colorPoolMode", r.colorPoolMode},
    });
}

} // namespace bv
