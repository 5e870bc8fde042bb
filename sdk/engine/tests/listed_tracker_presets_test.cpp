// The listed family of sparse presets: every preset lies over the sparse tracker's compact
// defaults, the name-dependent values of the shared object, and the fragment compositions.

#include "engine/options/ListedTrackerPresets.h"

#include "base/options/TextTable.h"
#include "tracking/dense/config/TrackerOptionSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {
namespace listedtest {

using kvjson::Json;

// Turns a text-table number into its string. Numbers passed through k or preset therefore stand
// for option names or text values, while a bare number such as Json(1000) is the option's value
// itself.
std::string k(int text) { return bv::textTableEntry(text); }
Json preset(int name) { return bv::listedPresetOverrides(k(name)); }

TEST(ListedTrackerPresets, ElevenNamesOverTheCompactDefaults)
{
    const Json base = bv::defaultSparseTrackerOptionsJson();
    // This must stop the test on a wrong count, because front and back below are undefined on an
    // empty list.
    ASSERT_EQ(bv::listedPresetNames().size(), 11u);
    EXPECT_EQ(bv::listedPresetNames().front(), k(466));
    EXPECT_EQ(bv::listedPresetNames().back(), k(473));
    for (const std::string& name : bv::listedPresetNames()) {
        const Json options = bv::listedPresetOverrides(name);
        ASSERT_TRUE(options.isObject()) << name;
        EXPECT_EQ(options[k(744)], Json(k(736))) << name;
        EXPECT_EQ(options[k(712)], Json(k(148))) << name;
        // Only presence is checked here: a preset may change a default's value but may not lose
        // its key.
        for (const auto& [key, value] : base.objectItems())
            EXPECT_FALSE(options[key].isNull()) << name << " " << key;
    }
    // Names must match exactly, so a listed name with one more character gives null just as an
    // unlisted one does.
    for (const std::string& name : {k(465), k(337), k(466) + "x", std::string()})
        EXPECT_TRUE(bv::listedPresetOverrides(name).isNull()) << name;
}

TEST(ListedTrackerPresets, FirstPresetIsTheBaseWithTheFirstSparseMode)
{
    // The whole object is compared, so an extra, missing or changed entry besides 625 fails the
    // test.
    Json::object expected = bv::defaultSparseTrackerOptionsJson().objectItems();
    expected[k(625)] = Json(k(448));
    EXPECT_EQ(preset(466), Json(expected));
}

TEST(ListedTrackerPresets, SharedObjectDependsOnTheName)
{
    const struct {
        int name;
        int mode;
        bool group974;
        // One flag serves both entries, 1407 and 170, which are expected to agree in each of these
        // presets.
        bool group1407And170;
    } kCases[] = {{656, 652, false, true}, {657, 653, true, true}, {658, 653, true, false}};
    for (const auto& c : kCases) {
        const Json options = preset(c.name);
        EXPECT_EQ(options[k(625)], Json(k(c.mode))) << c.name;
        const Json& group = options[k(522)];
        EXPECT_EQ(group[k(974)], Json(c.group974)) << c.name;
        EXPECT_EQ(group[k(1407)].boolValue(), c.group1407And170) << c.name;
        EXPECT_EQ(group[k(170)].boolValue(), c.group1407And170) << c.name;
        EXPECT_EQ(group[k(919)], Json(k(924))) << c.name;
        EXPECT_EQ(group[k(913)], Json(120000)) << c.name;
    }
}

TEST(ListedTrackerPresets, StereoPresetsListTwoRoutines)
{
    // Array equality includes order, so 922 has to come before 924.
    const Json routines = Json(Json::array{Json(k(922)), Json(k(924))});
    for (int name : {473, 467}) {
        EXPECT_EQ(preset(name)[k(522)][k(950)], routines) << name;
        EXPECT_EQ(preset(name)[k(522)][k(919)], Json(k(941))) << name;
    }
    Json::object a = preset(473).objectItems();
    Json::object b = preset(467).objectItems();
    EXPECT_EQ(a[k(682)], Json(k(46)));
    EXPECT_EQ(b[k(682)], bv::defaultSparseTrackerOptionsJson()[k(682)]);
    EXPECT_EQ(b[k(522)][k(900)], Json(1000));
    // The known differences are taken out before the rest is compared. The group is a copy, so it
    // has to be written back into b after the erase. Entry 900 is removed from b's group alone, so
    // the final equality also requires that preset 473 has no such entry.
    Json::object groupB = b[k(522)].objectItems();
    groupB.erase(k(900));
    b[k(522)] = Json(groupB);
    a.erase(k(682));
    b.erase(k(682));
    EXPECT_EQ(Json(a), Json(b));
}

TEST(ListedTrackerPresets, OnlyTheDensePresetClearsTheMaximumPriorAge)
{
    for (const std::string& name : bv::listedPresetNames()) {
        const double age = bv::listedPresetOverrides(name)[k(600)].numberValue();
        // NaN is unequal even to itself, so the cleared age needs isnan; an equality check could
        // never pass.
        if (name == k(472))
            EXPECT_TRUE(std::isnan(age));
        else
            EXPECT_EQ(age, 5.0) << name;
    }
    const Json dense = preset(472);
    EXPECT_EQ(dense[k(591)], Json(10000));
    EXPECT_EQ(dense[k(629)], Json(k(336)));
    EXPECT_EQ(dense[k(398)], Json(0));
    EXPECT_EQ(preset(470)[k(591)], Json(40));
}

TEST(ListedTrackerPresets, ComposedGroupMergesBaseAndFragmentsInOrder)
{
    const Json group = preset(471)[k(522)];
    // The base's twelve entries, W's fifteen, X's eleven and Z's four: 38, 773 and 908 are the
    // base's and W's, 441 is W's and X's, so 38 distinct keys; later fragments win.
    EXPECT_EQ(bv::defaultSparseTrackerOptionsJson()[k(522)].objectItems().size(), 12u);
    // The four parts add up to 12 + 15 + 11 + 4 = 42 entries, and four keys occur twice, which
    // leaves 38. That this count equals the key number 38 read next is a coincidence.
    EXPECT_EQ(group.objectItems().size(), 38u);
    EXPECT_FALSE(group[k(38)].boolValue());
    EXPECT_FALSE(group[k(773)].boolValue());
    // W and X both set 441, so the value read here is the one from X, merged later.
    EXPECT_TRUE(group[k(441)].boolValue());
    EXPECT_EQ(group[k(899)], Json(500));
    EXPECT_FALSE(group[k(961)].boolValue());
    EXPECT_EQ(group[k(919)], Json(k(924)));
    EXPECT_EQ(group[k(1320)].numberValue(), 0.99995);
    EXPECT_EQ(group[k(911)], Json(30));
    EXPECT_TRUE(group[k(1340)].boolValue());
    // Preset 470 must lack 961 altogether; isNull tests for absence, which is not the same as the
    // entry being false in 471.
    const Json without = preset(470)[k(522)];
    EXPECT_TRUE(without[k(961)].isNull());
}

} // namespace listedtest
} // namespace
