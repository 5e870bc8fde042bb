#pragma once

// Mandatory readers of tracker configuration members beyond those of base/options/JsonOptions.h.
// A missing or null member raises OptionMissingValueException naming the key.

#include "tracking/dense/config/TrackerOptionWords.h"

#include "base/options/OptionErrors.h"

#include <json/Json.h>

#include <cstddef>
#include <string>

namespace bv {

// A number, or any capitalisation of "nan" for NaN; another string raises
// OptionInvalidValueException (key, text).
double requireDoubleOption(const kvjson::Json& object, const std::string& key);
// A number converted to a 32-bit integer; a member that is no number counts as missing.
int requireIntOption(const kvjson::Json& object, const std::string& key);
// The text of a string member; another kind raises OptionInvalidValueException.
std::string requireStringOption(const kvjson::Json& object, const std::string& key);
// The member itself, whatever its kind.
const kvjson::Json& requireMember(const kvjson::Json& object, const std::string& key);

// The value of a word member in its table; a word outside it raises OptionInvalidValueException
// naming the key and the word.
template <std::size_t N>
int requireWordOption(const kvjson::Json& object, const std::string& key,
                      const trackerwords::WordValue (&table)[N])
{
    const std::string word = requireStringOption(object, key);
    int value = 0;
    if (!trackerwords::lookupWord(table, word.c_str(), value))
        throwOptionInvalidValue(key, word);
    return value;
}

} // namespace bv
