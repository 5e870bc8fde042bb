/*
 * Turns a preset name into an option object for the sparse tracker by merging literal lists of
 * text numbers and values. The names in kBaseNames get base() alone; every other known name gets
 * base() with a second object merged over it, either written out in one piece or put together by
 * compose() from fragments. A later object wins, so what no overlay sets stays as base() has it.
 * The result holds the preset's own values only: resolveTrackerOptions lays it over the
 * catalogue's defaults and the caller's values over both. Objects are rebuilt on each call; just
 * the name list is kept.
 */
#include "engine/options/PrefixedTrackerPresets.h"

#include "engine/options/PresetJson.h"

#include "base/options/JsonOptions.h"

#include <initializer_list>

namespace bv {

using kvjson::Json;

namespace {
namespace prefixfamily {

using namespace presetjson;

constexpr int kPrefixText = 524;
// Sits directly in the preset object, while the two groups below nest inside this one.
// Loop-closing value 1078 is thus reached through kSparseGroup, then kLoopClosingGroup, and an
// overlay has to spell out that whole path.
constexpr int kSparseGroup = 522;
constexpr int kLoopClosingGroup = 1067;
constexpr int kGlobalBundleGroup = 1419;

// The names whose option object is the base alone. Two of them (531, 533) also have a second
// set of values written for them (591 at 20, 592 on, 598 at 50) that was never applied; they keep
// the base so that stored configurations naming them track as they always did.
constexpr int kBaseNames[] = {530, 531, 532, 533};
// Each number here needs a case in composition(). A case without an entry here is neither listed
// nor resolved.
constexpr int kComposedNames[] = {525, 526, 534, 535, 536, 537, 538, 539};

// Bottom layer of the whole family, so an edit here reaches every preset that does not override
// the value. No overlay sets sparse values 910 and 911; this is the one place to change them.
Json base()
{
    return objectOf({{744, text(736)}, {712, text(148)}, {625, text(318)}, {634, real(0.9)},
                     {631, integer(2)}, {632, integer(4)}, {557, flag(true)}, {556, flag(true)},
                     {615, text(69)}, {612, flag(true)}, {629, text(628)}, {547, flag(true)},
                     {548, flag(true)}, {640, flag(true)}, {85, text(309)}, {582, flag(false)},
                     {561, flag(true)}, {209, text(181)}, {212, real(0.01)},
                     {kSparseGroup, objectOf({{910, flag(true)}, {911, integer(30)}})}});
}

// fragmentA() repeats all of these values and adds 822, 908, 580, 1003 and 1320. The two lists are
// separate, so a change here does not reach the composed presets.
Json preset527()
{
    return objectOf(
        {{547, flag(false)}, {601, text(399)}, {610, flag(true)}, {578, flag(true)},
         {579, flag(false)}, {591, integer(20)}, {592, flag(true)}, {598, integer(50)},
         {682, text(46)},
         {kSparseGroup,
          objectOf({{872, flag(true)}, {873, text(875)}, {886, text(888)}, {889, flag(true)},
                    {893, flag(false)}, {1027, text(1026)}, {576, real(0.5)}, {577, flag(true)},
                    {506, real(8.0)}, {2, real(0.15)}, {167, flag(true)}, {168, flag(true)},
                    {909, flag(true)}})}});
}

// Leaves 547 alone, so it stays true from base(), whereas 527, 529 and fragmentA() switch it off.
// Base values 629, 85 and 212 are replaced: 212 goes from 0.01 to 0.085.
Json preset528()
{
    return objectOf(
        {{629, text(627)}, {85, text(139)}, {212, real(0.085)}, {601, text(399)},
         {610, flag(true)}, {578, flag(true)}, {591, integer(20)}, {592, flag(true)},
         {598, integer(50)}, {575, flag(true)}, {599, real(0.5)}, {600, integer(5)},
         {kSparseGroup,
          objectOf({{873, text(875)}, {886, text(888)}, {889, flag(true)}, {893, flag(false)},
                    {909, flag(true)}, {38, flag(false)}, {830, flag(true)},
                    {773, flag(true)}})}});
}

// The sparse values are those of fragmentA() plus 830. In the main section 592 is off, with 591 at
// 50 and 598 at 80, where 527, 528 and fragmentA() have it on with 20 and 50.
Json preset529()
{
    return objectOf(
        {{629, text(627)}, {547, flag(false)}, {85, text(139)}, {601, text(399)},
         {610, flag(true)}, {578, flag(true)}, {579, flag(false)}, {591, integer(50)},
         {592, flag(false)}, {598, integer(80)}, {575, flag(true)}, {822, flag(false)},
         {kSparseGroup,
          objectOf({{872, flag(true)}, {873, text(875)}, {886, text(888)}, {889, flag(true)},
                    {893, flag(false)}, {1027, text(1026)}, {576, real(0.5)}, {577, flag(true)},
                    {506, real(8.0)}, {2, real(0.15)}, {167, flag(true)}, {168, flag(true)},
                    {909, flag(true)}, {830, flag(true)}, {908, flag(true)}, {580, flag(true)},
                    {1003, flag(true)}, {1320, real(0.99995)}})}});
}

// The six fragments of the composed presets.
Json fragmentA()
{
    // Comes first in every composition, so later fragments can override it: 601 is text 399 here
    // and ends as text 448 where fragmentF() follows.
    return objectOf(
        {{601, text(399)}, {610, flag(true)}, {578, flag(true)}, {579, flag(false)},
         {591, integer(20)}, {592, flag(true)}, {598, integer(50)}, {547, flag(false)},
         {822, flag(false)}, {682, text(46)},
         {kSparseGroup,
          objectOf({{872, flag(true)}, {873, text(875)}, {886, text(888)}, {889, flag(true)},
                    {893, flag(false)}, {1027, text(1026)}, {576, real(0.5)}, {577, flag(true)},
                    {506, real(8.0)}, {2, real(0.15)}, {167, flag(true)}, {168, flag(true)},
                    {908, flag(true)}, {580, flag(true)}, {909, flag(true)}, {1003, flag(true)},
                    {1320, real(0.99995)}})}});
}

Json fragmentB()
{
    // Only 961 clashes with another fragment: fragmentF() sets it false, so it ends up off in 537
    // and on in 526, 535 and 539.
    return objectOf({{kSparseGroup, objectOf({{961, flag(true)}, {919, text(924)},
                                              {918, text(143)}, {974, flag(true)},
                                              {1319, flag(true)}})}});
}

Json fragmentC()
{
    // Gives no value that fragmentB(), fragmentD() or fragmentE() also gives, so its order
    // relative to them settles no clash.
    return objectOf({{633, flag(false)},
                     {kSparseGroup,
                      objectOf({{1114, integer(50)}, {1115, integer(50)}, {1116, integer(50)},
                                {1117, integer(5)}, {1120, integer(50)}, {816, flag(false)}})}});
}

Json fragmentD()
{
    // single() keeps the 32-bit value: 0.9f is stored as 0.8999999761581421, not as the 0.9 that
    // real() gives 634 in base(). Swapping the builder changes the stored number.
    const Json loopClosing = objectOf(
        {{1068, flag(true)}, {1069, flag(true)}, {1078, integer(50)}, {1079, single(0.9f)},
         {1084, flag(true)}, {1085, flag(true)}, {1090, flag(true)}, {1091, integer(3)},
         {1092, flag(true)}, {1093, integer(30)}, {1070, text(1076)}, {1099, integer(1)},
         {1098, integer(10)}, {1083, single(0.0f)}, {1071, flag(true)}});
    const Json globalBundle =
        objectOf({{1103, flag(false)}, {1104, flag(true)}, {1106, flag(false)},
                  {1107, flag(false)}, {1109, integer(5)}, {1110, integer(5)}});
    return objectOf({{551, flag(false)}, {696, integer(20)},
                     {kSparseGroup,
                      objectOf({{kLoopClosingGroup, loopClosing},
                                {kGlobalBundleGroup, globalBundle},
                                {914, integer(500)}, {934, integer(20)}})}});
}

Json fragmentE()
{
    // Alternative to fragmentD(): both fill the loop-closing and global-bundle groups, 1070 being
    // text 1074 here and 1076 there, and no composition uses both.
    const Json loopClosing = objectOf(
        {{1068, flag(true)}, {1069, flag(true)}, {1078, integer(50)}, {1079, single(0.9f)},
         {1084, flag(true)}, {1085, flag(true)}, {1070, text(1074)}, {1083, single(0.0f)},
         {1071, flag(true)}, {1096, integer(5)}, {1097, single(20.0f)}});
    const Json globalBundle =
        objectOf({{1103, flag(false)}, {1104, flag(true)}, {1105, flag(true)}});
    return objectOf({{kSparseGroup,
                      objectOf({{kLoopClosingGroup, loopClosing},
                                {kGlobalBundleGroup, globalBundle}, {1058, real(1.0)},
                                {3, real(0.1)}, {807, flag(true)}, {808, flag(true)},
                                {980, flag(true)}})}});
}

Json fragmentF()
{
    // Has to follow fragmentD(), whose values it replaces: 1093 goes from 30 to 100, 1098 from 10
    // to 20, 1071 from true to false and, below, 914 from 500 to 350. Placed before it, these
    // would be overwritten.
    const Json loopClosing =
        objectOf({{1093, integer(100)}, {1098, integer(20)}, {1071, flag(false)},
                  {1100, flag(true)}, {1101, real(30.0)}});
    const Json globalBundle =
        objectOf({{1103, flag(true)}, {1104, flag(false)}, {1108, flag(false)}});
    return objectOf({{601, text(448)}, {551, flag(true)}, {625, text(448)}, {321, integer(400)},
                     {kSparseGroup,
                      objectOf({{961, flag(false)}, {kLoopClosingGroup, loopClosing},
                                {kGlobalBundleGroup, globalBundle}, {914, integer(350)},
                                {899, integer(500)}, {976, flag(true)}})}});
}

// The fragments merged in list order, each later one winning over those before it.
Json compose(std::initializer_list<Json (*)()> fragments)
{
    // Starts out null, so the first mergeJson call has null on its left side and relies on that
    // counting as nothing to merge into.
    Json composition;
    for (Json (*fragment)() : fragments)
        composition = mergeJson(composition, fragment());
    return composition;
}

Json composition(int name)
{
    switch (name) {
    case 525: return compose({fragmentA});
    case 526: return compose({fragmentA, fragmentB});
    case 534: return compose({fragmentA, fragmentC, fragmentD});
    case 535: return compose({fragmentA, fragmentB, fragmentD, fragmentC});
    // Value 551 shows the order at work: fragmentD() writes false, then fragmentF() writes true,
    // which stands. In 534 and 535, which have no fragmentF(), it stays false.
    case 536: return compose({fragmentA, fragmentD, fragmentC, fragmentF});
    case 537: return compose({fragmentA, fragmentB, fragmentD, fragmentC, fragmentF});
    case 538: return compose({fragmentA, fragmentC, fragmentE});
    case 539: return compose({fragmentA, fragmentB, fragmentC, fragmentE});
    // Not reached for the numbers in kComposedNames, which all have a case. A number added there
    // alone would end here, and null would be merged over base() with no error raised.
    default: return Json();
    }
}

bool is(const std::string& name, int text) { return name == textTableEntry(text); }

} // namespace prefixfamily
} // namespace

const char* prefixedPresetPrefix() { return textTableEntry(prefixfamily::kPrefixText); }

const std::vector<std::string>& prefixedPresetNames()
{
    using namespace prefixfamily;
    using namespace presetjson;
    // Built on the first call and then shared, so the returned reference stays valid; C++ makes
    // this initialisation thread-safe.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (int name : kBaseNames)
            list.push_back(key(name));
        // These three numbers are tested one by one in prefixedPresetOverrides, so a new
        // single-object preset must be added in both places.
        for (int name : {527, 528, 529})
            list.push_back(key(name));
        for (int name : kComposedNames)
            list.push_back(key(name));
        return list;
    }();
    return names;
}

// Compares whole names, not the prefix, which the resolution has already tested before calling.
Json prefixedPresetOverrides(const std::string& name)
{
    using namespace prefixfamily;
    using namespace presetjson;
    for (int baseName : kBaseNames)
        if (is(name, baseName))
            return base();
    if (is(name, 527))
        return mergeJson(base(), preset527());
    for (int composed : kComposedNames)
        if (is(name, composed))
            return mergeJson(base(), composition(composed));
    if (is(name, 528))
        return mergeJson(base(), preset528());
    if (is(name, 529))
        return mergeJson(base(), preset529());
    // resolveTrackerOptions takes null as no overlay and uses the defaults alone, so a prefixed
    // but unknown name raises no error there.
    return Json();
}

} // namespace bv
