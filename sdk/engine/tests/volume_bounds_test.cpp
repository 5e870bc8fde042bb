// The volume-bounds rule of the dense-mapper creation, as one table: the engine's voxel size and
// bounds arrays against the extent and voxel size they give, or the error they raise.

#include "engine/options/DenseMapperOptions.h"
#include "engine/options/VolumeBounds.h"

#include "base/Exception.h"
#include "base/options/TextTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {
namespace boundstest {

using kvjson::Json;

// Option names are looked up by number, so the settings built here and the expected messages use
// the same table entries.
std::string key(int text) { return bv::textTableEntry(text); }

const Json kAbsent; // the key is left out

// An empty list gives an empty array, not null, so engineSettings still sets the key. That is how
// the "both empty" row differs from "neither".
Json numbers(std::initializer_list<double> values)
{
    Json::array items;
    for (double v : values)
        items.push_back(Json(v));
    return Json(items);
}

// Null stands for a missing key. Other values go in unchanged, even of the wrong type, so the
// table can pass a plain number or a text as bounds.
Json engineSettings(const Json& voxelSize, const Json& voxels, const Json& meters)
{
    Json::object members;
    if (!voxelSize.isNull())
        members[key(843)] = voxelSize;
    if (!voxels.isNull())
        members[key(842)] = voxels;
    if (!meters.isNull())
        members[key(841)] = meters;
    return Json(members);
}

// The voxel size as the creation reads it, then the rule.
bv::MapperOptions applyRule(const Json& engine, const Json& section)
{
    // The voxel size must be read first: the bounds rule divides metres by it, or replaces it when
    // it is -1 and both bounds are given. sizeKey carries the key the size came from, so an error
    // can name it: a bad section value reports key 239, a bad engine value key 843.
    bv::MapperOptions settings = bv::denseMapperSettingsDefaults();
    std::string sizeKey;
    settings.voxelSize = bv::readMapperVoxelSize(engine, section, sizeKey);
    bv::applyVolumeBounds(engine, sizeKey, settings);
    return settings;
}

// This is just the start of the message; what follows the key is left open because the table
// compares prefixes.
std::string invalid(int text) { return "OptionInvalidValueException: The value for option key `" + key(text) + "'"; }

const std::string kNeither = key(11) + ": You must specify either volumeBoundsInVoxels (e.g. [200, 200, 200]) or "
                                       "volumeBoundsInMeters, e.g [(1.f), (1.f), (1.f)]";
const std::string kBoth = key(10) + ": Cannot have both volumeBoundsInVoxels and volumeBoundsInMeters";

// A row either succeeds, with counts and size compared, or fails, with the message compared. In
// failing rows the zeros in counts and size are fillers that are not looked at.
struct Case {
    const char* name;
    Json voxelSize;
    Json voxels;
    Json meters;
    Json sectionVoxelSize; // null: the section's default ("NAN")
    // Expected voxels per axis, where 0 means the axis is unbounded.
    int counts[3];
    float size;
    std::string error; // the message, or its start; empty: success
};

TEST(VolumeBounds, RuleTable)
{
    // Metre bounds become counts by division: 1, 2 and 0.5 m at 0.02 give 50, 100 and 25. With
    // both bounds at voxel size -1 the size follows instead, 1 m / 200 = 0.005. A bound of exactly
    // 0 is accepted as unbounded, but 0.005 m at 0.01 gives half a voxel and is an error, as is
    // 1e9 m at 0.01, whose 1e11 voxels do not fit in 32 bits.
    const Case cases[] = {
        {"voxel bounds keep the voxel size", Json(0.01), numbers({200, 200, 200}), kAbsent, Json(), {200, 200, 200},
         0.01f, ""},
        {"voxel bounds truncate toward zero", Json(0.01), numbers({200.9, 10.5, 1.0}), kAbsent, Json(),
         {200, 10, 1}, 0.01f, ""},
        {"metre bounds divided by the voxel size", Json(0.01), kAbsent, numbers({1, 1, 1}), Json(), {100, 100, 100},
         0.01f, ""},
        {"metre bounds per axis", Json(0.02), kAbsent, numbers({1, 2, 0.5}), Json(), {50, 100, 25}, 0.02f, ""},
        {"only the first three elements", Json(0.01), numbers({20, 30, 40, 0}), kAbsent, Json(), {20, 30, 40}, 0.01f,
         ""},
        {"the section's voxel size wins", Json(0.01), kAbsent, numbers({1, 1, 1}), Json(0.02), {50, 50, 50}, 0.02f,
         ""},
        {"both at voxel size -1: the size from the bounds", Json(-1), numbers({200, 200, 200}), numbers({1, 1, 1}),
         Json(), {200, 200, 200}, 0.005f, ""},
        {"both with a voxel size", Json(0.01), numbers({200, 200, 200}), numbers({1, 1, 1}), Json(), {0, 0, 0}, 0,
         kBoth},
        {"both with a voxel size, agreeing", Json(0.01), numbers({100, 100, 100}), numbers({1, 1, 1}), Json(),
         {0, 0, 0}, 0, kBoth},
        {"neither", Json(0.01), kAbsent, kAbsent, Json(), {0, 0, 0}, 0, kNeither},
        {"both empty", Json(0.01), numbers({}), numbers({}), Json(), {0, 0, 0}, 0, kNeither},
        {"a bound that is no array", Json(0.01), Json(200), Json("1"), Json(), {0, 0, 0}, 0, kNeither},
        {"zero voxel bounds: unbounded", Json(0.01), numbers({0, 0, 0}), kAbsent, Json(), {0, 0, 0}, 0.01f, ""},
        {"the engine's default metre bounds: unbounded", Json(0.02), kAbsent, numbers({0, 0, 0}), Json(), {0, 0, 0},
         0.02f, ""},
        {"a zero metre bound leaves its axis unbounded", Json(0.02), kAbsent, numbers({2, 0, 1}), Json(),
         {100, 0, 50}, 0.02f, ""},
        {"both zero at voxel size -1: no voxel size follows", Json(-1), numbers({0, 0, 0}), numbers({0, 0, 0}),
         Json(), {0, 0, 0}, 0, invalid(841)},
        {"negative metre bound", Json(0.01), kAbsent, numbers({1, -1, 1}), Json(), {0, 0, 0}, 0, invalid(841)},
        {"a count below one", Json(0.01), kAbsent, numbers({1, 1, 0.005}), Json(), {0, 0, 0}, 0, invalid(841)},
        {"a count beyond 32 bits", Json(0.01), kAbsent, numbers({1e9, 1, 1}), Json(), {0, 0, 0}, 0, invalid(841)},
        {"a short array", Json(0.01), numbers({200, 200}), kAbsent, Json(), {0, 0, 0}, 0, invalid(842)},
        {"a nan bound", Json(0.01), Json(Json::array{Json("nan"), Json(1), Json(1)}), kAbsent, Json(), {0, 0, 0}, 0,
         invalid(842)},
        {"a text bound", Json(0.01), Json(Json::array{Json("abc"), Json(1), Json(1)}), kAbsent, Json(), {0, 0, 0}, 0,
         "OptionInvalidValueException: The value for option key `unknown' is invalid (abc)"},
        {"voxel size 0", Json(0), numbers({200, 200, 200}), kAbsent, Json(), {0, 0, 0}, 0, invalid(843)},
        {"voxel size 0 with metre bounds", Json(0), kAbsent, numbers({1, 1, 1}), Json(), {0, 0, 0}, 0, invalid(843)},
        {"voxel size -1 with voxel bounds only", Json(-1), numbers({200, 200, 200}), kAbsent, Json(), {0, 0, 0}, 0,
         invalid(843)},
        {"negative section voxel size", Json(0.01), numbers({20, 20, 20}), kAbsent, Json(-0.5), {0, 0, 0}, 0,
         invalid(239)},
        {"no engine voxel size", kAbsent, numbers({200, 200, 200}), kAbsent, Json(), {0, 0, 0}, 0,
         "OptionMissingValueException: Providing a value for option key `" + key(843) + "' is mandatory."},
    };
    for (const Case& c : cases) {
        // Adds the row's name to failures raised in this pass of the loop, since the checks below
        // are shared by all rows.
        SCOPED_TRACE(c.name);
        const Json engine = engineSettings(c.voxelSize, c.voxels, c.meters);
        // The section is built afresh from the defaults for each row, so a voxel size set by one
        // row cannot reach the next.
        Json::object section = bv::denseMapperDefaults().objectItems();
        if (!c.sectionVoxelSize.isNull())
            section[key(239)] = c.sectionVoxelSize;
        if (c.error.empty()) {
            const bv::MapperOptions s = applyRule(engine, Json(section));
            EXPECT_EQ(s.volumeBoundsInVoxels[0], c.counts[0]);
            EXPECT_EQ(s.volumeBoundsInVoxels[1], c.counts[1]);
            EXPECT_EQ(s.volumeBoundsInVoxels[2], c.counts[2]);
            // The comparison is exact, so the expected size has to be the very float the rule
            // produces, also for the derived 0.005f.
            EXPECT_EQ(s.voxelSize, c.size);
            continue;
        }
        try {
            // The result is dropped because the row expects a throw; getting past this call is
            // itself the failure.
            applyRule(engine, Json(section));
            ADD_FAILURE() << "no error";
        } catch (const bv::exception& e) {
            // The message is cut to the expected length before comparing, so an expected start is
            // enough. A message shorter than that stays whole and does not match, and the full
            // text is printed on failure.
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error) << e.what();
        }
    }
}

} // namespace boundstest
} // namespace
