// Resolution of tracker options objects: the precedence of defaults, presets and the caller, the
// preset-name rules (aliases, families, the prefix), the order of the option errors, and the
// facts of the families as they come out of the resolution.

#include "engine/options/BuiltinTrackerPresets.h"
#include "engine/options/ListedTrackerPresets.h"
#include "engine/options/PrefixedTrackerPresets.h"
#include "engine/options/TrackerOptionResolution.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"
#include "tracking/dense/config/TrackerOptionSet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {
namespace resolutiontest {

using kvjson::Json;

std::string k(int text) { return bv::textTableEntry(text); }

Json resolve(const Json& options) { return bv::resolveTrackerOptions(options); }
Json resolveName(const std::string& name) { return resolve(Json(Json::object{{k(716), Json(name)}})); }
Json resolveName(int name) { return resolveName(k(name)); }
Json kindOnly(int kind) { return Json(Json::object{{k(744), Json(k(kind))}}); }

// The text of the option error a resolution throws; empty when it succeeds.
std::string errorOf(const Json& options)
{
    try {
        bv::resolveTrackerOptions(options);
    } catch (const bv::exception& error) {
        return error.what();
    }
    return std::string();
}

// The keys whose values differ; NaN compares equal to NaN.
std::set<std::string> differingKeys(const Json& a, const Json& b)
{
    std::set<std::string> keys;
    for (const Json* side : {&a, &b})
        for (const auto& [key, value] : side->objectItems())
            if (a[key].dump() != b[key].dump())
                keys.insert(key);
    return keys;
}

// The defaults with the given members replaced.
Json defaultsWith(const Json::object& members)
{
    Json::object expected = bv::defaultTrackerOptionsJson().objectItems();
    for (const auto& [key, value] : members)
        expected[key] = value;
    return Json(expected);
}

TEST(TrackerOptionResolution, PrecedenceAndErrorsAsOneTable)
{
    const std::string missingKind =
        "OptionMissingValueException: Providing a value for the following option keys `" + k(744) +
        ", ' is mandatory.";
    const std::string unsupported =
        "OptionNotRecognizedException: Option key `notAnOption' is not supported";
    const struct {
        const char* what;
        Json options;
        std::string error; // empty: resolves
        std::function<void(const Json&)> check;
    } kCases[] = {
        {"empty object", Json(Json::object{}), missingKind, nullptr},
        {"non-object", Json(3), missingKind, nullptr},
        {"null", Json(), missingKind, nullptr},
        {"no-preset name given", Json(Json::object{{k(716), Json(k(337))}}), missingKind, nullptr},
        {"only a kind", kindOnly(725), "",
         [](const Json& r) { EXPECT_EQ(r.dump(), defaultsWith({{k(744), Json(k(725))}}).dump()); }},
        {"kind and the no-preset name",
         Json(Json::object{{k(744), Json(k(725))}, {k(716), Json(k(337))}}), "",
         [](const Json& r) { EXPECT_EQ(r.dump(), resolve(kindOnly(725)).dump()); }},
        {"preset sets the kind", Json(Json::object{{k(716), Json(k(481))}}), "",
         [](const Json& r) { EXPECT_EQ(r[k(744)], Json(k(725))); }},
        {"caller's kind wins",
         Json(Json::object{{k(716), Json(k(481))}, {k(744), Json(k(721))}}), "",
         [](const Json& r) {
             EXPECT_EQ(r[k(744)], Json(k(721)));
             EXPECT_TRUE(r[k(719)].boolValue()); // the preset's other values stay
         }},
        {"caller's value over the preset's",
         Json(Json::object{{k(716), Json(k(481))}, {k(719), Json(false)}}), "",
         [](const Json& r) { EXPECT_FALSE(r[k(719)].boolValue()); }},
        {"nested group merged key by key",
         Json(Json::object{{k(716), Json(k(497))},
                           {k(522), Json(Json::object{{k(911), Json(12)}})}}),
         "",
         [](const Json& r) {
             EXPECT_EQ(r[k(522)][k(911)], Json(12));
             EXPECT_EQ(r[k(522)][k(873)], Json(k(875)));
             EXPECT_TRUE(r[k(522)][k(773)].boolValue());
         }},
        {"alias of the prefix family", Json(Json::object{{k(716), Json(k(496))}}), "",
         [](const Json& r) {
             EXPECT_EQ(differingKeys(r, resolveName(532)), std::set<std::string>{k(716)});
             EXPECT_EQ(r[k(716)], Json(k(496)));
         }},
        {"alias of depth-a", Json(Json::object{{k(716), Json(k(483))}}), "",
         [](const Json& r) {
             EXPECT_EQ(differingKeys(r, resolveName(481)), std::set<std::string>{k(716)});
             EXPECT_EQ(r[k(716)], Json(k(483)));
         }},
        {"prefix later in the name", Json(Json::object{{k(716), Json("x" + k(532))}}),
         "OptionInvalidValueException: The value for option key `" + k(716) +
             "' is invalid (x" + k(532) + ")",
         nullptr},
        {"unknown prefixed name resolves like no preset",
         Json(Json::object{{k(716), Json(std::string(bv::prefixedPresetPrefix()) + "Unknown")},
                           {k(744), Json(k(736))}}),
         "",
         [](const Json& r) {
             EXPECT_EQ(differingKeys(r, resolve(kindOnly(736))), std::set<std::string>{k(716)});
         }},
        {"unknown prefixed name still needs a kind",
         Json(Json::object{{k(716), Json(std::string(bv::prefixedPresetPrefix()) + "Unknown")}}),
         missingKind, nullptr},
        {"unknown name", Json(Json::object{{k(716), Json("noSuchPreset")}}),
         "OptionInvalidValueException: The value for option key `" + k(716) +
             "' is invalid (noSuchPreset)",
         nullptr},
        {"case differs", Json(Json::object{{k(716), Json("DepthBasic")}, {k(744), Json(k(725))}}),
         "OptionInvalidValueException: The value for option key `" + k(716) +
             "' is invalid (DepthBasic)",
         nullptr},
        {"preset value not a string", Json(Json::object{{k(716), Json(5)}}),
         "OptionInvalidValueException: The value for option key `" + k(716) + "' is invalid ()",
         nullptr},
        {"undeclared key before the missing kind",
         Json(Json::object{{"notAnOption", Json(1)}}), unsupported, nullptr},
        {"undeclared key with a valid preset",
         Json(Json::object{{k(716), Json(k(481))}, {"notAnOption", Json(1)}}), unsupported,
         nullptr},
        {"named option set", Json(Json::object{{k(716), Json(k(654))}}), "",
         [](const Json& r) {
             EXPECT_EQ(r[k(744)], Json(k(736)));
             // The set's own form may name its preset differently; the caller's name stays.
             const std::set<std::string> differing =
                 differingKeys(r, bv::trackerPresetOptionsJson(k(654)));
             EXPECT_TRUE(differing.empty() || differing == std::set<std::string>{k(716)});
             EXPECT_EQ(r[k(716)], Json(k(654)));
         }},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string error = errorOf(c.options);
        EXPECT_EQ(error, c.error);
        if (error.empty() && c.check) {
            const Json resolved = resolve(c.options);
            c.check(resolved);
            // A resolved object resolves to itself.
            EXPECT_EQ(resolve(resolved).dump(), resolved.dump());
            EXPECT_EQ(resolved.objectItems().size(), bv::defaultTrackerOptionsJson().objectItems().size());
        }
    }
}

TEST(TrackerOptionResolution, ResolvedObjectKeepsTheWrittenPresetName)
{
    EXPECT_EQ(resolve(kindOnly(725))[k(716)], Json(k(337)));
    EXPECT_EQ(resolveName(532)[k(716)], Json(k(532)));
    const Json input = Json(Json::object{{k(716), Json(k(496))}});
    const std::string before = input.dump();
    resolve(input);
    EXPECT_EQ(input.dump(), before);
}

TEST(TrackerOptionResolution, EveryPresetNameResolvesWithoutCallerValues)
{
    std::vector<std::string> names = bv::builtinTrackerPresetNames();
    for (const auto* family : {&bv::listedPresetNames(), &bv::prefixedPresetNames()})
        names.insert(names.end(), family->begin(), family->end());
    for (int set : {654, 655, 1388, 1557})
        names.push_back(k(set));
    for (int alias : {483, 496})
        names.push_back(k(alias));
    for (const std::string& name : names) {
        const Json resolved = resolveName(name);
        EXPECT_TRUE(resolved[k(744)].isString()) << name;
        EXPECT_EQ(resolve(resolved).dump(), resolved.dump()) << name;
    }
}

TEST(TrackerOptionResolution, BuiltinFamilyFacts)
{
    EXPECT_EQ(differingKeys(resolveName(478), resolveName(479)), std::set<std::string>{k(716)});
    EXPECT_EQ(differingKeys(resolveName(463), resolveName(464)), std::set<std::string>{k(716)});
    EXPECT_EQ(differingKeys(resolveName(461), resolveName(465)), std::set<std::string>{k(716)});
    for (auto [off, on] : {std::pair{484, 486}, {485, 487}, {451, 453}, {452, 454}})
        EXPECT_EQ(differingKeys(resolveName(off), resolveName(on)),
                  (std::set<std::string>{k(716), k(746)}))
            << off;
    EXPECT_EQ(resolveName(482)[k(729)], Json("NAN"));
    EXPECT_TRUE(std::isnan(resolveName(482)[k(729)].numberValue()));
    EXPECT_EQ(resolveName(485)[k(729)].numberValue(), 0.20000000298023224);
    const Json full = resolveName(497);
    EXPECT_TRUE(full[k(600)].isInteger());
    EXPECT_EQ(full[k(600)], Json(5));
    const Json fullGroup = bv::fullSparsePreset()[k(522)];
    for (const auto& [key, value] : fullGroup.objectItems())
        EXPECT_EQ(full[k(522)][key], value) << key;
}

TEST(TrackerOptionResolution, MultiTrackerSubTrackersResolveThroughTheirPresets)
{
    const Json multi = resolveName(141);
    EXPECT_EQ(multi[k(744)], Json(k(679)));
    const Json first = resolve(multi[k(428)]);
    EXPECT_EQ(first[k(625)], Json(k(652))); // from the listed preset
    EXPECT_TRUE(first[k(575)].boolValue());
    const Json second = resolve(multi[k(509)]);
    const Json third = resolve(multi[k(666)]);
    EXPECT_EQ(second[k(625)], Json(k(318))); // from the prefix family's base
    EXPECT_EQ(second[k(601)], Json(k(40)));   // the sub-tracker's own value
    EXPECT_EQ(second[k(522)][k(910)], Json(true));
    EXPECT_EQ(second[k(522)][k(895)], Json(2));
    EXPECT_EQ(third[k(522)][k(895)], Json(3));
    EXPECT_EQ(differingKeys(second, third), std::set<std::string>{k(522)});
}

TEST(TrackerOptionResolution, PrefixFamilyFacts)
{
    const Json base = resolveName(530);
    for (int name : {531, 532, 533})
        EXPECT_EQ(differingKeys(resolveName(name), base), std::set<std::string>{k(716)}) << name;
    EXPECT_EQ(base[k(601)], bv::defaultTrackerOptionsJson()[k(601)]);
    for (int name : {536, 537}) {
        const Json r = resolveName(name);
        EXPECT_EQ(r[k(625)], Json(k(448))) << name;
        EXPECT_EQ(r[k(601)], Json(k(448))) << name;
        EXPECT_TRUE(r[k(551)].boolValue()) << name;
        EXPECT_EQ(r[k(321)], Json(400)) << name;
        EXPECT_EQ(r[k(522)][k(914)], Json(350)) << name;
        EXPECT_EQ(r[k(522)][k(899)], Json(500)) << name;
    }
    EXPECT_FALSE(resolveName(537)[k(522)][k(961)].boolValue());
    const struct {
        int name;
        size_t loops;
        size_t bundle;
    } kGroups[] = {{534, 15, 6}, {535, 15, 6}, {538, 11, 3}, {539, 11, 3}};
    for (const auto& g : kGroups) {
        const Json group = resolveName(g.name)[k(522)];
        EXPECT_EQ(group[k(1067)].objectItems().size(), g.loops) << g.name;
        EXPECT_EQ(group[k(1419)].objectItems().size(), g.bundle) << g.name;
    }
}

TEST(TrackerOptionResolution, ListedFamilyFacts)
{
    EXPECT_EQ(resolveName(466)[k(625)], Json(k(448)));
    EXPECT_EQ(resolveName(466)[k(744)], Json(k(736)));
    const struct {
        int name;
        int mode;
    } kModes[] = {{656, 652}, {657, 653}, {658, 653}};
    for (const auto& m : kModes)
        EXPECT_EQ(resolveName(m.name)[k(625)], Json(k(m.mode))) << m.name;
    for (const std::string& name : bv::listedPresetNames()) {
        const double age = resolveName(name)[k(600)].numberValue();
        if (name == k(472))
            EXPECT_TRUE(std::isnan(age));
        else
            EXPECT_EQ(age, double(5.0f)) << name;
    }
    // The preset's 38 group entries over the catalogue's own group defaults.
    const Json catalogueGroup = bv::defaultTrackerOptionsJson()[k(522)];
    const Json group = resolveName(471)[k(522)];
    EXPECT_EQ(group.objectItems().size(),
              bv::listedPresetOverrides(k(471))[k(522)].objectItems().size() +
                  catalogueGroup.objectItems().size());
    for (const auto& [key, value] : catalogueGroup.objectItems())
        EXPECT_EQ(group[key], value) << key;
    // A caller's kind still wins over the family's.
    EXPECT_EQ(resolve(Json(Json::object{{k(716), Json(k(466))}, {k(744), Json(k(725))}}))[k(744)],
              Json(k(725)));
}

} // namespace resolutiontest
} // namespace
