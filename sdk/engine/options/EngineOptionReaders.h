#pragma once

// Readers of engine option values that the base readers (requireFloatOption, requireBoolOption,
// jsonRequiredString) do not cover: integers, and enumerated options stored as small integers.

#include <json/Json.h>

#include <cstdint>
#include <initializer_list>
#include <string>

namespace bv {

// The integer under key: a number truncated toward zero (clamped to the int range, NaN as 0),
// true and false as 1 and 0, and any other value, a string included, as 0. A missing or null
// value throws OptionMissingValueException.
int32_t jsonRequiredNumber(const kvjson::Json& object, const std::string& key);

// What an enumerated option does with a value outside its list.
enum class OutsideValue { Keep, Reject };

// The position (0, 1, 2 ...) of the option's string among the texts `values` (text-table numbers,
// exact comparison). A value outside the list gives `current` (Keep) or throws
// OptionInvalidValueException for the key with the value (Reject). A value that is no string
// throws OptionInvalidValueException; a missing or null one OptionMissingValueException.
int32_t readEnumOption(const kvjson::Json& object, const std::string& key, std::initializer_list<int> values,
                       int32_t current, OutsideValue outside);

} // namespace bv
