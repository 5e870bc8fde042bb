/*
 * Holds the defaults, the presets and the starting record for a dense mapper's options. Presets
 * are rows of one table in which a null cell means that the preset has no say;
 * denseMapperPresetOverlay finds a row by the text of its number, and overlayOf turns the other
 * cells into a JSON object. The defaults form a separate object, which also covers keys that no
 * preset touches. The JSON objects are built anew at each call, while the list of names is made
 * once and kept.
 */
#include "engine/options/DenseMapperOptions.h"

#include "engine/options/PresetJson.h"

#include "base/options/TextTable.h"

#include <limits>
#include <utility>

namespace bv {

using kvjson::Json;

namespace {
namespace mappertables {

using namespace presetjson;

// Default of the preset key 248, and a name that denseMapperPresetOverlay answers without a row in
// the table.
constexpr int kNoPreset = 337;
// The kind of presets 80 and 570: it names no mapper, so building from them fails.
constexpr int kNoMapperKind = 79;

Json nanText() { return Json("NAN"); }

// One column of the preset table. A field that is null is not set by the preset.
struct MapperPreset {
    int name;
    Json kind;
    Json coarseFarBlocksOff; // text 234
    Json farDepth;           // text 233
    Json levelDepth1;        // text 244
    Json levelDepth2;        // text 245
    Json faceNormals;        // text 253
    // A text in the rows of kind 542 and a boolean or nothing in the others, because the two
    // readers of option 238 expect different types.
    Json freeSpace;          // text 238
    Json noiseCoefficient;   // text 235
    Json accumulateSums;     // text 254
    Json maxDepth;           // text 242
    Json maxDepthRatio;      // text 243
    Json bandVoxels;         // text 247
    Json transitionFans;     // text 249
    Json reuseCells;         // text 236
};

// In lookup order.
std::vector<MapperPreset> presetTable()
{
    const Json none;
    const Json dense(densemapper::kDenseKind);
    const Json t = flag(true), f = flag(false);
    // Cells are matched to members by position: row 565 gives kind 541, coarseFarBlocksOff false,
    // farDepth 2.5, both level depths unset, then faceNormals and freeSpace true. Since the cells
    // after the number are all Json, one left out or swapped still compiles and puts values under
    // the wrong options. Change the members, the rows and overlayOf together.
    return {
        {565, text(541), f, single(2.5f), none, none, t, t, real(0.012), t, real(4.0), real(3.0), real(4.0),
         none, none},
        {566, text(542), f, none, single(2.0f), single(3.0f), t, text(29), real(0.012), t, real(4.0), real(3.0),
         real(4.0), t, t},
        {562, text(540), t, single(2.5f), none, none, t, f, nanText(), f, real(4.0), real(3.0), real(4.0),
         none, none},
        {563, text(540), t, single(2.5f), none, none, t, f, real(0.012), f, real(4.0), real(3.0), real(2.5),
         none, none},
        {564, text(541), t, single(2.5f), none, none, t, f, real(0.012), t, real(4.0), real(3.0), real(2.5),
         none, none},
        {77, dense, t, single(2.5f), none, none, f, f, nanText(), f, real(4.0), real(3.0), real(4.0), none,
         none},
        {78, dense, t, single(2.5f), none, none, f, f, real(0.012), none, real(4.0), real(3.0), real(2.5), none,
         none},
        {80, text(kNoMapperKind), t, single(2.5f), none, none, f, f, nanText(), f, real(4.0), real(3.0),
         real(4.0), none, none},
        {569, text(540), none, none, none, none, t, none, single(0.012f), none, real(4.0), none, single(4.0f),
         none, none},
        {567, text(541), t, single(3.0f), none, none, t, t, single(0.025f), t, real(4.0), real(3.0),
         single(4.0f), none, none},
        {568, text(542), t, single(3.0f), real(0.5), real(0.75), t, text(29), single(0.025f), none, real(4.0),
         real(3.0), single(4.0f), t, t},
        {571, dense, none, none, none, none, none, none, single(0.012f), none, real(4.0), none, single(2.5f),
         none, none},
        {570, text(kNoMapperKind), none, none, none, none, none, none, none, none, none, none, none, none, none},
    };
}

// Leaves null cells out instead of storing null, so the defaults for those keys stay in force.
// False is a value and is kept: row 565 sets 234 to false, row 569 omits it, and row 570 yields
// just the kind.
Json overlayOf(const MapperPreset& p)
{
    Json::object members;
    auto set = [&members](int name, const Json& value) {
        if (!value.isNull())
            members[key(name)] = value;
    };
    set(251, p.kind);
    set(234, p.coarseFarBlocksOff);
    set(233, p.farDepth);
    set(244, p.levelDepth1);
    set(245, p.levelDepth2);
    set(253, p.faceNormals);
    set(238, p.freeSpace);
    set(235, p.noiseCoefficient);
    set(254, p.accumulateSums);
    set(242, p.maxDepth);
    set(243, p.maxDepthRatio);
    set(247, p.bandVoxels);
    set(249, p.transitionFans);
    set(236, p.reuseCells);
    return Json(std::move(members));
}

} // namespace mappertables
} // namespace

DenseMapperSettings denseMapperSettingsDefaults()
{
    // NaN marks the three floats as not yet read; readDenseMapperSettings assigns them all. It
    // compares unequal even to itself, so a test for it needs std::isnan.
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    DenseMapperSettings settings;
    settings.reservedFlag = false;
    settings.voxelSize = kNaN;
    settings.depthNoiseCoefficient = kNaN;
    settings.maxDepth = kNaN;
    settings.applyLensDistortion = false;
    settings.normalsFromFaces = false;
    return settings;
}

Json denseMapperDefaults()
{
    using namespace mappertables;
    const Json nan = nanText();
    Json::object members;
    // emplace keeps the first value stored under a key, so adding the same number a second time
    // has no effect.
    auto add = [&members](int name, Json value) { members.emplace(key(name), std::move(value)); };
    add(248, text(kNoPreset));
    add(251, Json());
    add(233, real(2.5));
    add(234, flag(false));
    add(235, nan);
    add(237, flag(false));
    add(238, flag(false));
    add(254, flag(false));
    add(242, nan);
    add(241, real(std::numeric_limits<double>::quiet_NaN()));
    add(240, real(8.0));
    add(243, nan);
    add(244, real(2.0));
    add(245, real(3.0));
    add(247, real(4.0));
    add(253, flag(false));
    add(255, flag(true));
    add(246, flag(true));
    add(249, flag(true));
    add(236, flag(true));
    add(239, nan);
    add(252, flag(false));
    add(257, flag(true));
    add(256, flag(false));
    add(259, integer(1));
    add(258, integer(-1));
    // Accepted so that callers may set them; no reader of the engine uses them.
    add(97, text(98));
    add(100, integer(4));
    add(101, nan);
    add(102, real(2.5));
    add(120, flag(false));
    add(121, nan);
    add(122, real(0.0001));
    add(103, single(0.01f));
    add(111, single(32.0f));
    add(123, single(200.0f));
    add(125, single(0.0f));
    add(110, single(0.0f));
    add(112, text(113));
    add(118, integer(0));
    add(119, integer(-1));
    add(107, flag(false));
    add(105, flag(false));
    add(106, flag(false));
    add(104, flag(false));
    add(124, flag(true));
    add(108, flag(false));
    return Json(std::move(members));
}

const std::vector<std::string>& denseMapperPresetNames()
{
    using namespace mappertables;
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const MapperPreset& preset : presetTable())
            list.push_back(textTableEntry(preset.name));
        return list;
    }();
    return names;
}

Json denseMapperPresetOverlay(const std::string& name)
{
    using namespace mappertables;
    // presetTable returns a new vector at each call; the range-for keeps it alive for the whole
    // loop, and overlayOf copies the cells it needs before the vector goes.
    for (const MapperPreset& preset : presetTable())
        if (name == textTableEntry(preset.name))
            return overlayOf(preset);
    // An empty object stands for a known name that changes nothing, and the null below for an
    // unknown name. Merging the two results would hide a misspelt preset.
    if (name == textTableEntry(kNoPreset))
        return Json(Json::object{});
    return Json();
}

} // namespace bv
