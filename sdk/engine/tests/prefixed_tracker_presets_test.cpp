// The prefix family of sparse presets: the base, the single-object presets, the fragment
// compositions and where the order of the fragments decides a value.

#include "engine/options/PrefixedTrackerPresets.h"

#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace prefixtest {

using kvjson::Json;

// Looks up sparse presets by name and checks the JSON object each gives, by single values, by
// entry counts or by comparison with another preset. Names, keys and many values are text-table
// entry numbers: k() gives the string, preset() the object for a name. Much of what is checked
// sits in the nested group under key 522, which in some presets holds two further objects under
// 1067 and 1419.
std::string k(int text) { return bv::textTableEntry(text); }
Json preset(int name) { return bv::prefixedPresetOverrides(k(name)); }

TEST(PrefixedTrackerPresets, FifteenNamesAllBeginWithThePrefix)
{
    const auto& names = bv::prefixedPresetNames();
    ASSERT_EQ(names.size(), 15u);
    for (const std::string& name : names) {
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix and not for its presence somewhere in the name.
        EXPECT_EQ(name.rfind(bv::prefixedPresetPrefix(), 0), 0u) << name;
        const Json options = bv::prefixedPresetOverrides(name);
        ASSERT_TRUE(options.isObject()) << name;
        EXPECT_EQ(options[k(744)], Json(k(736))) << name;
        EXPECT_EQ(options[k(712)], Json(k(148))) << name;
    }
}

TEST(PrefixedTrackerPresets, OtherNamesGiveNull)
{
    // The match is exact: entry 532 is a valid name, as the next test shows, and one trailing
    // space makes it unknown.
    for (const std::string& name : {std::string(bv::prefixedPresetPrefix()),
                                    std::string(bv::prefixedPresetPrefix()) + "Unknown",
                                    k(532) + " ", k(496), std::string()})
        EXPECT_TRUE(bv::prefixedPresetOverrides(name).isNull()) << name;
}

TEST(PrefixedTrackerPresets, BaseNamesGiveTheBaseObject)
{
    const Json base = preset(530);
    EXPECT_EQ(preset(531), base);
    EXPECT_EQ(preset(532), base);
    EXPECT_EQ(preset(533), base);
    // The count notices a key added to or lost from the base even where its value is not checked
    // here.
    EXPECT_EQ(base.objectItems().size(), 20u);
    EXPECT_EQ(base[k(625)], Json(k(318)));
    EXPECT_TRUE(base[k(601)].isNull());
    EXPECT_EQ(base[k(634)].numberValue(), 0.9);
    EXPECT_EQ(base[k(522)], Json(Json::object{{k(910), Json(true)}, {k(911), Json(30)}}));
}

TEST(PrefixedTrackerPresets, FragmentBOnlyAddsFiveGroupEntries)
{
    const Json a = preset(525);
    const Json ab = preset(526);
    // A copy of the first preset, changed only in its group. Comparing whole objects then proves
    // that nothing else differs. The group is a copy too, so it has to be put back after the
    // edits.
    Json::object expected = a.objectItems();
    Json::object group = a[k(522)].objectItems();
    group[k(961)] = Json(true);
    group[k(919)] = Json(k(924));
    group[k(918)] = Json(k(143));
    group[k(974)] = Json(true);
    group[k(1319)] = Json(true);
    expected[k(522)] = Json(group);
    EXPECT_EQ(ab, Json(expected));
    EXPECT_EQ(a[k(601)], Json(k(399)));
    EXPECT_EQ(a[k(682)], Json(k(46)));
}

TEST(PrefixedTrackerPresets, LaterFragmentsWinInTheGlobalCompositions)
{
    for (int name : {536, 537}) {
        const Json options = preset(name);
        // The base has entry 318 here. At 601 the base has null and preset 525 has entry 399, yet
        // both keys end as 448.
        EXPECT_EQ(options[k(625)], Json(k(448))) << name;
        EXPECT_EQ(options[k(601)], Json(k(448))) << name;
        EXPECT_TRUE(options[k(551)].boolValue()) << name;
        EXPECT_EQ(options[k(321)], Json(400)) << name;
        const Json& group = options[k(522)];
        EXPECT_EQ(group[k(914)], Json(350)) << name;
        EXPECT_EQ(group[k(899)], Json(500)) << name;
        const Json& loops = group[k(1067)];
        EXPECT_EQ(loops.objectItems().size(), 17u) << name;
        EXPECT_EQ(loops[k(1093)], Json(100));
        EXPECT_EQ(loops[k(1098)], Json(20));
        EXPECT_FALSE(loops[k(1071)].boolValue());
        EXPECT_EQ(loops[k(1101)].numberValue(), 30.0);
        const Json& bundle = group[k(1419)];
        EXPECT_EQ(bundle.objectItems().size(), 7u) << name;
        EXPECT_TRUE(bundle[k(1103)].boolValue());
        EXPECT_FALSE(bundle[k(1104)].boolValue());
        EXPECT_FALSE(bundle[k(1108)].boolValue());
    }
    EXPECT_FALSE(preset(537)[k(522)][k(961)].boolValue());
    // Asked as well, to show that the false above is a stored boolean and not a value of another
    // type read as one.
    EXPECT_TRUE(preset(537)[k(522)][k(961)].isBool());
    EXPECT_TRUE(preset(535)[k(522)][k(961)].boolValue()); // B without F
}

TEST(PrefixedTrackerPresets, LoopGroupsOfTheLoopPresets)
{
    const struct {
        int name;
        size_t loopKeys;
        size_t bundleKeys;
        int closingMode;
    } kCases[] = {{534, 15, 6, 1076}, {535, 15, 6, 1076}, {538, 11, 3, 1074}, {539, 11, 3, 1074}};
    for (const auto& c : kCases) {
        // Taken by value, since preset() returns a temporary that ends with this statement.
        const Json group = preset(c.name)[k(522)];
        EXPECT_EQ(group[k(1067)].objectItems().size(), c.loopKeys) << c.name;
        EXPECT_EQ(group[k(1419)].objectItems().size(), c.bundleKeys) << c.name;
        EXPECT_EQ(group[k(1067)][k(1070)], Json(k(c.closingMode))) << c.name;
        // The stored number is the float 0.9 widened to double, about 0.899999976, which is not
        // equal to the double 0.9 that the base holds at 634.
        EXPECT_EQ(group[k(1067)][k(1079)].numberValue(), double(0.9f)) << c.name;
    }
    EXPECT_EQ(preset(534)[k(522)][k(1116)], Json(50));
    EXPECT_FALSE(preset(535)[k(633)].boolValue());
}

TEST(PrefixedTrackerPresets, SingleObjectPresets)
{
    const Json full = preset(528);
    // Checks the kind of number apart from its value, so that a 5 stored as a real would be
    // noticed.
    EXPECT_TRUE(full[k(600)].isInteger());
    EXPECT_EQ(full[k(600)], Json(5));
    // This preset replaces the base's 0.01, which preset 527 keeps.
    EXPECT_EQ(full[k(212)].numberValue(), 0.085);
    for (int name : {528, 529}) {
        EXPECT_EQ(preset(name)[k(629)], Json(k(627))) << name;
        EXPECT_EQ(preset(name)[k(85)], Json(k(139))) << name;
    }
    EXPECT_EQ(preset(529)[k(522)][k(1320)].numberValue(), 0.99995);
    EXPECT_EQ(preset(529)[k(591)], Json(50));
    EXPECT_EQ(preset(527)[k(682)], Json(k(46)));
    EXPECT_EQ(preset(527)[k(212)].numberValue(), 0.01); // the base's
}

} // namespace prefixtest
} // namespace
