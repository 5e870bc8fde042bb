/*
 * Supplies the two lower layers of a place-recognition section: the full default object and, for a
 * preset name, the few values that differ from it. The keyframe-index presets are rows of one
 * table, which indexOverlay turns into JSON, skipping fields that hold a marker so that the
 * default stays visible. The parser merges these layers and puts the caller's values on top. The
 * default table also declares the accepted keys, so a new option must be added there before a
 * caller can use it.
 */
#include "engine/options/PlaceRecognitionOptions.h"

#include "engine/options/PresetJson.h"

#include "base/options/TextTable.h"

#include <initializer_list>
#include <limits>
#include <utility>

namespace bv {

using kvjson::Json;

namespace {
namespace placetables {

using namespace presetjson;

// Must stay the same text number as the constant in EngineOptionsParser.cpp: the parser supplies
// this name when the caller gives none, and the overlay lookup below has to recognise it.
constexpr int kNoPreset = 337;

// An object from (text number, value) pairs in list order; a key listed twice keeps its first
// entry.
Json firstEntriesOf(std::initializer_list<std::pair<int, Json>> entries)
{
    Json::object members;
    // emplace does nothing for a key that is already present. Assigning through operator[] would
    // let the last entry win and turn the default of text 314 from 30 into 500.
    for (const auto& entry : entries)
        members.emplace(key(entry.first), entry.second);
    return Json(std::move(members));
}

// One column of the keyframe-index presets; a field left at its marker is not set by the preset.
struct IndexPreset {
    // Text number of the preset's name, compared by the lookup and published in the name list.
    int name;
    // Text number of the recogniser type, 433 or 434, written under text 438.
    int type;
    int poolCapacity;       // text 287; 0: not set
    double translationCell; // text 771; 0: not set
    double rotationCell;    // text 498; 0: not set
    double minPointDepth;   // text 311
    double maxPointDepth;   // text 282
    int countA;             // text 283
    bool switchA;           // text 826
    int countB;             // text 290
    int maxDescriptorDistance; // text 276
    int descriptorMode;     // text 409 (a text number)
    int matchMode;          // text 410 (a text number)
    double inlier3d;        // text 416
    int minInliers3d;       // text 314
    double inlier2d;        // text 415
    int minInliers2d;       // text 313
    double scoreThreshold;  // text 380; NaN: not set
    bool poseCheck;         // text 803
    int switchB;            // text 849; -1: not set, else 0 or 1
};

// NaN is the marker here and not 0, because 0.0 is a meaningful threshold and in fact the default
// of text 380.
constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();

// In lookup order. Every keyframe-index preset also sets texts 289 (5), 377 (12), 201 (20),
// 326 (0), 274 (1.0), 293 (1000), 425 (500) and 424 (500).
const IndexPreset kIndexPresets[] = {
    {388, 433, 0, 0.0, 0.0, 0.3, 5.0, 1000, true, 15, 35, 782, 785, 0.04, 15, 4.0, 25, kUnset, false, -1},
    {402, 433, 0, 0.0, 0.0, 0.5, 5.0, 1000, true, 15, 35, 782, 784, 0.04, 15, 4.0, 25, kUnset, false, -1},
    {403, 433, 0, 0.0, 0.0, 0.5, 3.0, 500, false, 4, 35, 782, 784, 0.02, 30, 4.0, 25, kUnset, false, -1},
    {389, 433, 0, 0.5, 0.6, 0.3, 5.0, 1000, true, 15, 35, 782, 785, 0.04, 15, 4.0, 25, kUnset, false, -1},
    {390, 433, 0, 0.4, 0.3, 0.3, 5.0, 1000, true, 15, 35, 782, 785, 0.04, 15, 4.0, 25, 0.7, false, -1},
    {391, 433, 0, 0.4, 0.3, 0.3, 5.0, 1000, true, 15, 50, 782, 785, 0.06, 15, 6.0, 25, 0.7, true, -1},
    {392, 433, 0, 0.4, 0.3, 0.3, 5.0, 1000, true, 15, 50, 782, 785, 0.06, 15, 6.0, 25, 0.7, true, 1},
    {394, 433, 300, 0.4, 0.3, 0.3, 8.0, 1000, true, 15, 35, 782, 128, 0.06, 15, 6.0, 25, 0.7, false, 1},
    {393, 434, 0, 0.2, 0.2, 0.3, 5.0, 1000, true, 15, 50, 781, 128, 0.06, 15, 6.0, 30, 0.7, false, -1},
};

// The relocaliser preset sets only the type.
constexpr int kRelocalizerPreset = 508;

// Writes a preset's column as an overlay. Keys that are left out keep their defaults when the
// parser merges the two, so a marker must never be written as if it were a value.
Json indexOverlay(const IndexPreset& p)
{
    Json::object members;
    // Assignment replaces an earlier value, so a key set twice here would keep its last value, the
    // reverse of firstEntriesOf.
    auto set = [&members](int name, Json value) { members[key(name)] = std::move(value); };
    set(438, text(p.type));
    // Only preset 394 passes this test and writes 300; the others keep the default of 200. As 0 is
    // the marker, a preset cannot ask for a capacity of 0.
    if (p.poolCapacity != 0)
        set(287, integer(p.poolCapacity));
    // An exact comparison is enough, because the marker is a literal 0.0 from the table and not a
    // computed value.
    if (p.translationCell != 0.0)
        set(771, real(p.translationCell));
    if (p.rotationCell != 0.0)
        set(498, real(p.rotationCell));
    set(311, real(p.minPointDepth));
    set(282, real(p.maxPointDepth));
    set(283, integer(p.countA));
    set(826, flag(p.switchA));
    set(290, integer(p.countB));
    set(289, integer(5));
    set(377, integer(12));
    set(201, integer(20));
    set(326, integer(0));
    set(276, integer(p.maxDescriptorDistance));
    set(274, real(1.0));
    set(409, text(p.descriptorMode));
    set(410, text(p.matchMode));
    set(293, integer(1000));
    set(416, real(p.inlier3d));
    set(425, integer(500));
    set(314, integer(p.minInliers3d));
    set(415, real(p.inlier2d));
    set(424, integer(500));
    set(313, integer(p.minInliers2d));
    // False only for NaN. Preset 390 writes 0.7, while 388 skips the line and keeps the default
    // 0.0. The test depends on ordinary floating-point rules; a build mode that assumes NaN never
    // occurs could drop it.
    if (p.scoreThreshold == p.scoreThreshold)
        set(380, real(p.scoreThreshold));
    set(803, flag(p.poseCheck));
    // Three states in one int: -1 leaves the default false, 1 writes true (presets 392 and 394),
    // and 0 would write an explicit false.
    if (p.switchB >= 0)
        set(849, flag(p.switchB != 0));
    return Json(std::move(members));
}

} // namespace placetables
} // namespace

// One flat object serves the keyframe indexes and the relocaliser alike, so a key used by both has
// a single default. Text 438, the type, is null because there is no sensible default: the preset
// or the caller must supply it.
Json placeRecognitionDefaults()
{
    using namespace placetables;
    // Four keys appear twice. Texts 409, 316 and 291 repeat the same value, so only for text 314
    // does it matter which entry is kept.
    return firstEntriesOf({
        {436, text(kNoPreset)},
        {438, Json()},
        {439, flag(false)},
        {432, text(769)},
        // The descriptor mode's default is one of its accepted values, so that an index built
        // without a preset and without the option can be made.
        {409, text(782)},
        {435, text(133)},
        {287, integer(200)},
        {771, real(0.2)},
        {498, real(0.2)},
        {311, real(0.5)},
        {282, real(3.0)},
        {283, integer(500)},
        {826, flag(false)},
        {290, integer(4)},
        {289, integer(5)},
        {377, integer(12)},
        {201, integer(20)},
        {326, integer(0)},
        {276, integer(35)},
        {274, real(1.0)},
        {409, text(782)},
        {410, text(784)},
        {293, integer(1000)},
        {416, real(0.02)},
        {425, integer(500)},
        {314, integer(30)},
        {415, real(4.0)},
        {424, integer(500)},
        {313, integer(25)},
        {380, real(0.0)},
        {849, flag(false)},
        {767, text(512)},
        {371, integer(5)},
        {286, integer(500)},
        {766, text(279)},
        {294, integer(16)},
        {372, integer(5000)},
        {316, real(0.3)},
        {291, real(6.0)},
        {844, text(517)},
        {370, integer(1000)},
        {373, integer(10)},
        {266, real(130.0)},
        {272, real(30.0)},
        {297, real(0.1)},
        {299, integer(10)},
        {298, integer(100)},
        {296, real(0.0001)},
        {285, integer(500)},
        {284, integer(1)},
        {422, integer(1024)},
        {280, real(0.2)},
        {316, real(0.3)},
        {291, real(6.0)},
        {420, integer(10)},
        {423, integer(500)},
        {418, real(0.05)},
        {91, flag(false)},
        {421, integer(2)},
        {419, integer(16)},
        {417, flag(true)},
        {135, real(25.0)},
        {136, real(0.2)},
        {314, integer(500)}, // listed twice: the first entry (30) counts
        {803, flag(true)},
        {278, real(0.3)},
        {277, real(15.0)},
    });
}

const std::vector<std::string>& placeRecognitionPresetNames()
{
    using namespace placetables;
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const IndexPreset& preset : kIndexPresets)
            list.push_back(textTableEntry(preset.name));
        // The relocaliser preset is no row of the table and has to be appended by hand. The name
        // for no preset is left out of the list, although the overlay lookup accepts it.
        list.push_back(textTableEntry(kRelocalizerPreset));
        return list;
    }();
    return names;
}

// Tries the table rows first, then the two names handled separately. Comparison is exact, so a
// name in different letter case counts as unknown.
Json placeRecognitionPresetOverlay(const std::string& name)
{
    using namespace placetables;
    for (const IndexPreset& preset : kIndexPresets)
        if (name == textTableEntry(preset.name))
            return indexOverlay(preset);
    // With nothing but the type set, a relocaliser made from this preset runs on the defaults,
    // among them 30 for text 314.
    if (name == textTableEntry(kRelocalizerPreset))
        return objectOf({{placerecognition::kTypeKey, text(placerecognition::kRelocalizerType)}});
    // Empty and not null, since resolveSection treats null as an unknown preset and throws. The
    // type is then still open and must come from the caller.
    if (name == textTableEntry(kNoPreset))
        return Json(Json::object{});
    return Json();
}

} // namespace bv
