#pragma once

// The tracker option catalogue: every option one tracker configuration of the engine options may
// carry (228 of them, keys in TrackerOptionKeys.h), with its kind and default, the sparse
// tracker's own defaults and the preset table built over both. The engine set-up checks each
// tracker configuration against the catalogue, applies the preset it names and hands the
// completed JSON object to the tracker builders.
//
// Every function builds its sets afresh; nothing is cached or shared between calls.

#include "base/options/OptionSet.h"

#include <json/Json.h>

#include <string>

namespace bv {

// The description every catalogue entry carries.
inline constexpr const char* kTrackerOptionDescription = "String removed in Release";

// Entry constructors, one per kind.
Option makeBoolOption(const std::string& key, bool value,
                      const std::string& description = kTrackerOptionDescription);
Option makeIntOption(const std::string& key, int value,
                     const std::string& description = kTrackerOptionDescription);
Option makeFloatOption(const std::string& key, float value,
                       const std::string& description = kTrackerOptionDescription);
Option makeDoubleOption(const std::string& key, double value,
                        const std::string& description = kTrackerOptionDescription);
Option makeLiteralStringOption(const std::string& key, const char* value,
                               const std::string& description = kTrackerOptionDescription);
// A JSON-kind entry: objects and arrays of any shape.
Option makeJsonOption(const std::string& key, const kvjson::Json& value,
                      const std::string& description = kTrackerOptionDescription);

// A JSON array of the integers first, ..., last in that order.
template <typename... Ints>
kvjson::Json jsonArrayFromInts(int first, Ints... rest)
{
    return kvjson::Json(kvjson::Json::array{kvjson::Json(first), kvjson::Json(int(rest))...});
}

// The catalogue: the set named "Tracker" whose selector is the preset key, with the empty
// built-in preset registered; the tracker kind has no default (a mandatory option).
OptionSet buildTrackerOptionSet();
// The catalogue's defaults as one JSON object (the tracker kind renders as null).
kvjson::Json defaultTrackerOptionsJson();

// The 23 defaults a sparse tracker configuration uses in place of the catalogue's.
OptionSet buildSparseTrackerOptionSet();
// The one-entry set that adds the last member of the sparse overrides object.
OptionSet buildSparseTrackerExtraOptions();
kvjson::Json defaultSparseTrackerOptionsJson();

// The catalogue with the sparse defaults merged in and the four presets registered.
OptionSet buildTrackerPresetTable();
// The preset table with the named preset applied, as JSON (228 members). An unknown name raises
// OptionInvalidValueException naming the preset key and the name.
kvjson::Json trackerPresetOptionsJson(const std::string& presetName);

} // namespace bv
