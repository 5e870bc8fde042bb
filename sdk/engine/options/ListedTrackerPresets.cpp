/*
 * Builds complete sparse tracker option objects for a fixed family of preset names. A name is
 * matched against kTestOrder, its text number selects the values in presetValues, and these are
 * merged over the tracker's compact defaults. Related presets share builder functions or are put
 * together from fragments, so an edit to one builder can change several presets. The option
 * objects are made anew for each request; only the list of names is kept.
 */
#include "engine/options/ListedTrackerPresets.h"

#include "engine/options/PresetJson.h"

#include "base/options/JsonOptions.h"
#include "tracking/dense/config/TrackerOptionSet.h"

#include <limits>

namespace bv {

using kvjson::Json;

namespace {
namespace listedfamily {

using namespace presetjson;

// Key of the nested object inside a preset that holds what the comments here call the group.
constexpr int kSparseGroup = 522;
// The presets composed from fragments (470, 471 and 472) do not set this key, so the default's
// value stands for them.
constexpr int kSparseMode = 625;
// Drives both the published name list and the lookup. A number added here also needs a case in
// presetValues, which otherwise yields null.
constexpr int kTestOrder[] = {466, 467, 469, 468, 656, 657, 658, 470, 471, 472, 473};

// Routine names of text 919 listed under text 950 by the stereo presets.
Json routineList()
{
    return Json(Json::array{text(922), text(924)});
}

// Presets 473 and 467 differ only in text 682 (473) and text 900 of the group (467).
Json stereoPreset(bool withDescriptor, bool withGroup900)
{
    // Held as a plain member map, so that the optional entry can still be added before the map is
    // wrapped as a Json value.
    Json::object group = objectOf({{897, integer(6)}, {898, integer(6)}, {899, integer(1000)},
                                   {909, flag(true)}, {961, flag(true)}, {919, text(941)},
                                   {950, routineList()}, {918, text(143)}, {974, flag(true)}})
                             .objectItems();
    // For 473 the key is left out altogether, so the default for text 900 shows through after the
    // merge.
    if (withGroup900)
        group[key(900)] = integer(1000);
    Json::object preset =
        objectOf({{kSparseMode, text(448)}, {822, flag(false)}, {575, flag(false)}}).objectItems();
    if (withDescriptor)
        preset[key(682)] = text(46);
    // The group is moved away here, so its entries must all be set before this point.
    preset[key(kSparseGroup)] = Json(std::move(group));
    return Json(std::move(preset));
}

Json preset469()
{
    return objectOf({{kSparseMode, text(448)}, {822, flag(false)}, {575, flag(false)},
                     {398, integer(5)}, {591, integer(10)}, {598, integer(20)}, {590, text(664)},
                     {kSparseGroup, objectOf({{441, flag(true)}})}});
}

// Unlike its neighbours 469, 467 and 473, this preset leaves text 822 out and so takes the default
// for it.
Json preset468()
{
    return objectOf(
        {{kSparseMode, text(448)}, {575, flag(false)}, {398, integer(5)}, {591, integer(15)},
         {598, integer(25)}, {590, text(66)}, {592, flag(true)}, {547, flag(true)},
         {551, flag(false)}, {795, flag(true)}, {645, flag(true)}, {825, flag(false)},
         {633, flag(false)},
         {kSparseGroup,
          objectOf({{897, integer(6)}, {899, integer(1000)}, {441, flag(true)},
                    {1028, text(1025)}, {908, flag(true)}, {1058, real(0.8)}, {1413, flag(true)},
                    {1004, flag(true)}, {1197, real(7.5)}, {192, flag(true)}})}});
}

// The shared object of 656, 657 and 658; 656 uses sparse mode 652 and leaves text 974 off, and
// 656 and 657 also switch on texts 1407 and 170 of the group.
Json hybridPreset(int name)
{
    // Traced for the three names: 656 gets mode 652, text 974 off and the two extra switches; 657
    // gets mode 653, text 974 on and the extra switches; 658 equals 657 without them.
    const bool first = name == 656;
    Json preset = objectOf(
        {{kSparseMode, text(first ? 652 : 653)}, {822, flag(false)}, {575, flag(true)},
         {561, flag(false)}, {590, text(664)}, {591, integer(10)}, {544, flag(false)},
         {546, flag(true)},
         {kSparseGroup,
          objectOf({{897, integer(4)}, {898, integer(4)}, {899, integer(525)}, {900, integer(525)},
                    {38, flag(true)}, {39, flag(true)}, {903, flag(false)}, {906, flag(false)},
                    {907, flag(false)}, {1028, text(1025)}, {873, text(875)}, {886, text(888)},
                    {893, flag(true)}, {830, flag(false)}, {831, flag(false)}, {910, flag(true)},
                    {911, integer(30)}, {912, flag(true)}, {913, integer(120000)},
                    {916, real(45.0)}, {914, integer(125)}, {993, flag(true)}, {909, flag(true)},
                    {773, flag(false)}, {961, flag(true)}, {919, text(924)}, {918, text(143)},
                    {974, flag(!first)}, {964, flag(true)}, {978, flag(true)}, {977, integer(60)},
                    {984, integer(70)}, {985, real(0.85)}, {991, flag(true)}, {990, real(180.0)},
                    {988, flag(true)}, {989, flag(true)}, {1001, flag(true)},
                    {976, flag(true)}})}});
    // Relies on mergeJson joining nested objects member by member. If it replaced the group whole,
    // only texts 1407 and 170 would be left in it.
    if (name == 656 || name == 657)
        preset = mergeJson(preset, objectOf({{kSparseGroup, objectOf({{1407, flag(true)},
                                                                      {170, flag(true)}})}}));
    return preset;
}

// Common base of presets 470, 471 and 472; a change here reaches all three.
Json fragmentW()
{
    return objectOf(
        {{548, flag(false)}, {640, flag(false)}, {551, flag(false)}, {590, text(66)},
         {kSparseGroup,
          objectOf({{441, flag(true)}, {38, flag(false)}, {906, flag(false)}, {1028, text(1025)},
                    {993, flag(true)}, {909, flag(true)}, {908, flag(true)}, {806, flag(false)},
                    {805, flag(false)}, {773, flag(false)}, {977, integer(60)}, {984, integer(70)},
                    {985, real(0.85)}, {976, flag(true)}, {1320, real(0.99995)}})}});
}

// The alternative to fragment X: both set texts 591, 592, 598 and 575, to different values (591 is
// 10000 here and 40 there), and no preset merges the two. Text 600 holds NaN, which equals
// nothing, itself included, and which standard JSON text cannot express.
Json fragmentY()
{
    return objectOf(
        {{591, integer(10000)}, {592, flag(false)}, {598, integer(80)}, {575, flag(false)},
         {547, flag(true)}, {632, integer(12)}, {85, text(309)}, {612, flag(true)},
         {629, text(336)}, {557, flag(true)}, {556, flag(true)}, {600, single(std::numeric_limits<float>::quiet_NaN())},
         {398, integer(0)},
         {kSparseGroup, objectOf({{978, flag(true)}, {1037, integer(40)}, {1038, integer(15)},
                                  {899, integer(2000)}})}});
}

Json fragmentX()
{
    return objectOf(
        {{591, integer(40)}, {592, flag(true)}, {598, integer(50)}, {575, flag(true)},
         {547, flag(true)},
         {kSparseGroup,
          objectOf({{441, flag(true)}, {978, flag(true)}, {1037, integer(50)}, {899, integer(500)},
                    {897, integer(4)}, {912, flag(true)}, {913, integer(120000)},
                    {914, integer(125)}, {916, real(45.0)}, {1040, integer(32)},
                    {1340, flag(true)}})}});
}

// The whole difference between presets 471 and 470: four entries of the group.
Json fragmentZ()
{
    return objectOf({{kSparseGroup, objectOf({{961, flag(false)}, {919, text(924)},
                                              {918, text(143)}, {974, flag(true)}})}});
}

// Returns only what a preset changes; the defaults are added by listedPresetOverrides. That
// function passes numbers from kTestOrder, each of which has a case, so the null result is not
// reached from there.
Json presetValues(int name)
{
    switch (name) {
    case 466: return objectOf({{kSparseMode, text(448)}});
    case 473: return stereoPreset(true, false);
    case 467: return stereoPreset(false, true);
    case 469: return preset469();
    case 468: return preset468();
    case 656:
    case 657:
    case 658: return hybridPreset(name);
    // Later fragments win where keys meet. At present the only key shared by merged fragments is
    // text 441 of the group, true in both W and X, so the order has no effect until another shared
    // key is added.
    case 472: return mergeJson(fragmentW(), fragmentY());
    case 470: return mergeJson(fragmentW(), fragmentX());
    case 471: return mergeJson(mergeJson(fragmentW(), fragmentX()), fragmentZ());
    default: return Json();
    }
}

} // namespace listedfamily
} // namespace

const std::vector<std::string>& listedPresetNames()
{
    // Built on the first call, once even with concurrent callers, and alive until program exit, so
    // the returned reference can be kept.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (int name : listedfamily::kTestOrder)
            list.push_back(presetjson::key(name));
        return list;
    }();
    return names;
}

Json listedPresetOverrides(const std::string& name)
{
    // The first exact text match ends the search. The defaults are the first argument of the merge
    // and the preset's values the second, so the preset prevails where both set a key.
    for (int listed : listedfamily::kTestOrder)
        if (name == textTableEntry(listed))
            return mergeJson(defaultSparseTrackerOptionsJson(), listedfamily::presetValues(listed));
    return Json();
}

} // namespace bv
