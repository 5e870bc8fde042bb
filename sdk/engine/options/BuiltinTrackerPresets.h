#pragma once

// The built-in tracker presets: fixed overlays of tracker option values, one per tracker kind and
// use (depth, keyframe, mesh-rendering, RGB-D, live-intensity, variant, sparse and multi-tracker
// presets). The option resolution tries them first, in table order; an overlay only replaces the
// catalogue's defaults and the caller's own values still win over it.

#include <json/Json.h>

#include <string>
#include <vector>

namespace bv {

// The names of the built-in presets in the order the resolution tests them; a synonym follows
// the name it stands for.
const std::vector<std::string>& builtinTrackerPresetNames();

// The overlay of the built-in preset called `name` (exact comparison), built anew; null when no
// built-in preset has that name.
kvjson::Json builtinTrackerPresetOverlay(const std::string& name);

// The overlay of the richest sparse preset: the sparse tracker with every main-section value and
// its sparse-configuration group set. A new object at each call.
kvjson::Json fullSparsePreset();

} // namespace bv
