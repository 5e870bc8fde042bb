// Every resolved preset of the sparse tracker kind reads into a sparse configuration, its
// sparse-configuration group through the option sections, without an option error.

#include "engine/options/BuiltinTrackerPresets.h"
#include "engine/options/ListedTrackerPresets.h"
#include "engine/options/PrefixedTrackerPresets.h"
#include "engine/options/TrackerOptionResolution.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTrackerBuilder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace sparsereadtest {

using kvjson::Json;

TEST(ResolvedSparsePresetReading, EverySparsePresetReadsWithoutOptionError)
{
    std::vector<std::string> names = bv::builtinTrackerPresetNames();
    for (const auto* family : {&bv::listedPresetNames(), &bv::prefixedPresetNames()})
        names.insert(names.end(), family->begin(), family->end());
    for (int set : {654, 655, 1388, 1557})
        names.push_back(bv::textTableEntry(set));
    int sparse = 0;
    for (const std::string& name : names) {
        const Json resolved =
            bv::resolveTrackerOptions(Json(Json::object{{bv::textTableEntry(716), Json(name)}}));
        if (resolved[bv::textTableEntry(744)].stringValue() != bv::textTableEntry(736))
            continue;
        ++sparse;
        bv::SparseConfig config;
        try {
            bv::readSparseConfig(Json(Json::object{}), resolved, config);
        } catch (const bv::exception& error) {
            ADD_FAILURE() << name << ": " << error.what();
        }
    }
    EXPECT_EQ(sparse, 5 + 11 + 15 + 4);
}

} // namespace sparsereadtest
} // namespace
