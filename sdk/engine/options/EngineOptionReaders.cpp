/*
 * Fetches one option by key, refuses a null value, and converts the rest to an integer or to a
 * position in a list.
 */
#include "engine/options/EngineOptionReaders.h"

#include "base/options/OptionErrors.h"
#include "base/options/TextTable.h"
#include "frames/rectification/StereoRectification.h"

namespace bv {

using kvjson::Json;

int32_t jsonRequiredNumber(const Json& object, const std::string& key)
{
    const Json& value = object[key];
    if (value.isNull())
        throwOptionMissingValue(key);
    return value.intValue();
}

int32_t readEnumOption(const Json& object, const std::string& key, std::initializer_list<int> values,
                       int32_t current, OutsideValue outside)
{
    const std::string value = jsonRequiredString(object, key, Json());
    int32_t position = 0;
    // Callers store the position: with {781, 782, 783} the text of 782 gives 1, so reordering a
    // list changes the stored numbers.
    for (int text : values) {
        if (value == textTableEntry(text))
            return position;
        ++position;
    }
    if (outside == OutsideValue::Reject)
        throwOptionInvalidValue(key, value);
    return current;
}

} // namespace bv
