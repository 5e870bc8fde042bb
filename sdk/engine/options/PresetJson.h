#pragma once

// Small builders for the literal overlays of the tracker presets. Keys and text values are
// entries of the library's text table, fetched by number; numbers keep the width they are written
// with: an integer, a double, or a 32-bit float widened to double.

#include "base/options/TextTable.h"

#include <json/Json.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace bv {
namespace presetjson {

inline std::string key(int text) { return textTableEntry(text); }
inline kvjson::Json text(int text) { return kvjson::Json(textTableEntry(text)); }
// A value stored as a 32-bit float and widened (0.2 becomes 0.20000000298023224).
inline kvjson::Json single(float value) { return kvjson::Json(double(value)); }
inline kvjson::Json integer(int value) { return kvjson::Json(value); }
inline kvjson::Json real(double value) { return kvjson::Json(value); }
inline kvjson::Json flag(bool value) { return kvjson::Json(value); }

// An object from (text number, value) pairs; a key given twice keeps its last value.
inline kvjson::Json objectOf(std::initializer_list<std::pair<int, kvjson::Json>> entries)
{
    kvjson::Json::object members;
    for (const auto& entry : entries)
        members[key(entry.first)] = entry.second;
    return kvjson::Json(std::move(members));
}

} // namespace presetjson
} // namespace bv
