// The built-in tracker presets: their names and order, synonyms, the pairs that differ in one
// switch, number widths (float values widened, integers kept), and the multi-tracker's
// sub-tracker objects.

#include "engine/options/BuiltinTrackerPresets.h"

#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace {
namespace builtintest {

using kvjson::Json;

// Presets are addressed by their number in the text table, so names and keys here come from the
// same entries as the table's and follow any change to its wording.
std::string k(int text) { return bv::textTableEntry(text); }
Json overlay(int name) { return bv::builtinTrackerPresetOverlay(k(name)); }

// The keys whose values differ between two objects.
std::set<std::string> differingKeys(const Json& a, const Json& b)
{
    // Two passes are needed: the first finds changed values and keys held by a alone, the second
    // adds keys held by b alone. The set merges a key met in both passes. Nested objects are
    // compared whole, so a difference inside one shows up as its outer key.
    std::set<std::string> keys;
    for (const auto& [key, value] : a.objectItems())
        if (!(b[key] == value))
            keys.insert(key);
    for (const auto& [key, value] : b.objectItems())
        if (!(a[key] == value))
            keys.insert(key);
    return keys;
}

TEST(BuiltinTrackerPresets, TwentySixNamesInTestOrderEachWithItsKindFirst)
{
    const auto& names = bv::builtinTrackerPresetNames();
    // Asserted rather than expected, because the fixed index 16 below must exist.
    ASSERT_EQ(names.size(), 26u);
    EXPECT_EQ(names.front(), k(481));
    EXPECT_EQ(names[16], k(479)); // synonym right after its name
    EXPECT_EQ(names.back(), k(141));
    // A set drops repeats, so a size of 26 proves that no name is listed twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 26u);
    for (const std::string& name : names) {
        // Looked up by the listed string itself, which ties the name list to the lookup: a name
        // listed without a preset fails here.
        const Json preset = bv::builtinTrackerPresetOverlay(name);
        ASSERT_TRUE(preset.isObject()) << name;
        EXPECT_TRUE(preset[k(744)].isString()) << name;
    }
    EXPECT_EQ(overlay(141)[k(744)], Json(k(679)));
    EXPECT_EQ(overlay(787)[k(744)], Json(k(689)));
}

// The first preset's name with an x appended must fail too, so a matching prefix is not enough.
TEST(BuiltinTrackerPresets, UnknownNamesAndTheUnrewrittenAliasGiveNull)
{
    // The alias of depth-a is rewritten by the resolution, never looked up here.
    for (const std::string& name : {k(483), k(337), std::string(), k(481) + "x", std::string("Depth")})
        EXPECT_TRUE(bv::builtinTrackerPresetOverlay(name).isNull()) << name;
}

TEST(BuiltinTrackerPresets, SynonymsGiveTheSameOverlay)
{
    EXPECT_EQ(overlay(478), overlay(479));
    EXPECT_EQ(overlay(463), overlay(464));
    EXPECT_EQ(overlay(461), overlay(465));
    // The two synonym pairs must stay distinct presets; a lookup giving one object for all four
    // names would pass the equalities above.
    EXPECT_FALSE(overlay(463) == overlay(461));
}

TEST(BuiltinTrackerPresets, PairsDifferOnlyInTheSecondConfigureSwitch)
{
    const struct {
        int off;
        int on;
    } kPairs[] = {{484, 486}, {485, 487}, {451, 453}, {452, 454}};
    for (const auto& pair : kPairs) {
        EXPECT_EQ(differingKeys(overlay(pair.off), overlay(pair.on)), std::set<std::string>{k(746)})
            << pair.off;
        // The key comparison is symmetric and would pass with off and on swapped; these two lines
        // fix the direction.
        EXPECT_FALSE(overlay(pair.off)[k(746)].boolValue());
        EXPECT_TRUE(overlay(pair.on)[k(746)].boolValue());
    }
}

TEST(BuiltinTrackerPresets, NumbersKeepTheirWrittenWidth)
{
    // JSON has no NaN number, so the value is held as text.
    EXPECT_EQ(overlay(482)[k(729)], Json("NAN"));
    // This is 0.2f widened to double, compared exactly. A preset holding the double 0.2 would
    // fail.
    EXPECT_EQ(overlay(485)[k(729)].numberValue(), 0.20000000298023224);
    EXPECT_EQ(overlay(450)[k(709)].numberValue(), 3.5);
    EXPECT_EQ(overlay(478)[k(710)].numberValue(), double(0.3f));
    EXPECT_NE(overlay(478)[k(710)].numberValue(), 0.3);
    // Held as a double from the start: 0.05f widened would be about 0.0500000007 and fail.
    EXPECT_EQ(overlay(480)[k(727)].numberValue(), 0.05);
    EXPECT_EQ(overlay(461)[k(398)], Json(5));
    // The value alone would not tell an integer 5 from a floating 5.0, so the type is checked as
    // well.
    EXPECT_TRUE(overlay(461)[k(398)].isInteger());
}

TEST(BuiltinTrackerPresets, FullSparsePresetHoldsIntegerFiveAndItsTenGroupEntries)
{
    const Json full = bv::fullSparsePreset();
    EXPECT_EQ(full, overlay(497));
    // Counts top-level entries only; the nested group read below is one of the 23.
    EXPECT_EQ(full.objectItems().size(), 23u);
    EXPECT_TRUE(full[k(600)].isInteger());
    EXPECT_EQ(full[k(600)].numberValue(), 5.0);
    EXPECT_EQ(full[k(625)], Json(k(448)));
    EXPECT_EQ(full[k(212)].numberValue(), 0.085);
    const Json& group = full[k(522)];
    EXPECT_EQ(group.objectItems().size(), 10u);
    EXPECT_EQ(group[k(873)], Json(k(875)));
    EXPECT_EQ(group[k(911)], Json(30));
    EXPECT_FALSE(group[k(893)].boolValue());
    EXPECT_TRUE(group[k(773)].boolValue());
}

TEST(BuiltinTrackerPresets, MultiTrackerSubTrackersNamePresetsOfTheirOwn)
{
    const Json multi = overlay(141);
    // The switch policy is one the multi-tracker builder knows, the one for three sub-trackers.
    EXPECT_EQ(multi[k(680)], Json("threeTrackerStatus"));
    EXPECT_EQ(multi[k(703)], Json(k(426)));
    // Comparing the whole object also rules out extra entries beside these two.
    EXPECT_EQ(multi[k(428)], Json(Json::object{{k(716), Json(k(656))}, {k(575), Json(true)}}));
    const Json& second = multi[k(509)];
    const Json& third = multi[k(666)];
    EXPECT_EQ(second[k(716)], Json(k(532)));
    EXPECT_EQ(second[k(601)], Json(k(40)));
    EXPECT_EQ(second[k(522)].objectItems().size(), 12u);
    EXPECT_EQ(second[k(522)][k(895)], Json(2));
    EXPECT_EQ(third[k(522)][k(895)], Json(3));
    // First the outer objects may differ only in the group, then the groups only in one entry, 2
    // against 3. Both steps are needed because the comparison does not descend into nested
    // objects.
    EXPECT_EQ(differingKeys(second, third), std::set<std::string>{k(522)});
    EXPECT_EQ(differingKeys(second[k(522)], third[k(522)]), std::set<std::string>{k(895)});
}

TEST(BuiltinTrackerPresets, EachCallBuildsANewEqualObject)
{
    EXPECT_EQ(overlay(141), overlay(141));
    EXPECT_EQ(bv::fullSparsePreset(), bv::fullSparsePreset());
}

} // namespace builtintest
} // namespace
