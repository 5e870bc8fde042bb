// The dense-mapper section: the records read from presets, caller values and the engine
// settings, and the mapper each kind creates through the two factories.

#include "engine/mapping/DenseMapperThat.h"
#include "engine/options/EngineOptionsParser.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"
#include "mapping/TsdfMapper.h"
#include "mapping/densegrid/DenseGridTsdfMapper.h"
#include "mapping/multires/MultiResTsdfMapper.h"
#include "render/scene/SharedMapMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {
namespace mappertest {

using bv::EngineOptionsParser;
using kvjson::Json;

// Option keys, preset names and kind names are all written here as text-table indices, so the same
// helper serves both sides of an entry: key(251) is an option key, while text(542) is a value
// stored under one.
std::string key(int text) { return bv::textTableEntry(text); }
Json text(int number) { return Json(key(number)); }

// `base` is taken by value and each member is assigned by key, so a member replaces an entry of
// the same key, adds a new one otherwise, and leaves the caller's object alone.
Json objectOf(std::initializer_list<std::pair<int, Json>> members, Json::object base = {})
{
    for (const auto& m : members)
        base[key(m.first)] = m.second;
    return Json(base);
}

// 1 cm voxels in a 64³ volume, no vertical extension.
Json engineSettings(std::initializer_list<std::pair<int, Json>> changes = {})
{
    // `changes` can add or replace an entry but cannot remove one. A case that needs a setting to
    // be absent therefore builds its engine object with objectOf directly.
    return objectOf(changes, {{key(843), Json(0.01)},
                              {key(842), Json(Json::array{Json(64), Json(64), Json(64)})},
                              {key(157), Json(false)}});
}

Json preset(int name, std::initializer_list<std::pair<int, Json>> more = {})
{
    // The extra members sit beside the preset's name and win over the preset's own values once the
    // section is resolved. For example, preset(567, {{247, Json(true)}}) reads a truncation of 1
    // instead of the preset's 4.
    return objectOf(more, {{key(248), text(name)}});
}

// The read functions in these tests are given a section resolved here, whereas createDenseMapper
// and volumetricMapperFactory are handed the raw one.
Json resolved(const Json& section) { return EngineOptionsParser::resolveDenseMapperOptions(section); }

// Builds the complete message, exception name included, because the tests compare it as a whole.
// The key opens with a backtick and closes with an apostrophe.
std::string invalid(int text, const std::string& value)
{
    return "OptionInvalidValueException: The value for option key `" + key(text) + "' is invalid (" + value + ")";
}

struct DenseMapperSectionCreation : ::testing::Test {
    // GoogleTest makes a new fixture for each test, so no mesh is carried from one test to the
    // next. The mappers get a pointer to this member; those held in a test's locals are gone
    // before the fixture is destroyed.
    SharedMapMesh sceneMesh;

    std::unique_ptr<bv::MapperBase> create(const Json& section, const Json& engine = engineSettings())
    {
        return EngineOptionsParser::createDenseMapper(engine, section, nullptr, &sceneMesh, nullptr);
    }
    // Returns an empty string when creation succeeds, so a section that is wrongly accepted shows
    // up as a failed comparison. Only bv::exception is turned into text; another exception type
    // leaves this function and fails the test.
    std::string error(const Json& section, const Json& engine = engineSettings())
    {
        try {
            create(section, engine);
        } catch (const bv::exception& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(DenseMapperSectionCreation, SixteenBitPresetWithUnsetNoiseCoefficient)
{
    const auto mapper = create(preset(562));
    // The short and int voxel mappers are separate template instances, so this cast gives null if
    // the preset picked the other width. The assertion after it must come before the first
    // dereference.
    const auto* tsdf = dynamic_cast<const bv::TsdfMapper<BVVector3<short>>*>(mapper.get());
    ASSERT_NE(tsdf, nullptr);
    const bv::MapperOptions& o = tsdf->mapperOptions();
    // NaN is unequal to itself, so an equality check could not confirm the unset value.
    EXPECT_TRUE(std::isnan(o.depthNoiseCoefficient));
    EXPECT_EQ(o.truncationVoxels, 4.0f);
    EXPECT_EQ(o.maxDepth, 4.0f);
    EXPECT_EQ(o.voxelSize, 0.01f);
    EXPECT_EQ(o.volumeBoundsInVoxels[1], 64);
    EXPECT_TRUE(o.reservedFlag);
    EXPECT_TRUE(o.normalsFromFaces);
    EXPECT_TRUE(o.applyLensDistortion);
    EXPECT_FALSE(o.wireframeLines);
    EXPECT_FALSE(o.bilinearDepth);
    EXPECT_EQ(o.meshUpdatePeriod, 1);
    EXPECT_EQ(o.rampBaseOverride, -1);
    const bv::TsdfOptions& t = tsdf->tsdfOptions();
    EXPECT_FALSE(t.coarseFarBlocks);
    EXPECT_FALSE(t.accumulateSums);
    EXPECT_FALSE(t.carveFreeSpace);
    EXPECT_FALSE(t.debugViewEnabled);
    EXPECT_EQ(t.maxDepthRatio, 3.0f);
    EXPECT_EQ(t.farDepth, 2.5f);
}

// The 32-bit preset holds the public dense mapper's values for its 32-bit mapper.
TEST_F(DenseMapperSectionCreation, ThirtyTwoBitPresetMatchesThePublicMapper)
{
    KV::DenseMapperOptions facade;
    facade.mapperType = 1;
    facade.voxelSizeInMeters = 0.01f;
    // The expected values come from the facade's own conversion instead of literals, so changing
    // either the preset or the facade alone makes this test fail.
    const bv::MapperOptions expected = bv::denseMapperOptionsOf(facade);
    const bv::TsdfOptions expectedTsdf = bv::denseTsdfOptionsOf(facade);

    const auto mapper = create(preset(567));
    const auto* tsdf = dynamic_cast<const bv::TsdfMapper<BVVector3<int>>*>(mapper.get());
    ASSERT_NE(tsdf, nullptr);
    // These equality checks would also fail if both sides were NaN, so they require real numbers
    // in both records.
    EXPECT_EQ(tsdf->mapperOptions().depthNoiseCoefficient, expected.depthNoiseCoefficient);
    EXPECT_EQ(tsdf->mapperOptions().truncationVoxels, expected.truncationVoxels);
    EXPECT_EQ(tsdf->mapperOptions().maxDepth, expected.maxDepth);
    const bv::TsdfOptions& t = tsdf->tsdfOptions();
    EXPECT_EQ(t.accumulateSums, expectedTsdf.accumulateSums);
    EXPECT_EQ(t.carveFreeSpace, expectedTsdf.carveFreeSpace);
    EXPECT_EQ(t.maxDepthRatio, expectedTsdf.maxDepthRatio);
    EXPECT_EQ(t.farDepth, expectedTsdf.farDepth);
    EXPECT_EQ(t.coarseFarBlocks, expectedTsdf.coarseFarBlocks);
}

// A preset that sets few keys leaves the kind record to the common defaults.
TEST(DenseMapperSection, SparsePresetTakesTheRestFromTheDefaults)
{
    const Json r = resolved(preset(569));
    const bv::TsdfOptions t = EngineOptionsParser::readTsdfMapperKindSettings(r);
    EXPECT_EQ(t.farDepth, 2.5f);
    EXPECT_TRUE(t.coarseFarBlocks);
    EXPECT_FALSE(t.debugViewEnabled);
    EXPECT_FALSE(t.carveFreeSpace);
    EXPECT_FALSE(t.accumulateSums);
    EXPECT_TRUE(std::isnan(t.maxDepthRatio)); // "NAN"
    // This reader needs both sources: the voxel size, bounds and vertical extension come from the
    // engine settings, the noise coefficient and truncation from the resolved section.
    const bv::MapperOptions o = EngineOptionsParser::readDenseMapperSettings(engineSettings(), r);
    EXPECT_EQ(o.depthNoiseCoefficient, 0.012f);
    EXPECT_EQ(o.truncationVoxels, 4.0f);
    EXPECT_TRUE(o.normalsFromFaces);
}

TEST_F(DenseMapperSectionCreation, MultiResolutionKindReadsItsFreeSpaceModeAsText)
{
    const auto mapper = create(preset(566));
    const auto* multiRes = dynamic_cast<const bv::MultiResTsdfMapper*>(mapper.get());
    ASSERT_NE(multiRes, nullptr);
    const bv::MultiResOptions& m = multiRes->multiResOptions();
    // The section holds the mode as text and the record holds it as an integer. Across this test,
    // preset 566 gives 2, text 28 gives 1, and both text 335 and the arbitrary "mine" give 0, so
    // this reader does not refuse an unknown text.
    EXPECT_EQ(m.freeSpaceMode, 2);
    EXPECT_EQ(m.levelDepth1, 2.0f);
    EXPECT_EQ(m.levelDepth2, 3.0f);
    EXPECT_EQ(m.maxDepthRatio, 3.0f);
    EXPECT_TRUE(m.transitionOption);
    EXPECT_TRUE(m.reuseCellCache);
    EXPECT_TRUE(m.recordSourcesAlways);
    EXPECT_FALSE(m.reservedFlag0);
    EXPECT_FALSE(m.reservedFlag1);
    EXPECT_FALSE(m.debugVoxelCloud);

    const bv::MultiResOptions near =
        EngineOptionsParser::readSecondVolumetricMapperSettings(resolved(preset(568, {{238, text(28)}})));
    EXPECT_EQ(near.levelDepth1, 0.5f);
    EXPECT_EQ(near.levelDepth2, 0.75f);
    EXPECT_EQ(near.freeSpaceMode, 1);
    EXPECT_EQ(EngineOptionsParser::readSecondVolumetricMapperSettings(resolved(preset(568, {{238, text(335)}})))
                  .freeSpaceMode,
              0);
    EXPECT_EQ(
        EngineOptionsParser::readSecondVolumetricMapperSettings(resolved(preset(568, {{238, Json("mine")}})))
            .freeSpaceMode,
        0);
}

TEST_F(DenseMapperSectionCreation, DensePresetsBuildTheDenseGrid)
{
    // The fatal assertion inside the loop ends the whole test, so a failure on one preset leaves
    // the later ones untried; the streamed index tells which one it was.
    for (int name : {77, 78, 571}) {
        const auto mapper = create(preset(name));
        const auto* grid = dynamic_cast<const bv::DenseGridTsdfMapper*>(mapper.get());
        ASSERT_NE(grid, nullptr) << name;
        EXPECT_EQ(grid->gridOptions().meshingDisabled, 0);
        EXPECT_FALSE(grid->gridOptions().debugOutput);
    }
    EXPECT_EQ(create(preset(78))->mapperOptions().truncationVoxels, 2.5f);
}

TEST_F(DenseMapperSectionCreation, RefusedSectionsAndSettings)
{
    const Json kind542 = objectOf({{251, text(542)}});
    // Each row carries its own engine settings, so faults of either source run through one loop.
    // Presets 80 and 570 are refused under key 251 with the kind they resolve to, not under their
    // own names. Key 843 belongs to the engine settings and is refused in the section even when
    // null. Key 70 becomes mandatory only once key 157 is true: the default settings lack it and
    // still build mappers.
    const struct {
        const char* name;
        Json section;
        Json engine;
        std::string error;
    } cases[] = {
        {"no kind", Json(Json::object{}), engineSettings(),
         "OptionMissingValueException: Providing a value for the following option keys `" + key(251) +
             ", ' is mandatory."},
        {"kind in lower case", objectOf({{251, Json("dense")}}), engineSettings(), invalid(251, "dense")},
        {"an unlisted kind", objectOf({{251, Json("octree")}}), engineSettings(), invalid(251, "octree")},
        {"the no-mapper presets", preset(80), engineSettings(), invalid(251, key(79))},
        {"the no-mapper presets", preset(570), engineSettings(), invalid(251, key(79))},
        {"multi-resolution without a text free-space mode", kind542, engineSettings(), invalid(238, "")},
        {"undeclared key, even null", objectOf({{251, text(540)}, {843, Json()}}), engineSettings(),
         "OptionNotRecognizedException: Option key `" + key(843) + "' is not supported"},
        {"unknown preset", objectOf({{248, Json("fine")}}), engineSettings(), invalid(248, "fine")},
        {"a float text other than nan", preset(562, {{247, Json("none")}}), engineSettings(),
         invalid(247, "none")},
        {"no engine voxel size", preset(562), objectOf({{842, Json(Json::array{Json(8), Json(8), Json(8)})}}),
         "OptionMissingValueException: Providing a value for option key `" + key(843) + "' is mandatory."},
        {"no vertical-extension switch", preset(562), objectOf({{843, Json(0.01)},
                                                                {842, Json(Json::array{Json(8), Json(8), Json(8)})}}),
         "OptionMissingValueException: Providing a value for option key `" + key(157) + "' is mandatory."},
        {"extension on without the cut switch", preset(562), engineSettings({{157, Json(true)}}),
         "OptionMissingValueException: Providing a value for option key `" + key(70) + "' is mandatory."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error(c.section, c.engine), c.error) << c.name;
    // The counterpart of the refused kind 542 row: adding a text under key 238 is the only
    // difference, and the section then builds a mapper.
    EXPECT_NE(create(objectOf({{251, text(542)}, {238, text(29)}})), nullptr);
}

TEST(DenseMapperSection, VerticalExtensionComesFromTheEngineSettings)
{
    // One resolved section serves both reads, so every difference between `off` and `on` stems
    // from the engine settings.
    const Json r = resolved(preset(565));
    const bv::MapperOptions off = EngineOptionsParser::readDenseMapperSettings(engineSettings(), r);
    EXPECT_FALSE(off.extendVertically);
    EXPECT_EQ(off.verticalExtension, 0.0f);
    EXPECT_FALSE(off.cutTop);
    // Key 362 is absent from the default settings, and the row count then reads as 1.
    EXPECT_EQ(off.cutRows, 1);
    // The switch is given as the number 1 and still reads as true. The row count 3.7 is cut to 3,
    // not rounded to 4. No setting passed here holds 0.3: the reader supplies that extension when
    // the switch is on and 0 when it is off.
    const bv::MapperOptions on = EngineOptionsParser::readDenseMapperSettings(
        engineSettings({{157, Json(1)}, {70, Json(true)}, {362, Json(3.7)}}), r);
    EXPECT_TRUE(on.extendVertically);
    EXPECT_EQ(on.verticalExtension, 0.3f);
    EXPECT_TRUE(on.cutTop);
    EXPECT_EQ(on.cutRows, 3);
}

TEST(DenseMapperSection, FloatsReadNanInAnyCase)
{
    // Besides the two spellings of NaN, the boolean true is accepted for a float option and reads
    // as 1. Another text, such as "none", is refused in the table of refused sections.
    const bv::MapperOptions o = EngineOptionsParser::readDenseMapperSettings(
        engineSettings(), resolved(preset(567, {{235, Json("nan")}, {242, Json("NaN")}, {247, Json(true)}})));
    EXPECT_TRUE(std::isnan(o.depthNoiseCoefficient));
    EXPECT_TRUE(std::isnan(o.maxDepth));
    EXPECT_EQ(o.truncationVoxels, 1.0f);
}

// The volumetric path of the tracker factory: the section under its key in a back end's options;
// the dense grid, being no volumetric mapper, is refused before it is made.
TEST_F(DenseMapperSectionCreation, VolumetricFactory)
{
    const Json backEnd = objectOf({{230, preset(564)}});
    const auto mapper = bv::volumetricMapperFactory(engineSettings(), backEnd, &sceneMesh, nullptr);
    EXPECT_NE(dynamic_cast<bv::TsdfMapper<BVVector3<int>>*>(mapper.get()), nullptr);
    try {
        bv::volumetricMapperFactory(engineSettings(), objectOf({{230, preset(77)}}), &sceneMesh, nullptr);
        // Reached only if nothing was thrown; without it, an accepted section would let the test
        // pass silently.
        ADD_FAILURE() << "the dense grid was accepted";
    } catch (const bv::exception& e) {
        // The message names the kind that preset 77 resolves to. Kind names are case-sensitive:
        // "dense" is refused as an unknown value even by createDenseMapper, which does build this
        // kind.
        EXPECT_EQ(std::string(e.what()), invalid(251, "Dense"));
    }
    try {
        bv::volumetricMapperFactory(engineSettings(), Json(Json::object{}), &sceneMesh, nullptr);
        ADD_FAILURE() << "a back end without the section was accepted";
    } catch (const bv::exception& e) {
        // Only the exception's name is required here; the remaining text of the message is left
        // open.
        EXPECT_NE(std::string(e.what()).find("OptionMissingValueException"), std::string::npos) << e.what();
    }
}

} // namespace mappertest
} // namespace
