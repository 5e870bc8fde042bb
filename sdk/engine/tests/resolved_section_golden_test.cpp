// Every preset of the place-recognition and dense-mapper sections, resolved with no other caller
// value, against one reviewed JSON file per name (tests/data/engine_sections/<section>/<name>.json),
// byte for byte; the no-preset name's file holds the section's defaults (resolving it alone fails,
// its mandatory option being null). MARAVEL_UPDATE_GOLDEN=1 rewrites the files instead, for review
// in the diff.

#include "engine/options/EngineOptionsParser.h"

#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {
namespace sectiongolden {

using bv::EngineOptionsParser;
using kvjson::Json;

std::string goldenPath(const std::string& section, const std::string& name)
{
    return std::string(MARAVEL_SOURCE_DIR) + "/sdk/engine/tests/data/engine_sections/" + section + "/" + name +
           ".json";
}

void compareWithGolden(const std::string& section, const std::string& name, const Json& value)
{
    const char* update = std::getenv("MARAVEL_UPDATE_GOLDEN");
    const std::string text = value.dumpIndented() + "\n";
    if (update && std::string(update) == "1") {
        std::ofstream(goldenPath(section, name), std::ios::binary) << text;
        return;
    }
    std::ifstream in(goldenPath(section, name), std::ios::binary);
    ASSERT_TRUE(in.good()) << "no reviewed file for " << section << " " << name;
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(text, golden.str()) << section << " " << name;
}

TEST(ResolvedSectionGolden, EveryPresetMatchesItsReviewedFile)
{
    const struct {
        const char* directory;
        int presetKey;
        const std::vector<std::string>& names;
        Json (*resolve)(const Json&);
        Json (*defaults)();
    } sections[] = {
        {"place_recognition", 436, bv::placeRecognitionPresetNames(),
         EngineOptionsParser::resolvePlaceRecognitionOptions, bv::placeRecognitionDefaults},
        {"dense_mapper", 248, bv::denseMapperPresetNames(), EngineOptionsParser::resolveDenseMapperOptions,
         bv::denseMapperDefaults},
    };
    for (const auto& s : sections) {
        for (const std::string& name : s.names)
            compareWithGolden(s.directory, name,
                              s.resolve(Json(Json::object{{bv::textTableEntry(s.presetKey), Json(name)}})));
        compareWithGolden(s.directory, bv::textTableEntry(337), s.defaults());
    }
}

} // namespace sectiongolden
} // namespace
