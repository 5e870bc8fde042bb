/*
 * Checks the named presets in two forms: the table from buildTrackerPresetTable, where a variant
 * holds just the options the preset sets, and the full configuration from
 * trackerPresetOptionsJson, where these are laid over the catalogue and sparse defaults. Golden
 * files fix the full result, while differingKeys shows which keys a preset moves relative to
 * another configuration. The sparse overrides are merged member by member instead of being
 * replaced, which is why their counts are checked separately.
 */
#include "tracking/dense/config/TrackerOptionKeys.h"
#include "tracking/dense/config/TrackerOptionSet.h"
#include "tracking/dense/config/TrackerOptionWords.h"
#include "TrackerConfigFixtures.h"

#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using bv::OptionSet;
using kvjson::Json;
using configtest::expectOptionError;
using configtest::memberCount;
using configtest::readGolden;
using configtest::thrownMessage;
namespace key = bv::trackeropt;
namespace words = bv::trackerwords;

// The top-level keys whose values differ between two rendered configurations.
std::set<std::string> differingKeys(const Json& a, const Json& b)
{
    // Values are compared as rendered text, so two NaN defaults that are written alike count as
    // equal, which a numeric comparison would deny. A nested object counts as one key, whichever
    // of its members differs.
    std::set<std::string> keys;
    for (const auto& member : a.objectItems())
        if (member.second.dump() != b[member.first].dump())
            keys.insert(member.first);
    // The first pass walks the members of a only, so keys that b alone has are collected here.
    for (const auto& member : b.objectItems())
        if (!a.hasMember(member.first))
            keys.insert(member.first);
    return keys;
}

TEST(TrackerPresetTable, AppliedPresetsMatchTheGoldenFiles)
{
    const struct {
        const char* preset;
        const char* golden;
    } cases[] = {
        {words::kDefaultPreset, "tracker_preset_default.json"},
        {words::kPresetSparseBasic, "tracker_preset_sparse_basic.json"},
        {words::kPresetSparseInertial, "tracker_preset_sparse_inertial.json"},
        {words::kPresetSparseInertialAlternate, "tracker_preset_sparse_inertial_alternate.json"},
        {words::kPresetSparseInertialFused, "tracker_preset_sparse_inertial_fused.json"},
    };
    for (const auto& c : cases) {
        // Puts the preset's name into each failure message of this round, since the assertions
        // below are the same for all the presets.
        SCOPED_TRACE(c.preset);
        const Json applied = bv::trackerPresetOptionsJson(c.preset);
        // An applied preset is a whole configuration: it has as many keys as the catalogue, even
        // though the preset itself sets only a few.
        EXPECT_EQ(memberCount(applied), 228u);
        EXPECT_EQ(applied.dump(), readGolden(c.golden));
    }
}

TEST(TrackerPresetTable, EmptyPresetGivesTheSparseBaseDefaults)
{
    const Json base = bv::trackerPresetOptionsJson(words::kDefaultPreset);
    EXPECT_EQ(base[key::kTrackerKind].stringValue(), words::kSparseTrackerKind);
    EXPECT_EQ(base[key::kSparseWindowMatchMode].stringValue(),
              words::kSparseWindowMatchModeWords[2].word);
    // The catalogue has 3 overrides and the sparse defaults 12; 15 is what their merge gives when
    // no member is shared. Replacing the object instead would leave 12.
    EXPECT_EQ(memberCount(base[key::kSparseOverrides]), 15u);
    // Everything else is the catalogue's default or the sparse default.
    const Json sparse = bv::defaultSparseTrackerOptionsJson();
    // The expected set is derived from the sparse defaults, so a key added there is followed
    // without an edit here. The match mode is put in by hand because the base sets it on its own.
    std::set<std::string> expected{key::kSparseWindowMatchMode};
    for (const auto& member : sparse.objectItems())
        expected.insert(member.first);
    // Without this the comparison would fail: differingKeys reports changed values only, and this
    // weight is set by the sparse defaults to what the catalogue has already.
    expected.erase(key::kSparsePriorWeight); // the same value in both
    EXPECT_EQ(differingKeys(bv::defaultTrackerOptionsJson(), base), expected);
}

TEST(TrackerPresetTable, PresetsHoldTheirOwnValues)
{
    const OptionSet table = bv::buildTrackerPresetTable();
    EXPECT_EQ(table.name(), "Tracker");
    EXPECT_EQ(table.variants().size(), 5u);
    const OptionSet& basic = table.variants().at(words::kPresetSparseBasic);
    // Counted in the table, before any merge: these are the options the preset names itself, with
    // the overrides object being one of them.
    EXPECT_EQ(basic.options().size(), 4u);
    EXPECT_EQ(memberCount(basic.at(key::kSparseOverrides).value.asJson()), 16u);
    const OptionSet& inertial = table.variants().at(words::kPresetSparseInertial);
    EXPECT_EQ(inertial.options().size(), 7u);
    EXPECT_EQ(memberCount(inertial.at(key::kSparseOverrides).value.asJson()), 24u);

    // Applied, the preset's overrides join the base's member by member: 15 + 16 less the six
    // members they share.
    const Json appliedBasic = bv::trackerPresetOptionsJson(words::kPresetSparseBasic);
    EXPECT_EQ(memberCount(appliedBasic[key::kSparseOverrides]), 25u);
    EXPECT_TRUE(appliedBasic[key::kSparseOverrides][bv::textTableEntry(893)].boolValue());
    // Four keys move, as many as the preset sets itself, so applying it disturbs nothing else in
    // the base.
    EXPECT_EQ(differingKeys(bv::trackerPresetOptionsJson(words::kDefaultPreset), appliedBasic),
              (std::set<std::string>{key::kSparseBackgroundMapping, key::kSparseDepthCheck,
                                     key::kSparseRecoveryMode, key::kSparseOverrides}));
}

TEST(TrackerPresetTable, DerivedPresetsDifferFromTheirBaseWhereListed)
{
    const Json inertial = bv::trackerPresetOptionsJson(words::kPresetSparseInertial);
    const Json alternate = bv::trackerPresetOptionsJson(words::kPresetSparseInertialAlternate);
    const Json fused = bv::trackerPresetOptionsJson(words::kPresetSparseInertialFused);

    EXPECT_EQ(differingKeys(inertial, alternate),
              std::set<std::string>{key::kSparseOverrides});
    // The helper works on any JSON object, so it is used again one level down to narrow the
    // difference to a single override.
    EXPECT_EQ(differingKeys(inertial[key::kSparseOverrides], alternate[key::kSparseOverrides]),
              std::set<std::string>{bv::textTableEntry(971)});

    // The fused preset also sets the post filter off, which the inertial one leaves off too.
    EXPECT_TRUE(bv::buildTrackerPresetTable()
                    .variants()
                    .at(words::kPresetSparseInertialFused)
                    .has(key::kPostFilterEnabled));
    // The post filter key is not listed although the fused preset sets it: both configurations
    // hold false there, and equal values are not reported.
    EXPECT_EQ(differingKeys(inertial, fused),
              (std::set<std::string>{key::kSparseOwnFilter,
                                     key::kSparseMaxKeyframes, key::kSparseInertialMode,
                                     key::kSparseOverrides}));
    EXPECT_FALSE(fused[key::kPostFilterEnabled].boolValue());
    EXPECT_TRUE(fused[key::kSparseOwnFilter].boolValue());
    EXPECT_EQ(fused[key::kSparseMaxKeyframes].intValue(), 10);
    EXPECT_EQ(fused[key::kSparseInertialMode].stringValue(),
              words::kSparseInertialModeWords[1].word);
    // Stated relative to the inertial preset, so an override added to both leaves this line valid.
    EXPECT_EQ(memberCount(fused[key::kSparseOverrides]),
              memberCount(inertial[key::kSparseOverrides]) + 7);
    // The impact settings of the inertial preset stay.
    EXPECT_FLOAT_EQ(static_cast<float>(fused[key::kPostFilterImpactNoiseScale].numberValue()),
                    0.05f);
    EXPECT_FLOAT_EQ(static_cast<float>(fused[key::kPostFilterImpactDecaySeconds].numberValue()),
                    3.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(fused[key::kPostFilterImpactThreshold].numberValue()),
                    3.0f);
}

TEST(TrackerPresetTable, UnknownPresetRaisesTheInvalidValueError)
{
    // The expected error names both the preset key and the rejected text, so a user can see which
    // value was not understood.
    expectOptionError(thrownMessage([] { bv::trackerPresetOptionsJson("sparseTurbo"); }),
                      bv::kOptionInvalidValueException, key::kPreset, "sparseTurbo");
    // Preset names match exactly.
    expectOptionError(thrownMessage([] { bv::trackerPresetOptionsJson("SparseBasic"); }),
                      bv::kOptionInvalidValueException, key::kPreset, "SparseBasic");
}

TEST(TrackerPresetTable, BuildingTwiceGivesEqualIndependentTables)
{
    OptionSet first = bv::buildTrackerPresetTable();
    const OptionSet second = bv::buildTrackerPresetTable();
    EXPECT_EQ(first.toJson().dump(), second.toJson().dump());
    // The table's own rendering is compared above; going through withVariant also compares what
    // each preset contributes once it is selected.
    for (const auto& variant : second.variants())
        EXPECT_EQ(first.withVariant(variant.first).toJson().dump(),
                  second.withVariant(variant.first).toJson().dump())
            << variant.first;
    // Changes the first table in both of its parts, a base option and a whole variant replaced by
    // an empty set. The second has to keep its 20 keyframes and the four options of the basic
    // preset.
    first.at(key::kSparseMaxKeyframes).value.assignFromJson(Json(3));
    first.setVariant(words::kPresetSparseBasic, OptionSet());
    EXPECT_EQ(second.at(key::kSparseMaxKeyframes).value.asInt(), 20);
    EXPECT_EQ(second.variants().at(words::kPresetSparseBasic).options().size(), 4u);
}

} // namespace
