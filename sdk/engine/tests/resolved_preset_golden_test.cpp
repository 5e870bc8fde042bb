// Every preset name of the three families and the four named sets, resolved with no caller
// values, against one reviewed JSON file per name (tests/data/resolved_presets/<name>.json), byte
// for byte. Setting MARAVEL_UPDATE_GOLDEN=1 rewrites the files instead, for review in the diff.

#include "engine/options/BuiltinTrackerPresets.h"
#include "engine/options/ListedTrackerPresets.h"
#include "engine/options/PrefixedTrackerPresets.h"
#include "engine/options/TrackerOptionResolution.h"

#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace goldentest {

using kvjson::Json;

std::string goldenPath(const std::string& name)
{
    return std::string(MARAVEL_SOURCE_DIR) + "/sdk/engine/tests/data/resolved_presets/" + name +
           ".json";
}

std::vector<std::string> allPresetNames()
{
    std::vector<std::string> names = bv::builtinTrackerPresetNames();
    for (const auto* family : {&bv::listedPresetNames(), &bv::prefixedPresetNames()})
        names.insert(names.end(), family->begin(), family->end());
    for (int set : {654, 655, 1388, 1557})
        names.push_back(bv::textTableEntry(set));
    return names;
}

TEST(ResolvedPresetGolden, EveryNameMatchesItsReviewedFile)
{
    const char* update = std::getenv("MARAVEL_UPDATE_GOLDEN");
    const bool rewrite = update && std::string(update) == "1";
    const std::vector<std::string> names = allPresetNames();
    ASSERT_EQ(names.size(), 56u);
    for (const std::string& name : names) {
        const std::string resolved =
            bv::resolveTrackerOptions(Json(Json::object{{bv::textTableEntry(716), Json(name)}}))
                .dumpIndented() +
            "\n";
        if (rewrite) {
            std::ofstream(goldenPath(name), std::ios::binary) << resolved;
            continue;
        }
        std::ifstream in(goldenPath(name), std::ios::binary);
        ASSERT_TRUE(in.good()) << "no reviewed file for " << name;
        std::stringstream golden;
        golden << in.rdbuf();
        EXPECT_EQ(resolved, golden.str()) << name;
    }
}

} // namespace goldentest
} // namespace
