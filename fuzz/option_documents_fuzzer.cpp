// Option documents: arbitrary text parsed as a lenient JSON document and assigned to an option
// set holding every kind of option (bound numbers, an enumeration, a vector, a pose, a list, a
// nested set, an untyped option and a selector with a variant), then written back. The same
// document then goes through the engine's own section readers, as a back end's options would:
// the document itself, its place-recognition member and its dense-mapper member are each
// resolved and read as a place-recognition section (a keyframe index is also built from it),
// as a dense-mapper section (with the document as the engine settings), and as tracker and
// tracker-set options. Only the option errors (bv::exception) may leave any of them.

#include "fuzz_common.h"

#include "base/Exception.h"
#include "base/options/OptionSet.h"
#include "base/options/TextTable.h"
#include "engine/options/EngineOptionsParser.h"
#include "engine/options/TrackerOptionResolution.h"
#include "engine/trackers/TrackerFactory.h"

#include <json/Json.h>

#include <Eigen/Core>

#include <string>
#include <vector>

namespace {

enum class Mode { Fast, Fine };

const bv::EnumNameTable<Mode>& modeNames()
{
    static const bv::EnumNameTable<Mode> names{{"fast", Mode::Fast}, {"fine", Mode::Fine}};
    return names;
}

// The engine's readers over one section; `engine` stands for the engine settings.
void readEngineSections(const kvjson::Json& section, const kvjson::Json& engine)
{
    using bv::EngineOptionsParser;
    namespace place = bv::placerecognition;
    try {
        const kvjson::Json resolved = EngineOptionsParser::resolvePlaceRecognitionOptions(section);
        const kvjson::Json& type = resolved[bv::textTableEntry(place::kTypeKey)];
        bv::KeyframeIndexSettings index;
        bv::KeyframeMatchSettings match;
        EngineOptionsParser::readKeyframeIndexSettings(resolved, index, match);
        // The index sizes its pool and its extractor from these (the other types start threads
        // or renderers and read nothing more of the section).
        if (type == kvjson::Json(bv::textTableEntry(place::kKeyframeIndexType)))
            EngineOptionsParser::createPlaceRecognizer(section);
    } catch (const bv::exception&) {
    }
    try {
        bv::RelocalizerSettings training;
        bv::RelocalizerSecondarySettings estimation;
        EngineOptionsParser::readRelocalizerSettings(EngineOptionsParser::resolvePlaceRecognitionOptions(section),
                                                     training, estimation);
    } catch (const bv::exception&) {
    }
    try {
        const kvjson::Json resolved = EngineOptionsParser::resolveDenseMapperOptions(section);
        EngineOptionsParser::readDenseMapperSettings(engine, resolved);
        EngineOptionsParser::readTsdfMapperKindSettings(resolved);
        EngineOptionsParser::readSecondVolumetricMapperSettings(resolved);
    } catch (const bv::exception&) {
    }
    try {
        bv::resolveTrackerOptions(section).dump();
    } catch (const bv::exception&) {
    }
    try {
        bv::TrackerFactory::resolveTrackerSetOptions(section).dump();
    } catch (const bv::exception&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string error;
    const kvjson::Json document = kvjson::Json::parse(
        std::string(reinterpret_cast<const char*>(data), size), error,
        kvjson::Json::ParseMode::CommentsAndTrailingCommas);
    if (!error.empty())
        return 0;

    int iterations = 3;
    float scale = 0.5f;
    double threshold = 1e-3;
    bool enabled = true;
    std::string name = "n";
    Mode mode = Mode::Fast;
    Eigen::Vector3f gravity(0, 0, -1);
    Pose3f pose = Pose3f::identity();
    kvjson::Json extra = kvjson::Json::object();

    bv::OptionSet nested({{"depth", "", bv::OptionValue(2.0)}});
    bv::OptionSet options({{"iterations", "", bv::OptionValue(&iterations)},
                           {"scale", "", bv::OptionValue(&scale)},
                           {"threshold", "", bv::OptionValue(&threshold)},
                           {"enabled", "", bv::OptionValue(&enabled)},
                           {"name", "", bv::OptionValue(&name)},
                           {"mode", "", bv::OptionValue::bindEnum(&mode, modeNames())},
                           {"gravity", "", bv::OptionValue(&gravity)},
                           {"pose", "", bv::OptionValue(&pose)},
                           {"extra", "", bv::OptionValue(&extra)},
                           {"list", "", bv::OptionValue(std::vector<bv::OptionValue>{bv::OptionValue(1), bv::OptionValue(2)})},
                           {"nested", "", bv::OptionValue(nested)},
                           {"untyped", "", bv::OptionValue()},
                           {"variant", "", bv::OptionValue::selector("a")}});
    options.setVariant("b", bv::OptionSet({{"scale", "", bv::OptionValue(2.0f)}}));
    try {
        options.assignFromJson(document);
    } catch (const bv::exception&) {
    }
    try {
        bv::OptionValue untyped;
        untyped.assignFromJson(document, "document");
        untyped.toJson().dump();
    } catch (const bv::exception&) {
    }
    options.toJson().dump();

    readEngineSections(document, document);
    readEngineSections(document[bv::textTableEntry(bv::placerecognition::kSectionKey)], document);
    readEngineSections(document[bv::textTableEntry(bv::densemapper::kSectionKey)], document);
    return 0;
}
