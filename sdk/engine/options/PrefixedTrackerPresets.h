#pragma once

// The prefix family of sparse tracker presets: every preset name that begins with the family's
// prefix text belongs to it. Fifteen names configure the sparse visual-inertial tracker: a common
// base of main-section options and sparse-configuration values, three presets that are single
// objects over it and eight composed from six shared fragments.

#include <json/Json.h>

#include <string>
#include <vector>

namespace bv {

// The family's prefix; the resolution hands every name that starts with it to
// prefixedPresetOverrides.
const char* prefixedPresetPrefix();

// The fifteen names of the family.
const std::vector<std::string>& prefixedPresetNames();

// The option object of the preset called `name`, built anew; null for a name that is none of the
// fifteen (whether or not it begins with the prefix).
kvjson::Json prefixedPresetOverrides(const std::string& name);

} // namespace bv
