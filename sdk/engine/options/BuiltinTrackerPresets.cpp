/*
 * Turns a preset name into a JSON object of option values. One table pairs text-table numbers with
 * functions that build the overlays, and both the name listing and the lookup walk it, so a new
 * row reaches both and its position sets the order in each. The lookup compares the texts behind
 * the numbers, runs the builder of the first row that fits and returns its object, or null when
 * none does. An overlay leaves out the keys its preset does not decide, which differs from setting
 * them to false. The table is built on first use and is constant from then on.
 */
#include "engine/options/BuiltinTrackerPresets.h"

#include "engine/options/PresetJson.h"

#include "base/options/JsonOptions.h"
#include "tracking/dense/config/TrackerOptionWords.h"

#include <functional>

namespace bv {

using kvjson::Json;

namespace {
namespace builtinfamily {

using namespace presetjson;

// Tracker kinds.
constexpr int kDepthKind = 725;
constexpr int kKeyframeKind = 721;
constexpr int kMeshDKind = 697;
constexpr int kMeshEKind = 699;
constexpr int kRgbdKind = 689;
constexpr int kLiveKind = 724;
constexpr int kVariantKind = 704;
constexpr int kSparseKind = 736;
constexpr int kMultiKind = 679;

// Option keys the overlays set.
constexpr int kKind = 744;
constexpr int kConfigureSwitch1 = 745;
constexpr int kConfigureSwitch2 = 746;
constexpr int kConfigureMode = 703;
constexpr int kTextSwitch = 712;
constexpr int kDenseSwitch1 = 719;
constexpr int kDenseSwitch2 = 743;
constexpr int kDenseSwitch3 = 750;
constexpr int kWeightScale = 727;
constexpr int kThirdWeight = 676;
constexpr int kFourthWeight = 674;
constexpr int kDenseRealA = 709;
constexpr int kDenseRealB = 710;
constexpr int kDenseRealC = 708;
constexpr int kDenseRealD = 729;
constexpr int kDenseRealE = 687;
constexpr int kDenseTextSwitch = 686;
constexpr int kDenseMode = 761;
constexpr int kFilterSwitch1 = 747;
constexpr int kSparseMode = 625;
constexpr int kSparseChoiceA = 615;
constexpr int kSparseGroup = 522;
constexpr int kPresetKey = 716;

// Values the overlays use.
constexpr int kDenseTextOff = 327;
constexpr int kDenseModeFirst = 789;
constexpr int kDenseModeFourth = 179;
constexpr int kSparseModeFirst = 448;
constexpr int kTrackerTextFirst = 148;
constexpr int kSparseChoiceAThird = 69;
// Stored as a text because JSON has no literal for NaN. An overlay holding this text still sets
// the key and so replaces a default number, whereas leaving the key out keeps that number.
const char* const kNanText = "NAN";

Json depthA()
{
    return objectOf({{kKind, text(kDepthKind)}, {kDenseSwitch2, flag(false)},
                     {kWeightScale, real(1.0)}, {kDenseSwitch3, flag(true)},
                     {kDenseTextSwitch, text(kDenseTextOff)}, {kConfigureSwitch2, flag(true)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch1, flag(true)}});
}

// Matches depthA except that kDenseSwitch1 is off and kDenseRealD is added as the NaN text; a
// change meant for both has to be made twice.
Json depthB()
{
    return objectOf({{kKind, text(kDepthKind)}, {kDenseSwitch2, flag(false)},
                     {kWeightScale, real(1.0)}, {kDenseSwitch3, flag(true)},
                     {kDenseTextSwitch, text(kDenseTextOff)}, {kConfigureSwitch2, flag(true)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch1, flag(false)},
                     {kDenseRealD, Json(kNanText)}});
}

Json keyframeA()
{
    return objectOf({{kKind, text(kKeyframeKind)}, {kDenseTextSwitch, text(kDenseTextOff)},
                     {kDenseMode, text(kDenseModeFirst)}, {kConfigureSwitch2, flag(true)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch1, flag(true)}});
}

Json keyframeB()
{
    return objectOf({{kKind, text(kKeyframeKind)}, {kDenseTextSwitch, text(kDenseTextOff)},
                     {kDenseMode, text(kDenseModeFirst)}, {kConfigureSwitch2, flag(true)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch1, flag(false)},
                     {kDenseRealA, single(3.5f)}, {kDenseRealD, Json(kNanText)}});
}

// Leaves kDenseTextSwitch unset, unlike meshE; meshE in turn sets no kDenseMode. Copying one to
// make the other would change which defaults show through.
Json meshD()
{
    return objectOf({{kKind, text(kMeshDKind)}, {kDenseMode, text(kDenseModeFirst)},
                     {kConfigureSwitch2, flag(true)}, {kConfigureSwitch1, flag(true)}});
}

Json meshE()
{
    return objectOf({{kKind, text(kMeshEKind)}, {kDenseTextSwitch, text(kDenseTextOff)},
                     {kDenseSwitch3, flag(false)}, {kConfigureSwitch2, flag(true)},
                     {kConfigureSwitch1, flag(true)}});
}

// depth-c and depth-d differ only in the second configure switch.
Json depthCD(bool configureSwitch2)
{
    return objectOf({{kKind, text(kDepthKind)}, {kDenseSwitch2, flag(true)},
                     {kDenseSwitch3, flag(true)}, {kDenseTextSwitch, text(kDenseTextOff)},
                     {kWeightScale, single(1.0f)}, {kConfigureSwitch2, flag(configureSwitch2)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch1, flag(true)}});
}

// depth-e and depth-f differ only in the second configure switch.
Json depthEF(bool configureSwitch2)
{
    constexpr int kCommonSwitch2 = 672;
    constexpr int kCommonSwitch3 = 695;
    // Differs from depthCD in four keys: kDenseSwitch1 is off, and 672, 695 and kDenseRealD are
    // added. 0.2f is about 0.200000003 as a double, so exchanging single for real can alter the
    // number slightly.
    return objectOf({{kKind, text(kDepthKind)}, {kDenseSwitch2, flag(true)},
                     {kDenseSwitch3, flag(true)}, {kDenseTextSwitch, text(kDenseTextOff)},
                     {kWeightScale, single(1.0f)}, {kConfigureSwitch2, flag(configureSwitch2)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch1, flag(false)},
                     {kCommonSwitch2, flag(true)}, {kCommonSwitch3, flag(false)},
                     {kDenseRealD, single(0.2f)}});
}

Json depthG()
{
    return objectOf({{kKind, text(kDepthKind)}, {kDenseSwitch2, flag(true)},
                     {kWeightScale, real(0.05)}, {kDenseSwitch3, flag(true)},
                     {kDenseTextSwitch, text(kDenseTextOff)}, {kConfigureSwitch2, flag(true)},
                     {kConfigureSwitch1, flag(true)}, {kFilterSwitch1, flag(true)},
                     {kDenseSwitch1, flag(false)}, {kDenseRealD, Json(kNanText)},
                     {kDenseRealE, Json(kNanText)}});
}

// keyframe-c/d and keyframe-e/f: each pair differs only in the second configure switch.
Json keyframeCD(bool configureSwitch2)
{
    // Shares its values with keyframeEF except for two: kDenseMode is kDenseModeFourth here and
    // kDenseModeFirst there, and kDenseSwitch1 is on here and off there. A new value for 3.5f,
    // 50.0 or 0.001 has to go into both builders to keep the four presets in step.
    return objectOf({{kKind, text(kKeyframeKind)}, {kDenseTextSwitch, text(kDenseTextOff)},
                     {kDenseMode, text(kDenseModeFourth)}, {kDenseRealA, single(3.5f)},
                     {kWeightScale, real(50.0)}, {kDenseRealC, real(0.001)},
                     {kConfigureSwitch2, flag(configureSwitch2)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch1, flag(true)}});
}

Json keyframeEF(bool configureSwitch2)
{
    return objectOf({{kKind, text(kKeyframeKind)}, {kDenseTextSwitch, text(kDenseTextOff)},
                     {kDenseMode, text(kDenseModeFirst)}, {kDenseRealA, single(3.5f)},
                     {kWeightScale, real(50.0)}, {kDenseRealC, real(0.001)},
                     {kConfigureSwitch2, flag(configureSwitch2)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch1, flag(false)}});
}

// Among the depth builders, this one alone sets kDenseMode, kThirdWeight and kFourthWeight, and it
// alone turns kDenseSwitch3 off. It does not set kDenseSwitch2, so the default stands there unless
// the caller gives a value.
Json depthH()
{
    return objectOf({{kKind, text(kDepthKind)}, {kWeightScale, real(1.0)},
                     {kThirdWeight, real(0.2)}, {kFourthWeight, real(0.5)},
                     {kDenseTextSwitch, text(kDenseTextOff)}, {kDenseMode, text(kDenseModeFourth)},
                     {kDenseRealA, single(3.5f)}, {kDenseRealB, single(0.3f)},
                     {kDenseSwitch3, flag(false)}, {kConfigureSwitch2, flag(true)},
                     {kConfigureSwitch1, flag(true)}, {kFilterSwitch1, flag(true)},
                     {kDenseSwitch1, flag(false)}, {kDenseRealD, Json(kNanText)}});
}

// Sets neither configure switch, so both keep their defaults. Writing the four false values out
// makes the preset independent of the defaults for those keys.
Json rgbdA()
{
    constexpr int kFilterSwitch2 = 693;
    constexpr int kFilterSwitch3 = 758;
    constexpr int kFilterSwitch4 = 759;
    constexpr int kFilterSwitch5 = 760;
    return objectOf({{kKind, text(kRgbdKind)}, {kTextSwitch, text(kTrackerTextFirst)},
                     {kFilterSwitch2, flag(false)}, {kFilterSwitch5, flag(false)},
                     {kFilterSwitch4, flag(false)}, {kFilterSwitch1, flag(true)},
                     {kFilterSwitch3, flag(false)}});
}

Json liveA()
{
    return objectOf({{kKind, text(kLiveKind)}, {kConfigureSwitch2, flag(true)},
                     {kConfigureSwitch1, flag(true)}, {kDenseSwitch2, flag(true)},
                     {kWeightScale, real(0.03)}, {kDenseSwitch3, flag(false)},
                     {kFilterSwitch1, flag(true)}, {kDenseSwitch1, flag(false)},
                     {kDenseRealD, Json(kNanText)}});
}

Json variantA()
{
    return objectOf({{kKind, text(kVariantKind)}, {kFilterSwitch1, flag(true)},
                     {kTextSwitch, text(kTrackerTextFirst)}});
}

Json sparseA()
{
    return objectOf({{kKind, text(kSparseKind)}, {kTextSwitch, text(kTrackerTextFirst)},
                     {kSparseMode, text(kSparseModeFirst)},
                     {kSparseChoiceA, text(kSparseChoiceAThird)}});
}

// Holds sparseA's values plus keys 398, 556, 557 and 632. fullSparsePreset repeats all of them in
// its own list, so an edit here does not reach it.
Json sparseB()
{
    return objectOf({{kKind, text(kSparseKind)}, {kTextSwitch, text(kTrackerTextFirst)},
                     {kSparseMode, text(kSparseModeFirst)}, {398, integer(5)},
                     {557, flag(true)}, {556, flag(true)},
                     {kSparseChoiceA, text(kSparseChoiceAThird)}, {632, integer(4)}});
}

// The second and third sub-trackers of multi-a: one prefix-family sparse preset each, with a
// sparse-configuration group of their own; they differ only in text 895.
Json multiSparseSubTracker(int group895)
{
    // The argument lands in the nested group under key 895, as an integer: multiA passes 2 for
    // sub-tracker 509 and 3 for 666. kPresetKey names preset 532, which has no row in presetTable.
    return objectOf(
        {{kPresetKey, text(532)}, {601, text(40)}, {561, flag(false)}, {612, flag(false)},
         {575, flag(true)}, {822, flag(false)},
         {kSparseGroup,
          objectOf({{893, flag(false)}, {895, integer(group895)}, {38, flag(true)},
                    {140, flag(true)}, {7, flag(true)}, {897, integer(4)}, {901, integer(500)},
                    {906, flag(false)}, {908, flag(true)}, {1028, text(1025)},
                    {910, flag(true)}, {911, integer(30)}})}});
}

// Nests one object per sub-tracker under keys 428, 509 and 666; each names a preset of its own and
// adds values to it. The policy under 680 is one for three trackers, so changing the number of
// sub-trackers calls for another policy.
Json multiA()
{
    // Three sub-trackers: the policy that chooses among all three by their status (a name the
    // multi-tracker builder knows; the text table has none for it).
    return objectOf({{kKind, text(kMultiKind)}, {680, Json(std::string(bv::trackerwords::kPolicyThreeTrackerStatus))},
                     {681, flag(true)},
                     {kConfigureMode, text(426)},
                     {428, objectOf({{kPresetKey, text(656)}, {575, flag(true)}})},
                     {509, multiSparseSubTracker(2)}, {666, multiSparseSubTracker(3)}});
}

// The builder is a std::function because the table holds plain functions beside lambdas that bind
// an argument.
struct BuiltinPreset
{
    int name;
    // Zero marks the absence of a synonym, so text-table entry 0 cannot serve as one; both loops
    // over the table test for zero before they look the entry up.
    int synonym; // 0: none
    std::function<Json()> overlay;
};

// Builds the rows once, on the first call; C++ makes concurrent first callers wait for it. Row
// order matters, since names are listed and tested in it, and it does not follow the numbers: the
// depthCD and depthEF rows run 484, 486, 485, 487.
const std::vector<BuiltinPreset>& presetTable()
{
    static const std::vector<BuiltinPreset> table = {
        {481, 0, depthA},
        {482, 0, depthB},
        {449, 0, keyframeA},
        {450, 0, keyframeB},
        {162, 0, meshD},
        {161, 0, meshE},
        {484, 0, [] { return depthCD(false); }},
        {486, 0, [] { return depthCD(true); }},
        {485, 0, [] { return depthEF(false); }},
        {487, 0, [] { return depthEF(true); }},
        {480, 0, depthG},
        {451, 0, [] { return keyframeCD(false); }},
        {453, 0, [] { return keyframeCD(true); }},
        {452, 0, [] { return keyframeEF(false); }},
        {454, 0, [] { return keyframeEF(true); }},
        {478, 479, depthH},
        {787, 0, rgbdA},
        {475, 0, liveA},
        {165, 0, variantA},
        {463, 464, sparseA},
        {497, 0, fullSparsePreset},
        {461, 465, sparseB},
        {141, 0, multiA},
    };
    return table;
}

} // namespace builtinfamily
} // namespace

const std::vector<std::string>& builtinTrackerPresetNames()
{
    using namespace builtinfamily;
    using namespace presetjson;
    // A row with a synonym adds two neighbouring entries: {478, 479, depthH} gives the text of 478
    // and then that of 479. The 23 rows, three of them with a synonym, make 26 names.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const BuiltinPreset& preset : presetTable()) {
            list.push_back(key(preset.name));
            if (preset.synonym != 0)
                list.push_back(key(preset.synonym));
        }
        return list;
    }();
    return names;
}

Json builtinTrackerPresetOverlay(const std::string& name)
{
    using namespace builtinfamily;
    using namespace presetjson;
    // The builder runs at each match and nothing is cached. A synonym leads to the same builder as
    // its name: the texts of 463 and 464 both give sparseA's overlay.
    for (const BuiltinPreset& preset : presetTable()) {
        if (name == textTableEntry(preset.name) ||
            (preset.synonym != 0 && name == textTableEntry(preset.synonym)))
            return preset.overlay();
    }
    // Null, not an empty object, tells the caller that no built-in preset has this name, so the
    // search can go on elsewhere.
    return Json();
}

// Contains all of sparseB's values and adds further main keys and the nested group. Row 497 of
// presetTable uses this same function, so a lookup by that name and a direct call give equal
// objects.
Json fullSparsePreset()
{
    using namespace builtinfamily;
    using namespace presetjson;
    // Separate from the group in multiSparseSubTracker: 893, 908, 910 and 911 agree in both, while
    // 38 is false here and true there.
    const Json group =
        objectOf({{873, text(875)}, {886, text(888)}, {889, flag(true)}, {893, flag(false)},
                  {38, flag(false)}, {830, flag(false)}, {910, flag(true)}, {911, integer(30)},
                  {908, flag(true)}, {773, flag(true)}});
    const Json main = objectOf(
        {{kKind, text(kSparseKind)}, {kTextSwitch, text(kTrackerTextFirst)}, {398, integer(5)},
         {557, flag(true)}, {556, flag(true)}, {kSparseChoiceA, text(kSparseChoiceAThird)},
         {632, integer(4)}, {629, text(627)}, {575, flag(false)}, {591, integer(20)},
         {592, flag(true)}, {598, integer(50)}, {85, text(139)}, {561, flag(true)},
         {209, text(181)}, {212, real(0.085)}, {548, flag(true)}, {547, flag(true)},
         {640, flag(true)}, {599, real(0.5)}, {600, integer(5)}, {kSparseMode, text(kSparseModeFirst)},
         {kSparseGroup, group}});
    return mergeJson(main, objectOf({{kSparseMode, text(kSparseModeFirst)}}));
}

} // namespace bv
