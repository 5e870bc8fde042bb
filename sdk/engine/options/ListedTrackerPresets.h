#pragma once

// The listed family of sparse tracker presets: eleven names, each the sparse tracker's own
// compact defaults with the preset's values merged over them. Five presets are single objects,
// three share one object that differs by name in two values, and three are composed from four
// fragments.

#include <json/Json.h>

#include <string>
#include <vector>

namespace bv {

// The eleven names in the order the resolution tests them.
const std::vector<std::string>& listedPresetNames();

// The compact sparse defaults merged with the values of the preset called `name`, built anew;
// null for a name that is none of the eleven.
kvjson::Json listedPresetOverrides(const std::string& name);

} // namespace bv
