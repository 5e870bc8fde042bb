/*
 * Turns a set-up record into the engine and back-end JSON documents for the live or the tracking
 * back end. Each builder first makes the engine options with the user options on top, then the
 * tracker options, then a back-end object into which mode-dependent overlays are merged before the
 * tracker options are put in. Merge order matters throughout, because the later layer wins. The
 * functions share no state and read the set-up without changing it, so the same inputs give the
 * same documents; layerBackEndOptions is a separate last step for the caller.
 */
#include "xr/engine/EngineDefaultOptions.h"

#include "base/options/JsonOptions.h"
#include "engine/options/PresetJson.h"

#include <iterator>

namespace PE {

namespace {

using kvjson::Json;
using namespace bv::presetjson;

constexpr int kFallbackModeText = 177;
constexpr int kFallbackMapperText = 176;

// Core tracker modes 0 to 14; mode 9 takes its name from the variant flag.
constexpr int kEngineModeTexts[15] = {479, 480, 450, 475, 787, 165, 466, 528, 487, 655, 657, 468, 529, 656, 1388};
constexpr int kVariantMode9Text = 1557;
// Kinds 1 and 2 share one text, so the name alone does not tell them apart.
constexpr int kMapperKindTexts[6] = {390, 508, 508, 393, 394, 403};

bool isDenseMapperMode(int32_t coreMode) { return coreMode == 3 || coreMode == 5 || coreMode == 7; }

// Step 1 of both builders: the engine options (seventeen keys live, ten for tracking) with the
// user options laid over them.
Json engineOptionsOf(const PontraEngineSetup& s, bool live, const Json& userOptions)
{
    Json::object o;
    // Only the live document takes this value from the set-up; the tracking one has the constant
    // 0.02.
    o[key(843)] = live ? single(s.float3) : real(0.02);
    o[key(841)] = Json(Json::array{integer(0), integer(0), integer(0)});
    o[key(12)] = flag(true);
    o[key(157)] = flag(false);
    o[key(18)] = flag(false);
    o[key(71)] = flag(s.flag7);
    o[key(24)] = flag(s.flag19);
    o[key(41)] = Json(s.sceneFolderPath);
    if (live) {
        o[key(847)] = flag(true);
        o[key(777)] = flag(false);
        o[key(82)] = real(1.0);
        o[key(64)] = flag(false);
        o[key(186)] = flag(true);
        o[key(129)] = flag(false);
        o[key(130)] = flag(false);
    }
    o[key(994)] = Json(std::string());
    o[key(992)] = integer(-1);
    // User options go on last, so they can replace any default above, including those taken from
    // the set-up.
    return bv::mergeJson(Json(std::move(o)), userOptions);
}

// Step 2: the tracker options (O2), with the sparse-tracker options merged in for the modes that
// run the sparse tracker.
Json trackerOptionsOf(const PontraEngineSetup& s, bool live)
{
    Json::object o;
    // The name depends on flag12 as well as the mode. DynamicOptions::applyTo can overwrite that
    // flag in the record, so the documents must be built after it has run.
    o[key(716)] = Json(engineModeName(s.backendKind, s.flag12));
    if (live) {
        o[key(549)] = flag(true);
        o[key(636)] = text(222);
        o[key(325)] = text(171);
    }
    o[key(703)] = Json(secondaryModeName(s.fusionKind));
    o[key(672)] = flag(true);
    // Secondary modes 1 and 2 get the same name from secondaryModeName; this flag is what
    // separates them.
    o[key(694)] = flag(s.fusionKind == 2);
    if (!live)
        o[key(751)] = single(s.float1);
    o[key(692)] = flag(s.flag1);
    o[key(695)] = flag(s.flag2);
    if (!live)
        o[key(747)] = flag(s.flag13);
    o[key(671)] = text(s.flag3 ? 132 : 1);
    o[key(712)] = text(s.backendKind == 4 ? 148 : 149);
    o[key(693)] = flag(s.flag4);
    o[key(759)] = flag(s.flag5);
    o[key(758)] = flag(s.flag6);
    o[key(741)] = single(s.float2);
    if (live)
        o[key(748)] = flag(s.flag21);

    const int32_t mode = s.backendKind;
    // Modes 6, 7 and 9 get the sparse options in both documents, whereas 10, 13 and 14 get them
    // only in the tracking one. A new stereo mode added to isStereoCoreMode therefore changes the
    // tracking document but not the live one.
    const bool sparse = live ? (mode == 6 || mode == 7 || mode == 9)
                             : (mode == 6 || mode == 7 || isStereoCoreMode(mode));
    Json options(std::move(o));
    return sparse ? bv::mergeJson(options, makeSparseTrackerOptions(s)) : options;
}

Json mapperObject(const PontraEngineSetup& s)
{
    return objectOf({{436, Json(mapperKindName(s.int3))}, {432, text(s.flag11 ? 770 : 338)}});
}

// Used by inference mode 2 alone. The host is the only part taken from the set-up; the other
// values are fixed.
Json remoteInferenceObject(const PontraEngineSetup& s)
{
    const Json client = objectOf({
        {1356, text(1357)},
        {1385, objectOf({{1351, Json(remoteInferenceEndpoint(s.inferenceHost))}})},
        {1386, objectOf({{1359, text(1483)}, {1360, Json(Json::array{integer(330), integer(330)})}})},
    });
    const Json request =
        objectOf({{1369, real(0.75)}, {1370, real(2.0)}, {1371, real(40.0)}, {200, text(1381)}});
    return objectOf({{1384, client}, {1383, request}});
}

// The inference overlay of the tracking back end; null (nothing merged) for modes outside 0 to 3.
Json inferenceOverlay(const PontraEngineSetup& s)
{
    // The three limits are written in every mode from 0 to 3, while group 1341 is absent in mode 0
    // and holds the remote object only in mode 2. The limits differ by key: mode 2 sets 369 to 5
    // and leaves the other two at -1, and mode 3 sets 367 to 30 instead.
    switch (s.int2) {
    case 0:
        return objectOf({{367, integer(-1)}, {369, integer(-1)}, {368, integer(-1)}});
    case 1:
        return objectOf({{367, integer(100)},
                         {369, integer(100)},
                         {368, integer(100)},
                         {1341, objectOf({{1342, text(1344)}, {1343, text(1344)}})}});
    case 2:
        return objectOf({{367, integer(-1)},
                         {369, integer(5)},
                         {368, integer(-1)},
                         {1341, objectOf({{1342, text(1347)}, {1343, text(1346)}, {1382, remoteInferenceObject(s)}})}});
    case 3:
        return objectOf({{367, integer(30)},
                         {369, integer(-1)},
                         {368, integer(-1)},
                         {1341, objectOf({{1342, text(1345)}, {1343, text(1345)}})}});
    default:
        return Json();
    }
}

} // namespace

std::string engineModeName(int32_t coreMode, bool sparseVariantFlag)
{
    // This test must come before the table lookup, since mode 9 also has a table entry (text 655),
    // which is the name used when the flag is off.
    if (coreMode == 9 && sparseVariantFlag)
        return key(kVariantMode9Text);
    // The range check guards the array index: 14 is the last mode with an entry, and 15 or -1
    // takes the fallback text.
    if (coreMode < 0 || coreMode >= int32_t(std::size(kEngineModeTexts)))
        return key(kFallbackModeText);
    return key(kEngineModeTexts[coreMode]);
}

std::string secondaryModeName(int32_t secondaryMode)
{
    switch (secondaryMode) {
    case 0:
        return key(65);
    case 1:
    case 2:
        return key(426);
    default:
        return key(kFallbackModeText);
    }
}

std::string mapperKindName(int32_t mapperKind)
{
    // Kind 5 is the last valid index; 6 or a negative kind takes the fallback instead of reading
    // outside the table.
    if (mapperKind < 0 || mapperKind >= int32_t(std::size(kMapperKindTexts)))
        return key(kFallbackMapperText);
    return key(kMapperKindTexts[mapperKind]);
}

bool isStereoCoreMode(int32_t coreMode)
{
    return coreMode == 9 || coreMode == 10 || coreMode == 13 || coreMode == 14;
}

std::string remoteInferenceEndpoint(const std::string& host)
{
    return "tcp://" + host + ":" + std::to_string(kRemoteInferencePort);
}

Json makeSparseTrackerOptions(const PontraEngineSetup& s)
{
    // The variant flag overrides flags8[1]: with flag12 set, member 805 is false whatever the
    // set-up asks for. With flag12 clear, flags8[1] passes through.
    const Json inner = objectOf({
        {805, flag(s.flag12 ? false : s.flags8[1])},
        {806, flag(s.flags8[2])},
        {981, flag(s.flags8[3])},
        {809, flag(s.flags8[4])},
        {211, text(s.flags8[5] ? 21 : 86)},
        {1007, real(s.double1)},
        {1008, real(s.double2)},
    });
    Json r = objectOf({{560, flag(s.flags8[6])}, {561, flag(s.flags8[7])}, {522, inner}});
    // Member 625 is left out, not written as false or empty, when flags8[0] is clear.
    if (s.flags8[0])
        r = bv::mergeJson(r, objectOf({{625, text(653)}}));

    // Each flag switches on a pair of members. A clear flag writes nothing, so the document never
    // holds an explicit false for these six keys, and with all three flags clear group 1009 is
    // absent altogether.
    Json::object group;
    if (s.flag8) {
        group[key(1177)] = flag(true);
        group[key(1178)] = flag(true);
    }
    if (s.flag9) {
        group[key(1174)] = flag(true);
        group[key(1175)] = flag(true);
    }
    if (s.flag10) {
        group[key(1171)] = flag(true);
        group[key(1172)] = flag(true);
    }
    // Key 522 is repeated only to reach the nested place; merging, rather than assigning, is what
    // keeps the members of inner beside the new group.
    if (!group.empty())
        r = bv::mergeJson(r, objectOf({{522, objectOf({{1009, Json(std::move(group))}})}}));
    return r;
}

void makeLiveBackEndDefaults(const PontraEngineSetup& s, const Json& userOptions, Json& engineOptions,
                             Json& backEndOptions)
{
    engineOptions = engineOptionsOf(s, true, userOptions);

    // Only the low byte of int1 counts: 1 selects the long preset, while 256 has a zero low byte
    // and selects the short one.
    const Json preset = (s.int1 & 0xff) != 0 ? objectOf({
                                                   {251, text(542)},
                                                   {255, flag(true)},
                                                   {245, integer(3)},
                                                   {244, integer(2)},
                                                   {253, flag(true)},
                                                   {237, flag(false)},
                                                   {238, text(29)},
                                                   {235, real(0.012)},
                                                   {242, real(4.0)},
                                                   {243, real(3.0)},
                                                   {247, real(4.0)},
                                                   {246, flag(true)},
                                                   {249, flag(true)},
                                                   {236, flag(true)},
                                                   {252, flag(false)},
                                               })
                                             : objectOf({{248, text(565)}, {252, flag(false)}});
    const Json tracker = trackerOptionsOf(s, true);

    Json backEnd = objectOf({
        {667, text(334)},
        {521, flag(true)},
        {366, integer(1)},
        {23, flag(false)},
        {520, flag(s.flag16)},
        {134, flag(false)},
        {225, flag(s.flag17)},
        {185, flag(s.flag22)},
        {1498, single(s.float8)},
        {230, preset},
        {430, mapperObject(s)},
        {440, mapperObject(s)},
    });
    // Only mapper 430 gets this extra member; 440 starts from the same mapper object and stays as
    // it was.
    if (isDenseMapperMode(s.backendKind))
        backEnd = bv::mergeJson(backEnd, objectOf({{430, objectOf({{410, text(128)}})}}));

    // Values of int4 other than 0 and 1 become -1, so 2 is written as -1, while int5 goes through
    // unchanged. The tracker options sit in a one-element array here, whereas the tracking
    // document holds them directly as an object under 670.
    const Json group = objectOf({
        {748, flag(s.flag21)},
        {224, objectOf({{226, integer(s.int4 == 0 || s.int4 == 1 ? s.int4 : -1)}, {376, integer(s.int5)}})},
        {728, Json(Json::array{tracker})},
    });
    backEndOptions = bv::mergeJson(backEnd, objectOf({{677, group}}));
}

void makeTrackingBackEndDefaults(const PontraEngineSetup& s, const Json& userOptions, Json& engineOptions,
                                 Json& backEndOptions)
{
    engineOptions = engineOptionsOf(s, false, userOptions);
    const Json tracker = trackerOptionsOf(s, false);

    Json mapper = bv::mergeJson(mapperObject(s), objectOf({{439, flag(s.flag20)}}));
    // Member 363 is on when any of four flags is set. Flags 8 to 10 also fill group 1009 in
    // makeSparseTrackerOptions, but that group appears only in sparse modes, while 363 follows the
    // flags in every mode.
    Json backEnd = objectOf({
        {501, flag(true)},
        {502, flag(s.flag2)},
        {302, single(s.float7)},
        {363, flag(s.flag14 || s.flag8 || s.flag9 || s.flag10)},
        {365, flag(s.flag15)},
        {230, objectOf({{248, text(565)}})},
        {430, mapper},
    });
    const Json inference = inferenceOverlay(s);
    if (!inference.isNull())
        backEnd = bv::mergeJson(backEnd, inference);
    // Unlike the live document, this one includes the stereo modes and sets 409 as well as 410.
    // Mode 3 or 9 gets both members, mode 6 neither.
    if (isDenseMapperMode(s.backendKind) || isStereoCoreMode(s.backendKind))
        backEnd = bv::mergeJson(backEnd, objectOf({{430, objectOf({{409, text(781)}, {410, text(128)}})}}));
    backEndOptions = bv::mergeJson(backEnd, objectOf({{670, tracker}}));
}

Json layerBackEndOptions(const Json& backEndOptions, const Json& overrideOptions, const Json& dynamicOverlay)
{
    // Works on a copy, so the built options can be layered again with another overlay. The dynamic
    // overlay goes last: where the override gives a key 1 and the overlay gives it 2, the result
    // is 2.
    Json layered = backEndOptions;
    if (!overrideOptions.isNull())
        layered = bv::mergeJson(layered, overrideOptions);
    if (!dynamicOverlay.isNull())
        layered = bv::mergeJson(layered, dynamicOverlay);
    return layered;
}

} // namespace PE
