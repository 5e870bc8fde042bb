// The option tables of the place-recognition and dense-mapper sections: what they accept, what
// their presets may set, and the records the creation starts from.

#include "engine/options/DenseMapperOptions.h"
#include "engine/options/PlaceRecognitionOptions.h"

#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace {
namespace tablestest {

using kvjson::Json;

std::string key(int text) { return bv::textTableEntry(text); }

struct Section {
    const char* name;
    Json (*defaults)();
    const std::vector<std::string>& (*names)();
    Json (*overlay)(const std::string&);
    size_t keys;
    size_t presets;
    int mandatory;
};

const Section kSections[] = {
    // 67 entries, four keys listed twice.
    {"place recognition", bv::placeRecognitionDefaults, bv::placeRecognitionPresetNames,
     bv::placeRecognitionPresetOverlay, 63, 10, 438},
    {"dense mapper", bv::denseMapperDefaults, bv::denseMapperPresetNames, bv::denseMapperPresetOverlay, 47,
     13, 251},
};

// Every preset sets only keys the section declares (the overlay is merged without a key check),
// the names are distinct, the no-preset name selects the empty overlay and another name none.
TEST(EngineOptionTables, PresetsSetOnlyDeclaredKeys)
{
    for (const Section& s : kSections) {
        const Json defaults = s.defaults();
        EXPECT_EQ(defaults.objectItems().size(), s.keys) << s.name;
        size_t nullDefaults = 0;
        for (const auto& member : defaults.objectItems())
            nullDefaults += member.second.isNull() ? 1 : 0;
        EXPECT_EQ(nullDefaults, 1u) << s.name;
        EXPECT_TRUE(defaults[key(s.mandatory)].isNull()) << s.name;

        const std::set<std::string> distinct(s.names().begin(), s.names().end());
        EXPECT_EQ(distinct.size(), s.presets) << s.name;
        EXPECT_EQ(s.names().size(), s.presets) << s.name;
        for (const std::string& name : s.names()) {
            const Json overlay = s.overlay(name);
            ASSERT_TRUE(overlay.isObject()) << s.name << " " << name;
            EXPECT_FALSE(overlay[key(s.mandatory)].isNull()) << s.name << " " << name;
            for (const auto& member : overlay.objectItems())
                EXPECT_TRUE(defaults.hasMember(member.first)) << s.name << " " << name << " " << member.first;
        }
        EXPECT_EQ(s.overlay(key(337)), Json(Json::object{})) << s.name;
        EXPECT_TRUE(s.overlay(key(337) + " ").isNull()) << s.name;
        EXPECT_TRUE(s.overlay("").isNull()) << s.name;
    }
}

// A key listed twice keeps its first entry: the minimum 3-D inliers stay 30, not 500, and the
// descriptor mode defaults to one of its accepted values.
TEST(EngineOptionTables, FirstEntryOfARepeatedKeyCounts)
{
    const Json defaults = bv::placeRecognitionDefaults();
    EXPECT_EQ(defaults[key(314)], Json(30));
    EXPECT_EQ(defaults[key(409)], Json(key(782)));
    EXPECT_EQ(defaults[key(316)], Json(0.3));
    EXPECT_EQ(defaults[key(436)], Json(key(337)));
}

// The presets of kinds 76 build the dense grid: its text is the plain kind name.
TEST(EngineOptionTables, DenseKindIsTheTextOfItsNumber)
{
    EXPECT_STREQ(bv::textTableEntry(76), bv::densemapper::kDenseKind);
    for (int preset : {77, 78, 571})
        EXPECT_EQ(bv::denseMapperPresetOverlay(key(preset))[key(251)], Json("Dense")) << preset;
}

// The record starts with the five values the reading always writes unset or off, and the mapper
// options' initialisers elsewhere.
TEST(EngineOptionTables, MapperSettingsStartFromTheirConstructionDefaults)
{
    const bv::DenseMapperSettings s = bv::denseMapperSettingsDefaults();
    EXPECT_TRUE(std::isnan(s.voxelSize));
    EXPECT_TRUE(std::isnan(s.depthNoiseCoefficient));
    EXPECT_TRUE(std::isnan(s.maxDepth));
    EXPECT_FALSE(s.applyLensDistortion);
    EXPECT_FALSE(s.normalsFromFaces);
    EXPECT_EQ(s.meshUpdatePeriodFirst, 1);
    EXPECT_EQ(s.truncationVoxels, 4.0f);
    EXPECT_EQ(s.rampBaseKind1, 4);
    EXPECT_EQ(s.rampFrames, 16);
    EXPECT_EQ(s.verticalExtension, 0.2f);
    EXPECT_EQ(s.volumeBoundsInVoxels[0], 0);
}

} // namespace tablestest
} // namespace
